// SPDX-License-Identifier: MIT
// veltamire: asks whether it is raining and advises on the answer.
//
// Only the first whitespace-delimited word of standard input is consumed; the
// rest is left for whoever reads standard input next.  Whitespace is the six
// bytes of the C locale, whatever the environment's locale says.
//
// The dialogue uses read(2) and write(2) on descriptors 0, 1 and 2, not the
// standard streams: only the system interface can look at input without
// taking it, wait on a non-blocking descriptor, and report the same errors
// whichever C++ library the program is built with.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace {

// Runs a read or write call on fd again while a signal interrupts it, or
// while fd is non-blocking and not ready: then it waits, as a blocking
// descriptor would.  A wait that fails is the call's failure.
template <typename Call> ssize_t retrying(int fd, short readyFor, Call call)
{
    for (;;) {
        const ssize_t done = call();
        if (done >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return done;
        }
        if (errno != EINTR) {
            pollfd wanted{.fd = fd, .events = readyFor, .revents = 0};
            if (::poll(&wanted, 1, -1) < 0 && errno != EINTR) {
                return -1;
            }
        }
    }
}

// Writes all of bytes to fd; false, with errno set, if it cannot.  A write
// that writes nothing would never finish: as coreutils' full_write does, it
// counts as a full device.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written =
            retrying(fd, POLLOUT, [&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written <= 0) {
            if (written == 0) {
                errno = ENOSPC;
            }
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Reports a failure as one line, in one write, on standard error, and gives
// the status to exit with.  Should even that write fail, nothing is left to
// tell, and the status says it.
int fail(const char *what, int error)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread
    const std::string line = std::string("veltamire: ") + what + ": " + std::strerror(error) + '\n';
    writeAll(STDERR_FILENO, line);
    return EXIT_FAILURE;
}

// --- Finding the word -------------------------------------------------------

constexpr bool isSpace(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// Sixteen bytes as one value, in the vector extension of GCC and Clang: they
// compile its operations to the machine's vector instructions (SSE2 on
// x86-64), so a long word or a long run of blank lines is scanned at about
// the speed at which it is read, where a byte at a time would cost more than
// the read.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

enum class Want { Space, NonSpace };

// The first byte in [first, last) that is whitespace, or that is not, as
// wanted; last if there is none.
const char *findFirst(const char *first, const char *last, Want wanted)
{
    const std::uint64_t flip = wanted == Want::Space ? 0 : ~std::uint64_t{0};
    for (; last - first >= std::ptrdiff_t{sizeof(Bytes16)}; first += sizeof(Bytes16)) {
        Bytes16 bytes;
        std::memcpy(&bytes, first, sizeof bytes);
        // Each byte of spaces is 0xff where bytes has whitespace, 0 elsewhere.
        const auto spaces = (bytes == ' ') | (Bytes16(bytes - '\t') <= '\r' - '\t');
        std::array<std::uint64_t, 2> halves{};
        std::memcpy(halves.data(), &spaces, sizeof halves);
        for (std::size_t half = 0; half < halves.size(); ++half) {
            if (const std::uint64_t marks = halves[half] ^ flip; marks != 0) {
                const int bit = std::endian::native == std::endian::little
                                    ? std::countr_zero(marks)
                                    : std::countl_zero(marks);
                return first + half * sizeof(std::uint64_t) + bit / 8;
            }
        }
    }
    return std::find_if(first, last, [&](char c) { return isSpace(c) == (wanted == Want::Space); });
}

// The word's bytes in bytes: from the first byte that is not whitespace, or
// from the first byte where the word has begun already, up to the whitespace
// that ends it or the end of bytes.
std::string_view wordIn(std::span<const char> bytes, bool begun)
{
    const char *last = bytes.data() + bytes.size();
    const char *start = begun ? bytes.data() : findFirst(bytes.data(), last, Want::NonSpace);
    return {start, std::size_t(findFirst(start, last, Want::Space) - start)};
}

// --- Reading no more than the word --------------------------------------------

// What one read of standard input took of the word, and whether the word has
// ended: at whitespace, or at the end of input.
struct Step {
    std::string_view word;
    bool ended;
};

// The step over bytes taken whole: the word has ended where whitespace
// follows it among them.
Step stepOver(std::span<const char> bytes, bool begun)
{
    const std::string_view word = wordIn(bytes, begun);
    return {word, word.data() + word.size() != bytes.data() + bytes.size()};
}

const Step endOfInput{{}, true};

// Standard input, and how it is read so as to take no more than the word.
struct Input {
    enum Kind {
        Blocks,    // read in large blocks; a seekable input is given back the rest
        Pipe,      // copied with tee(2) into a pipe of our own, then only the word read
        Socket,    // a stream socket: looked at with recv(MSG_PEEK), then only the word read
        Messages,  // a datagram or seqpacket socket: read a whole message at a time
        Bytes,     // read a byte at a time: a terminal, or a pipe tee(2) cannot copy
    } kind = Blocks;
    // For a Pipe: the pipe that tee(2) fills.
    std::array<int, 2> copy{-1, -1};
    // For Blocks opened with O_DIRECT: the offset the word goes on from.
    off_t offset = -1;
    // For Messages on a UNIX socket: whether each message comes with its
    // sender's credentials, and whether this run asked for them (and so
    // stops asking when it is done).
    bool credentials = false;
    bool askedForCredentials = false;
};

// Asks for credentials with each message of a UNIX socket: a message, even
// an empty one, then comes with them, and the end of input without.
void askForCredentials(Input &input)
{
    int domain = 0;
    int passing = 0;
    socklen_t size = sizeof domain;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 ||
        domain != AF_UNIX) {
        return;
    }
    size = sizeof passing;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PASSCRED, &passing, &size) != 0) {
        return;
    }
    const int on = 1;
    input.askedForCredentials =
        passing == 0 && ::setsockopt(STDIN_FILENO, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
    input.credentials = passing != 0 || input.askedForCredentials;
}

