// SPDX-License-Identifier: MIT
// veltamire: asks whether it is raining and advises on the answer.
//
// Only the first whitespace-delimited word of standard input is consumed; the
// rest is left for whoever reads standard input next.  Whitespace is the six
// bytes of the C locale, whatever the environment's locale says.
//
// Each kind of input is read in its own way, the fastest that takes no more
// than the word from it: a file is read in blocks and given back what
// follows the word, a pipe or a stream socket is looked at before the word
// is taken from it, a message is taken whole.  A byte at a time, which every
// input allows, would take minutes over a hostile answer of a few hundred
// megabytes, where these read it at about the speed of cat.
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

#ifdef VELTAMIRE_SANITIZED
#include <sanitizer/asan_interface.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "scan.hpp"

namespace {

using scan::wordIn;

// --- Waiting, and writing ---------------------------------------------------

// What a wait for input asks of poll(2): to be readable, or that the other
// end has shut down.
constexpr short readable = POLLIN | POLLRDHUP;

// Whether a call failed only because its descriptor is non-blocking and not
// ready.
bool notReady(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

// The events poll(2) finds on fd within timeoutMs (-1: however long it
// takes), again where a signal interrupts it; nothing where it fails, with
// errno saying why.
std::optional<short> polled(int fd, short events, int timeoutMs)
{
    pollfd wanted{.fd = fd, .events = events, .revents = 0};
    while (::poll(&wanted, 1, timeoutMs) < 0) {
        if (errno != EINTR) {
            return std::nullopt;
        }
    }
    return wanted.revents;
}

// What a wait found.
enum class Found {
    Ready,
    ShutDown,  // for reading; all a datagram socket then tells a non-blocking read
    Failed,
};

// A wait, in poll(2), until a non-blocking descriptor is ready, as a blocking
// one would be.  poll(2) may say ready where the call then is not, as for a
// socket with an out-of-band byte or an error queued, and would say so again
// at once: after it has said ready, each wait first sleeps, from the first
// pause doubling up to the last, which is short enough that the answer still
// follows promptly once it comes.
class Wait {
public:
    Wait(int fd, short events) : fd_(fd), events_(events) {}
    Found untilReady();  // Failed leaves errno saying why

private:
    static constexpr long firstPauseNs = 1'000'000;
    static constexpr long lastPauseNs = 100'000'000;
    int fd_;
    short events_;
    std::optional<long> pauseNs_;  // once poll(2) has said ready
};

Found Wait::untilReady()
{
    if (pauseNs_) {
        timespec pause{};
        pause.tv_nsec = *pauseNs_;
        (void)::nanosleep(&pause, nullptr);  // woken early, it only waits less
        pauseNs_ = std::min(2 * *pauseNs_, lastPauseNs);
    }
    const std::optional<short> found = polled(fd_, events_, -1);
    if (!found) {
        return Found::Failed;
    }
    pauseNs_ = pauseNs_.value_or(firstPauseNs);
    return (*found & POLLRDHUP) != 0 ? Found::ShutDown : Found::Ready;
}

// What a call made until it was done gave: its result, negative where it or
// its wait failed, with the errno of that failure; and what its last wait
// found, if it waited.
struct Done {
    ssize_t result;
    int error;
    std::optional<Found> lastWait;
};

// Makes a read or write call on fd until it is done, as on a blocking
// descriptor: again where a signal interrupted it, and after a wait where fd
// is non-blocking and not ready.  A call still not ready once a wait found
// fd shut down for reading never will be, and is done.
template <typename Call> Done retrying(int fd, short events, Call call)
{
    Wait wait(fd, events);
    std::optional<Found> found;
    for (;;) {
        if (const ssize_t result = call(); result >= 0) {
            return {result, 0, found};
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (!notReady(error) || found == Found::ShutDown) {
            return {-1, error, found};
        }
        if ((found = wait.untilReady()) == Found::Failed) {
            return {-1, errno, found};
        }
    }
}

// Writes all of bytes to fd; the errno of the write that failed, if one did.
// A write that writes nothing would never finish: as coreutils' full_write
// does, it counts as a full device.
std::optional<int> writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const Done written =
            retrying(fd, POLLOUT, [&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written.result <= 0) {
            return written.result == 0 ? ENOSPC : written.error;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written.result));
    }
    return std::nullopt;
}

// Reports a failure as one line, in one write, on standard error, and gives
// the status to exit with.
int fail(const char *what, int error)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread
    const std::string line = std::string("veltamire: ") + what + ": " + std::strerror(error) + '\n';
    (void)writeAll(STDERR_FILENO, line);  // if even this fails, the status still tells
    return EXIT_FAILURE;
}

