// SPDX-License-Identifier: MIT
// The harness that harness.hpp declares, in four parts: channels and feeds;
// refused and held calls (a seccomp filter in the child); the child; what
// /proc says of it.

#include "harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "program.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

namespace harness {

namespace {

// What a message socket's sender may queue: no message a Feed sends is larger.
constexpr int largestMessage = 1 << 20;

// poll(2) takes its timeout as an int of milliseconds, so the deadline is converted once here for
// awaitReady.
constexpr int deadlineMs = std::chrono::milliseconds(deadline).count();

// The test writes to children that may exit before reading all it sends.
[[maybe_unused]] const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Waits until fd is ready for events, or fails the test after the deadline.
void awaitReady(int fd, short events)
{
    // poll(2) also reports a hang-up or an error that was not asked for. Such an event ends the
    // wait too, and the read or write that follows shows what happened. Each call starts a fresh
    // deadline.
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, deadlineMs);
    if (ready < 0) {
        throwErrno("poll");
    }
    if (ready == 0) {
        throw std::runtime_error("timed out waiting for veltamire");
    }
}

}  // namespace

// Reads errno as it stands on entry, so nothing that may change errno can come between the failed
// call and this one.
void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// A negative descriptor counts as a failed call and throws with the current errno, so the call
// that makes the descriptor belongs directly in the argument. The error says "open" whichever call
// it was.
Fd::Fd(int fd) : fd_(fd)
{
    if (fd_ < 0) {
        throwErrno("open");
    }
}

Fd::Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closes the descriptor held so far before taking the other's. Without the self-check, a self-move
// would close the descriptor and keep -1.
Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// May be called again or on an empty Fd: -1 marks that nothing is held, so no number is closed
// twice, which could hit a descriptor opened since.
void Fd::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

// --- Channels: pipes, FIFOs, sockets, terminals and files --------------------

namespace {

Channel pipeWithFlags(int flags)
{
    // Close-on-exec is set as the pipe is made, so a child forked by another thread cannot carry
    // an end through its exec. A stray writing end would keep the reader from ever seeing the end
    // of input.
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC | flags) != 0) {
        throwErrno("pipe2");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

}  // namespace

Channel makePipe()
{
    return pipeWithFlags(0);
}

Channel makePacketPipe()
{
    // With O_DIRECT a pipe keeps the bounds of its writes: a read takes from one packet at most,
    // even if more are waiting.
    return pipeWithFlags(O_DIRECT);
}

// A write to this pipe fails with EPIPE, or raises SIGPIPE where that signal is not ignored.
Channel pipeWithNoReader()
{
    Channel pipe = makePipe();
    pipe.readEnd.reset();
    return pipe;
}

namespace {

// A FIFO's reading end, blocking, and a writing end where one is wanted.
Channel fifo(bool withWriter)
{
    std::string directory = (std::filesystem::temp_directory_path() / "veltamire-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) {
        throwErrno("mkdtemp");
    }
    const std::string path = directory + "/fifo";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throwErrno("mkfifo");
    }
    // Opening the reading end without O_NONBLOCK would wait for a writer.
    Fd readEnd = openFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    Fd writeEnd = withWriter ? openFile(path.c_str(), O_WRONLY) : Fd();
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) & ~O_NONBLOCK);
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
    return {std::move(readEnd), std::move(writeEnd)};
}

}  // namespace

Channel makeFifo()
{
    return fifo(true);
}

Fd fifoNoWriterHasOpened()
{
    return std::move(fifo(false).readEnd);
}

// Both ends of a socket pair can read and write; the first merely serves as the reading end.
// makeSocketPair passes SOCK_STREAM, which keeps no message bounds.
Channel makeMessageSockets(int type)
{
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        throwErrno("socketpair");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

Channel makeSocketPair()
{
    return makeMessageSockets(SOCK_STREAM);
}

sockaddr *generic(sockaddr_in &address)
{
    return reinterpret_cast<sockaddr *>(&address);
}

// Gives nothing where the loopback address cannot be bound or asked for, so that a caller can tell
// this from a failure. A socket(2) that fails still throws, through Fd.
std::optional<LoopbackSocket> loopbackSocket(int type)
{
    LoopbackSocket bound{Fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0))};
    bound.address.sin_family = AF_INET;
    bound.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof bound.address;
    // The port is left 0, so the kernel picks a free one. getsockname then writes the chosen port
    // into bound.address, which makeTcpPair connects to.
    if (::bind(bound.fd.get(), generic(bound.address), size) != 0 ||
        ::getsockname(bound.fd.get(), generic(bound.address), &size) != 0) {
        return std::nullopt;
    }
    return bound;
}