Input inspectStandardInput()
{
    struct stat status = {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        return {};  // the first read tells why
    }
    if (S_ISFIFO(status.st_mode)) {
        Input pipe{.kind = Input::Pipe};
        return ::pipe2(pipe.copy.data(), O_CLOEXEC) == 0 ? pipe : Input{.kind = Input::Bytes};
    }
    if (S_ISSOCK(status.st_mode)) {
        int type = SOCK_STREAM;
        socklen_t size = sizeof type;
        ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size);
        if (type == SOCK_STREAM) {
            return {.kind = Input::Socket};
        }
        Input messages{.kind = Input::Messages};
        askForCredentials(messages);
        return messages;
    }
    if (S_ISCHR(status.st_mode) && ::isatty(STDIN_FILENO) != 0) {
        return {.kind = Input::Bytes};
    }
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0) {
        return {.kind = Input::Blocks, .offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR)};
    }
    return {};
}

// Static, so that a small stack is enough; aligned to a page, as reads of a
// file opened with O_DIRECT need.  A look at a pipe (which holds 64 KiB) or a
// socket fills the first half, and what is taken of it the second.
alignas(4096) std::array<char, std::size_t{128} * 1024> block;
constexpr std::size_t directAlignment = 4096;

// Reads from fd what fits in into, waiting for it as retrying() does.
ssize_t readInto(int fd, std::span<char> into)
{
    return retrying(fd, POLLIN, [&] { return ::read(fd, into.data(), into.size()); });
}

// A block of a seekable file or of a device, given back all after the word
// where the input can seek (a device such as /dev/zero cannot).  A file
// opened with O_DIRECT is read only at aligned offsets, from the one at or
// below where the word goes on, and then set to where it stopped.
std::optional<Step> takeBlock(Input &input, bool begun)
{
    const std::span<char> whole(block);
    const bool direct = input.offset >= 0;
    const off_t from = direct ? input.offset - input.offset % off_t{directAlignment} : 0;
    const ssize_t got = retrying(STDIN_FILENO, POLLIN, [&] {
        return direct ? ::pread(STDIN_FILENO, whole.data(), whole.size(), from)
                      : ::read(STDIN_FILENO, whole.data(), whole.size());
    });
    if (got < 0) {
        return std::nullopt;
    }
    const auto start = static_cast<std::size_t>(direct ? input.offset - from : 0);
    if (std::size_t(got) <= start) {
        return endOfInput;
    }
    const std::span<const char> bytes = whole.subspan(start, std::size_t(got) - start);
    const Step step = stepOver(bytes, begun);
    const auto used = std::size_t(step.word.data() + step.word.size() - bytes.data());
    if (direct) {
        input.offset += off_t(used);
        ::lseek(STDIN_FILENO, input.offset, SEEK_SET);
    } else if (used < bytes.size()) {
        ::lseek(STDIN_FILENO, -static_cast<off_t>(bytes.size() - used), SEEK_CUR);
    }
    return step;
}

