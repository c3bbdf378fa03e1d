// SPDX-License-Identifier: MIT
// The test harness: runs the built veltamire as a child process with its
// standard streams on pipes, files, sockets, FIFOs or a pseudo-terminal, and
// collects the exact bytes it writes and its exit status.

#pragma once

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

namespace harness {

// How long a child, or the output the test waits for, may take before its
// case fails: long, since only a case that would wait for ever meets it, and
// a loaded machine or an emulator may be slow.
constexpr std::chrono::seconds deadline{60};

[[noreturn]] void throwErrno(const std::string &what);

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd);  // throws on a negative fd, as a failed open returns
    Fd(Fd &&other) noexcept;
    Fd &operator=(Fd &&other) noexcept;
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

// The two ends of a pipe, a FIFO, a pair of UNIX stream sockets or a
// pseudo-terminal: what is written to writeEnd is read from readEnd.
struct Channel {
    Fd readEnd;
    Fd writeEnd;
};

Channel makePipe();
// A pipe in packet mode (O_DIRECT): each write is a packet, and each read
// takes one whole packet.
Channel makePacketPipe();
Channel pipeWithNoReader();
Channel makeFifo();  // its name is gone once both ends are open
// The reading end of a FIFO that no writer has opened, nor ever will.
Fd fifoNoWriterHasOpened();
Channel makeSocketPair();
// A pair of UNIX sockets of this type (SOCK_DGRAM, SOCK_SEQPACKET), each
// write to writeEnd one message.
Channel makeMessageSockets(int type);
// An IPv4 socket of this type bound to a free port of the loopback device,
// and its address; none where the machine has no IPv4 loopback.
struct LoopbackSocket {
    Fd fd;
    sockaddr_in address{};
};
std::optional<LoopbackSocket> loopbackSocket(int type);
// The address as the socket calls take it.
sockaddr *generic(sockaddr_in &address);
// A connected pair of TCP sockets on the loopback device, or none where the
// machine has no IPv4 loopback.
std::optional<Channel> makeTcpPair();
// readEnd is the terminal a program reads (the slave) and writeEnd the side
// that types to it and sees its echo (the master).
Channel makeTerminal();

Fd openFile(const char *path, int flags);

// A regular, seekable file holding these bytes, its offset at the start.
Fd fileHolding(std::string_view bytes);

// A regular file holding these bytes at offset, after a hole, its offset
// at the bytes.
Fd fileHoldingAt(off_t offset, std::string_view bytes);

// The same as fileHolding, opened with O_DIRECT; an empty Fd where the file system of the
// temporary directory cannot do direct I/O.
Fd directFileHolding(std::string_view bytes);
// And as fileHoldingAt.
Fd directFileHoldingAt(off_t offset, std::string_view bytes);

// Puts the open file description of fd, shared with a child's copy, into
// non-blocking mode.
void setNonBlocking(const Fd &fd);

// What a write does where fd is full: wait until it takes more, or stop.
enum class WhenFull { Wait, Stop };

// Writes pieces to fd, each one write (and what a short write leaves of it
// the next), and drops from pieces what it wrote: until they are all
// written, fd is full and whenFull says stop, or its reader has gone (a
// pipe's or socket's, or a terminal's).  An empty piece is one write too:
// an empty message, on a message socket.
void writePieces(int fd, std::vector<std::string_view> &pieces, WhenFull whenFull = WhenFull::Wait);
// Writes all of bytes to fd, as one piece, or makes no write for none.
inline void writeAll(int fd, std::string_view bytes)
{
    std::vector<std::string_view> pieces;
    if (!bytes.empty()) {
        pieces.push_back(bytes);
    }
    writePieces(fd, pieces);
}

// Writes to a non-blocking fd until it is full, and gives what it wrote.
std::string fillUntilFull(const Fd &fd);

// Reads one block from fd, waiting for it; empty at its end (or at EIO, a
// pseudo-terminal's end).
std::string readSome(int fd);

