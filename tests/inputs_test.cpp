// SPDX-License-Identifier: MIT
// End-to-end cases of what each kind of standard input leaves for the next
// reader: a file, one opened with O_DIRECT, a pipe, one in packet mode, a
// FIFO, a stream socket, the message sockets and a terminal, and the inputs
// read a byte at a time where they cannot be looked at.

#include "harness.hpp"
#include "scan.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;
using namespace std::string_literals;
using std::chrono::milliseconds;

// --- The next reader ---------------------------------------------------------

// Runs in a row on one input, as in `{ veltamire; veltamire; cat; } < input`:
// each run takes one word, and the next reader starts at the whitespace byte
// that ended the last one.
const std::vector<Row> leftovers{
    {.name = "the rest of the line and the next",
     .input = "yes more\nnext\n",
     .advice = {umbrella},
     .left = WordEnds{.at = 3}},
    {.name = "two runs",
     .input = "yes\nno\n",
     .advice = {umbrella, notRaining},
     .left = WordEnds{.at = 6}},
    {.name = "three runs",
     .input = "\n\n  no\nyes\tYes",
     .advice = {notRaining, umbrella, notRaining},
     .left = ""},
    {.name = "runs past the end of input",
     .input = "yes no",
     .advice = {umbrella, notRaining, notRaining},
     .left = ""},
    {.name = "many blank lines before",
     .input = manyBlanks + "yes\tnext\n",
     .advice = {umbrella},
     .left = WordEnds{.at = manyBlanks.size() + 3}},
    {.name = "a long word",
     .input = longWord + "\nnext\n",
     .advice = {notRaining},
     .left = WordEnds{.at = longWord.size()}},
    {.name = "a word across a pipe read",
     .input = std::string(scan::lookSize - 2, ' ') + "yes\n",
     .advice = {umbrella},
     .left = WordEnds{.at = scan::lookSize + 1}},
    {.name = "a word across a file read",
     .input = std::string(scan::blockSize - 2, ' ') + "yes\n",
     .advice = {umbrella},
     .left = WordEnds{.at = scan::blockSize + 1}},
    {.name = "whitespace only", .input = " \n ", .advice = {notRaining}, .left = ""},
};

class NextReader : public testing::TestWithParam<InputKind> {};

