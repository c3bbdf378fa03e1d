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

// What a wait found.
enum class Found {
    Ready,
    ShutDown,  // for reading; all a datagram socket then tells a non-blocking read
    Failed,    // errno says why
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
    Found untilReady();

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
    pollfd wanted{.fd = fd_, .events = events_, .revents = 0};
    while (::poll(&wanted, 1, -1) < 0) {
        if (errno != EINTR) {
            return Found::Failed;
        }
    }
    pauseNs_ = pauseNs_.value_or(firstPauseNs);
    return (wanted.revents & POLLRDHUP) != 0 ? Found::ShutDown : Found::Ready;
}

// Makes a read or write call on fd until it is done, as on a blocking
// descriptor: again where a signal interrupted it, and after a wait where fd
// is non-blocking and not ready.  A wait that fails is the call's failure.
template <typename Call> ssize_t retrying(int fd, short events, Call call)
{
    Wait wait(fd, events);
    ssize_t done = 0;
    while ((done = call()) < 0) {
        if (errno != EINTR && (!notReady(errno) || wait.untilReady() == Found::Failed)) {
            break;
        }
    }
    return done;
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
// the status to exit with.
int fail(const char *what, int error)
{
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the program has one thread
    const std::string line = std::string("veltamire: ") + what + ": " + std::strerror(error) + '\n';
    (void)writeAll(STDERR_FILENO, line);  // if even this fails, the status still tells
    return EXIT_FAILURE;
}

// --- Reading no more than the word --------------------------------------------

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
Take endedOrFailed(ssize_t got)
{
    return got == 0 ? Take(wordEnded) : Take(ReadError{errno});
}

// Static, so that a small stack is enough; aligned to a page, as reads of a
// file opened with O_DIRECT need.
constexpr std::size_t directAlignment = 4096;
struct alignas(directAlignment) Storage {
    std::array<char, scan::blockSize> block;
#ifdef VELTAMIRE_SANITIZED
    std::array<char, directAlignment> guard;
#endif
} storage;
auto &block = storage.block;

// A look at a pipe or a socket fills the first half of the block, and what
// is then taken of the input the second.
const std::span<char> lookArea = std::span(block).first(scan::lookSize);
const std::span<char> takeArea = std::span(block).last(block.size() - scan::lookSize);

#ifdef VELTAMIRE_SANITIZED
// AddressSanitizer puts no redzone after a page-aligned global: the page
// after the block, poisoned before main runs, is one.
[[maybe_unused]] const bool blockGuarded = [] {
    ASAN_POISON_MEMORY_REGION(storage.guard.data(), storage.guard.size());
    return true;
}();
#endif

// Reads from fd what fits in into, waiting for it as retrying() does.
ssize_t readInto(int fd, std::span<char> into)
{
    return retrying(fd, readable, [&] { return ::read(fd, into.data(), into.size()); });
}

// Takes wanted bytes of standard input, which a look showed to reach the end
// of the word.  Another reader of the same input may take some of them
// first, and what it leaves may look the same, so the look is trusted for
// nothing: the word has ended only at whitespace among what this read takes.
// Where that is the word as seen, the next look tells whether whitespace
// follows.
Take takeSeen(std::size_t wanted, bool begun)
{
    if (wanted == 0) {
        return wordEnded;
    }
    const ssize_t got = readInto(STDIN_FILENO, takeArea.first(wanted));
    if (got <= 0) {
        return endedOrFailed(got);
    }
    return stepTaking(takeArea.first(std::size_t(got)), begun);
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
std::optional<std::span<const char>> readBlock(File &file)
{
    const std::span<char> whole(block);
    if (!file.direct) {
        const ssize_t got = retrying(STDIN_FILENO, readable, [&] {
            return ::read(STDIN_FILENO, whole.data(), whole.size());
        });
        if (got >= 0) {
            return whole.first(std::size_t(got));
        }
        const int error = errno;
        if (error != EINVAL || !openedDirect()) {
            errno = error;
            return std::nullopt;
        }
        const off_t offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
        if (offset < 0) {
            return std::nullopt;
        }
        file.direct = offset;
    }
    const off_t from = *file.direct - *file.direct % off_t{directAlignment};
    const ssize_t got = retrying(STDIN_FILENO, readable, [&] {
        return ::pread(STDIN_FILENO, whole.data(), whole.size(), from);
    });
    if (got < 0) {
        return std::nullopt;
    }
    // The aligned block may end at or before where the word goes on.
    const std::span<const char> read = whole.first(std::size_t(got));
    return read.subspan(std::min(read.size(), static_cast<std::size_t>(*file.direct - from)));
}

Take takeFromFile(File &file, bool begun)
{
    const std::optional<std::span<const char>> bytes = readBlock(file);
    if (!bytes) {
        return ReadError{errno};
    }
    if (bytes->empty()) {
        return wordEnded;
    }
    const Step step = stepTaking(*bytes, begun);
    const auto used = std::size_t(step.word.data() + step.word.size() - bytes->data());
    if (file.direct) {
        *file.direct += off_t(used);
        (void)::lseek(STDIN_FILENO, *file.direct, SEEK_SET);  // a regular file: it can seek
    } else if (used < bytes->size()) {
        (void)::lseek(STDIN_FILENO, -static_cast<off_t>(bytes->size() - used), SEEK_CUR);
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

// Reads back what tee(2) copied into our own pipe.  A writer in packet mode
// (O_DIRECT) makes each write of up to a page a packet, and a read ends at
// the end of a packet: the first read back shows where the first packet in
// the copy ends, if one ends before the copy does.  A mark written after the
// copy, where it fits, shows whether one ends with it; the mark matters only
// where a word could end inside the copy, and is read back into the first
// byte after the look, the take's, which the take then overwrites.
std::optional<Look> readBack(const Pipe &pipe, std::size_t copied)
{
    const bool marked = copied > 1 && ::write(pipe.copy[1], "", 1) == 1;  // not in a full pipe
    const std::size_t total = copied + (marked ? 1 : 0);
    std::optional<std::size_t> stop;
    for (std::size_t have = 0; have < total;) {
        const ssize_t got = readInto(pipe.copy[0], std::span(block).subspan(have, total - have));
        if (got <= 0) {
            return std::nullopt;  // our own pipe holds what tee(2) said
        }
        if (have == 0 && (!marked || std::size_t(got) < total)) {
            stop = std::size_t(got);
        }
        have += std::size_t(got);
    }
    return Look{lookArea.first(copied), stop};
}

// Whether a read of the first used bytes of the pipe would stop inside a
// packet, and drop the byte after them with the rest of it: a read of a copy
// of them and of that byte tells.  Another reader may take from the pipe
// meanwhile; the copy is read until it is empty in any case.
bool cutsPacket(const Pipe &pipe, std::size_t used)
{
    const ssize_t copied = ::tee(STDIN_FILENO, pipe.copy[1], used + 1, SPLICE_F_NONBLOCK);
    if (copied <= 0) {
        return false;  // another reader emptied it: the take tells what is left
    }
    // Not waited on: our own pipe, which holds what tee(2) said or less.
    const ssize_t first = ::read(pipe.copy[0], takeArea.data(), used);
    auto have = static_cast<std::size_t>(std::max<ssize_t>(first, 0));
    for (ssize_t got = 0; have < std::size_t(copied); have += std::size_t(got)) {
        if ((got = ::read(pipe.copy[0], takeArea.data(), takeArea.size())) <= 0) {
            break;
        }
    }
    return first == ssize_t(used) && have < std::size_t(copied);
}

Take takeFromPipe(Pipe &pipe, bool begun)
{
    // tee(2) gives 0 at the end of input, and also where another reader
    // emptied the pipe between its wait and its copy: a second look, then a
    // read, tell which.
    for (int zeros = 0;;) {
        Wait wait(STDIN_FILENO, readable);
        ssize_t copied = 0;
        while ((copied = ::tee(STDIN_FILENO, pipe.copy[1], scan::lookSize, 0)) < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!notReady(errno)) {
                return ReadBytesInstead{};  // tee(2) cannot copy this pipe
            }
            if (wait.untilReady() == Found::Failed) {
                return ReadError{errno};
            }
        }
        if (copied == 0 && ++zeros < 2) {
            continue;
        }
        if (copied == 0) {
            return takeSeen(1, begun);  // a read of 0 is the end of input
        }
        const std::optional<Look> look = readBack(pipe, std::size_t(copied));
        if (!look) {
            return ReadError{errno};
        }
        // A read of a packet takes it whole, dropping what the read does not
        // hold: where the word ends inside one, the take reaches one byte
        // further, to the whitespace that ends it.
        const std::size_t used = wordEndIn(look->seen, begun);
        const bool endsInPacket =
            used > 0 && look->stop && used < *look->stop && cutsPacket(pipe, used);
        return takeSeen(endsInPacket ? used + 1 : used, begun);
    }
}

// A stream socket: looked at with recv(MSG_PEEK), then the word's part of it
// taken.
struct StreamSocket {};

Take takeFromSocket(bool begun)
{
    const ssize_t got = retrying(STDIN_FILENO, readable, [&] {
        return ::recv(STDIN_FILENO, lookArea.data(), lookArea.size(), MSG_PEEK);
    });
    if (got <= 0) {
        return endedOrFailed(got);
    }
    return takeSeen(wordEndIn(lookArea.first(std::size_t(got)), begun), begun);
}

// A datagram or seqpacket socket, read a whole message at a time.  An empty
// message reads as the end of input does, and is one, as for any reader.  A
// word cut off by a message larger than the block cannot be told: that is
// a read error.
struct MessageSocket {};

Take takeMessage(bool begun)
{
    // With MSG_TRUNC, recv(2) gives the message's whole size, however much
    // of it fitted.
    Wait wait(STDIN_FILENO, readable);
    ssize_t size = 0;
    for (Found found = Found::Ready;
         (size = ::recv(STDIN_FILENO, block.data(), block.size(), MSG_TRUNC)) < 0;) {
        if (errno == EINTR) {
            continue;
        }
        // A datagram socket shut down for reading gives a non-blocking read
        // EAGAIN, never 0: still not ready once a wait found it so, it is at
        // its end.
        if (notReady(errno) && found == Found::ShutDown) {
            return wordEnded;
        }
        if (!notReady(errno) || (found = wait.untilReady()) == Found::Failed) {
            return ReadError{errno};
        }
    }
    if (size == 0) {
        return wordEnded;
    }
    const std::size_t kept = std::min(std::size_t(size), block.size());
    const Step step = stepTaking(std::span(block).first(kept), begun);
    if (kept < std::size_t(size) && !step.ended) {
        return ReadError{EMSGSIZE};
    }
    return step;
}

// A terminal, a pipe that tee(2) cannot copy, a socket that cannot be looked
// at: read a byte at a time, which takes no more than the word and the byte
// that ends it.
struct ByteByByte {};

Take takeByte(bool begun)
{
    const ssize_t got = readInto(STDIN_FILENO, std::span(block).first(1));
    if (got <= 0) {
        return endedOrFailed(got);
    }
    return stepTaking(std::span(block).first(1), begun);
}

using Input = std::variant<File, Pipe, StreamSocket, MessageSocket, ByteByByte>;

// Takes the next bytes of standard input, as its kind allows.
Take takeSome(Input &input, bool begun)
{
    if (auto *file = std::get_if<File>(&input)) {
        return takeFromFile(*file, begun);
    }
    if (auto *pipe = std::get_if<Pipe>(&input)) {
        return takeFromPipe(*pipe, begun);
    }
    if (std::holds_alternative<StreamSocket>(input)) {
        return takeFromSocket(begun);
    }
    if (std::holds_alternative<MessageSocket>(input)) {
        return takeMessage(begun);
    }
    return takeByte(begun);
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
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
            return ByteByByte{};  // what every stream allows
        }
        if (type != SOCK_STREAM) {
            return MessageSocket{};
        }
        // A look at a socket whose peek offset another holder has set (-1
        // is none) would start at that offset and move it.
        int peekOffset = -1;
        size = sizeof peekOffset;
        if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEEK_OFF, &peekOffset, &size) == 0 &&
            peekOffset >= 0) {
            return ByteByByte{};
        }
        return StreamSocket{};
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
    Input input = inputOfItsKind();
    for (bool begun = false;;) {
        const Take take = takeSome(input, begun);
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
    if (!writeAll(STDOUT_FILENO, "Veltamire\nIs it raining? ")) {
        return fail("write error", errno);
    }

    // Only a word of exactly three bytes can be "yes": four bytes are enough
    // to tell, and the rest of a longer word is consumed without being kept.
    std::string response;
    const std::optional<int> readError = readWord(response, 4);
    const bool isRaining = !readError && response == "yes";

    if (!writeAll(STDOUT_FILENO, isRaining ? "Grab an umbrella!\n" : "... still not raining!\n")) {
        return fail("write error", errno);
    }
    if (readError) {
        return fail("read error", *readError);
    }
    return EXIT_SUCCESS;
}