// One thread can make both ends: the kernel completes the connection into the listener's queue, so
// connect returns before accept4 is called.
std::optional<Channel> makeTcpPair()
{
    std::optional<LoopbackSocket> listener = loopbackSocket(SOCK_STREAM);
    if (!listener || ::listen(listener->fd.get(), 1) != 0) {
        return std::nullopt;
    }
    Fd writeEnd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(writeEnd.get(), generic(listener->address), sizeof listener->address) != 0) {
        return std::nullopt;
    }
    Fd readEnd(::accept4(listener->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return Channel{std::move(readEnd), std::move(writeEnd)};
}

Channel makeTerminal()
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throwErrno("openpty");
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // What is written to the master arrives as typed input on the slave, so the slave is the
    // reading end. openpty takes no close-on-exec flag, hence the two fcntl calls before this.
    return {Fd(slave), Fd(master)};
}

// No mode is passed to open(2), so flags must not ask for a file to be created.
Fd openFile(const char *path, int flags)
{
    return Fd(::open(path, flags | O_CLOEXEC));
}

Fd fileHolding(std::string_view bytes)
{
    return fileHoldingAt(0, bytes);
}

// Leaves the descriptor placed at offset, with zero bytes before it. For offset 100 and "abc" the
// file is 103 bytes long; writing ends at 103, and the last seek goes back to 100, so a reader
// gets "abc".
Fd fileHoldingAt(off_t offset, std::string_view bytes)
{
    Fd file(::memfd_create("input", MFD_CLOEXEC));
    if (::lseek(file.get(), offset, SEEK_SET) != offset) {
        throwErrno("lseek");
    }
    writeAll(file.get(), bytes);
    ::lseek(file.get(), offset, SEEK_SET);
    return file;
}

Fd directFileHolding(std::string_view bytes)
{
    return directFileHoldingAt(0, bytes);
}

// Gives an empty Fd where the file system refuses O_DIRECT, so callers must check for that before
// they use it.
Fd directFileHoldingAt(off_t offset, std::string_view bytes)
{
    std::string path = (std::filesystem::temp_directory_path() / "veltamire-XXXXXX").string();
    // The bytes are written through an ordinary descriptor, since writes with O_DIRECT would have
    // to be aligned in size, offset and memory. The file is then opened a second time for direct
    // reading.
    const Fd written(::mkstemp(path.data()));
    if (::lseek(written.get(), offset, SEEK_SET) != offset) {
        throwErrno("lseek");
    }
    writeAll(written.get(), bytes);
    const int direct = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    // Saved at once, because the unlink that follows may change errno.
    const int openError = errno;
    ::unlink(path.c_str());
    if (direct < 0 && openError == EINVAL) {
        return {};
    }
    // Puts back the error of open(2), so that Fd reports that one if direct is negative for a
    // reason other than EINVAL.
    errno = openError;
    Fd file(direct);
    ::lseek(file.get(), offset, SEEK_SET);
    return file;
}

// The flag belongs to the open file description, so it also holds for duplicates of the
// descriptor, such as those a child inherits.
void setNonBlocking(const Fd &fd)
{
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        throwErrno("fcntl");
    }
}

void writePieces(int fd, std::vector<std::string_view> &pieces, WhenFull whenFull)
{
    const int flags = ::fcntl(fd, F_GETFL);
    const bool madeNonBlocking = whenFull == WhenFull::Stop && (flags & O_NONBLOCK) == 0;
    if (madeNonBlocking && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throwErrno("fcntl");
    }
    std::size_t done = 0;
    int error = 0;
    while (done < pieces.size() && error == 0) {
        std::string_view &piece = pieces[done];
        const ssize_t put = ::write(fd, piece.data(), piece.size());
        if (put < 0 && errno == EAGAIN && whenFull == WhenFull::Wait) {
            awaitReady(fd, POLLOUT);
        } else if (put < 0) {
            error = errno;
        } else {
            piece.remove_prefix(static_cast<std::size_t>(put));
            done += piece.empty() ? 1 : 0;
        }
    }
    if (madeNonBlocking) {
        ::fcntl(fd, F_SETFL, flags);
    }
    pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(done));
    if (error != 0 && error != EAGAIN && error != EPIPE && error != EIO) {
        errno = error;
        throwErrno("write");
    }
}