// Where a read stops short of fd's end: once this many bytes have come, or
// once they end with this mark.
struct Until {
    std::optional<std::size_t> size{};
    std::optional<std::string_view> mark{};
};
// Reads from fd to its end, or until what until names has come; nothing
// from a descriptor the test does not hold.
std::string readUntil(int fd, const Until &until);
inline std::string readAll(int fd)
{
    return readUntil(fd, {});
}

// The kinds of standard input the program reads, each in its own way: a
// file in blocks (one opened with O_DIRECT at aligned offsets); a pipe, a
// packet-mode pipe or a FIFO looked at with tee(2); a stream socket looked
// at with recv(MSG_PEEK); a datagram or seqpacket socket a whole message at
// a time; a terminal a byte at a time.  Each is an entry of inputKinds below.
enum class InputKind {
    File,
    DirectFile,
    Pipe,
    PacketPipe,
    Fifo,
    Socket,
    DatagramSocket,
    SeqpacketSocket,
    Terminal,
};

// How a Feed fills an input of a kind, and so how it reads what is left.
enum class Filling {
    // A regular file holding the bytes, its offset at the start; what is
    // left is read on from where the run left it.
    File,
    // So, but opened with O_DIRECT and the bytes after a hole of
    // directFeedOffset, so that the run starts where a direct read cannot;
    // what is left is read on at any offset.
    DirectFileAfterItsHole,
    // Bytes written to a channel: as many as it holds before the run, the
    // rest by a thread of the feed's; what is left is read to its end.
    Stream,
    // So, each piece one packet, and an input given whole a page a packet.
    PacketAPage,
    // Each piece one message, and an input given whole a page a message, all
    // sent before the run, and the socket shut down for reading, which ends
    // its input.
    MessageAPage,
    // Typed at a terminal in raw mode (as `stty raw -echo` sets it), so that
    // every byte reaches the program as it is and a line is of any length.
    // A terminal has no end of input: what is left is what it holds once the
    // feed is all typed, up to a mark the feed types when it is asked for.
    TypedRaw,
};

// What a run leaves of the word's line, the word ended by whitespace.
enum class Leaves {
    // That whitespace on: a file or a stream of bytes keeps what it was not
    // read of.
    TheWhitespaceOn,
    // What follows the whitespace: read a byte at a time, as a terminal is,
    // the whitespace goes with the word.
    WhatFollowsTheWhitespace,
    // The packets after the one that holds the whitespace, which a read took
    // whole; but a packet that begins with the whitespace is left whole,
    // since the word was taken to the end of the packet before and the next
    // look showed the whitespace.
    TheLaterPackets,
    // The messages after the one that holds the whitespace, which a read
    // took whole.
    TheLaterMessages,
};

// One kind of input: its name, as a case's name may hold it; how its channel
// is made (none for a file, which is no channel); how a Feed fills it; and
// what a run leaves of it.
struct InputKindEntry {
    InputKind kind;
    std::string_view name;
    Channel (*makeChannel)();
    Filling filling;
    Leaves leaves;
};