TEST_P(NextReader, StartsRightAfterTheWord)
{
    for (const Row &row : leftovers) {
        SCOPED_TRACE(row);
        Feed input(GetParam(), row.input);
        expectTheRowsAdvice(row, input.readEnd());
        EXPECT_EQ(input.rest(), leftBy(row, GetParam()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs,
    NextReader,
    testing::Values(InputKind::File, InputKind::Pipe, InputKind::Fifo, InputKind::Socket),
    [](const auto &test) { return nameOf(test.param); });

// Far into a file, beyond what a 32-bit offset can say.
TEST(NextReader, StartsRightAfterTheWordBeyond4GiB)
{
    constexpr off_t offset = off_t{5} << 30;
    const Fd file = fileHoldingAt(offset, "  yes more\n");
    EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), offset + 5);
    EXPECT_EQ(readAll(file.get()), " more\n");
}

// As in `veltamire; read rest` at a terminal: the byte that ends the word is
// read with it, since a terminal takes nothing back, and the rest of the
// line is left.
TEST(NextReader, AtATerminalGetsTheRestOfTheLine)
{
    const std::vector<Row> typings{
        {.input = "yes more words\n", .advice = {umbrella}, .left = "more words\n"},
        {.input = "yes\nnext\n", .advice = {umbrella}, .left = "next\n"},
        {.input = "\n  \nno\tyes\n", .advice = {notRaining}, .left = "yes\n"},
        // Ctrl-D at the start of a line ends the input; after part of a word,
        // it passes what was typed on without an Enter key, and a second one
        // ends the input.
        {.input = "\x04", .advice = {notRaining}, .left = ""},
        {.input = "\n\x04", .advice = {notRaining}, .left = ""},
        {.input = "yes\x04\x04", .advice = {umbrella}, .left = ""},
        {.input = "ye\x04s\n", .advice = {umbrella}, .left = ""},
        {.input = "yes\x04s\n", .advice = {notRaining}, .left = ""},
    };
    for (const Row &typing : typings) {
        SCOPED_TRACE(typing);
        const Channel terminal = makeTerminal();
        Child child({.in = to(terminal.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        writeAll(terminal.writeEnd.get(), bytesOf(typing.input));
        EXPECT_EQ(child.finish(), (Result{typing.advice.at(0) + "\n", "", 0}));
        const std::string left = leftBy(typing, InputKind::Terminal);
        EXPECT_EQ(readUntil(terminal.readEnd.get(), {.size = left.size()}), left);
    }
}

// A FIFO that no writer has opened, as when it was opened without waiting
// for one: it is at its end, as a read of it says, whether it blocks or not.
TEST(NextReader, OfAFifoThatNoWriterHasOpenedFindsItAtItsEnd)
{
    for (const bool nonBlocking : {false, true}) {
        SCOPED_TRACE(nonBlocking ? "non-blocking" : "blocking");
        const Fd fifo = fifoNoWriterHasOpened();
        if (nonBlocking) {
            setNonBlocking(fifo);
        }
        EXPECT_EQ(run("", {.in = to(fifo)}), (Result{dialogue(notRaining), "", 0}));
    }
}

// Pieces of input that arrive apart, as from a person typing into a pipe:
// they make one word, and the next reader starts right after it.
class PiecesApart : public testing::TestWithParam<InputKind> {};

TEST_P(PiecesApart, MakeOneWordAndLeaveTheRest)
{
    // Each piece written apart from the others.
    const std::vector<Row> cases{
        {.input = Pieces{"y", "es\n"}, .advice = {umbrella}, .left = WordEnds{.at = 3}},
        {.input = Pieces{"ye", "s"}, .advice = {umbrella}, .left = WordEnds{.at = 3}},
        {.input = Pieces{"\n", "\n", "yes\n"}, .advice = {umbrella}, .left = WordEnds{.at = 5}},
        {.input = Pieces{"yes", "s\n"}, .advice = {notRaining}, .left = WordEnds{.at = 4}},
        {.input = Pieces{"yes", " no\n"}, .advice = {umbrella}, .left = WordEnds{.at = 3}},
        {.input = Pieces{"ye", "s mo", "re\n"}, .advice = {umbrella}, .left = WordEnds{.at = 3}},
    };
    for (const Row &row : cases) {
        for (const bool nonBlocking : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(row) + (nonBlocking ? ", non-blocking" : ""));
            Channel channel = makeChannel(GetParam());
            if (nonBlocking) {
                setNonBlocking(channel.readEnd);
            }
            Child child({.in = to(channel.readEnd)});
            EXPECT_EQ(child.readOut(question.size()), question);
            for (const std::string &piece : std::get<Pieces>(row.input)) {
                writeAll(channel.writeEnd.get(), piece);
                std::this_thread::sleep_for(milliseconds(30));
            }
            channel.writeEnd.reset();
            EXPECT_EQ(child.finish(), (Result{row.advice.at(0) + "\n", "", 0}));
            if (nonBlocking) {
                ::fcntl(channel.readEnd.get(), F_SETFL, 0);
            }
            EXPECT_EQ(readAll(channel.readEnd.get()), leftBy(row, GetParam()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels,
                         PiecesApart,
                         testing::Values(InputKind::Pipe, InputKind::Fifo, InputKind::Socket),
                         [](const auto &test) { return nameOf(test.param); });

// --- Packet-mode pipes -------------------------------------------------------

// A writer in packet mode (O_DIRECT) makes each write one packet, and each
// read of the pipe takes one whole packet, dropping what did not fit: the
// answer is still right, what followed the word in its packet is gone, and
// later packets are left.
TEST(PacketPipe, GivesTheRightAnswerAndLeavesTheLaterPackets)
{
    // Each piece one packet.  What is left is spelled out, as leftBehind()
    // says it of a packet-mode pipe.
    const std::vector<Row> cases{
        {.input = Pieces{"yes\n"}, .advice = {umbrella}, .left = ""},
        {.input = Pieces{"y", "es more\n", "next\n"}, .advice = {umbrella}, .left = "next\n"},
        {.input = Pieces{"\n", "  ", "yes", "\n"}, .advice = {umbrella}, .left = "\n"},
        {.input = Pieces{"yes", "s\n"}, .advice = {notRaining}, .left = ""},
        {.input = Pieces{"no\n", "yes\n"}, .advice = {notRaining}, .left = "yes\n"},
        {.input = Pieces{"yes", " no\n"}, .advice = {umbrella}, .left = " no\n"},
        {.input = Pieces{"yes ", "no\n"}, .advice = {umbrella}, .left = "no\n"},
        {.input = Pieces{"no", "yes\n"}, .advice = {notRaining}, .left = ""},
        {.input = Pieces{"ye", "s", "\n", "next\n"}, .advice = {umbrella}, .left = "\nnext\n"},
    };
    for (const Row &row : cases) {
        SCOPED_TRACE(row);
        Feed pipe(InputKind::PacketPipe, row.input);
        expectTheRowsAdvice(row, pipe.readEnd());
        EXPECT_EQ(pipe.rest(), leftBy(row, InputKind::PacketPipe));
    }
}

// More packets than the program's own pipe holds, so that tee(2) copies only
// some of them in a look: the rest are seen in the next.
TEST(PacketPipe, HoldingMoreThanOneLookCopies)
{
    Channel pipe = makePacketPipe();
    ASSERT_GE(::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
    for (int packet = 0; packet < 100; ++packet) {
        writeAll(pipe.writeEnd.get(), packet % 2 == 0 ? " " : "\n");
    }
    for (const char *packet : {"ye", "s", " more\n", "next\n"}) {
        writeAll(pipe.writeEnd.get(), packet);
    }
    pipe.writeEnd.reset();
    EXPECT_EQ(run("", {.in = to(pipe.readEnd)}), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(readAll(pipe.readEnd.get()), " more\nnext\n");
}

// Writers with and without packet mode on one pipe: a read stops at the end
// of a packet, but where the packet begins no read tells, so the run tells
// ordinary bytes before a packet from the packet's own.  The word ends
// exactly: at whitespace in ordinary bytes, which is left, or inside a
// packet, whose rest is gone; in a pipe of a megabyte, a look copies as many
// pages as fill the program's own pipe, a packet among them.
TEST(PacketPipe, AmongOrdinaryBytesEndsTheWordExactly)
{
    struct Piece {
        std::string bytes;
        bool packet;  // written in packet mode, else as an ordinary write
    };
    struct Mixed {
        const char *name;
        std::vector<Piece> written;
        std::vector<std::string> advice;  // of each run in turn
        std::string left;
    };
    const std::string page(pageSize(), '\n');
    const std::string more = " more" + std::string(pageSize() - 8, 'a');
    std::vector<Piece> pagesThenPacket(15, Piece{.bytes = page, .packet = false});
    pagesThenPacket.push_back({.bytes = "yes x\n", .packet = true});
    pagesThenPacket.push_back({.bytes = "tail\n", .packet = false});
    const std::vector<Mixed> cases{
        {.name = "15 ordinary pages, a packet, ordinary bytes",
         .written = pagesThenPacket,
         .advice = {umbrella},
         .left = "tail\n"},
        {.name = "an ordinary page, then a packet",
         .written = {{.bytes = "yes" + more, .packet = false}, {.bytes = "pkt\n", .packet = true}},
         .advice = {umbrella},
         .left = more + "pkt\n"},
        {.name = "what is left of an ordinary page, then a packet",
         .written = {{.bytes = std::string(pageSize() - 9, 'z') + " yes more", .packet = false},
                     {.bytes = "pkt\n", .packet = true}},
         .advice = {notRaining, umbrella},
         .left = " morepkt\n"},
        // While what an ordinary write left of a page is in the pipe, the
        // pipe joins the next write to it, packet mode or not: no packet
        // ends there, and what follows the word is left.
        {.name = "a packet-mode write joined to an ordinary page",
         .written = {{.bytes = "ye", .packet = false},
                     {.bytes = "s rest", .packet = true},
                     {.bytes = " next", .packet = false}},
         .advice = {umbrella},
         .left = " rest next"},
    };
    for (const Mixed &mixed : cases) {
        SCOPED_TRACE(mixed.name);
        Channel pipe = makePipe();
        ASSERT_GE(::fcntl(pipe.writeEnd.get(), F_SETPIPE_SZ, 1 << 20), 1 << 20);
        const int flags = ::fcntl(pipe.writeEnd.get(), F_GETFL);
        for (const Piece &piece : mixed.written) {
            ASSERT_EQ(
                ::fcntl(pipe.writeEnd.get(), F_SETFL, piece.packet ? flags | O_DIRECT : flags), 0);
            writeAll(pipe.writeEnd.get(), piece.bytes);
        }
        pipe.writeEnd.reset();
        for (const std::string &advice : mixed.advice) {
            EXPECT_EQ(run("", {.in = to(pipe.readEnd)}), (Result{dialogue(advice), "", 0}));
        }
        EXPECT_EQ(readAll(pipe.readEnd.get()), mixed.left);
    }
}

// --- Datagram and seqpacket sockets ------------------------------------------

// What a message socket still holds, each message whole, empty ones too:
// with SO_PASSCRED on, each message comes with its sender's credentials, and
// the end of input without.
std::vector<std::string> messagesLeft(const Fd &socket)
{
    setNonBlocking(socket);
    const int on = 1;
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        throwErrno("setsockopt");
    }
    std::vector<std::string> left;
    for (;;) {
        std::string message(scan::blockSize, '\0');
        iovec into{message.data(), message.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(ucred))> control{};
        msghdr header{};
        header.msg_iov = &into;
        header.msg_iovlen = 1;
        header.msg_control = control.data();
        header.msg_controllen = control.size();
        const ssize_t got = ::recvmsg(socket.get(), &header, 0);
        if (got < 0 || header.msg_controllen == 0) {
            return left;
        }
        message.resize(std::size_t(got));
        left.push_back(message);
    }
}

struct Messages {
    std::vector<std::string> sent;
    Result result;
    std::vector<std::string> left;
};

class MessageSocket : public testing::TestWithParam<int> {};

// A message socket's type, as a case's name holds it.
std::string nameOfType(const testing::TestParamInfo<int> &type)
{
    return type.param == SOCK_DGRAM ? "datagram" : "seqpacket";
}

// Messages make one stream, in which a word may span messages; what followed
// the word in its message is gone, and the next reader starts at the next
// one.  An empty message ends the input, as a read of none ends any input.
TEST_P(MessageSocket, ReadsWholeMessagesAsOneStream)
{
    const Result yes{dialogue(umbrella), "", 0};
    const Result no{dialogue(notRaining), "", 0};
    const Result cut{dialogue(notRaining), "veltamire: read error: Message too long\n", 1};
    const std::vector<Messages> cases{
        {.sent = {"yes\n"}, .result = yes, .left = {}},
        {.sent = {"yes more\n", "next\n"}, .result = yes, .left = {"next\n"}},
        {.sent = {"y", "es", " more", "next"}, .result = yes, .left = {"next"}},
        {.sent = {"\n", "  ", "yes"}, .result = yes, .left = {}},
        {.sent = {"yes", "s"}, .result = no, .left = {}},
        {.sent = {"no", "yes\n"}, .result = no, .left = {}},
        {.sent = {"no\n", "yes\n"}, .result = no, .left = {"yes\n"}},
        {.sent = {}, .result = no, .left = {}},
        {.sent = {"", "yes", "", " more"}, .result = no, .left = {"yes", "", " more"}},
        {.sent = {"  ", "", "yes"}, .result = no, .left = {"yes"}},
        {.sent = {"yes", "", "s"}, .result = yes, .left = {"s"}},
        {.sent = {"y", "", "es"}, .result = no, .left = {"es"}},
        {.sent = {"", ""}, .result = no, .left = {""}},
        // A message the size of the block is read whole; a larger one is
        // cut short, which matters only where the word reaches the cut.
        {.sent = {std::string(scan::blockSize - 3, ' ') + "yes"}, .result = yes, .left = {}},
        {.sent = {"yes" + std::string(scan::blockSize, ' '), "next"},
         .result = yes,
         .left = {"next"}},
        {.sent = {std::string(scan::blockSize - 3, ' ') + "yes ", "next"},
         .result = cut,
         .left = {"next"}},
        {.sent = {std::string(scan::blockSize, ' ') + "yes\n"}, .result = cut, .left = {}},
    };
    for (const Messages &messages : cases) {
        const std::vector<std::string> &sent = messages.sent;
        SCOPED_TRACE(testing::PrintToString(sent.size()) + " messages, first " +
                     testing::PrintToString(sent.empty() ? "" : sent[0].substr(0, 10)));
        Channel sockets = makeMessageSockets(GetParam());
        const int size = 1 << 20;
        ::setsockopt(sockets.writeEnd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        for (const std::string &message : sent) {
            ASSERT_EQ(::send(sockets.writeEnd.get(), message.data(), message.size(), 0),
                      ssize_t(message.size()));
        }
        endInput(sockets);
        EXPECT_EQ(run("", {.in = to(sockets.readEnd)}), messages.result);
        EXPECT_EQ(messagesLeft(sockets.readEnd), messages.left);
    }
}

INSTANTIATE_TEST_SUITE_P(Types,
                         MessageSocket,
                         testing::Values(SOCK_DGRAM, SOCK_SEQPACKET),
                         nameOfType);

// A connected seqpacket socket whose peer has closed is at its end once the
// messages it sent are read: nothing shuts it down for reading.
TEST(MessageSocket, OfSeqpacketsWhosePeerHasClosedIsAtItsEnd)
{
    const std::vector<Row> rows{
        {.input = Pieces{"yes"}, .advice = {umbrella}},
        {.input = Pieces{"ye"}, .advice = {notRaining}},
        {.input = Pieces{"y", "es"}, .advice = {umbrella}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row);
        Channel sockets = makeMessageSockets(SOCK_SEQPACKET);
        for (const std::string &message : std::get<Pieces>(row.input)) {
            writeAll(sockets.writeEnd.get(), message);
        }
        sockets.writeEnd.reset();
        expectTheRowsAdvice(row, sockets.readEnd);
    }
}

// --- Files opened with O_DIRECT ----------------------------------------------

// A file opened with O_DIRECT is read as any file is, and given back the
// rest.
TEST(DirectFile, IsReadAsAnyFile)
{
    const Fd file = directFileHolding("  yes more\n");
    if (file.get() < 0) {
        GTEST_SKIP() << noDirectIo;
    }
    EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), 5);
}

// Runs in a row on one file opened with O_DIRECT, each starting where the
// last left it, at an offset direct reads cannot start from, and a file
// larger than a block.
TEST(DirectFile, AnswersAtAnyOffset)
{
    struct Runs {
        std::string contents;
        std::vector<std::string> advice;  // of each run in turn
        std::vector<off_t> offsets;       // where each run leaves the file
    };
    const std::vector<Runs> cases{
        {.contents = "yes no more\n",
         .advice = {umbrella, notRaining, notRaining, notRaining},
         .offsets = {3, 6, 11, 12}},
        {.contents = std::string(scan::blockSize - 2, ' ') + "yes more\n" + longWord + " yes\n",
         .advice = {umbrella, notRaining, notRaining, umbrella, notRaining},
         .offsets = {off_t(scan::blockSize) + 1,
                     off_t(scan::blockSize) + 6,
                     off_t(scan::blockSize + 7 + longWord.size()),
                     off_t(scan::blockSize + 11 + longWord.size()),
                     off_t(scan::blockSize + 12 + longWord.size())}},
    };
    for (const Runs &runs : cases) {
        SCOPED_TRACE(testing::PrintToString(runs.contents.substr(0, 20)));
        const Fd file = directFileHolding(runs.contents);
        if (file.get() < 0) {
            GTEST_SKIP() << noDirectIo;
        }
        for (std::size_t each = 0; each < runs.advice.size(); ++each) {
            EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(runs.advice[each]), "", 0}));
            EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), runs.offsets[each]);
        }
    }
}

// Far into a file opened with O_DIRECT, beyond what a 32-bit offset can say,
// and at an offset direct reads cannot start from: the program finds where
// it is, which a 32-bit off_t cannot hold.
TEST(DirectFile, AnswersBeyond4GiB)
{
    constexpr off_t offset = (off_t{5} << 30) + 3;
    const Fd file = directFileHoldingAt(offset, "  yes more\n");
    if (file.get() < 0) {
        GTEST_SKIP() << noDirectIo;
    }
    EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), offset + 5);
}