std::string fillUntilFull(const Fd &fd)
{
    const std::string block(4096, 'f');
    std::string written;
    for (;;) {
        std::vector<std::string_view> unwritten{block};
        writePieces(fd.get(), unwritten, WhenFull::Stop);
        if (!unwritten.empty()) {
            return written.append(block, 0, block.size() - unwritten.front().size());
        }
        written += block;
    }
}

std::string readSome(int fd)
{
    awaitReady(fd, POLLIN);
    // Large enough for a packet of the largest page, and for the largest
    // message a Feed sends.
    std::string block(std::size_t(largestMessage), '\0');
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno != EIO) {
        throwErrno("read");
    }
    block.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return block;
}

std::string readUntil(int fd, const Until &until)
{
    std::string bytes;
    const auto enough = [&] {
        return (until.size && bytes.size() >= *until.size) ||
               (until.mark && bytes.ends_with(*until.mark));
    };
    for (std::string more; fd >= 0 && !enough() && !(more = readSome(fd)).empty();) {
        bytes += more;
    }
    return bytes;
}

// GoogleTest finds this by argument-dependent lookup, and prints the name in place of a number or
// raw bytes.
void PrintTo(InputKind kind, std::ostream *os)
{
    *os << nameOf(kind);
}

Channel makeChannel(InputKind kind)
{
    const auto make = entryOf(kind).makeChannel;
    if (make == nullptr) {
        throw std::logic_error("a file is not a channel");
    }
    return make();
}

