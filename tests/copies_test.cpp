// SPDX-License-Identifier: MIT
// End-to-end cases of copies of the program racing for one input, as in
// `producer | { veltamire & veltamire & wait; }`: each answers only from the
// bytes it took itself.  A race is pinned by holding a call of the run in
// its window, while the test acts as the other copy.

#include "harness.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;

// Two copies racing for one input: the first looks and is held in the
// window of one of its reads while the second runs to its end, then goes on.
// Each answers only from the bytes it took itself, so the one "yes" is
// answered once.  On a pipe or a stream socket the first is held at its
// take, after its look showed "yes"; on a message socket at its second
// read, after it took the message "yes", which the second copy's "yesno"
// does not then end.
struct Race {
    std::vector<std::string> sent;  // each one write: a message, on a message socket
    long call;                      // the first copy's read of standard input held
    int held;                       // which of those reads, counted from 0
    std::string first;              // the advice of each copy
    std::string second;
    std::string left;
};

#ifdef SYS_recvfrom
constexpr long messageRead = SYS_recvfrom;
#else
constexpr long messageRead = SYS_recvmsg;
#endif

// The race on a kind of input: on messages, or on a stream of bytes.
Race raceOn(InputKind kind)
{
    if (entryOf(kind).filling == Filling::MessageAPage) {
        return {.sent = {"yes", "yesno"},
                .call = messageRead,
                .held = 1,
                .first = umbrella,
                .second = notRaining,
                .left = ""};
    }
    return {.sent = {"yes\nno\n"},
            .call = SYS_read,
            .held = 0,
            .first = notRaining,
            .second = umbrella,
            .left = "\n"};
}

class Copies : public testing::TestWithParam<InputKind> {};

TEST_P(Copies, AnswerOneYesAtMostOnce)
{
    if (!haveRefusals()) {
        return;
    }
    const Race race = raceOn(GetParam());
    Channel channel = makeChannel(GetParam());
    for (const std::string &piece : race.sent) {
        writeAll(channel.writeEnd.get(), piece);
    }
    endInput(channel);
    Child first({.in = to(channel.readEnd), .holds = {{race.call, STDIN_FILENO}}});
    int reads = 0;
    for (; const auto call = first.held(); ++reads) {
        if (reads == race.held) {
            EXPECT_EQ(run("", {.in = to(channel.readEnd)}), (Result{dialogue(race.second), "", 0}))
                << "the second copy";
        }
        first.release(call->id);
    }
    EXPECT_GT(reads, race.held) << "the first copy made fewer reads";
    EXPECT_EQ(first.finish(), (Result{dialogue(race.first), "", 0})) << "the first copy";
    EXPECT_EQ(readAll(channel.readEnd.get()), race.left);
}

INSTANTIATE_TEST_SUITE_P(Channels,
                         Copies,
                         testing::Values(InputKind::Pipe,
                                         InputKind::Socket,
                                         InputKind::DatagramSocket,
                                         InputKind::SeqpacketSocket),
                         [](const auto &test) { return nameOf(test.param); });

// Another reader of an input, and what a run then makes of it: the other
// reader takes this many bytes of the row's input once the run has looked,
// each piece of which is one write (one packet, in packet mode).
struct Taking {
    std::size_t taken;
    Row row;
};

std::ostream &operator<<(std::ostream &os, const Taking &taking)
{
    return os << taking.row << ", " << taking.taken << " taken";
}

// Runs the program on the input while the other reader takes its bytes:
// every read the run makes is held, and the first held until they are taken.
void expectAnswerWhileAnotherTakes(InputKind kind, const Taking &taking)
{
    Channel channel = makeChannel(kind);
    const auto &sent = std::get<Pieces>(taking.row.input);
    for (const std::string &piece : sent) {
        writeAll(channel.writeEnd.get(), piece);
    }
    channel.writeEnd.reset();
    Child child({.in = to(channel.readEnd), .holds = {{SYS_read, STDIN_FILENO}}});
    for (bool first = true; const auto call = child.held(); first = false) {
        if (first) {
            std::string took(taking.taken, '\0');
            took.resize(std::size_t(
                std::max<ssize_t>(::read(channel.readEnd.get(), took.data(), took.size()), 0)));
            EXPECT_EQ(took, sent.at(0).substr(0, taking.taken));
        }
        child.release(call->id);
    }
    EXPECT_EQ(child.finish(), (Result{dialogue(taking.row.advice.at(0)), "", 0}));
    EXPECT_EQ(readAll(channel.readEnd.get()), leftBy(taking.row, kind));
}

// Copies reading a pipe or a stream socket, where another reader takes
// bytes between the run's look and its take.
class CopiesOnAStream : public testing::TestWithParam<InputKind> {};

// Another reader takes bytes after the program looked at them and before it
// takes them: the answer is made of what the program itself took.
TEST_P(CopiesOnAStream, AnswerFromWhatTheyTook)
{
    if (!haveRefusals()) {
        return;
    }
    const std::vector<Taking> cases{
        {.taken = 1,
         .row = {.input = Pieces{"yes more\n"}, .advice = {notRaining}, .left = "more\n"}},
        {.taken = 2, .row = {.input = Pieces{"yes\nno\n"}, .advice = {notRaining}, .left = "o\n"}},
        {.taken = 3, .row = {.input = Pieces{"yes"}, .advice = {notRaining}, .left = ""}},
        {.taken = 3, .row = {.input = Pieces{"yesyes "}, .advice = {umbrella}, .left = ""}},
    };
    for (const Taking &taking : cases) {
        SCOPED_TRACE(taking);
        expectAnswerWhileAnotherTakes(GetParam(), taking);
    }
}