// A file opened with O_DIRECT whose offset lies beyond its end, inside its
// last aligned block, is at the end of input, and keeps its offset.
TEST(DirectFile, BeyondItsEndIsAtTheEndOfInput)
{
    const Fd file = directFileHolding("yes\n");
    if (file.get() < 0) {
        GTEST_SKIP() << noDirectIo;
    }
    for (const off_t offset : {off_t{4}, off_t{10}, off_t{4095}}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(::lseek(file.get(), offset, SEEK_SET), offset);
        EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(notRaining), "", 0}));
        EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), offset);
    }
}

// --- Stream sockets that cannot be looked at ---------------------------------

// A stream socket with a peek offset that another holder set: a look would
// start at the offset and move it, so the socket is read a byte at a time.
// The whitespace that ends the word goes with it, and the offset moves as
// for any reader of those bytes.
TEST(StreamSocket, WithAPeekOffsetIsReadAByteAtATime)
{
    struct Case {
        const char *name;
        std::function<std::optional<Channel>()> makeInput;
        int offset;
    };
    const std::vector<Case> cases{
        {.name = "UNIX, offset 4", .makeInput = makeSocketPair, .offset = 4},
        {.name = "UNIX, offset 0", .makeInput = makeSocketPair, .offset = 0},
        {.name = "TCP, offset 4", .makeInput = makeTcpPair, .offset = 4},
        {.name = "TCP, offset 0", .makeInput = makeTcpPair, .offset = 0},
    };
    const auto peekOffset = [](const Fd &socket) {
        int offset = -2;
        socklen_t size = sizeof offset;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEEK_OFF, &offset, &size) != 0) {
            throwErrno("getsockopt");
        }
        return offset;
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        std::optional<Channel> socket = test.makeInput();
        ASSERT_TRUE(socket.has_value()) << "no IPv4 loopback";
        if (::setsockopt(
                socket->readEnd.get(), SOL_SOCKET, SO_PEEK_OFF, &test.offset, sizeof test.offset) !=
            0) {
            GTEST_SKIP() << "no peek offset can be set here (an emulator may not pass it on)";
        }
        writeAll(socket->writeEnd.get(), "yes no\n");
        socket->writeEnd.reset();
        EXPECT_EQ(run("", {.in = to(socket->readEnd)}), (Result{dialogue(umbrella), "", 0}));
        EXPECT_EQ(peekOffset(socket->readEnd), 0);
        std::array<char, 16> rest{};
        const ssize_t got = ::read(socket->readEnd.get(), rest.data(), rest.size());
        EXPECT_EQ(std::string(rest.data(), std::size_t(std::max<ssize_t>(got, 0))), "no\n");
    }
}