std::size_t pageSize()
{
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

Pieces piecesOf(InputKind kind, const Input &input)
{
    if (const auto *pieces = std::get_if<Pieces>(&input)) {
        return *pieces;
    }
    const auto &whole = std::get<std::string>(input);
    const Filling filling = entryOf(kind).filling;
    if (filling != Filling::PacketAPage && filling != Filling::MessageAPage) {
        return {whole};
    }
    Pieces pages;
    for (std::size_t at = 0; at < whole.size(); at += pageSize()) {
        pages.push_back(whole.substr(at, pageSize()));
    }
    return pages;
}

std::string bytesOf(const Input &input)
{
    if (const auto *whole = std::get_if<std::string>(&input)) {
        return *whole;
    }
    std::string bytes;
    for (const std::string &piece : std::get<Pieces>(input)) {
        bytes += piece;
    }
    return bytes;
}

namespace {

// What a terminal's feeder types once the rest is asked for: the rest is
// what comes before it.
constexpr std::string_view feedMark = "<the feed ends here>";

// Views of each piece, as writePieces takes them.
std::vector<std::string_view> viewsOf(const Pieces &pieces)
{
    return {pieces.begin(), pieces.end()};
}

}  // namespace

Feed::Feed(InputKind kind, const Input &input) : filling_(entryOf(kind).filling)
{
    switch (filling_) {
    case Filling::File:
        readEnd_ = fileHolding(bytesOf(input));
        return;
    case Filling::DirectFileAfterItsHole:
        readEnd_ = directFileHoldingAt(directFeedOffset, bytesOf(input));
        return;
    case Filling::Stream:
    case Filling::PacketAPage:
    case Filling::MessageAPage:
    case Filling::TypedRaw:
        feedChannel(makeChannel(kind), piecesOf(kind, input));
        return;
    }
}

void Feed::feedChannel(Channel channel, Pieces pieces)
{
    const bool messages = filling_ == Filling::MessageAPage;
    if (messages) {
        const int size = largestMessage;
        ::setsockopt(channel.writeEnd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    if (filling_ == Filling::TypedRaw) {
        termios modes{};
        ::tcgetattr(channel.readEnd.get(), &modes);
        ::cfmakeraw(&modes);
        ::tcsetattr(channel.readEnd.get(), TCSANOW, &modes);
    }
    std::vector<std::string_view> unwritten = viewsOf(pieces);
    writePieces(channel.writeEnd.get(), unwritten, WhenFull::Stop);
    readEnd_ = std::move(channel.readEnd);
    if (messages) {
        if (!unwritten.empty()) {
            throw std::length_error("a message socket cannot hold all of the feed");
        }
        (void)::shutdown(readEnd_.get(), SHUT_RD);
        return;
    }
    std::future<void> restAsked;
    if (filling_ == Filling::TypedRaw) {
        // Its end would hang the terminal up, and lose what it holds.
        typing_ = std::move(channel.writeEnd);
        restAsked = restAsked_.get_future();
    }
    // The views are of the pieces, which the feeder keeps.
    feeder_ = std::thread([writeEnd = std::move(channel.writeEnd),
                           typing = typing_.get(),
                           pieces = std::move(pieces),
                           unwritten = std::move(unwritten),
                           restAsked = std::move(restAsked)]() mutable {
        const int fd = typing >= 0 ? typing : writeEnd.get();
        writePieces(fd, unwritten);
        if (restAsked.valid()) {
            restAsked.wait();
            writeAll(fd, feedMark);
        }
    });
}

Feed::~Feed()
{
    readEnd_.reset();
    if (filling_ == Filling::TypedRaw && !asked_) {
        restAsked_.set_value();
    }
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

std::string Feed::rest()
{
    if (filling_ == Filling::DirectFileAfterItsHole) {
        // Read on from where the run left it, at any offset.
        ::fcntl(readEnd_.get(), F_SETFL, ::fcntl(readEnd_.get(), F_GETFL) & ~O_DIRECT);
    }
    if (filling_ != Filling::TypedRaw) {
        return readAll(readEnd_.get());
    }
    asked_ = true;
    restAsked_.set_value();
    std::string rest = readUntil(readEnd_.get(), {.mark = feedMark});
    if (!rest.ends_with(feedMark)) {
        throw std::runtime_error("the terminal's feed ended before its mark");
    }
    rest.resize(rest.size() - feedMark.size());
    return rest;
}

// --- Refused and held calls: a seccomp filter in the child -------------------

namespace {

// The architecture a seccomp filter checks that a system call is made for,
// and 0 where the harness does not know it.
#if defined(__x86_64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_ARM;
#elif defined(__s390x__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_S390X;
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
constexpr std::uint32_t auditArch = AUDIT_ARCH_PPC64LE;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t auditArch = AUDIT_ARCH_RISCV64;
#else
// Makes canRefuseSystemCalls answer no, so that no filter is tried.
constexpr std::uint32_t auditArch = 0;
#endif

// Appends to a seccomp filter the test of one call: a call of this number,
// and with this first argument where one is given, gets this action; any
// other goes on to the next test.
void appendRule(std::vector<sock_filter> &program,
                long call,
                std::optional<int> firstArgument,
                std::uint32_t action)
{
    // The low 32 bits of the first argument, a descriptor.
    constexpr std::uint32_t lowHalf = std::endian::native == std::endian::big ? 4 : 0;
    // How many instructions to skip on another call number: the argument's load, its comparison
    // and the return make 3, and the return alone makes 1. Jumps count from the instruction after
    // them, so a change to the rule's length must change this too.
    const std::uint8_t toNextTest = firstArgument ? 3 : 1;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, toNextTest));
    // The number's test has passed here. The argument's load replaces it in the accumulator, which
    // is why each rule starts by loading the number again.
    if (firstArgument) {
        program.push_back(
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + lowHalf));
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(*firstArgument), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
}

// A seccomp filter that makes the kernel refuse these calls, hold those for
// the test, and allow all others.
std::vector<sock_filter> filterRefusing(const std::vector<Refusal> &refusals,
                                        const std::vector<Hold> &holds = {})
{
    // Call numbers differ between architectures, so this comes first: a match jumps over the
    // return to the rules, and a call made for another architecture is allowed untested.
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, auditArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The first rule that matches decides, so a refusal wins over a hold of the same call, and an
    // earlier refusal over a later one.
    for (const Refusal &refusal : refusals) {
        // The low 16 bits of the action carry the errno that the caller sees; the call itself is
        // not carried out.
        appendRule(program,
                   refusal.call,
                   refusal.firstArgument,
                   SECCOMP_RET_ERRNO |
                       (static_cast<std::uint32_t>(refusal.error) & SECCOMP_RET_DATA));
    }
    for (const Hold &hold : holds) {
        appendRule(program, hold.call, hold.firstArgument, SECCOMP_RET_USER_NOTIF);
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// A message of one byte that carries one descriptor (SCM_RIGHTS), as it is
// sent and received.  It points into itself, so it stays where it is made.
struct DescriptorMessage {
    // CMSG_SPACE counts the header and padding besides the descriptor, and the alignment lets the
    // CMSG macros treat the start of the array as a cmsghdr.
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    // Some ordinary data goes along with the descriptor, and lets both sides check for a result of
    // exactly 1.
    char byte = 0;
    iovec one{&byte, 1};
    msghdr message{};

    DescriptorMessage()
    {
        message.msg_iov = &one;
        message.msg_iovlen = 1;
        message.msg_control = control.data();
        message.msg_controllen = control.size();
    }
    DescriptorMessage(const DescriptorMessage &) = delete;
    DescriptorMessage &operator=(const DescriptorMessage &) = delete;
};

// Installs a filter; where it holds calls, it sends the descriptor that
// tells of them over heldCallsSocket.  Between fork and exec, with system
// calls only.
bool installFilter(std::vector<sock_filter> &program, const std::optional<int> &heldCallsSocket)
{
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return false;
    }
    const unsigned int flags = heldCallsSocket ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0;
    const auto listener =
        static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, flags, &filter));
    if (listener < 0 || !heldCallsSocket) {
        return listener == 0;
    }
    DescriptorMessage passing;
    cmsghdr *header = CMSG_FIRSTHDR(&passing.message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &listener, sizeof listener);
    return ::sendmsg(*heldCallsSocket, &passing.message, 0) == 1;
}

// If the child exits before sending, its end of the socket closes and recvmsg gives 0, which fails
// at once instead of at the deadline. That needs the parent's copy of the sending end to be closed
// first.
Fd receiveDescriptor(int socket)
{
    DescriptorMessage passing;
    awaitReady(socket, POLLIN);
    if (::recvmsg(socket, &passing.message, MSG_CMSG_CLOEXEC) != 1) {
        throw std::runtime_error("veltamire's child could not hold system calls");
    }
    const cmsghdr *header = CMSG_FIRSTHDR(&passing.message);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
        throw std::runtime_error("no seccomp listener came from the child");
    }
    int fd = -1;
    // Copied bytewise, as the data of a control message need not be aligned for an int. The number
    // is a new one, valid in this process.
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return Fd(fd);
}

}  // namespace