// --- Reading no more than the word --------------------------------------------

// Where standard input is read to.  It is static, so that a small stack is
// enough, and aligned to a page, as reads of a file opened with O_DIRECT
// need.  A file is read a whole block at a time; a look at a pipe or a
// socket fills the look area, and what is then taken of the input the take
// area; the mark written after a copy of a pipe is read back into a byte of
// its own.
constexpr std::size_t directAlignment = 4096;
struct Block {
    std::span<char> whole() { return bytes; }
    std::span<char> lookArea() { return std::span(bytes).first(scan::lookSize); }
    std::span<char> takeArea() { return std::span(bytes).last(bytes.size() - scan::lookSize); }

    alignas(directAlignment) std::array<char, scan::blockSize> bytes;
#ifdef VELTAMIRE_SANITIZED
    // AddressSanitizer puts no redzone after a page-aligned object: the
    // page after the bytes, poisoned as the reading starts, is one.
    std::array<char, directAlignment> guard;
#endif
    char mark;
};

// What one read of standard input took of the word, and whether the word has
// ended: at whitespace, or at the end of input.  The word points into the
// block, and lives until the next take.
struct Step {
    std::string_view word;
    bool ended;
};

// Nothing more of the word: the input has ended, or a look after the last
// take shows whitespace next, which is left for the next reader.
const Step wordEnded{{}, true};

// The step that taking all of bytes makes: the word has ended where
// whitespace follows it among them.
Step stepTaking(std::span<const char> bytes, bool begun)
{
    const std::string_view word = wordIn(bytes, begun);
    return {word, word.data() + word.size() != bytes.data() + bytes.size()};
}

// How many of bytes a take must read to have the word in them, whitespace
// before it included.
std::size_t wordEndIn(std::span<const char> bytes, bool begun)
{
    const std::string_view word = wordIn(bytes, begun);
    return std::size_t(word.data() + word.size() - bytes.data());
}

// What a take gave: a step of the word; or the errno of a read that failed;
// or that the input cannot be read its own way, and is to be read a byte at
// a time from here on.
struct ReadError {
    int error;
};
struct ReadBytesInstead {};
using Take = std::variant<Step, ReadError, ReadBytesInstead>;

// A read of 0 ends the input, and with it the word.
Take endedOrFailed(const Done &read)
{
    return read.result == 0 ? Take(wordEnded) : Take(ReadError{read.error});
}

// Reads from fd what fits in into, waiting for it as retrying() does.
Done readInto(int fd, std::span<char> into)
{
    return retrying(fd, readable, [&] { return ::read(fd, into.data(), into.size()); });
}

// Takes wanted bytes of standard input, which a look showed to reach the end
// of the word.  Another reader of the same input may take some of them
// first, and what it leaves may look the same, so the look is trusted for
// nothing: the word has ended only at whitespace among what this read takes.
// Where that is the word as seen, the next look tells whether whitespace
// follows.
Take takeSeen(Block &block, std::size_t wanted, bool begun)
{
    if (wanted == 0) {
        return wordEnded;
    }
    const std::span<char> into = block.takeArea().first(wanted);
    const Done read = readInto(STDIN_FILENO, into);
    if (read.result <= 0) {
        return endedOrFailed(read);
    }
    return stepTaking(into.first(std::size_t(read.result)), begun);
}

// --- Each kind of input ---------------------------------------------------

// A regular file, or a device: read in blocks, and given back all after the
// word by lseek(2).  An input that cannot seek loses what followed the word
// in the block: lseek(2) fails, or, on a device such as /dev/zero, succeeds
// and moves nothing.  A file opened with O_DIRECT is set to the end of the
// word once it has been read from an aligned offset below it.
struct File {
    std::optional<off_t> direct;  // opened with O_DIRECT: where the word goes on
};