// A stream socket whose low-water mark another holder has set above a byte:
// a look of more would wait for that many bytes, so the socket is looked at
// a byte at a time, and answered as soon as the word has ended.  The
// writer stays: a look that waited would wait for the deadline.
TEST(StreamSocket, WithALowWaterMarkIsLookedAtAByteAtATime)
{
    for (const auto &[name, makeInput] :
         {std::pair{"UNIX", std::function<std::optional<Channel>()>(makeSocketPair)},
          std::pair{"TCP", std::function<std::optional<Channel>()>(makeTcpPair)}}) {
        SCOPED_TRACE(name);
        std::optional<Channel> socket = makeInput();
        ASSERT_TRUE(socket.has_value()) << "no IPv4 loopback";
        const int mark = 100;
        ASSERT_EQ(::setsockopt(socket->readEnd.get(), SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark),
                  0);
        writeAll(socket->writeEnd.get(), "yes more\n");
        Child child({.in = to(socket->readEnd)});
        EXPECT_EQ(child.readOut(dialogue(umbrella).size()), dialogue(umbrella));
        socket->writeEnd.reset();
        EXPECT_EQ(child.finish(), (Result{"", "", 0}));
        const int one = 1;
        ASSERT_EQ(::setsockopt(socket->readEnd.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one),
                  0);
        EXPECT_EQ(readAll(socket->readEnd.get()), " more\n");
    }
}