bool canRefuseSystemCalls()
{
    static const bool can = [] {
        // Under an emulator a filter would bind the emulator's own calls,
        // which are not the program's.
        if (auditArch == 0 || emulated()) {
            return false;
        }
        std::vector<sock_filter> program = filterRefusing({});
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(installFilter(program, std::nullopt) ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }();
    return can;
}

std::optional<Child::Held> Child::held()
{
    awaitReady(listener_.get(), POLLIN);
    seccomp_notif call{};
    if (::ioctl(listener_.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
        if (errno == ENOENT || errno == EBADF) {
            return std::nullopt;
        }
        throwErrno("SECCOMP_IOCTL_NOTIF_RECV");
    }
    Held held{.id = call.id, .call = call.data.nr};
    std::copy(std::begin(call.data.args), std::end(call.data.args), held.args.begin());
    return held;
}

namespace {

// Answers a held call; a call whose child has gone needs no answer.
void answer(const Fd &listener, seccomp_notif_resp response)
{
    if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response) != 0 && errno != ENOENT) {
        throwErrno("SECCOMP_IOCTL_NOTIF_SEND");
    }
}

}  // namespace

void Child::fake(std::uint64_t call, long returned)
{
    answer(listener_, {.id = call, .val = returned, .error = 0, .flags = 0});
}