// Every kind, in the order of InputKind: a new kind is its name there and
// its entry here.
inline constexpr std::array inputKinds{
    InputKindEntry{.kind = InputKind::File,
                   .name = "file",
                   .makeChannel = nullptr,
                   .filling = Filling::File,
                   .leaves = Leaves::TheWhitespaceOn},
    InputKindEntry{.kind = InputKind::DirectFile,
                   .name = "O_DIRECT_file",
                   .makeChannel = nullptr,
                   .filling = Filling::DirectFileAfterItsHole,
                   .leaves = Leaves::TheWhitespaceOn},
    InputKindEntry{.kind = InputKind::Pipe,
                   .name = "pipe",
                   .makeChannel = makePipe,
                   .filling = Filling::Stream,
                   .leaves = Leaves::TheWhitespaceOn},
    InputKindEntry{.kind = InputKind::PacketPipe,
                   .name = "packet_pipe",
                   .makeChannel = makePacketPipe,
                   .filling = Filling::PacketAPage,
                   .leaves = Leaves::TheLaterPackets},
    InputKindEntry{.kind = InputKind::Fifo,
                   .name = "FIFO",
                   .makeChannel = makeFifo,
                   .filling = Filling::Stream,
                   .leaves = Leaves::TheWhitespaceOn},
    InputKindEntry{.kind = InputKind::Socket,
                   .name = "socket",
                   .makeChannel = makeSocketPair,
                   .filling = Filling::Stream,
                   .leaves = Leaves::TheWhitespaceOn},
    InputKindEntry{.kind = InputKind::DatagramSocket,
                   .name = "datagram_socket",
                   .makeChannel = [] { return makeMessageSockets(SOCK_DGRAM); },
                   .filling = Filling::MessageAPage,
                   .leaves = Leaves::TheLaterMessages},
    InputKindEntry{.kind = InputKind::SeqpacketSocket,
                   .name = "seqpacket_socket",
                   .makeChannel = [] { return makeMessageSockets(SOCK_SEQPACKET); },
                   .filling = Filling::MessageAPage,
                   .leaves = Leaves::TheLaterMessages},
    InputKindEntry{.kind = InputKind::Terminal,
                   .name = "terminal",
                   .makeChannel = makeTerminal,
                   .filling = Filling::TypedRaw,
                   .leaves = Leaves::WhatFollowsTheWhitespace},
};

// A kind's entry.
constexpr const InputKindEntry &entryOf(InputKind kind)
{
    return inputKinds.at(static_cast<std::size_t>(kind));
}
static_assert(
    [] {
        for (std::size_t at = 0; at < inputKinds.size(); ++at) {
            if (inputKinds.at(at).kind != static_cast<InputKind>(at)) {
                return false;
            }
        }
        return true;
    }(),
    "inputKinds holds each kind at its place in InputKind");

inline constexpr std::array everyInputKind = [] {
    std::array<InputKind, inputKinds.size()> kinds{};
    for (std::size_t at = 0; at < kinds.size(); ++at) {
        kinds.at(at) = inputKinds.at(at).kind;
    }
    return kinds;
}();

// Its name, as a case's name may hold it.
inline std::string nameOf(InputKind kind)
{
    return std::string(entryOf(kind).name);
}
void PrintTo(InputKind kind, std::ostream *os);

// A new channel of a kind other than a file; a terminal as a person types at
// it (in canonical mode, echoing).
Channel makeChannel(InputKind kind);

// The size of a page: a Feed cuts an input given whole into pages for a
// packet-mode pipe or a message socket, each page one packet or message.
std::size_t pageSize();

// Where a Feed puts the bytes of an O_DIRECT file: after a hole of this
// many bytes, so that the run starts where a direct read cannot.
constexpr off_t directFeedOffset = 5;

// An input as a case gives it: whole, which a Feed cuts as its kind takes
// it (a page a packet or a message), or in pieces, each one write (so one
// packet in packet mode, one message on a message socket).
using Pieces = std::vector<std::string>;
using Input = std::variant<std::string, Pieces>;

// The input as a Feed of this kind writes it, one piece a write.
Pieces piecesOf(InputKind kind, const Input &input);
// All of its bytes, in order.
std::string bytesOf(const Input &input);

// Standard input of one kind fed this input, which then ends, as the
// kind's Filling says: a channel holds all it can before the run starts, so
// that a first look sees all it can.  An O_DIRECT file is not made where
// the temporary directory cannot do direct I/O: readEnd() is then empty.
class Feed {
public:
    Feed(InputKind kind, const Input &input);
    Feed(const Feed &) = delete;
    Feed &operator=(const Feed &) = delete;
    // Closes the reading end first, so that a feeder still writing stops.
    ~Feed();

    [[nodiscard]] const Fd &readEnd() const { return readEnd_; }

    // What the next reader gets: all the input holds from where the run
    // left it.  A terminal's is what it holds once the feed is all typed.
    std::string rest();

private:
    void feedChannel(Channel channel, Pieces pieces);