// --- Calls held or refused ---------------------------------------------------

// The cases that make the kernel refuse the program's calls, or hold them
// while the case acts.
class HeldInputs : public HeldCalls {};

// Where the program cannot look at a pipe or a stream socket without taking
// from it, it reads a byte at a time, as at a terminal: the byte that ends
// the word goes with it, and the rest is left.
TEST_F(HeldInputs, NextReaderGetsTheRestOfAnInputReadAByteAtATime)
{
    struct Cause {
        const char *name;
        InputKind input;
        Refusal refusal;
    };
    const std::vector<Cause> causes{
        {.name = "a pipe, with no descriptors left for a pipe of its own",
         .input = InputKind::Pipe,
         .refusal = {.call = SYS_pipe2, .error = EMFILE}},
        {.name = "a pipe, tee(2) refused",
         .input = InputKind::Pipe,
         .refusal = {.call = SYS_tee, .error = EINVAL}},
        {.name = "a socket whose type cannot be asked",
         .input = InputKind::Socket,
         .refusal = {.call = SYS_getsockopt, .error = ENOPROTOOPT}},
    };
    // Read as a terminal is, whatever the kind of input.
    const std::vector<Row> inputs{
        {.input = "yes more\n", .advice = {umbrella}, .left = WordEnds{.at = 3}},
        {.input = "\n\n yess\tno\n", .advice = {notRaining}, .left = WordEnds{.at = 7}},
        {.input = "yes", .advice = {umbrella}, .left = WordEnds{.at = 3}},
    };
    for (const Cause &cause : causes) {
        for (const Row &input : inputs) {
            SCOPED_TRACE(cause.name + ", "s + testing::PrintToString(input));
            Feed feed(cause.input, input.input);
            expectTheRowsAdvice(input, feed.readEnd(), {.refusals = {cause.refusal}});
            EXPECT_EQ(feed.rest(), leftBy(input, InputKind::Terminal));
        }
    }
}