void Child::release(std::uint64_t call, int error)
{
    answer(listener_,
           {.id = call,
            .val = 0,
            .error = -error,
            .flags = error == 0 ? std::uint32_t{SECCOMP_USER_NOTIF_FLAG_CONTINUE} : 0});
}

// --- The child ---------------------------------------------------------------

namespace {

// The program under test and its arguments, run through the emulator that a
// cross build names.
std::vector<std::string> commandLine(const std::vector<std::string> &args)
{
    // The first word is what execve runs. It does not search PATH, so this word must be a path:
    // the emulator's if there is one, otherwise the program's.
    std::vector<std::string> words = emulator;
    words.push_back(programUnderTest);
    words.insert(words.end(), args.begin(), args.end());
    return words;
}

// The pointers lead into strings, which must outlive the result and stay unchanged. The null at
// the end is how execve finds the end of a list.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (std::string &string : strings) {
        result.push_back(string.data());
    }
    result.push_back(nullptr);
    return result;
}

// The status of a child that could not be set up as asked, as a shell's for
// a command it could not run.
constexpr int setupFailed = 127;

}  // namespace

bool emulated()
{
    return !emulator.empty();
}

void PrintTo(const Result &result, std::ostream *os)
{
    *os << "{out " << testing::PrintToString(result.out) << ", err "
        << testing::PrintToString(result.err) << ", status " << result.status << "}";
}

namespace {

// A standard stream of the child: the descriptor that becomes it, or none to
// close it.
struct Connection {
    std::optional<int> from;
    int to;
};

// All that the child does between fork and exec, made before the fork: a
// copy of this many-threaded process may only make system calls there.
struct Start {
    std::vector<Connection> connections;
    bool ignoreSigpipe;
    bool ignoreSigxfsz;
    const std::vector<Limit> &limits;
    std::optional<std::vector<sock_filter>> filter;
    std::optional<int> heldCallsSocket;
    std::vector<char *> argv;
    std::vector<char *> envp;
};

// The child's part: its streams, signals and limits as asked, the filter,
// and the program.  System calls only.
[[noreturn]] void startProgram(Start &start)
{
    // Each descriptor is first moved above the standard three: where the
    // test itself runs without one of them, a descriptor it made may be a
    // target, which dup2(2) onto itself would leave close-on-exec, or another
    // stream's, overwritten before it is moved.
    for (Connection &connection : start.connections) {
        if (connection.from &&
            (connection.from = ::fcntl(*connection.from, F_DUPFD_CLOEXEC, 3)) < 0) {
            ::_exit(setupFailed);
        }
    }
    for (const Connection &connection : start.connections) {
        if (!connection.from) {
            ::close(connection.to);
        } else if (::dup2(*connection.from, connection.to) < 0) {
            ::_exit(setupFailed);
        }
    }
    sigset_t none{};
    sigemptyset(&none);
    ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // NOLINTNEXTLINE(cert-err33-c): SIGPIPE is a valid signal, so this cannot fail
    ::signal(SIGPIPE, start.ignoreSigpipe ? SIG_IGN : SIG_DFL);
    // NOLINTNEXTLINE(cert-err33-c): as for SIGPIPE
    ::signal(SIGXFSZ, start.ignoreSigxfsz ? SIG_IGN : SIG_DFL);
    for (const Limit &limit : start.limits) {
        const rlimit value{limit.value, limit.value};
        if (::setrlimit(limit.resource, &value) != 0) {
            ::_exit(setupFailed);
        }
    }
    if (start.filter && !installFilter(*start.filter, start.heldCallsSocket)) {
        ::_exit(setupFailed);
    }
    ::execve(start.argv[0], start.argv.data(), start.envp.data());
    ::_exit(setupFailed);
}

}  // namespace