// Takes the word's part of what a look at a pipe or a stream socket showed.
// Another reader of the same input may take some of it first, so the word
// is made of what this read returns, and has ended at whitespace among it,
// or at the whitespace the look showed right after it when it is what the
// look showed.
std::optional<Step> takeLooked(std::span<const char> looked, bool begun)
{
    const std::string_view seen = wordIn(looked, begun);
    const auto used = std::size_t(seen.data() + seen.size() - looked.data());
    if (used == 0) {
        return endOfInput;  // the look showed whitespace right after the word
    }
    const std::span<char> spare = std::span(block).last(block.size() / 2);
    const ssize_t got = readInto(STDIN_FILENO, spare.first(used));
    if (got <= 0) {
        return got == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    const std::span<const char> taken = spare.first(std::size_t(got));
    const Step step = stepOver(taken, begun);
    const std::span<const char> lookedWord = looked.first(used);
    const bool endsAfter =
        used < looked.size() &&
        std::equal(taken.begin(), taken.end(), lookedWord.begin(), lookedWord.end());
    return Step{step.word, step.ended || endsAfter};
}

// Reads the copy that tee(2) made of what a pipe holds, then takes the
// word's part of the pipe.  All that tee(2) copied is in our pipe already,
// so these reads do not wait.  Our pipe holds more than one read gives only
// where it holds packets: a writer in packet mode (O_DIRECT) makes each write
// of up to a page one, and each read takes one whole packet.
std::optional<Step> takeCopied(const Input &input, std::size_t copied, bool begun)
{
    if (copied == 0) {
        return endOfInput;
    }
    const std::span<char> look = std::span(block).first(copied);
    for (std::size_t have = 0; have < copied;) {
        const ssize_t got = readInto(input.copy[0], look.subspan(have));
        if (got <= 0) {
            return std::nullopt;  // our own pipe holds what tee(2) said
        }
        have += std::size_t(got);
    }
    return takeLooked(look, begun);
}

// A message of a datagram or seqpacket socket, taken whole.  An empty
// message reads as the end of input does, and only the credentials that
// come with each message tell them apart.  A word cut off by a message
// larger than the block cannot be told: it is a read error.
std::optional<Step> takeMessage(const Input &input, bool begun)
{
    iovec into{.iov_base = block.data(), .iov_len = block.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
    msghdr message{};
    message.msg_iov = &into;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const ssize_t got =
        retrying(STDIN_FILENO, POLLIN, [&] { return ::recvmsg(STDIN_FILENO, &message, 0); });
    if (got < 0) {
        return std::nullopt;
    }
    if (got == 0 && (!input.credentials || message.msg_controllen == 0)) {
        return endOfInput;
    }
    const Step step = stepOver(std::span(block).first(std::size_t(got)), begun);
    if (!step.ended && (message.msg_flags & MSG_TRUNC) != 0) {
        errno = EMSGSIZE;
        return std::nullopt;
    }
    return step;
}

// Reads a byte: one read takes no more than the word and its end.
std::optional<Step> takeByte(bool begun)
{
    const ssize_t got = readInto(STDIN_FILENO, std::span(block).first(1));
    if (got <= 0) {
        return got == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    return stepOver(std::span(block).first(1), begun);
}

// Takes the next bytes of standard input, as its kind allows: nothing, with
// errno set, on an error.
std::optional<Step> takeSome(Input &input, bool begun)
{
    const std::span<char> look = std::span(block).first(block.size() / 2);
    switch (input.kind) {
    case Input::Blocks:
        return takeBlock(input, begun);
    case Input::Pipe: {
        const ssize_t copied = retrying(STDIN_FILENO, POLLIN, [&] {
            return ::tee(STDIN_FILENO, input.copy[1], look.size(), 0);
        });
        if (copied >= 0) {
            return takeCopied(input, std::size_t(copied), begun);
        }
        input.kind = Input::Bytes;  // fall back to what every pipe allows
        [[fallthrough]];
    }
    case Input::Bytes:
        return takeByte(begun);
    case Input::Socket: {
        const ssize_t got = retrying(STDIN_FILENO, POLLIN, [&] {
            return ::recv(STDIN_FILENO, look.data(), look.size(), MSG_PEEK);
        });
        if (got <= 0) {
            return got == 0 ? std::optional(endOfInput) : std::nullopt;
        }
        return takeLooked(look.first(std::size_t(got)), begun);
    }
    case Input::Messages:
        return takeMessage(input, begun);
    }
    return std::nullopt;
}

// Reads the first word of standard input, keeping no more than keptBytes of
// it in response, and leaves what follows it for the next reader.  Gives 0,
// or the errno of a failed read.
int readWord(std::string &response, std::size_t keptBytes)
{
    Input input = inspectStandardInput();
    bool begun = false;
    int error = 0;
    for (;;) {
        const std::optional<Step> step = takeSome(input, begun);
        if (!step) {
            error = errno;
            break;
        }
        response.append(step->word.substr(0, keptBytes - response.size()));
        begun = begun || !step->word.empty();
        if (step->ended) {
            break;
        }
    }
    for (const int fd : input.copy) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    if (input.askedForCredentials) {
        const int off = 0;
        ::setsockopt(STDIN_FILENO, SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
    }
    return error;
}

}  // namespace

int main()
{
    if (!writeAll(STDOUT_FILENO, "Veltamire\nIs it raining? ")) {
        return fail("write error", errno);
    }

    // Only a word of exactly three bytes can be "yes": four bytes are enough
    // to tell, and the rest of a longer word is consumed without being kept.
    std::string response;
    const int readError = readWord(response, 4);
    const bool isRaining = readError == 0 && response == "yes";

    if (!writeAll(STDOUT_FILENO, isRaining ? "Grab an umbrella!\n" : "... still not raining!\n")) {
        return fail("write error", errno);
    }
    if (readError != 0) {
        return fail("read error", readError);
    }
    return EXIT_SUCCESS;
}