// A packet that a look saw last, the word ending inside it, and the next
// packet written after the look: the take, which drops the rest of the
// packet, reaches the whitespace that ends the word.
TEST_F(HeldInputs, PacketPipeWordEndingInTheLastPacketSeenEndsThere)
{
    Channel pipe = makePacketPipe();
    writeAll(pipe.writeEnd.get(), "yes more\n");
    Child child({.in = to(pipe.readEnd), .holds = {{SYS_read, STDIN_FILENO}}});
    bool first = true;
    while (const auto call = child.held()) {
        if (first) {
            writeAll(pipe.writeEnd.get(), "next\n");
            pipe.writeEnd.reset();
            first = false;
        }
        child.release(call->id);
    }
    EXPECT_FALSE(first) << "the run made no read";
    pipe.writeEnd.reset();  // so that a run that made none leaves an end to read to
    EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(readAll(pipe.readEnd.get()), "next\n");
}

// The run changes no option of its standard input, neither while it waits
// nor after: a socket passing credentials, or not, is left so for the copies
// that read it beside the run or after it.
TEST_F(HeldInputs, UnixSocketIsLeftPassingCredentialsAsItWas)
{
    const auto passingCredentials = [](const Fd &socket) {
        int passing = -1;
        socklen_t size = sizeof passing;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PASSCRED, &passing, &size) != 0) {
            throwErrno("getsockopt");
        }
        return passing;
    };
    // Each read of standard input the run may make, held until the test has looked.
    std::vector<Hold> reads{{SYS_read, STDIN_FILENO}, {SYS_recvmsg, STDIN_FILENO}};