// Whether standard input was opened with O_DIRECT.
bool openedDirect()
{
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

// Reads the next block of the file, and gives its bytes from where the word
// goes on: empty at the end of the file.  A read refused with EINVAL may be
// one of a file opened with O_DIRECT at an offset that is not aligned: from
// then on, such a file is read from the aligned offset at or below.
std::variant<std::span<const char>, ReadError> readBlock(File &file, Block &block)
{
    const std::span<char> whole = block.whole();
    if (!file.direct) {
        const Done read = retrying(STDIN_FILENO, readable, [&] {
            return ::read(STDIN_FILENO, whole.data(), whole.size());
        });
        if (read.result >= 0) {
            return whole.first(std::size_t(read.result));
        }
        if (read.error != EINVAL || !openedDirect()) {
            return ReadError{read.error};
        }
        const off_t offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (offset < 0) {
            return ReadError{errno};
        }
        file.direct = offset;
    }
    const off_t from = *file.direct - *file.direct % off_t{directAlignment};
    const Done read = retrying(STDIN_FILENO, readable, [&] {
        return ::pread(STDIN_FILENO, whole.data(), whole.size(), from);
    });
    if (read.result < 0) {
        return ReadError{read.error};
    }
    // The aligned block may end at or before where the word goes on.
    const std::span<const char> bytes = whole.first(std::size_t(read.result));
    return bytes.subspan(std::min(bytes.size(), static_cast<std::size_t>(*file.direct - from)));
}

Take takeFromFile(File &file, Block &block, bool begun)
{
    const auto read = readBlock(file, block);
    if (const auto *failed = std::get_if<ReadError>(&read)) {
        return *failed;
    }
    const std::span<const char> bytes = *std::get_if<std::span<const char>>(&read);  // what is left
    if (bytes.empty()) {
        return wordEnded;
    }
    const Step step = stepTaking(bytes, begun);
    const auto used = std::size_t(step.word.data() + step.word.size() - bytes.data());
    if (file.direct) {
        *file.direct += off_t(used);
        (void)::lseek(STDIN_FILENO, *file.direct, SEEK_SET);  // a regular file: it can seek
    } else if (used < bytes.size()) {
        (void)::lseek(STDIN_FILENO, -static_cast<off_t>(bytes.size() - used), SEEK_CUR);
    }
    return step;
}

// A pipe or a FIFO: what it holds is copied with tee(2) into a pipe of our
// own and read back from there, which leaves the input as it was, and then
// the word's part of the input is taken.
struct Pipe {
    // Non-blocking, so that the mark written after a copy never waits; exit
    // closes it.
    std::array<int, 2> copy;
};

// What a look at a pipe saw, and where a read of the pipe may stop short of
// its end, or at it, at the end of a packet.
struct Look {
    std::span<const char> seen;
    std::optional<std::size_t> stop;
};

// Reads back what tee(2) copied into our own pipe into the look area.  A
// writer in packet mode (O_DIRECT) makes each write of up to a page a
// packet, and a read ends at the end of a packet: the first read back shows
// where the first packet in the copy ends, if one ends before the copy does.
// A mark written after the copy, where it fits, shows whether one ends with
// it: the copy and the mark are read back as one read of the pipe takes
// them, the mark into the block's byte for it.  The mark matters only where
// a word could end inside the copy.
std::variant<Look, ReadError> readBack(const Pipe &pipe, Block &block, std::size_t copied)
{
    const bool marked = copied > 1 && ::write(pipe.copy[1], "", 1) == 1;  // not in a full pipe
    const std::span<char> seen = block.lookArea().first(copied);
    const std::size_t total = copied + (marked ? 1 : 0);
    std::optional<std::size_t> stop;
    for (std::size_t have = 0; have < total;) {
        const std::size_t haveSeen = std::min(have, copied);
        std::array<iovec, 2> into{{{seen.data() + haveSeen, copied - haveSeen},
                                   {&block.mark, total - std::max(have, copied)}}};
        const Done read = retrying(pipe.copy[0], readable, [&] {
            return ::readv(pipe.copy[0], into.data(), int(into.size()));
        });
        if (read.result <= 0) {
            // Our own pipe holds what tee(2) said: only a fault gets here.
            return ReadError{read.result == 0 ? EIO : read.error};
        }
        if (have == 0 && (!marked || std::size_t(read.result) < total)) {
            stop = std::size_t(read.result);
        }
        have += std::size_t(read.result);
    }
    return Look{seen, stop};
}

// Whether a read of the first used bytes of the pipe would stop inside a
// packet, and drop the byte after them with the rest of it: a read of a copy
// of them and of that byte tells.  Another reader may take from the pipe
// meanwhile; the copy is read until it is empty in any case.
bool cutsPacket(const Pipe &pipe, Block &block, std::size_t used)
{
    const ssize_t copied = ::tee(STDIN_FILENO, pipe.copy[1], used + 1, SPLICE_F_NONBLOCK);
    if (copied <= 0) {
        return false;  // another reader emptied it: the take tells what is left
    }
    // Not waited on: our own pipe, which holds what tee(2) said or less.
    const std::span<char> into = block.takeArea();
    const ssize_t first = ::read(pipe.copy[0], into.data(), used);
    auto have = static_cast<std::size_t>(std::max<ssize_t>(first, 0));
    for (ssize_t got = 0; have < std::size_t(copied); have += std::size_t(got)) {
        if ((got = ::read(pipe.copy[0], into.data(), into.size())) <= 0) {
            break;
        }
    }
    return first == ssize_t(used) && have < std::size_t(copied);
}

Take takeFromPipe(Pipe &pipe, Block &block, bool begun)
{
    for (bool copiedNothingBefore = false;;) {
        const Done copy = retrying(STDIN_FILENO, readable, [&] {
            return ::tee(STDIN_FILENO, pipe.copy[1], block.lookArea().size(), SPLICE_F_NONBLOCK);
        });
        if (copy.result < 0) {
            if (copy.lastWait == Found::Failed) {
                return ReadError{copy.error};
            }
            return ReadBytesInstead{};  // tee(2) cannot copy this pipe
        }
        if (copy.result == 0) {
            // tee(2) gives 0 where no writer is left and the pipe is empty,
            // and also where another reader emptied it between tee's look
            // at it and the copy.  poll(2), which takes nothing, tells which:
            // it shows the pipe hung up with nothing to read only where no
            // writer is left.  Where it shows neither that nor something to
            // read, the pipe is empty, and either a writer is still there,
            // and the next copy, which does not wait, fails until there is
            // something to copy; or, as for a FIFO that no writer has opened
            // yet, none is, and it gives 0 again, which ends the input.
            const std::optional<short> shown = polled(STDIN_FILENO, POLLIN, 0);
            if (!shown) {
                return ReadError{errno};
            }
            if ((*shown & POLLIN) == 0 && ((*shown & POLLHUP) != 0 || copiedNothingBefore)) {
                return wordEnded;
            }
            copiedNothingBefore = true;
            continue;
        }
        const auto readBackAll = readBack(pipe, block, std::size_t(copy.result));
        if (const auto *failed = std::get_if<ReadError>(&readBackAll)) {
            return *failed;
        }
        const Look &look = *std::get_if<Look>(&readBackAll);  // what is left
        // A read of a packet takes it whole, dropping what the read does not
        // hold: where the word ends inside one, the take reaches one byte
        // further, to the whitespace that ends it.
        const std::size_t used = wordEndIn(look.seen, begun);
        const bool endsInPacket =
            used > 0 && look.stop && used < *look.stop && cutsPacket(pipe, block, used);
        return takeSeen(block, endsInPacket ? used + 1 : used, begun);
    }
}

// A stream socket: looked at with recv(MSG_PEEK), then the word's part of it
// taken.  A look waits until it has as many bytes as the socket's low-water
// mark (SO_RCVLOWAT) asks, or as it can hold if fewer: where another holder
// has set the mark above a byte, a look is of one byte.
struct StreamSocket {
    std::size_t lookSize;
};

Take takeFromStreamSocket(const StreamSocket &socket, Block &block, bool begun)
{
    const std::span<char> look = block.lookArea().first(socket.lookSize);
    const Done peek = retrying(STDIN_FILENO, readable, [&] {
        return ::recv(STDIN_FILENO, look.data(), look.size(), MSG_PEEK);
    });
    if (peek.result <= 0) {
        return endedOrFailed(peek);
    }
    return takeSeen(block, wordEndIn(look.first(std::size_t(peek.result)), begun), begun);
}

// A datagram or seqpacket socket, read a whole message at a time.  An empty
// message reads as the end of input does, and is one, as for any reader; so
// is a datagram socket shut down for reading, which gives a non-blocking
// read EAGAIN, never 0, once a wait has found it shut down.  A word cut off
// by a message larger than the block cannot be told: that is a read error.
struct MessageSocket {};

Take takeFromMessageSocket(Block &block, bool begun)
{
    // With MSG_TRUNC, recv(2) gives the message's whole size, however much
    // of it fitted.
    const std::span<char> whole = block.whole();
    const Done message = retrying(STDIN_FILENO, readable, [&] {
        return ::recv(STDIN_FILENO, whole.data(), whole.size(), MSG_TRUNC);
    });
    // (retrying() gives a call back not ready only once a wait has found
    // the socket shut down.)
    if (message.result < 0 && notReady(message.error)) {
        return wordEnded;
    }
    if (message.result <= 0) {
        return endedOrFailed(message);
    }
    const std::size_t kept = std::min(std::size_t(message.result), whole.size());
    const Step step = stepTaking(whole.first(kept), begun);
    if (kept < std::size_t(message.result) && !step.ended) {
        return ReadError{EMSGSIZE};
    }
    return step;
}

// A terminal, a pipe that tee(2) cannot copy, a socket that cannot be looked
// at: read a byte at a time, which takes no more than the word and the byte
// that ends it.
struct ByteByByte {};

Take takeByteByByte(Block &block, bool begun)
{
    const std::span<char> byte = block.whole().first(1);
    const Done read = readInto(STDIN_FILENO, byte);
    if (read.result <= 0) {
        return endedOrFailed(read);
    }
    return stepTaking(byte, begun);
}

using Input = std::variant<File, Pipe, StreamSocket, MessageSocket, ByteByByte>;

// The readers of the kinds of input, as one overload set: std::visit takes
// a kind without a reader for a compile error.
template <typename... Readers> struct ReaderOfEachKind : Readers... {
    using Readers::operator()...;
};
template <typename... Readers> ReaderOfEachKind(Readers...) -> ReaderOfEachKind<Readers...>;

// Takes the next bytes of standard input, as its kind allows.
Take takeSome(Input &input, Block &block, bool begun)
{
    return std::visit(
        ReaderOfEachKind{
            [&](File &file) { return takeFromFile(file, block, begun); },
            [&](Pipe &pipe) { return takeFromPipe(pipe, block, begun); },
            [&](StreamSocket &socket) { return takeFromStreamSocket(socket, block, begun); },
            [&](MessageSocket) { return takeFromMessageSocket(block, begun); },
            [&](ByteByByte) { return takeByteByByte(block, begun); },
        },
        input);
}

// An option of the socket on standard input, if it can be asked.
std::optional<int> socketOption(int name)
{
    int value = 0;
    socklen_t size = sizeof value;
    if (::getsockopt(STDIN_FILENO, SOL_SOCKET, name, &value, &size) != 0) {
        return std::nullopt;
    }
    return value;
}

// How standard input is to be read, from the kind of file it is.
Input inputOfItsKind()
{
    struct stat status = {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        return File{};  // the first read tells why
    }
    if (S_ISFIFO(status.st_mode)) {
        Pipe pipe{};
        if (::pipe2(pipe.copy.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
            return ByteByByte{};
        }
        return pipe;
    }
    if (S_ISSOCK(status.st_mode)) {
        const std::optional<int> type = socketOption(SO_TYPE);
        if (!type) {
            return ByteByByte{};  // what every stream allows
        }
        if (*type != SOCK_STREAM) {
            return MessageSocket{};
        }
        // A look at a socket whose peek offset another holder has set (-1
        // is none) would start at that offset and move it.
        if (socketOption(SO_PEEK_OFF).value_or(-1) >= 0) {
            return ByteByByte{};
        }
        if (socketOption(SO_RCVLOWAT).value_or(1) > 1) {
            return StreamSocket{.lookSize = 1};
        }
        return StreamSocket{.lookSize = scan::lookSize};
    }
    if (S_ISCHR(status.st_mode) && ::isatty(STDIN_FILENO) != 0) {
        return ByteByByte{};
    }
    return File{};
}

// Reads the first word of standard input, keeping no more than keptBytes of
// it in response, and leaves what follows it for the next reader.  Gives the
// errno of a failed read, if one failed.
std::optional<int> readWord(std::string &response, std::size_t keptBytes)
{
    static Block block;
#ifdef VELTAMIRE_SANITIZED
    ASAN_POISON_MEMORY_REGION(block.guard.data(), block.guard.size());
#endif
    Input input = inputOfItsKind();
    for (bool begun = false;;) {
        const Take take = takeSome(input, block, begun);
        if (std::holds_alternative<ReadBytesInstead>(take)) {
            input = Input(ByteByByte{});  // whole: a copy of trivial kinds, which cannot throw
            continue;
        }
        if (const auto *failed = std::get_if<ReadError>(&take)) {
            return failed->error;
        }
        const Step *step = std::get_if<Step>(&take);  // what is left
        response.append(step->word.substr(0, keptBytes - response.size()));
        begun = begun || !step->word.empty();
        if (step->ended) {
            return std::nullopt;
        }
    }
}

}  // namespace

int main()
{
    if (const std::optional<int> error = writeAll(STDOUT_FILENO, "Veltamire\nIs it raining? ")) {
        return fail("write error", *error);
    }

    // Only a word of exactly three bytes can be "yes": four bytes are enough
    // to tell, and the rest of a longer word is consumed without being kept.
    std::string response;
    const std::optional<int> readError = readWord(response, 4);
    const bool isRaining = !readError && response == "yes";

    if (const std::optional<int> error = writeAll(
            STDOUT_FILENO, isRaining ? "Grab an umbrella!\n" : "... still not raining!\n")) {
        return fail("write error", *error);
    }
    if (readError) {
        return fail("read error", *readError);
    }
    return EXIT_SUCCESS;
}
