// SPDX-License-Identifier: MIT
// End-to-end cases of copies of the program racing for one input, as in
// `producer | { veltamire & veltamire & wait; }`: each answers only from the
// bytes it took itself.  A race is pinned by holding a call of the run in
// its window while the test acts as the other copy: two copies at the
// window that matters, and another reader at every window of a run in turn.

#include "harness.hpp"
#include "scan.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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

class Copies : public HeldCallsOn<InputKind> {};

TEST_P(Copies, AnswerOneYesAtMostOnce)
{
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

// --- Every window ------------------------------------------------------------

// What another reader does while a call of the run is held.
enum class Act {
    TakeOneByte,
    TakeTheWord,            // to the end of the word the input now starts with
    TakePastItsWhitespace,  // and the byte after it
    TakeEverything,
    CopyNothingTwice,  // this look and the next give 0, as tee(2) does where another
                       // reader emptied the pipe between its look and its copy
};
constexpr std::array everyAct{Act::TakeOneByte,
                              Act::TakeTheWord,
                              Act::TakePastItsWhitespace,
                              Act::TakeEverything,
                              Act::CopyNothingTwice};

std::string nameOf(Act act)
{
    switch (act) {
    case Act::TakeOneByte:
        return "takes one byte";
    case Act::TakeTheWord:
        return "takes the word";
    case Act::TakePastItsWhitespace:
        return "takes the word and its whitespace";
    case Act::TakeEverything:
        return "takes everything";
    case Act::CopyNothingTwice:
        return "makes two looks copy nothing";
    }
    return "?";
}

// How the writer feeds the run: all of the input before it starts, and
// gone; or a piece at first, the next each time the run waits on an empty
// input, its descriptor non-blocking, and gone once it has written them all.
enum class Writer { GoneBeforeTheRun, ThereWhileTheRunWaits };

// The calls of the run that read or wait for its input, held in turn: its
// looks (tee(2) or recv(MSG_PEEK)), its takes (read(2) of standard input),
// its reads of the copies in its own pipe, its waits.
std::vector<Hold> inputCalls()
{
    std::vector<Hold> calls = holdsOf(waitCalls);
    calls.insert(calls.end(), {{SYS_tee, STDIN_FILENO}, {SYS_read}, {SYS_readv}});
#ifdef SYS_recvfrom
    calls.push_back({SYS_recvfrom, STDIN_FILENO});
#endif
    return calls;
}

bool isLook(const Child::Held &call)
{
#ifdef SYS_recvfrom
    if (call.call == SYS_recvfrom) {
        return true;
    }
#endif
    // A look copies as much as the program's look area holds; a shorter
    // copy tells whether a read would cut a packet.
    return call.call == SYS_tee && call.args[2] == scan::lookSize;
}

bool isTake(const Child::Held &call)
{
    return call.call == SYS_read && call.args[0] == STDIN_FILENO;
}

// The input of one run, as the test sees it: all it is to hold, and the
// bytes in it now.
class SharedInput {
public:
    SharedInput(InputKind kind, const std::vector<std::string> &pieces, Writer writer)
        : pieces_(pieces), channel_(makeChannel(kind))
    {
        for (const std::string &piece : pieces) {
            all_ += piece;
        }
        if (kind != InputKind::Socket) {
            // Room for every piece at once.
            if (::fcntl(channel_.writeEnd.get(), F_SETPIPE_SZ, 1 << 20) < (1 << 20)) {
                throwErrno("F_SETPIPE_SZ");
            }
        }
        writeNext();
        if (writer == Writer::GoneBeforeTheRun) {
            while (writeNext()) {
            }
        } else {
            setNonBlocking(channel_.readEnd);
        }
    }

    [[nodiscard]] const Fd &readEnd() const { return channel_.readEnd; }
    [[nodiscard]] const std::string &all() const { return all_; }

    // Writes the next piece, or, with none left, ends the input; false once
    // it has ended.
    bool writeNext()
    {
        if (next_ == pieces_.size()) {
            channel_.writeEnd.reset();
            return false;
        }
        writeAll(channel_.writeEnd.get(), pieces_[next_]);
        written_ += pieces_[next_++].size();
        return true;
    }

    [[nodiscard]] std::size_t unread() const
    {
        int bytes = 0;
        if (::ioctl(channel_.readEnd.get(), FIONREAD, &bytes) != 0) {
            throwErrno("FIONREAD");
        }
        return std::size_t(bytes);
    }
    // Where the next reader starts, counted in all.
    [[nodiscard]] std::size_t offset() const { return written_ - unread(); }
    [[nodiscard]] std::string_view now() const
    {
        return std::string_view(all_).substr(offset(), unread());
    }

    // As another reader: one read of at most size bytes.
    [[nodiscard]] std::string take(std::size_t size) const
    {
        std::string took(size, '\0');
        const ssize_t got = ::read(channel_.readEnd.get(), took.data(), took.size());
        took.resize(std::size_t(std::max<ssize_t>(got, 0)));
        return took;
    }

    // What is left once the run has gone: the input written to its end and read.
    std::string rest()
    {
        while (writeNext()) {
        }
        ::fcntl(channel_.readEnd.get(), F_SETFL, 0);
        return readAll(channel_.readEnd.get());
    }

private:
    std::vector<std::string> pieces_;
    Channel channel_;
    std::string all_;
    std::size_t next_ = 0;
    std::size_t written_ = 0;
};

// Where another reader acts in a run: at the held call of this index.
struct Moment {
    std::size_t window;
    Act act;
};

// What a run made of its input, as the test saw it.
struct Seen {
    Result result;
    std::string took;          // the bytes the run's takes read, in order
    std::string takenByOther;  // by the other reader
    std::size_t windows = 0;   // the run's input calls, held in turn
    // Those at which another reader's act is one of its own: the calls on
    // standard input, and the waits.  While the run reads back its own copy
    // of the input, neither the input nor what the run has seen of it
    // changes, so an act there is the act at its next call on the input.
    std::vector<std::size_t> moments;
    std::vector<std::string> outside;  // takes beyond what their look showed
    bool acted = false;
    std::string all;   // the whole input
    std::string left;  // what the next reader gets
};

Seen runHolding(InputKind kind,
                const std::vector<std::string> &pieces,
                Writer writer,
                std::optional<Moment> moment)
{
    SharedInput input(kind, pieces, writer);
    Seen seen;
    Child child({.in = to(input.readEnd()), .holds = inputCalls()});
    // The last look, where it was and how much it could show; the take
    // released last, where it started and how much it asked for.
    struct Shown {
        std::size_t offset;
        std::size_t size;
    };
    std::optional<Shown> look;
    std::optional<Shown> take;
    const auto settleTake = [&] {
        if (take) {
            const std::size_t consumed = input.offset() - take->offset;
            seen.took += input.all().substr(take->offset, std::min(take->size, consumed));
            take.reset();
        }
    };
    bool started = false;  // the calls of the loader and run-time before it are not its own
    int copiesOfNothing = 0;
    const bool packets = kind == InputKind::PacketPipe;
    while (const auto call = child.held()) {
        settleTake();
        started = started || call->call != SYS_read || call->args[0] == STDIN_FILENO;
        if (!started) {
            child.release(call->id);
            continue;
        }
        // The writer writes while the run waits on an empty input, before and
        // after the other reader acts.
        const auto feed = [&] {
            while (writer == Writer::ThereWhileTheRunWaits && isWait(call->call) &&
                   input.unread() == 0 && input.writeNext()) {
            }
        };
        feed();
        if (moment && moment->window == seen.windows) {
            const std::string_view now = input.now();
            const std::size_t word = wordEnd(now, false);
            std::size_t size = 0;
            switch (moment->act) {
            case Act::TakeOneByte:
                size = 1;
                break;
            case Act::TakeTheWord:
                size = word;
                break;
            case Act::TakePastItsWhitespace:
                size = word + 1;
                break;
            case Act::TakeEverything:
                size = now.size();
                break;
            case Act::CopyNothingTwice:
                copiesOfNothing = isLook(*call) && call->call == SYS_tee ? 2 : 0;
                break;
            }
            size = std::min(size, now.size());
            while (size > 0) {
                const std::size_t before = input.offset();
                const std::string took = input.take(size);
                EXPECT_EQ(took, input.all().substr(before, took.size()))
                    << "the other reader took bytes out of their order";
                seen.takenByOther += took;
                size = moment->act == Act::TakeEverything ? input.unread() : 0;
            }
            seen.acted = seen.acted || !seen.takenByOther.empty() || copiesOfNothing > 0;
            feed();
        }
        if (isWait(call->call) || call->args[0] == STDIN_FILENO) {
            seen.moments.push_back(seen.windows);
        }
        const bool begun = !firstWord(seen.took).empty();
        if (isLook(*call)) {
            look = Shown{input.offset(), std::min<std::size_t>(call->args[2], input.unread())};
            if (copiesOfNothing > 0) {
                --copiesOfNothing;
                look->size = 0;
                child.fake(call->id, 0);
                ++seen.windows;
                continue;
            }
        } else if (isTake(*call)) {
            const std::string_view shown =
                look ? std::string_view(input.all()).substr(look->offset, look->size) : "";
            const std::size_t end = wordEnd(shown, begun);
            const std::size_t most = end + (packets && end < shown.size() ? 1 : 0);
            if (call->args[2] > most) {
                seen.outside.push_back("a take of " + std::to_string(call->args[2]) +
                                       " bytes after a look that showed " +
                                       testing::PrintToString(std::string(shown)));
            }
            take = Shown{input.offset(), std::size_t(call->args[2])};
        }
        ++seen.windows;
        child.release(call->id);
    }
    settleTake();
    seen.result = child.finish();
    seen.all = input.all();
    seen.left = input.rest();
    return seen;
}

// The inputs of the window case, each piece one write (in packet mode a
// packet), and what a run that no other reader disturbs answers and leaves.
const std::vector<Row> &writtenInputs()
{
    static const std::vector<Row> inputs{
        {.name = "the word ends inside a look",
         .input = Pieces{"  yes more\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 5}},
        {.name = "the word ends at a look's end",
         .input = Pieces{std::string(scan::lookSize - 3, ' ') + "yes", " more\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = scan::lookSize}},
        {.name = "the word ends at a packet's end",
         .input = Pieces{"yes", " more\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 3}},
        // What another reader leaves looks like what the run saw.
        {.name = "the word seen again after another reader took it",
         .input = Pieces{" yes yesx\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 4}},
        {.name = "the word seen again in the next packet",
         .input = Pieces{"yes more\n", "yesx\n", "next\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 3}},
        {.name = "a later yes, where another reader took the first",
         .input = Pieces{"yesyes \n"},
         .advice = {notRaining},
         .left = WordEnds{.at = 6}},
        {.name = "the word ending in its packet, where another reader took the first",
         .input = Pieces{"yes more\n", "yes\tx\n", "next\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 3}},
        {.name = "a word longer than another reader's",
         .input = Pieces{"aaaaaaaaaa yes yes\n"},
         .advice = {notRaining},
         .left = WordEnds{.at = 10}},
        {.name = "the word goes on in the next packet",
         .input = Pieces{"\nye", "s more\n", "next\n"},
         .advice = {umbrella},
         .left = WordEnds{.at = 4}},
    };
    return inputs;
}

class EveryWindow : public HeldCallsOn<InputKind> {};

// Each input call of a run is held in turn, and another reader acts at that
// moment: whatever it takes, the run answers from the first word of the
// bytes it took itself, each take reads no more than its look showed up to
// the end of the word (in packet mode one byte more, where the word ends
// inside what it showed), and no byte is taken twice or lost.
TEST_P(EveryWindow, AnotherReaderActingAtItChangesOnlyWhatTheRunTook)
{
    const InputKind kind = GetParam();
    for (const Writer writer : {Writer::GoneBeforeTheRun, Writer::ThereWhileTheRunWaits}) {
        for (const Row &row : writtenInputs()) {
            SCOPED_TRACE(row);
            SCOPED_TRACE(writer == Writer::GoneBeforeTheRun ? "the writer gone"
                                                            : "the writer there");
            const auto &pieces = std::get<Pieces>(row.input);
            const Seen alone = runHolding(kind, pieces, writer, std::nullopt);
            EXPECT_EQ(alone.result, (Result{dialogue(row.advice.at(0)), "", 0}));
            EXPECT_EQ(alone.left, leftBy(row, kind));
            EXPECT_EQ(alone.outside, std::vector<std::string>{});
            for (const std::size_t window : alone.moments) {
                for (const Act act : everyAct) {
                    SCOPED_TRACE("at input call " + std::to_string(window) + ", the other reader " +
                                 nameOf(act));
                    const Seen seen = runHolding(kind, pieces, writer, Moment{window, act});
                    if (!seen.acted) {
                        continue;
                    }
                    const std::string advice =
                        firstWord(seen.took) == "yes" ? umbrella : notRaining;
                    EXPECT_EQ(seen.result, (Result{dialogue(advice), "", 0}))
                        << "the run took " << testing::PrintToString(seen.took);
                    EXPECT_EQ(seen.outside, std::vector<std::string>{});
                    EXPECT_TRUE(seen.all.ends_with(seen.left))
                        << "what is left, " << testing::PrintToString(seen.left)
                        << ", is not the end of the input";
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Channels,
    EveryWindow,
    testing::Values(InputKind::Pipe, InputKind::Fifo, InputKind::Socket, InputKind::PacketPipe),
    [](const auto &test) { return harness::nameOf(test.param); });

}  // namespace