#ifdef SYS_recvfrom
    reads.push_back({SYS_recvfrom, STDIN_FILENO});
#endif
    struct SocketType {
        const char *name;
        int type;
    };
    for (const SocketType &socket : {SocketType{.name = "stream", .type = SOCK_STREAM},
                                     SocketType{.name = "datagram", .type = SOCK_DGRAM},
                                     SocketType{.name = "seqpacket", .type = SOCK_SEQPACKET}}) {
        for (const int passing : {0, 1}) {
            SCOPED_TRACE(socket.name + ", passing credentials "s + (passing != 0 ? "on" : "off"));
            Channel sockets = makeMessageSockets(socket.type);
            ASSERT_EQ(::setsockopt(
                          sockets.readEnd.get(), SOL_SOCKET, SO_PASSCRED, &passing, sizeof passing),
                      0);
            for (const std::string_view message : {"yes", "\n"}) {
                ASSERT_EQ(::send(sockets.writeEnd.get(), message.data(), message.size(), 0),
                          ssize_t(message.size()));
            }
            endInput(sockets);
            Child child({.in = to(sockets.readEnd), .holds = reads});
            int held = 0;
            while (const auto call = child.held()) {
                EXPECT_EQ(passingCredentials(sockets.readEnd), passing) << "while the run reads";
                ++held;
                child.release(call->id);
            }
            EXPECT_GE(held, 1);
            EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
            EXPECT_EQ(passingCredentials(sockets.readEnd), passing) << "after the run";
        }
    }
}