Child::Child(const Options &options)
{
    std::vector<Connection> connections;
    std::vector<Fd> childEnds;  // open until the child has its copies
    const auto connect = [&](const Stream &stream, int target, Fd &ours, bool childWrites) {
        switch (stream.kind) {
        case Stream::PipeToTest: {
            Channel pipe = makePipe();
            Fd &theirs = childWrites ? pipe.writeEnd : pipe.readEnd;
            connections.push_back({theirs.get(), target});
            ours = std::move(childWrites ? pipe.readEnd : pipe.writeEnd);
            childEnds.push_back(std::move(theirs));
            break;
        }
        case Stream::Descriptor:
            connections.push_back({stream.fd, target});
            break;
        case Stream::Closed:
            connections.push_back({std::nullopt, target});
            break;
        }
    };
    connect(options.in, STDIN_FILENO, input_, false);
    connect(options.out, STDOUT_FILENO, output_, true);
    connect(options.err, STDERR_FILENO, errors_, true);

    const bool filtered = !options.refusals.empty() || !options.holds.empty();
    if (filtered && !canRefuseSystemCalls()) {
        throw std::logic_error("this system cannot refuse a child's system calls");
    }
    Channel heldCalls;
    if (!options.holds.empty()) {
        heldCalls = makeMessageSockets(SOCK_SEQPACKET);
    }
    std::vector<std::string> words = commandLine(options.args);
    std::vector<std::string> env = options.env;
    Start start{
        .connections = std::move(connections),
        .ignoreSigpipe = options.ignoreSigpipe,
        .ignoreSigxfsz = options.ignoreSigxfsz,
        .limits = options.limits,
        .filter = filtered ? std::optional(filterRefusing(options.refusals, options.holds))
                           : std::nullopt,
        .heldCallsSocket =
            options.holds.empty() ? std::nullopt : std::optional(heldCalls.writeEnd.get()),
        .argv = pointers(words),
        .envp = pointers(env),
    };

    pid_ = ::fork();
    if (pid_ < 0) {
        throwErrno("fork");
    }
    if (pid_ == 0) {
        startProgram(start);
    }
    if (!options.holds.empty()) {
        heldCalls.writeEnd.reset();
        listener_ = receiveDescriptor(heldCalls.readEnd.get());
    }
}

Child::~Child()
{
    // wait sets pid_ to -1, so a child already reaped is not signalled; its number might belong to
    // another process by then. Otherwise the child is killed and reaped, even when a test fails
    // midway.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Child::running() const
{
    // Zeroed because waitid leaves si_pid at 0 when the child has not exited. WNOWAIT leaves an
    // exited child to be reaped, so that wait can still get its status.
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
}

void Child::type(std::string_view bytes)
{
    writeAll(input_.get(), bytes);
}

std::string Child::readOut(std::size_t size)
{
    return readUntil(output_.get(), {.size = size});
}

// Closes the input first, since a child that reads to the end would otherwise not exit. The output
// is what the pipes still hold after the exit, without what readOut took before.
Result Child::finish()
{
    input_.reset();
    Result result;
    result.status = wait();
    result.out = readAll(output_.get());
    result.err = readAll(errors_.get());
    return result;
}

int Child::wait()
{
    // waitpid has no timeout, so it is asked every millisecond. The steady clock is not moved by
    // changes to the system's time.
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
        if (waited == pid_) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            throwErrno("waitpid");
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("veltamire did not exit in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    // A child killed by a signal gets a shell's status: SIGKILL, 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Non-empty input needs options.in to be a pipe to the test; for other kinds there is no
// descriptor to write to.
Result run(std::string_view input, const Options &options)
{
    Child child(options);
    child.type(input);
    return child.finish();
}

// --- What /proc says of the child --------------------------------------------

long procFigure(pid_t pid, const std::string &file, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string word; in >> word;) {
        // Compares whole words, so key includes any punctuation: "Threads:" matches the line
        // "Threads: 4" and gives 4, while "Threads" does not.
        if (word == key) {
            long value = 0;
            in >> value;
            return value;
        }
    }
    throw std::runtime_error(key + " not found in /proc/PID/" + file);
}

// Gives user and system time together, in clock ticks, for the whole process with its threads.
long cpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The command's name, in parentheses, may hold blanks: count from after it.
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    // The text now starts at field 3, the state. Skipping fields 3 to 13, eleven in all, leaves 14
    // and 15, the user and system time, to be read next.
    for (int skipped = 3; skipped <= 13; ++skipped) {
        fields >> field;
    }
    long user = 0;
    long system = 0;
    fields >> user >> system;
    return user + system;
}

}  // namespace harness
