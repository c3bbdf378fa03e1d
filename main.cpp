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

#include "scan.hpp"

namespace {

using scan::wordIn;

// What a wait for input asks of poll(2): to be readable, or that the other
// end has shut down.
constexpr short readable = POLLIN | POLLRDHUP;

// How long a wait sleeps where poll(2) said ready and the call was still not
// ready, as it says of a socket with an out-of-band byte or an error queued:
// from the first pause, doubling up to the last, which is short enough that
// the answer still follows promptly once it comes.
constexpr long firstPauseNs = 1'000'000;
constexpr long lastPauseNs = 100'000'000;

// Runs a read or write call on fd again while a signal interrupts it, or
// while fd is non-blocking and not ready: then it waits, as a blocking
// descriptor would.  A wait that fails is the call's failure.  A datagram
// socket shut down for reading gives a non-blocking read EAGAIN, never 0:
// a call still not ready after the wait has said so is at the end of input.
template <typename Call> ssize_t retrying(int fd, short readyFor, Call call)
{
    long pauseNs = 0;  // none until poll(2) has said ready
    for (bool shutDown = false;;) {
        const ssize_t done = call();
        if (done >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return done;
        }
        if (errno == EINTR) {
            continue;
        }
        if (shutDown) {
            return 0;
        }
        if (pauseNs > 0) {
            // Told ready, and not: poll(2) would say so again at once.
            timespec pause{};
            pause.tv_nsec = pauseNs;
            (void)::nanosleep(&pause, nullptr);  // woken early, it only waits less
            pauseNs = std::min(2 * pauseNs, lastPauseNs);
        }
        pollfd wanted{.fd = fd, .events = readyFor, .revents = 0};
        const int ready = ::poll(&wanted, 1, -1);
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready > 0) {
            shutDown = (wanted.revents & POLLRDHUP) != 0;
            pauseNs = std::max(pauseNs, firstPauseNs);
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

// The step that taking all of bytes makes: the word has ended where
// whitespace follows it among them.
Step stepTaking(std::span<const char> bytes, bool begun)
{
    const std::string_view word = wordIn(bytes, begun);
    return {word, word.data() + word.size() != bytes.data() + bytes.size()};
}

// The input has ended, and with it the word.
const Step endOfInput{{}, true};
// The word has ended at whitespace that is left for the next reader, which
// a look made after the last take showed next.
const Step wordEnded{{}, true};

// Standard input, and how it is read so as to take no more than the word.
// It owns the pipe that tee(2) fills for a Pipe: made as the input is
// inspected, closed with it.
struct Input {
    enum Kind {
        Blocks,    // read in large blocks; a seekable input is given back the rest
        Pipe,      // copied with tee(2) into a pipe of our own, then only the word read
        Socket,    // a stream socket: looked at with recv(MSG_PEEK), then only the word read
        Messages,  // a datagram or seqpacket socket: read a whole message at a time
        Bytes,     // read a byte at a time: a terminal, a pipe tee(2) cannot copy, a
                   // socket that cannot be looked at
    } kind = Blocks;
    std::array<int, 2> copy{-1, -1};  // for a Pipe: the pipe that tee(2) fills
    off_t offset = -1;                // for Blocks opened with O_DIRECT: where the word goes on

    Input();
    Input(const Input &) = delete;
    Input &operator=(const Input &) = delete;
    ~Input()
    {
        for (const int fd : copy) {
            if (fd >= 0) {
                (void)::close(fd);  // our own pipe, read or not: nothing to lose
            }
        }
    }
};

// How standard input is to be read, from the kind of file it is.
Input::Input()
{
    struct stat status = {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        return;  // the first read tells why
    }
    if (S_ISFIFO(status.st_mode)) {
        // Non-blocking, so that the mark written after each copy never waits
        // on a pipe that the copy filled; tee(2) then says when the input is
        // not ready, and the wait is made on the input with poll(2).
        const bool made = ::pipe2(copy.data(), O_CLOEXEC | O_NONBLOCK) == 0;
        kind = made ? Pipe : Bytes;
        return;
    }
    if (S_ISSOCK(status.st_mode)) {
        int type = 0;
        socklen_t size = sizeof type;
        if (::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0) {
            kind = Bytes;  // what every stream allows
            return;
        }
        if (type != SOCK_STREAM) {
            kind = Messages;
            return;
        }
        // A look at a socket whose peek offset another holder has set (-1
        // is none) would start at that offset and move it.
        int peekOffset = -1;
        size = sizeof peekOffset;
        const bool peeksAtOffset =
            ::getsockopt(STDIN_FILENO, SOL_SOCKET, SO_PEEK_OFF, &peekOffset, &size) == 0 &&
            peekOffset >= 0;
        kind = peeksAtOffset ? Bytes : Socket;
        return;
    }
    if (S_ISCHR(status.st_mode) && ::isatty(STDIN_FILENO) != 0) {
        kind = Bytes;
        return;
    }
    const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0) {
        offset = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    }
}

// Static, so that a small stack is enough; aligned to a page, as reads of a
// file opened with O_DIRECT need.
constexpr std::size_t directAlignment = 4096;
struct alignas(directAlignment) Storage {
    std::array<char, std::size_t{128} * 1024> block;
#ifdef VELTAMIRE_SANITIZED
    std::array<char, directAlignment> guard;
#endif
} storage;
auto &block = storage.block;

// A look at a pipe (which holds 64 KiB) or a socket fills the first half of
// the block, and what is then taken of the input the second.
const std::span<char> lookArea = std::span(block).first(block.size() / 2);
const std::span<char> takeArea = std::span(block).last(block.size() / 2);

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

// A block of a seekable file or of a device, given back all after the word
// by lseek(2).  An input that cannot seek loses what followed the word in
// the block: lseek(2) fails, or, on a device such as /dev/zero, succeeds and
// moves nothing.  A file opened with O_DIRECT is read only at aligned
// offsets, from the one at or below where the word goes on, and then set to
// where it stopped.
std::optional<Step> takeBlock(Input &input, bool begun)
{
    const std::span<char> whole(block);
    const bool direct = input.offset >= 0;
    const off_t from = direct ? input.offset - input.offset % off_t{directAlignment} : 0;
    const ssize_t got = retrying(STDIN_FILENO, readable, [&] {
        return direct ? ::pread(STDIN_FILENO, whole.data(), whole.size(), from)
                      : ::read(STDIN_FILENO, whole.data(), whole.size());
    });
    if (got < 0) {
        return std::nullopt;
    }
    const auto start = static_cast<std::size_t>(direct ? input.offset - from : 0);
    if (std::size_t(got) <= start) {
        return endOfInput;  // the aligned block ends at or before where the word goes on
    }
    const std::span<const char> bytes = whole.subspan(start, std::size_t(got) - start);
    const Step step = stepTaking(bytes, begun);
    const auto used = std::size_t(step.word.data() + step.word.size() - bytes.data());
    if (direct) {
        input.offset += off_t(used);
        (void)::lseek(STDIN_FILENO, input.offset, SEEK_SET);  // a regular file: it can seek
    } else if (used < bytes.size()) {
        (void)::lseek(STDIN_FILENO, -static_cast<off_t>(bytes.size() - used), SEEK_CUR);
    }
    return step;
}

// Takes the word's part of what a look at a pipe or a stream socket saw.
// Another reader of the same input may take some of it first, and what it
// leaves may look the same, so the look is trusted for nothing: the word has
// ended only at whitespace among what this read takes.  Where that is the
// word as seen, the next look tells whether whitespace follows.  A read of
// a packet takes it whole, dropping what the read does not hold: where the
// word ends inside the first packet seen, the take reaches one byte further,
// to the whitespace that ends it.
std::optional<Step> takeWordSeen(std::span<const char> seen, std::size_t packet, bool begun)
{
    const std::string_view word = wordIn(seen, begun);
    const auto used = std::size_t(word.data() + word.size() - seen.data());
    if (used == 0) {
        return wordEnded;
    }
    const std::size_t wanted = used < packet ? used + 1 : used;
    const ssize_t got = readInto(STDIN_FILENO, takeArea.first(wanted));
    if (got <= 0) {
        return got == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    return stepTaking(takeArea.first(std::size_t(got)), begun);
}

// Reads a byte: one read takes no more than the word and its end.
std::optional<Step> takeByte(bool begun)
{
    const ssize_t got = readInto(STDIN_FILENO, std::span(block).first(1));
    if (got <= 0) {
        return got == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    return stepTaking(std::span(block).first(1), begun);
}

// Copies what a pipe holds with tee(2) into our own pipe and reads it from
// there, which leaves the pipe as it was, then takes the word's part of the
// pipe.  A writer in packet mode (O_DIRECT) makes each write of up to a page
// a packet, and a read ends at the end of a packet: reading back the copy
// with a mark written after it, the first read tells where the first packet
// ends, or that there is none before the mark.
std::optional<Step> takeFromPipe(Input &input, bool begun)
{
    // tee(2) gives 0 at the end of input, and also where another reader
    // emptied the pipe between its wait and its copy: a second look, then
    // a read, tell which.
    for (int zeros = 0;;) {
        int teeError = 0;
        const ssize_t copied = retrying(STDIN_FILENO, readable, [&] {
            const ssize_t done = ::tee(STDIN_FILENO, input.copy[1], lookArea.size(), 0);
            teeError = done < 0 ? errno : 0;
            return done;
        });
        if (copied < 0 && (teeError == EAGAIN || teeError == EWOULDBLOCK)) {
            return std::nullopt;  // the wait failed
        }
        if (copied < 0) {
            // tee(2) cannot copy this pipe: from here on, the input is read
            // a byte at a time, as any pipe allows.
            input.kind = Input::Bytes;
            return takeByte(begun);
        }
        if (copied == 0) {
            if (++zeros < 2) {
                continue;
            }
            return takeByte(begun);  // whose read of 0 is the end of input
        }
        // The mark is read back into the first byte after the look, which
        // is the take's, and the take overwrites it.
        const bool marked = ::write(input.copy[1], "", 1) == 1;  // not where the copy is full
        const std::size_t total = std::size_t(copied) + (marked ? 1 : 0);
        std::size_t packet = 0;
        for (std::size_t have = 0; have < total;) {
            const ssize_t got =
                readInto(input.copy[0], std::span(block).subspan(have, total - have));
            if (got <= 0) {
                return std::nullopt;  // our own pipe holds what tee(2) said
            }
            if (have == 0 && std::size_t(got) < total) {
                packet = std::size_t(got);
            }
            have += std::size_t(got);
        }
        return takeWordSeen(lookArea.first(std::size_t(copied)), packet, begun);
    }
}

// Looks at what a stream socket holds with recv(MSG_PEEK), then takes the
// word's part of it.
std::optional<Step> takeFromSocket(bool begun)
{
    const ssize_t got = retrying(STDIN_FILENO, readable, [&] {
        return ::recv(STDIN_FILENO, lookArea.data(), lookArea.size(), MSG_PEEK);
    });
    if (got <= 0) {
        return got == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    return takeWordSeen(lookArea.first(std::size_t(got)), 0, begun);
}

// A message of a datagram or seqpacket socket, taken whole.  An empty
// message reads as the end of input does, and is one, as for any reader.  A
// word cut off by a message larger than the block cannot be told: that is
// a read error.
std::optional<Step> takeMessage(bool begun)
{
    // With MSG_TRUNC, recv(2) gives the message's whole size, however much
    // of it fitted.
    const ssize_t size = retrying(STDIN_FILENO, readable, [&] {
        return ::recv(STDIN_FILENO, block.data(), block.size(), MSG_TRUNC);
    });
    if (size <= 0) {
        return size == 0 ? std::optional(endOfInput) : std::nullopt;
    }
    const std::size_t kept = std::min(std::size_t(size), block.size());
    const Step step = stepTaking(std::span(block).first(kept), begun);
    if (kept < std::size_t(size) && !step.ended) {
        errno = EMSGSIZE;
        return std::nullopt;
    }
    return step;
}

// Takes the next bytes of standard input, as its kind allows: nothing, with
// errno set, on an error.
std::optional<Step> takeSome(Input &input, bool begun)
{
    switch (input.kind) {
    case Input::Blocks:
        return takeBlock(input, begun);
    case Input::Pipe:
        return takeFromPipe(input, begun);
    case Input::Socket:
        return takeFromSocket(begun);
    case Input::Messages:
        return takeMessage(begun);
    case Input::Bytes:
        return takeByte(begun);
    }
    return std::nullopt;
}

// Reads the first word of standard input, keeping no more than keptBytes of
// it in response, and leaves what follows it for the next reader.  Gives 0,
// or the errno of a failed read.
int readWord(std::string &response, std::size_t keptBytes)
{
    Input input;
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