// Another reader takes bytes between the program's look and its take, and
// what is next then looks the same as what it saw: the word ends only at
// whitespace the program took itself, or that a look after its take shows.
// Of " yes yesx", the other reader takes " yes", the program " yes" and then
// "x".
TEST_P(CopiesOnAStream, TrustNoWhitespaceSeenBeforeAnotherTook)
{
    if (!haveRefusals()) {
        return;
    }
    expectAnswerWhileAnotherTakes(
        GetParam(),
        {.taken = 4,
         .row = {.input = Pieces{" yes yesx\n"}, .advice = {notRaining}, .left = "\n"}});
}

// A take reads as many bytes as the look before it showed up to the end of
// the word, and no more: where another reader took some in between, the
// take reads past the word, as far as that.  Of "aaaaaaaaaa yes yes", the
// look shows a word of ten bytes; the other reader takes four, and the take
// ten more, " yes" past its word of six, or the whole " yes yes" once the
// other has taken the ten.
TEST_P(CopiesOnAStream, TakeNoMoreThanTheirLookShowedOfTheWord)
{
    if (!haveRefusals()) {
        return;
    }
    const std::vector<Taking> cases{
        {.taken = 4,
         .row = {.input = Pieces{"aaaaaaaaaa yes yes\n"},
                 .advice = {notRaining},
                 .left = " yes\n"}},
        {.taken = 10,
         .row = {.input = Pieces{"aaaaaaaaaa yes yes\n"}, .advice = {umbrella}, .left = ""}},
    };
    for (const Taking &taking : cases) {
        SCOPED_TRACE(taking);
        expectAnswerWhileAnotherTakes(GetParam(), taking);
    }
}

INSTANTIATE_TEST_SUITE_P(Streams,
                         CopiesOnAStream,
                         testing::Values(InputKind::Pipe, InputKind::Socket),
                         [](const auto &test) { return nameOf(test.param); });

// So it is in packet mode, where the other reader takes the first packet
// whole.
TEST(Copies, TrustNoWhitespaceSeenBeforeAnotherTook)
{
    if (!haveRefusals()) {
        return;
    }
    const std::vector<Taking> cases{
        {.taken = 9,
         .row = {.input = Pieces{"yes more\n", "yesx\n"}, .advice = {notRaining}, .left = ""}},
        // The word ending in its packet.
        {.taken = 9,
         .row = {.input = Pieces{"yes more\n", "yes\tx\n", "next\n"},
                 .advice = {umbrella},
                 .left = "next\n"}},
    };
    for (const Taking &taking : cases) {
        SCOPED_TRACE(taking);
        expectAnswerWhileAnotherTakes(InputKind::PacketPipe, taking);
    }
}

// tee(2) gives 0 where another reader empties the pipe between its wait and
// its copy, the writer still there: only a read of 0 ends the input.  The
// test makes chosen copies give 0, as such a race does.
TEST(Copies, EndTheirInputOnlyWhereAReadSaysSo)
{
    if (!haveRefusals()) {
        return;
    }
    struct Case {
        const char *name;
        std::string before;             // in the pipe when the run starts
        std::optional<int> moreAtCopy;  // the copy before which more is written and the
                                        // writer leaves; none: it has left at the start
        std::string more;
        std::vector<int> emptyCopies;  // the copies that give 0, counted from 0
        std::string advice;
        std::string left;
    };
    const std::vector<Case> cases{
        {.name = "the word goes on after a copy of nothing",
         .before = "yes",
         .moreAtCopy = 1,
         .more = "aaaa\n",
         .emptyCopies = {1},
         .advice = notRaining,
         .left = "\n"},
        {.name = "a copy of nothing, then the whitespace is looked at",
         .before = "yes\n",
         .moreAtCopy = std::nullopt,
         .more = "",
         .emptyCopies = {1},
         .advice = umbrella,
         .left = "\n"},
        {.name = "two copies of nothing, then a read takes a byte",
         .before = "yes\n",
         .moreAtCopy = std::nullopt,
         .more = "",
         .emptyCopies = {0, 1},
         .advice = umbrella,
         .left = "\n"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Channel pipe = makePipe();
        writeAll(pipe.writeEnd.get(), test.before);
        if (!test.moreAtCopy) {
            pipe.writeEnd.reset();
        }
        Child child({.in = to(pipe.readEnd), .holds = {{SYS_tee, STDIN_FILENO}}});
        int copy = 0;
        for (; const auto call = child.held(); ++copy) {
            if (copy == test.moreAtCopy) {
                writeAll(pipe.writeEnd.get(), test.more);
                pipe.writeEnd.reset();
            }
            if (std::find(test.emptyCopies.begin(), test.emptyCopies.end(), copy) !=
                test.emptyCopies.end()) {
                child.fake(call->id, 0);
            } else {
                child.release(call->id);
            }
        }
        EXPECT_GT(copy, *std::max_element(test.emptyCopies.begin(), test.emptyCopies.end()))
            << "the run made fewer copies";
        pipe.writeEnd.reset();  // so that a run that made fewer leaves an end to read to
        EXPECT_EQ(child.finish(), (Result{dialogue(test.advice), "", 0}));
        EXPECT_EQ(readAll(pipe.readEnd.get()), test.left);
    }
}

}  // namespace