    Filling filling_;
    Fd readEnd_;
    Fd typing_;  // a terminal's other side, open until the feed is gone
    std::thread feeder_;
    std::promise<void> restAsked_;  // a terminal's feeder then types the mark
    bool asked_ = false;
};

// Where a standard stream of the child goes: a pipe to the test (the
// default), a descriptor the test opened, or nowhere at all.
struct Stream {
    enum Kind { PipeToTest, Descriptor, Closed } kind = PipeToTest;
    int fd = -1;
};
inline Stream to(const Fd &fd)
{
    return {Stream::Descriptor, fd.get()};
}
inline const Stream closed{Stream::Closed};

// A resource limit the child starts with, as setrlimit(2) sets it.
struct Limit {
    int resource = 0;
    rlim_t value = 0;
};

// A system call that the kernel refuses the child with this errno: any such
// call, or only one whose first argument is this descriptor.
struct Refusal {
    long call = -1;
    int error = 0;
    std::optional<int> firstArgument{};
};

// A system call held in the kernel until the test lets it go on
// (Child::held, Child::release): any such call, or only one whose first
// argument is this descriptor (poll(2), whose first argument is a pointer,
// is held whatever it is).  The test can act at that moment, or make the
// call fail or return once without being made.
struct Hold {
    long call = -1;
    std::optional<int> firstArgument{};
};

// Whether this system can refuse a child's system calls (seccomp): an
// emulator that runs the program cannot.
bool canRefuseSystemCalls();

// Whether the program runs under an emulator, as a cross build's tests do.
bool emulated();

struct Options {
    std::vector<std::string> args{};
    std::vector<std::string> env{};  // NAME=VALUE: the child's whole environment
    Stream in{}, out{}, err{};
    bool ignoreSigpipe = false;  // otherwise the child starts with SIGPIPE's default action
    bool ignoreSigxfsz = false;  // and with SIGXFSZ's
    std::vector<Limit> limits{};
    std::vector<Refusal> refusals{};
    std::vector<Hold> holds{};
};

struct Result {
    std::string out{};
    std::string err{};
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    bool operator==(const Result &) const = default;
};
void PrintTo(const Result &result, std::ostream *os);

// A running veltamire, killed if the test leaves it running.
class Child {
public:
    explicit Child(const Options &options = {});
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Whether the child has not yet exited; it stays unreaped either way.
    [[nodiscard]] bool running() const;

    // Writes to the child's standard input; a child that has stopped
    // reading may leave some of it unwritten.
    void type(std::string_view bytes);

    // Reads standard output until size bytes have come, or it ends.
    std::string readOut(std::size_t size);

    // Closes the test's end of standard output, as a reader that leaves.
    void stopReadingOut() { output_.reset(); }

    // Ends the input, waits for the child to exit, and collects the rest of
    // its output: it writes far less than a pipe holds, so it never waits
    // for the test to read.
    Result finish();

    // Waits for the child to exit, and gives its status as Result does;
    // throws if it has not exited by the deadline.
    int wait();

    // A held call: its id, its number as Hold::call names it, and its six
    // arguments as the kernel passes them (a descriptor, a count).
    struct Held {
        std::uint64_t id = 0;
        long call = -1;
        std::array<std::uint64_t, 6> args{};
    };
    // Waits for the child to make a call that Options::holds names; nothing
    // once the child has exited.
    std::optional<Held> held();
    // Lets a held call go on, or makes it fail with this errno.
    void release(std::uint64_t call, int error = 0);
    // Makes a held call return this value without being made.
    void fake(std::uint64_t call, long returned);

private:
    pid_t pid_ = -1;
    Fd input_, output_, errors_, listener_;
};

// The CPU time, user and system, that the process has used, in clock ticks.
long cpuTicks(pid_t pid);

// Runs veltamire once with this input on a pipe as its standard input.
Result run(std::string_view input, const Options &options = {});

// A figure from /proc/PID/FILE, such as "rchar:" from io or "VmHWM:" from status.
long procFigure(pid_t pid, const std::string &file, const std::string &key);

}  // namespace harness
