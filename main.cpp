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
// descriptor would.
template <typename Call> ssize_t retrying(int fd, short readyFor, Call call)
{
    for (;;) {
        const ssize_t done = call();
        if (done >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return done;
        }
        if (errno != EINTR) {
            pollfd wanted{fd, readyFor, 0};
            ::poll(&wanted, 1, -1);
        }
    }
}

// Writes all of bytes to fd; false, with errno set, if it cannot.
bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written =
            retrying(fd, POLLOUT, [&] { return ::write(fd, bytes.data(), bytes.size()); });
        if (written < 0) {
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

// The first byte in [first, last) that is whitespace, or that is not, as
// wanted; last if there is none.
const char *findFirst(const char *first, const char *last, bool wantSpace)
{
    const std::uint64_t flip = wantSpace ? 0 : ~std::uint64_t{0};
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
    return std::find_if(first, last, [&](char c) { return isSpace(c) == wantSpace; });
}

// The word's bytes in bytes: from the first byte that is not whitespace, or
// from the first byte where the word has begun already, up to the whitespace
// that ends it or the end of bytes.
std::string_view wordIn(std::span<const char> bytes, bool begun)
{
    const char *last = bytes.data() + bytes.size();
    const char *start = begun ? bytes.data() : findFirst(bytes.data(), last, false);
    return {start, std::size_t(findFirst(start, last, true) - start)};
}

// --- Reading no more than the word --------------------------------------------

// Standard input, and how to look at what it holds without taking more of it
// than the word.
struct Input {
    enum Kind {
        Blocks,  // read in large blocks; a seekable input is given back the rest
        Pipe,    // copied with tee(2) into a pipe of our own, then only the word read
        Socket,  // looked at with recv(MSG_PEEK), then only the word read
        Bytes,   // read a byte at a time: a terminal, or a pipe tee(2) cannot copy
    } kind = Blocks;
    std::array<int, 2> copy{-1, -1};  // for a Pipe: the pipe that tee(2) fills
};

Input inspectStandardInput()
{
    struct stat status {};
    if (::fstat(STDIN_FILENO, &status) != 0) {
        return {};  // the first read tells why
    }
    if (S_ISFIFO(status.st_mode)) {
        Input pipe{Input::Pipe};
        return ::pipe2(pipe.copy.data(), O_CLOEXEC) == 0 ? pipe : Input{Input::Bytes};
    }
    if (S_ISSOCK(status.st_mode)) {
        return {Input::Socket};
    }
    if (S_ISCHR(status.st_mode) && ::isatty(STDIN_FILENO) != 0) {
        return {Input::Bytes};
    }
    return {};
}

// Reads from fd what fits in into, waiting for it as retrying() does.
ssize_t readInto(int fd, std::span<char> into)
{
    return retrying(fd, POLLIN, [&] { return ::read(fd, into.data(), into.size()); });
}

// Waits for what standard input holds next, and puts what it can of it in
// block: the number of bytes, 0 at the end of input, or -1 on an error.
ssize_t look(Input &input, std::span<char> block)
{
    switch (input.kind) {
    case Input::Blocks:
        return readInto(STDIN_FILENO, block);
    case Input::Pipe: {
        const ssize_t copied = retrying(STDIN_FILENO, POLLIN, [&] {
            return ::tee(STDIN_FILENO, input.copy[1], block.size(), 0);
        });
        if (copied >= 0) {
            // All that tee(2) copied is in our pipe already, so these reads
            // do not wait; they empty it for the next look.  The pipe holds
            // more than one read gives only where it holds packets: a writer
            // in packet mode (O_DIRECT) makes each write one, and each read
            // takes one whole packet.
            std::size_t have = 0;
            while (have < std::size_t(copied)) {
                const ssize_t got =
                    readInto(input.copy[0], block.subspan(have, std::size_t(copied) - have));
                if (got <= 0) {
                    return got;
                }
                have += std::size_t(got);
            }
            return ssize_t(have);
        }
        input.kind = Input::Bytes;  // fall back to what every pipe allows
        [[fallthrough]];
    }
    case Input::Bytes:
        return readInto(STDIN_FILENO, block.first(1));
    case Input::Socket:
        return retrying(STDIN_FILENO, POLLIN, [&] {
            return ::recv(STDIN_FILENO, block.data(), block.size(), MSG_PEEK);
        });
    }
    return -1;
}

// Consumes the first `used` bytes of what look() put in looked, and gives the
// bytes consumed.  For a Pipe or a Socket they are read again, into spare:
// another reader of the same input may have taken some of what was looked
// at, and only what this read returns belongs to this run.  Nothing, with
// errno set, on an error.
std::optional<std::span<const char>>
take(const Input &input, std::span<const char> looked, std::size_t used, std::span<char> spare)
{
    switch (input.kind) {
    case Input::Blocks:
        // Read already: give the rest back where the input can seek.  Where
        // it cannot (a device such as /dev/zero), nothing can be given back.
        if (used < looked.size()) {
            ::lseek(STDIN_FILENO, -static_cast<off_t>(looked.size() - used), SEEK_CUR);
        }
        return looked.first(used);
    case Input::Pipe:
    case Input::Socket: {
        const ssize_t got = used == 0 ? 0 : readInto(STDIN_FILENO, spare.first(used));
        if (got < 0) {
            return std::nullopt;
        }
        return spare.first(std::size_t(got));
    }
    case Input::Bytes:
        return looked;  // read already, and nothing takes a byte back
    }
    return std::nullopt;
}

// Reads the first word of standard input, keeping no more than keptBytes of
// it in response, and leaves what follows it for the next reader.  Gives 0,
// or the errno of a failed read.
int readWord(std::string &response, std::size_t keptBytes)
{
    // Static, so that a small stack is enough; aligned to a page, as reads of
    // a file opened with O_DIRECT need.  A look at a pipe (which holds 64 KiB)
    // or a socket fills the first half, and what is taken of it the second.
    alignas(4096) static std::array<char, std::size_t{128} * 1024> block;
    const std::span<char> whole(block);
    const std::span<char> firstHalf = whole.first(whole.size() / 2);
    const std::span<char> secondHalf = whole.last(whole.size() / 2);

    Input input = inspectStandardInput();
    int error = 0;
    for (;;) {
        const bool looksAhead = input.kind == Input::Pipe || input.kind == Input::Socket;
        const ssize_t got = look(input, looksAhead ? firstHalf : whole);
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        const std::span<const char> looked = whole.first(std::size_t(got));
        const bool begun = !response.empty();
        const std::string_view lookedWord = wordIn(looked, begun);
        const char *lookedWordEnd = lookedWord.data() + lookedWord.size();

        const auto taken =
            take(input, looked, std::size_t(lookedWordEnd - looked.data()), secondHalf);
        if (!taken) {
            error = errno;
            break;
        }
        // What was read again is scanned again: the word is made of what was
        // taken, which may be less than was looked at, or other bytes: a
        // packet may end sooner, and another reader of the same input may
        // have taken some of it first.
        const std::string_view word =
            taken->data() == looked.data() ? lookedWord : wordIn(*taken, begun);
        response.append(word.substr(0, keptBytes - response.size()));
        // The word has ended at whitespace among the bytes taken, or at the
        // whitespace that the look showed right after them.
        if (word.data() + word.size() != taken->data() + taken->size() ||
            (lookedWordEnd != looked.data() + looked.size() &&
             std::equal(taken->begin(), taken->end(), looked.data(), lookedWordEnd))) {
            break;
        }
    }
    for (const int fd : input.copy) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
    return error;
}

}  // namespace

int main()
{
    std::string response;
    bool isRaining = false;
    if (!writeAll(STDOUT_FILENO, "Veltamire\nIs it raining? ")) {
        return fail("write error", errno);
    }

    // Only a word of exactly three bytes can be "yes": four bytes are enough
    // to tell, and the rest of a longer word is consumed without being kept.
    const int readError = readWord(response, 4);

    if (readError == 0 && response == "yes") {
        isRaining = true;
    }
    if (!writeAll(STDOUT_FILENO, isRaining ? "Grab an umbrella!\n" : "... still not raining!\n")) {
        return fail("write error", errno);
    }
    if (readError != 0) {
        return fail("read error", readError);
    }
    return EXIT_SUCCESS;
}