// A datagram socket whose sender has closed its own: the run waits on, for
// the next message from another sender, as any reader of the socket does.
// The socket is non-blocking, so that the run's wait is a call held here.
TEST_F(HeldInputs, DatagramSocketWhoseSenderHasClosedWaitsForTheNextMessage)
{
    std::optional<LoopbackSocket> socket = loopbackSocket(SOCK_DGRAM);
    std::optional<LoopbackSocket> first = loopbackSocket(SOCK_DGRAM);
    std::optional<LoopbackSocket> second = loopbackSocket(SOCK_DGRAM);
    ASSERT_TRUE(socket && first && second) << "no IPv4 loopback";
    ASSERT_EQ(
        ::sendto(first->fd.get(), "ye", 2, 0, generic(socket->address), sizeof socket->address), 2);
    first->fd.reset();
    setNonBlocking(socket->fd);
    Child child({.in = to(socket->fd), .holds = holdsOf(waitCalls)});
    int waited = 0;
    for (; const auto call = child.held(); ++waited) {
        if (waited == 0) {
            ASSERT_EQ(::sendto(second->fd.get(),
                               "s\n",
                               2,
                               0,
                               generic(socket->address),
                               sizeof socket->address),
                      2);
        }
        child.release(call->id);
    }
    EXPECT_GE(waited, 1) << "the run did not wait";
    EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
}

class HeldMessageSocket : public HeldCallsOn<int> {};

// A failed read of a message socket is a read error, not a message.
TEST_P(HeldMessageSocket, FailedReadIsAReadError)
{
#ifdef SYS_recvfrom
    Channel sockets = makeMessageSockets(GetParam());
    ASSERT_EQ(::send(sockets.writeEnd.get(), "yes\n", 4, 0), 4);
    EXPECT_EQ(run("",
                  {.in = to(sockets.readEnd),
                   .refusals = {{.call = SYS_recvfrom, .error = EIO, .firstArgument = 0}}}),
              (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
    EXPECT_EQ(messagesLeft(sockets.readEnd), std::vector<std::string>{"yes\n"});
#else
    GTEST_SKIP() << "recv(2) is no call of its own here";
#endif
}

INSTANTIATE_TEST_SUITE_P(Types,
                         HeldMessageSocket,
                         testing::Values(SOCK_DGRAM, SOCK_SEQPACKET),
                         nameOfType);

}  // namespace
