// SPDX-License-Identifier: MIT
// End-to-end tests: each case runs the built veltamire as a child process and
// checks the exact bytes on its standard output and standard error, its exit
// status and, where it matters, what it left of its input.  harness.hpp has
// the child processes and the descriptors they are given.

#include "harness.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <functional>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace harness;
using namespace std::string_literals;
using std::chrono::milliseconds;

#ifdef VELTAMIRE_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

const std::string umbrella = "Grab an umbrella!";
const std::string notRaining = "... still not raining!";

// What a run writes before it waits for the answer.
const std::string question = "Veltamire\nIs it raining? ";

// The whole standard output of a run that gives this advice.
std::string dialogue(const std::string &advice)
{
    return question + advice + "\n";
}

// Ends a channel's input: its writer leaves, and a socket is shut down for
// reading, which is how a datagram socket's input ends.
void endInput(Channel &channel)
{
    channel.writeEnd.reset();
    (void)::shutdown(channel.readEnd.get(), SHUT_RD);  // a pipe is no socket: nothing to do
}

// Inputs larger than any one read the program makes, from a file or a pipe.
const std::string manyBlanks(300'000, '\n');
const std::string longWord(300'000, 'y');
// Sizes at which a read of a pipe and of a file end.
constexpr std::size_t pipeBlock = std::size_t{64} * 1024;
constexpr std::size_t fileBlock = std::size_t{128} * 1024;
// The bytes the program tests for whitespace at once: eight vectors of 16.
constexpr std::size_t scanStep = 128;

// --- Answers ---------------------------------------------------------------

struct Answer {
    const char *name;
    std::string input;
    std::string advice;
};

class Answers : public testing::TestWithParam<Answer> {};

// Whitespace is the C locale's six bytes even where the environment names a
// UTF-8 locale, in which some of these bytes would be spaces.
TEST_P(Answers, GiveTheirAdviceWhateverTheLocale)
{
    for (const std::string locale : {"", "C.UTF-8"}) {
        SCOPED_TRACE("LC_ALL=" + locale);
        EXPECT_EQ(run(GetParam().input, {.env = {"LC_ALL=" + locale}}),
                  (Result{dialogue(GetParam().advice), "", 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    Answers,
    testing::Values(
        Answer{"yes_then_line_feed", "yes\n", umbrella},
        Answer{"capital_first_letter", "Yes\n", notRaining},
        Answer{"all_capitals", "YES\n", notRaining},
        Answer{"abbreviation", "y\n", notRaining},
        Answer{"trailing_full_stop", "yes.\n", notRaining},
        Answer{"trailing_exclamation_mark", "yes!\n", notRaining},
        Answer{"doubled_final_letter", "yess\n", notRaining},
        Answer{"plain_no", "no\n", notRaining},
        Answer{"blanks_tabs_and_empty_lines_before", "  \t\n\n\tyes\n", umbrella},
        Answer{"every_whitespace_byte_before", " \t\n\v\f\ryes", umbrella},
        Answer{"further_words_after", "yes it is\n", umbrella},
        Answer{"blank_inside_splits_the_word", "ye s\n", notRaining},
        Answer{"end_of_input_ends_the_word", "yes", umbrella},
        Answer{"carriage_return_ends_the_word", "yes\r\n", umbrella},
        Answer{"tab_ends_the_word", "yes\tno", umbrella},
        Answer{"empty_input", "", notRaining},
        Answer{"whitespace_only", " \t\n\v\f\r", notRaining},
        Answer{"long_word", longWord, notRaining},
        Answer{"yes_starting_a_long_word", "yes" + longWord + "\n", notRaining},
        Answer{"many_empty_lines_before", manyBlanks + "yes\n", umbrella},
        Answer{"word_across_a_pipe_read", std::string(pipeBlock - 2, ' ') + "yes\n", umbrella},
        Answer{"nul_belongs_to_the_word", "yes\0\n"s, notRaining},
        Answer{"nul_alone_is_a_word", "\0yes\n"s, notRaining},
        // Bytes below \t are no blank line, however many fill the scan's step.
        Answer{"nuls_before_empty_lines_are_a_word",
               std::string(16, '\0') + std::string(scanStep - 16, '\n') + "yes\n",
               notRaining},
        Answer{"nuls_after_empty_lines_are_a_word",
               std::string(16, '\n') + std::string(scanStep - 16, '\0') + "\nyes\n",
               notRaining},
        Answer{"file_separator_belongs_to_the_word", "yes\x1c\n", notRaining},
        Answer{"next_line_byte_belongs_to_the_word", "yes\x85\n", notRaining},
        Answer{"no_break_space_belongs_to_the_word", "\xc2\xa0yes\n", notRaining},
        Answer{"ideographic_space_belongs_to_the_word", "yes\xe3\x80\x80\n", notRaining}),
    [](const auto &test) { return std::string(test.param.name); });

// Each of the 256 byte values, at each position in a step of bytes that the
// program tests at once, in turn: it is whitespace before a word and ends a
// word exactly when it is one of the six.  Before the word it stands among
// blank lines, and alone is the word where it is not whitespace: the scan
// passes over a step of blank lines without looking closer, and must not
// pass over one that holds anything else (EveryPosition puts spaces round
// it, which the scan does look at closely).
TEST(EveryByte, IsWhitespaceExactlyWhenOneOfTheSix)
{
    for (int value = 0; value <= 0xff; ++value) {
        const char byte = static_cast<char>(value);
        const bool isSpace = std::string_view(" \t\n\v\f\r").find(byte) != std::string_view::npos;
        const auto position = static_cast<std::size_t>(value) % scanStep;
        SCOPED_TRACE("byte " + std::to_string(value));

        const std::string blanks = std::string(position, '\n') + byte + std::string(scanStep, '\n');
        EXPECT_EQ(run(blanks + "yes\n"),
                  (Result{dialogue(isSpace ? umbrella : notRaining), "", 0}));

        const std::string after = std::string(scanStep, 'w') + "\n";
        const Fd answers = fileHolding(std::string(position + 1, 'w') + byte + after);
        EXPECT_EQ(run("", {.in = to(answers)}), (Result{dialogue(notRaining), "", 0}));
        EXPECT_EQ(readAll(answers.get()), isSpace ? byte + after : "\n");
    }
}

// Whitespace and the bytes beside it in value, at every position of a step
// of the scan and the first few of the next (the rest of whose positions are
// tested as those of the first), from a file and from a pipe: before the
// word, where the scan skips whitespace, and in it, where the scan seeks its
// end.
class EveryPosition : public testing::TestWithParam<int> {};

TEST_P(EveryPosition, TellsWhitespaceFromTheWord)
{
    const char byte = static_cast<char>(GetParam());
    const bool isSpace = std::string_view(" \t\n\v\f\r").find(byte) != std::string_view::npos;
    constexpr std::size_t positions = scanStep + 4;
    for (const InputKind kind : {InputKind::File, InputKind::Pipe}) {
        for (std::size_t position = 0; position < positions; ++position) {
            SCOPED_TRACE(nameOf(kind) + ", position " + std::to_string(position));
            const std::string rest = std::string(scanStep, 'w') + "\n";
            Feed before(kind, std::string(position, ' ') + byte + "yes " + rest);
            EXPECT_EQ(run("", {.in = to(before.readEnd())}),
                      (Result{dialogue(isSpace ? umbrella : notRaining), "", 0}));
            EXPECT_EQ(before.rest(), " " + rest);

            Feed in(kind, std::string(position, 'w') + byte + rest);
            EXPECT_EQ(run("", {.in = to(in.readEnd())}), (Result{dialogue(notRaining), "", 0}));
            EXPECT_EQ(in.rest(), isSpace && position > 0 ? byte + rest : "\n");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Bytes,
    EveryPosition,
    testing::Values(
        0x00, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x1f, 0x20, 0x21, 0x7f, 0x89, 0xa0, 0xff),
    [](const auto &test) { return "byte_" + std::to_string(test.param); });

TEST(Arguments, ChangeNothing)
{
    const std::vector<std::vector<std::string>> argumentLists{
        {"no"}, {"--help"}, {"--version"}, {"-"}, {""}, {"yes", "-x", "--", "/nonexistent"}};
    for (const auto &args : argumentLists) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(run("yes\n", {.args = args}), (Result{dialogue(umbrella), "", 0}));
        EXPECT_EQ(run("no\n", {.args = args}), (Result{dialogue(notRaining), "", 0}));
    }
}

// --- What is left for the next reader ----------------------------------------

// Runs in a row on one input, as in `{ veltamire; veltamire; cat; } < input`:
// each run takes one word, and the next reader starts at the whitespace byte
// that ended the last one.
struct Leftover {
    const char *name;
    std::string input;
    std::vector<std::string> advice;  // one run for each
    std::string left;
};

const std::vector<Leftover> leftovers{
    {"the rest of the line and the next", "yes more\nnext\n", {umbrella}, " more\nnext\n"},
    {"two runs", "yes\nno\n", {umbrella, notRaining}, "\n"},
    {"three runs", "\n\n  no\nyes\tYes", {notRaining, umbrella, notRaining}, ""},
    {"runs past the end of input", "yes no", {umbrella, notRaining, notRaining}, ""},
    {"many blank lines before", manyBlanks + "yes\tnext\n", {umbrella}, "\tnext\n"},
    {"a long word", longWord + "\nnext\n", {notRaining}, "\nnext\n"},
    {"a word across a pipe read", std::string(pipeBlock - 2, ' ') + "yes\n", {umbrella}, "\n"},
    {"a word across a file read", std::string(fileBlock - 2, ' ') + "yes\n", {umbrella}, "\n"},
    {"whitespace only", " \n ", {notRaining}, ""},
};

class NextReader : public testing::TestWithParam<InputKind> {};

TEST_P(NextReader, StartsRightAfterTheWord)
{
    for (const Leftover &leftover : leftovers) {
        SCOPED_TRACE(leftover.name);
        Feed input(GetParam(), leftover.input);
        for (const std::string &advice : leftover.advice) {
            EXPECT_EQ(run("", {.in = to(input.readEnd())}), (Result{dialogue(advice), "", 0}));
        }
        EXPECT_EQ(input.rest(), leftover.left);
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

// Pieces of input that arrive apart, as from a person typing into a pipe:
// they make one word, and the next reader starts right after it.
class PiecesApart : public testing::TestWithParam<InputKind> {};

TEST_P(PiecesApart, MakeOneWordAndLeaveTheRest)
{
    struct Pieces {
        std::vector<std::string> written;  // each written apart from the others
        std::string advice;
        std::string left;
    };
    const std::vector<Pieces> cases{
        {.written = {"y", "es\n"}, .advice = umbrella, .left = "\n"},
        {.written = {"ye", "s"}, .advice = umbrella, .left = ""},
        {.written = {"\n", "\n", "yes\n"}, .advice = umbrella, .left = "\n"},
        {.written = {"yes", "s\n"}, .advice = notRaining, .left = "\n"},
        {.written = {"yes", " no\n"}, .advice = umbrella, .left = " no\n"},
        {.written = {"ye", "s mo", "re\n"}, .advice = umbrella, .left = " more\n"},
    };
    for (const Pieces &pieces : cases) {
        for (const bool nonBlocking : {false, true}) {
            SCOPED_TRACE(testing::PrintToString(pieces.written) +
                         (nonBlocking ? ", non-blocking" : ""));
            Channel channel = makeChannel(GetParam());
            if (nonBlocking) {
                setNonBlocking(channel.readEnd);
            }
            Child child({.in = to(channel.readEnd)});
            EXPECT_EQ(child.readOut(question.size()), question);
            for (const std::string &piece : pieces.written) {
                writeAll(channel.writeEnd.get(), piece);
                std::this_thread::sleep_for(milliseconds(30));
            }
            channel.writeEnd.reset();
            EXPECT_EQ(child.finish(), (Result{pieces.advice + "\n", "", 0}));
            if (nonBlocking) {
                ::fcntl(channel.readEnd.get(), F_SETFL, 0);
            }
            EXPECT_EQ(readAll(channel.readEnd.get()), pieces.left);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Channels,
                         PiecesApart,
                         testing::Values(InputKind::Pipe, InputKind::Fifo, InputKind::Socket),
                         [](const auto &test) { return nameOf(test.param); });

// As in `veltamire; read rest` at a terminal: the byte that ends the word is
// read with it, since a terminal takes nothing back, and the rest of the
// line is left.
TEST(NextReader, AtATerminalGetsTheRestOfTheLine)
{
    struct Typing {
        std::string typed;
        std::string advice;
        std::string left;
    };
    const std::vector<Typing> cases{
        {.typed = "yes more words\n", .advice = umbrella, .left = "more words\n"},
        {.typed = "yes\nnext\n", .advice = umbrella, .left = "next\n"},
        {.typed = "\n  \nno\tyes\n", .advice = notRaining, .left = "yes\n"},
        // Ctrl-D at the start of a line ends the input; after part of a word,
        // it passes what was typed on without an Enter key, and a second one
        // ends the input.
        {.typed = "\x04", .advice = notRaining, .left = ""},
        {.typed = "\n\x04", .advice = notRaining, .left = ""},
        {.typed = "yes\x04\x04", .advice = umbrella, .left = ""},
        {.typed = "ye\x04s\n", .advice = umbrella, .left = ""},
        {.typed = "yes\x04s\n", .advice = notRaining, .left = ""},
    };
    for (const Typing &typing : cases) {
        SCOPED_TRACE(testing::PrintToString(typing.typed));
        const Channel terminal = makeTerminal();
        Child child({.in = to(terminal.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        writeAll(terminal.writeEnd.get(), typing.typed);
        EXPECT_EQ(child.finish(), (Result{typing.advice + "\n", "", 0}));
        EXPECT_EQ(readAtLeast(terminal.readEnd.get(), typing.left.size()), typing.left);
    }
}

// --- Interaction -----------------------------------------------------------

TEST(Interaction, QuestionIsShownBeforeAnyInputArrives)
{
    Child child;
    EXPECT_EQ(child.readOut(question.size()), question);
    child.type("yes\n");
    EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
}

// A person at a terminal: the prompt, the terminal's echo of the typing,
// then the advice, all on the one screen.
TEST(Interaction, SessionAtATerminal)
{
    Channel terminal = makeTerminal();
    Child child(
        {.in = to(terminal.readEnd), .out = to(terminal.readEnd), .err = to(terminal.readEnd)});
    terminal.readEnd.reset();

    // The terminal turns each line feed the program writes into CR LF.
    const std::string shownQuestion = "Veltamire\r\nIs it raining? ";
    std::string screen = readAtLeast(terminal.writeEnd.get(), shownQuestion.size());
    EXPECT_EQ(screen, shownQuestion);
    writeAll(terminal.writeEnd.get(), "yes\n");
    screen += readAll(terminal.writeEnd.get());
    EXPECT_EQ(screen, "Veltamire\r\nIs it raining? yes\r\nGrab an umbrella!\r\n");
    EXPECT_EQ(child.wait(), 0);
}

// Descriptors that another program left non-blocking: the run waits on them
// as on any other, rather than failing.
TEST(NonBlocking, StandardInputWaitsForTheAnswer)
{
    struct Waiting {
        const char *name;
        std::function<Channel()> make;
        std::string left;  // of "yes more\n"
    };
    const std::vector<Waiting> cases{
        {.name = "pipe", .make = makePipe, .left = " more\n"},
        {.name = "FIFO", .make = makeFifo, .left = " more\n"},
        {.name = "socket", .make = makeSocketPair, .left = " more\n"},
        {.name = "terminal", .make = makeTerminal, .left = "more\n"},
    };
    for (const Waiting &waiting : cases) {
        SCOPED_TRACE(waiting.name);
        const Channel input = waiting.make();
        setNonBlocking(input.readEnd);
        Child child({.in = to(input.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        std::this_thread::sleep_for(milliseconds(50));
        writeAll(input.writeEnd.get(), "yes more\n");
        EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
        EXPECT_EQ(readAtLeast(input.readEnd.get(), waiting.left.size()), waiting.left);
    }
}

// A kind of channel the run reads standard input from, and how to make one.
struct ChannelKind {
    const char *name;
    std::function<Channel()> make;
};

// An input that ends before it ever held a byte ends the wait, whether it
// ends before the run or while the run waits.  A datagram socket shut down
// for reading tells a non-blocking reader only that it is not ready.
TEST(NonBlocking, EndOfInputEndsTheWait)
{
    const std::vector<ChannelKind> inputs{
        {.name = "pipe", .make = makePipe},
        {.name = "FIFO", .make = makeFifo},
        {.name = "socket", .make = makeSocketPair},
        {.name = "datagram socket", .make = [] { return makeMessageSockets(SOCK_DGRAM); }},
        {.name = "seqpacket socket", .make = [] { return makeMessageSockets(SOCK_SEQPACKET); }},
    };
    for (const ChannelKind &kind : inputs) {
        for (const bool whileWaiting : {false, true}) {
            SCOPED_TRACE(kind.name +
                         (whileWaiting ? ", ended while the run waits"s : ", ended before"s));
            Channel input = kind.make();
            setNonBlocking(input.readEnd);
            if (!whileWaiting) {
                endInput(input);
            }
            Child child({.in = to(input.readEnd)});
            const std::string asked = child.readOut(question.size());
            if (whileWaiting) {
                endInput(input);
            }
            Result result = child.finish();
            result.out.insert(0, asked);
            EXPECT_EQ(result, (Result{dialogue(notRaining), "", 0}));
        }
    }
}

// A wait on a descriptor that is not ready sleeps in poll(2): the run uses
// no CPU time while it waits, where a spin would use all of the wait.
TEST(NonBlocking, WaitingUsesNoCpuTime)
{
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const std::vector<ChannelKind> inputs{
        {.name = "pipe", .make = makePipe},
        {.name = "socket", .make = makeSocketPair},
        {.name = "datagram socket", .make = [] { return makeMessageSockets(SOCK_DGRAM); }},
        {.name = "seqpacket socket", .make = [] { return makeMessageSockets(SOCK_SEQPACKET); }},
    };
    for (const ChannelKind &kind : inputs) {
        SCOPED_TRACE(kind.name);
        const Channel input = kind.make();
        setNonBlocking(input.readEnd);
        Child child({.in = to(input.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        const long before = cpuTicks(child.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long used = cpuTicks(child.pid()) - before;
        EXPECT_LT(used, ticksPerSecond / 10) << "the wait used " << used << " ticks of CPU time";
        writeAll(input.writeEnd.get(), "yes\n");
        EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
    }
}

// A wait that fails is the read's or the write's error, not a spin.
TEST(NonBlocking, AFailedWaitIsAnError)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    std::vector<Refusal> refusals{{.call = SYS_ppoll, .error = ENOMEM}};
#ifdef SYS_poll
    refusals.push_back({.call = SYS_poll, .error = ENOMEM});
#endif
    const Channel input = makePipe();
    setNonBlocking(input.readEnd);
    EXPECT_EQ(run("", {.in = to(input.readEnd), .refusals = refusals}),
              (Result{dialogue(notRaining), "veltamire: read error: Cannot allocate memory\n", 1}));

    Channel output = makePipe();
    setNonBlocking(output.writeEnd);
    fillUntilFull(output.writeEnd);
    EXPECT_EQ(run("yes\n", {.out = to(output.writeEnd), .refusals = refusals}),
              (Result{"", "veltamire: write error: Cannot allocate memory\n", 1}));
}

// The run meets a full pipe, and its bytes follow once the pipe is drained.
TEST(NonBlocking, FullOutputIsWaitedFor)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    const Fd directory = openFile("/", O_RDONLY | O_DIRECTORY);
    struct FullOutput {
        const char *name;
        std::function<Options(const Fd &)> optionsFor;  // given the full pipe
        std::string written;                            // to the full pipe, after what filled it
        int status;
        std::string err;  // on standard error, where that is not the full pipe
    };
    const std::vector<FullOutput> cases{
        {.name = "standard output",
         .optionsFor = [](const Fd &pipe) { return Options{.out = to(pipe)}; },
         .written = dialogue(umbrella),
         .status = 0,
         .err = ""},
        {.name = "standard error, once",
         .optionsFor = [&](const Fd &pipe) { return Options{.out = to(full), .err = to(pipe)}; },
         .written = "veltamire: write error: No space left on device\n",
         .status = 1,
         .err = ""},
        // The wait leaves its own errno; the read error keeps the read's.
        {.name = "standard output, after a read error",
         .optionsFor =
             [&](const Fd &pipe) { return Options{.in = to(directory), .out = to(pipe)}; },
         .written = dialogue(notRaining),
         .status = 1,
         .err = "veltamire: read error: Is a directory\n"},
    };
    for (const FullOutput &waited : cases) {
        SCOPED_TRACE(waited.name);
        Channel output = makePipe();
        setNonBlocking(output.writeEnd);
        const std::string filler = fillUntilFull(output.writeEnd);
        const Options options = waited.optionsFor(output.writeEnd);
        Child child(options);
        output.writeEnd.reset();
        if (options.in.kind == Stream::PipeToTest) {
            child.type("yes\n");
        }
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(readAll(output.readEnd.get()), filler + waited.written);
        EXPECT_EQ(child.finish(), (Result{"", waited.err, waited.status}));
    }
}

// Several copies of the program reading one input at once, as in
// `producer | { veltamire & veltamire & wait; }`: each answers only from the
// bytes it took itself, so the one "yes" is answered once at most.
class Copies : public testing::TestWithParam<InputKind> {};

// Starts copies of the program on one input, and waits until all of them
// have asked, so that all are waiting when the answers come.
std::list<Child> copiesAsking(const Fd &input, int copies)
{
    std::list<Child> children;
    for (int copy = 0; copy < copies; ++copy) {
        children.emplace_back(Options{.in = to(input)});
    }
    for (Child &child : children) {
        EXPECT_EQ(child.readOut(question.size()), question);
    }
    return children;
}

// Lets the copies finish, each with one advice or the other, and counts the
// umbrellas.
int umbrellasFrom(std::list<Child> &children)
{
    int umbrellas = 0;
    for (Child &child : children) {
        const Result result = child.finish();
        EXPECT_TRUE(result == (Result{umbrella + "\n", "", 0}) ||
                    result == (Result{notRaining + "\n", "", 0}))
            << testing::PrintToString(result);
        umbrellas += result.out == umbrella + "\n" ? 1 : 0;
    }
    return umbrellas;
}

TEST_P(Copies, AnswerOneYesAtMostOnce)
{
    constexpr int trials = 200;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Channel channel = makeChannel(GetParam());
        std::list<Child> children = copiesAsking(channel.readEnd, 4);
        writeAll(channel.writeEnd.get(), "yes\nno\nno\nno\n");
        channel.writeEnd.reset();
        ASSERT_LE(umbrellasFrom(children), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Channels,
                         Copies,
                         testing::Values(InputKind::Pipe, InputKind::Socket),
                         [](const auto &test) { return nameOf(test.param); });

// A writer in packet mode (O_DIRECT) makes each write one packet, and each
// read of the pipe takes one whole packet, dropping what did not fit: the
// answer is still right, what followed the word in its packet is gone, and
// later packets are left.
TEST(PacketPipe, GivesTheRightAnswerAndLeavesTheLaterPackets)
{
    struct Packets {
        std::vector<std::string> written;  // one packet each
        std::string advice;
        std::string left;
    };
    const std::vector<Packets> cases{
        {.written = {"yes\n"}, .advice = umbrella, .left = ""},
        {.written = {"y", "es more\n", "next\n"}, .advice = umbrella, .left = "next\n"},
        {.written = {"\n", "  ", "yes", "\n"}, .advice = umbrella, .left = "\n"},
        {.written = {"yes", "s\n"}, .advice = notRaining, .left = ""},
        {.written = {"no\n", "yes\n"}, .advice = notRaining, .left = "yes\n"},
        {.written = {"yes", " no\n"}, .advice = umbrella, .left = " no\n"},
        {.written = {"yes ", "no\n"}, .advice = umbrella, .left = "no\n"},
        {.written = {"no", "yes\n"}, .advice = notRaining, .left = ""},
        {.written = {"ye", "s", "\n", "next\n"}, .advice = umbrella, .left = "\nnext\n"},
    };
    for (const Packets &packets : cases) {
        SCOPED_TRACE(testing::PrintToString(packets.written));
        Channel pipe = makePacketPipe();
        for (const std::string &packet : packets.written) {
            writeAll(pipe.writeEnd.get(), packet);
        }
        pipe.writeEnd.reset();
        EXPECT_EQ(run("", {.in = to(pipe.readEnd)}), (Result{dialogue(packets.advice), "", 0}));
        EXPECT_EQ(readAll(pipe.readEnd.get()), packets.left);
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

// --- Datagram and seqpacket sockets -----------------------------------------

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
        std::string message(fileBlock, '\0');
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
        {.sent = {std::string(fileBlock - 3, ' ') + "yes"}, .result = yes, .left = {}},
        {.sent = {"yes" + std::string(fileBlock, ' '), "next"}, .result = yes, .left = {"next"}},
        {.sent = {std::string(fileBlock - 3, ' ') + "yes ", "next"},
         .result = cut,
         .left = {"next"}},
        {.sent = {std::string(fileBlock, ' ') + "yes\n"}, .result = cut, .left = {}},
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

// Copies racing for the messages each take whole ones: of "yes" and
// "yesno", one copy may take "yes" alone, but not both.
TEST_P(MessageSocket, CopiesTakeWholeMessages)
{
    constexpr int trials = 200;
    for (int trial = 0; trial < trials; ++trial) {
        SCOPED_TRACE("trial " + std::to_string(trial));
        Channel sockets = makeMessageSockets(GetParam());
        std::list<Child> children = copiesAsking(sockets.readEnd, 2);
        for (const std::string_view message : {"yes", "yesno"}) {
            ASSERT_EQ(::send(sockets.writeEnd.get(), message.data(), message.size(), 0),
                      ssize_t(message.size()));
        }
        endInput(sockets);
        ASSERT_LE(umbrellasFrom(children), 1);
    }
}

// The run changes no option of its standard input, neither while it waits
// nor after: a socket passing credentials, or not, is left so for the copies
// that read it beside the run or after it.
TEST(UnixSocket, IsLeftPassingCredentialsAsItWas)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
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

INSTANTIATE_TEST_SUITE_P(Types,
                         MessageSocket,
                         testing::Values(SOCK_DGRAM, SOCK_SEQPACKET),
                         [](const auto &test) {
                             return test.param == SOCK_DGRAM ? "datagram" : "seqpacket";
                         });

// A file opened with O_DIRECT is read as any file is, and given back the
// rest.
TEST(DirectFile, IsReadAsAnyFile)
{
    const Fd file = directFileHolding("  yes more\n");
    if (file.get() < 0) {
        GTEST_SKIP() << "the temporary directory's file system cannot do direct I/O";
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
        {.contents = std::string(fileBlock - 2, ' ') + "yes more\n" + longWord + " yes\n",
         .advice = {umbrella, notRaining, notRaining, umbrella, notRaining},
         .offsets = {off_t(fileBlock) + 1,
                     off_t(fileBlock) + 6,
                     off_t(fileBlock + 7 + longWord.size()),
                     off_t(fileBlock + 11 + longWord.size()),
                     off_t(fileBlock + 12 + longWord.size())}},
    };
    for (const Runs &runs : cases) {
        SCOPED_TRACE(testing::PrintToString(runs.contents.substr(0, 20)));
        const Fd file = directFileHolding(runs.contents);
        if (file.get() < 0) {
            GTEST_SKIP() << "the temporary directory's file system cannot do direct I/O";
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
        GTEST_SKIP() << "the temporary directory's file system cannot do direct I/O";
    }
    EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), offset + 5);
}

// Where the program cannot look at a pipe without taking from it, it reads
// a byte at a time, as at a terminal: the byte that ends the word goes with
// it, and the rest is left.
TEST(NextReader, GetsTheRestWhenAPipeIsReadAByteAtATime)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Cause {
        const char *name;
        Refusal refusal;
    };
    const std::vector<Cause> causes{
        {.name = "no descriptors left for a pipe of its own",
         .refusal = {.call = SYS_pipe2, .error = EMFILE}},
        {.name = "tee(2) refused", .refusal = {.call = SYS_tee, .error = EINVAL}},
    };
    struct Input {
        std::string sent;
        std::string advice;
        std::string left;
    };
    const std::vector<Input> inputs{
        {.sent = "yes more\n", .advice = umbrella, .left = "more\n"},
        {.sent = "\n\n yess\tno\n", .advice = notRaining, .left = "no\n"},
        {.sent = "yes", .advice = umbrella, .left = ""},
    };
    for (const Cause &cause : causes) {
        SCOPED_TRACE(cause.name);
        for (const Input &input : inputs) {
            Feed pipe(InputKind::Pipe, input.sent);
            EXPECT_EQ(run("", {.in = to(pipe.readEnd()), .refusals = {cause.refusal}}),
                      (Result{dialogue(input.advice), "", 0}));
            EXPECT_EQ(pipe.rest(), input.left);
        }
    }
}

// --- Small resources --------------------------------------------------------

// The dialogue needs only a few KiB of stack, from a pipe and from a file.
TEST(SmallStack, IsEnough)
{
    if (emulated()) {
        GTEST_SKIP() << "an emulator gives the program a stack of its own";
    }
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' run-time needs a stack of its own";
    }
    for (const rlim_t kib : {rlim_t{16}, rlim_t{64}, rlim_t{128}}) {
        for (const InputKind kind : {InputKind::Pipe, InputKind::File}) {
            for (const Answer &answer :
                 {Answer{.name = "yes", .input = "yes\n", .advice = umbrella},
                  Answer{.name = "long", .input = manyBlanks + longWord, .advice = notRaining}}) {
                SCOPED_TRACE(std::to_string(kib) + " KiB, " + nameOf(kind) + ", " + answer.name);
                Feed input(kind, answer.input);
                EXPECT_EQ(
                    run("", {.in = to(input.readEnd()), .limits = {{RLIMIT_STACK, kib * 1024}}}),
                    (Result{dialogue(answer.advice), "", 0}));
            }
        }
    }
}

// --- Memory ----------------------------------------------------------------

// The child's peak resident size in KiB once it has read bytesRead bytes.
long peakKiBAfter(const Child &child, long bytesRead)
{
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    while (procFigure(child.pid(), "io", "rchar:") < bytesRead) {
        if (!child.running()) {
            throw std::runtime_error("veltamire stopped reading an endless word");
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("veltamire read too slowly");
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
    return procFigure(child.pid(), "status", "VmHWM:");
}

// The growth of the child's peak resident size, in KiB, between having read
// early and late bytes of an endless word.
long peakGrowth(const Child &child, long early, long late)
{
    const long first = peakKiBAfter(child, early);
    return peakKiBAfter(child, late) - first;
}

// An endless word is read in constant memory: once the peak resident size
// has held still over a stretch of 128 MiB, it grows by less than 1 MiB over
// the next 256 MiB.  What a run reserves once, as the sanitizers' run-time
// does over its first few hundred MiB, is then in place; memory that grows
// with the input never holds still.
TEST(Memory, StaysFlatOnAnEndlessWord)
{
    const Fd zeros = openFile("/dev/zero", O_RDONLY);
    const Child child({.in = to(zeros)});
    constexpr long stretch = 128L << 20;
    constexpr long giveUp = 4L << 30;
    long read = 1L << 20;
    for (long peak = peakKiBAfter(child, read);;) {
        read += stretch;
        const long next = peakKiBAfter(child, read);
        if (next == peak) {
            break;
        }
        peak = next;
        ASSERT_LT(read, giveUp) << "the peak never held still; it reached " << peak << " KiB";
    }
    const long growth = peakGrowth(child, read, read + 2 * stretch);
    EXPECT_LT(growth, 1024) << "peak grew by " << growth << " KiB after " << read << " bytes";
}

// So it is when a pipe is read a byte at a time, as where tee(2) is refused.
TEST(Memory, StaysFlatReadingAPipeAByteAtATime)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    Channel pipe = makePipe();
    // Joined once the child is gone, which ends its writes.
    struct Joined {
        std::thread thread;
        explicit Joined(std::thread started) : thread(std::move(started)) {}
        Joined(const Joined &) = delete;
        Joined &operator=(const Joined &) = delete;
        ~Joined() { thread.join(); }
    };
    const Joined feeder{std::thread([writeEnd = std::move(pipe.writeEnd)] {
        const std::string block(4096, 'y');
        while (::write(writeEnd.get(), block.data(), block.size()) >= 0) {
        }
    })};
    const Child child({.in = to(pipe.readEnd), .refusals = {{SYS_tee, EINVAL}}});
    pipe.readEnd.reset();
    const long growth = peakGrowth(child, 128L << 10, 2L << 20);
    EXPECT_LT(growth, 256) << "peak grew by " << growth << " KiB";
}

// --- I/O errors ------------------------------------------------------------

TEST(ReadErrors, GiveTheNoAnswerAdviceAndAreReported)
{
    const Fd directory = openFile("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(run("", {.in = to(directory)}),
              (Result{dialogue(notRaining), "veltamire: read error: Is a directory\n", 1}));
    EXPECT_EQ(run("", {.in = closed}),
              (Result{dialogue(notRaining), "veltamire: read error: Bad file descriptor\n", 1}));
}

// A read that fails once the word has been looked at, as it is taken.
TEST(ReadErrors, WhileTheWordIsTakenAreReported)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    for (const InputKind kind : {InputKind::Pipe, InputKind::Socket}) {
        SCOPED_TRACE(nameOf(kind));
        Feed input(kind, "yes\n");
        EXPECT_EQ(run("", {.in = to(input.readEnd()), .refusals = {{SYS_read, EIO, STDIN_FILENO}}}),
                  (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
    }
}

// A connection reset after a whole "yes", before anything ends it: the word
// is not known to have ended, so there is no answer.
TEST(ReadErrors, AfterAWholeYesGiveNoAnswer)
{
    Channel socket = makeSocketPair();
    writeAll(socket.writeEnd.get(), "yes");
    // Closing a socket with unread bytes resets the connection.
    writeAll(socket.readEnd.get(), "unread");
    Child child({.in = to(socket.readEnd)});
    EXPECT_EQ(child.readOut(question.size()), question);
    socket.writeEnd.reset();
    EXPECT_EQ(child.finish(),
              (Result{notRaining + "\n", "veltamire: read error: Connection reset by peer\n", 1}));
}

// Calls that a signal interrupts once are made again, whatever the input.
TEST(Signals, InterruptedCallsAreMadeAgain)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    for (const InputKind kind : {InputKind::File, InputKind::Pipe, InputKind::Socket}) {
        for (const Hold hold : {Hold{SYS_read, STDIN_FILENO}, Hold{SYS_write, STDOUT_FILENO}}) {
            SCOPED_TRACE(nameOf(kind) + (hold.call == SYS_read ? ", read" : ", write"));
            Feed input(kind, "yes more\n");
            Child child({.in = to(input.readEnd()), .holds = {hold}});
            int interrupted = 0;
            while (const auto call = child.held()) {
                child.release(call->id, interrupted++ == 0 ? EINTR : 0);
            }
            EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
            EXPECT_GE(interrupted, 2);
            EXPECT_EQ(input.rest(), " more\n");
        }
    }
}

// Another reader takes bytes after the program looked at them and before it
// takes them: the answer is made of what the program itself took.
TEST(Copies, AnswerFromWhatTheyTook)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Taking {
        std::string sent;
        std::size_t taken;  // by the other reader, once the run has looked
        std::string advice;
        std::string left;
    };
    const std::vector<Taking> cases{
        {.sent = "yes more\n", .taken = 1, .advice = notRaining, .left = "more\n"},
        {.sent = "yes\nno\n", .taken = 2, .advice = notRaining, .left = "o\n"},
        {.sent = "yes", .taken = 3, .advice = notRaining, .left = ""},
        {.sent = "yesyes ", .taken = 3, .advice = umbrella, .left = ""},
    };
    for (const InputKind kind : {InputKind::Pipe, InputKind::Socket}) {
        for (const Taking &taking : cases) {
            const std::string &sent = taking.sent;
            SCOPED_TRACE(nameOf(kind) + ", " + testing::PrintToString(sent));
            Channel channel = makeChannel(kind);
            writeAll(channel.writeEnd.get(), sent);
            channel.writeEnd.reset();
            Child child({.in = to(channel.readEnd), .holds = {{SYS_read, STDIN_FILENO}}});
            bool first = true;
            while (const auto call = child.held()) {
                if (first) {
                    std::string took(taking.taken, '\0');
                    took.resize(std::size_t(std::max<ssize_t>(
                        ::read(channel.readEnd.get(), took.data(), took.size()), 0)));
                    EXPECT_EQ(took, sent.substr(0, taking.taken));
                    first = false;
                }
                child.release(call->id);
            }
            EXPECT_EQ(child.finish(), (Result{dialogue(taking.advice), "", 0}));
            EXPECT_EQ(readAll(channel.readEnd.get()), taking.left);
        }
    }
}

TEST(ReadErrors, EndOfInputIsNotOne)
{
    const Fd empty = openFile("/dev/null", O_RDONLY);
    EXPECT_EQ(run("", {.in = to(empty)}), (Result{dialogue(notRaining), "", 0}));
}

TEST(WriteErrors, AreReportedWithFailure)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    const Channel nobodyReads = pipeWithNoReader();
    const Fd sealed(::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    ASSERT_EQ(::fcntl(sealed.get(), F_ADD_SEALS, F_SEAL_WRITE), 0);
    struct Output {
        const char *name;
        Options options;
        std::string reason;
    };
    const std::vector<Output> cases{
        {.name = "full device", .options = {.out = to(full)}, .reason = "No space left on device"},
        {.name = "sealed file",
         .options = {.out = to(sealed)},
         .reason = "Operation not permitted"},
        {.name = "closed descriptor", .options = {.out = closed}, .reason = "Bad file descriptor"},
        {.name = "pipe with no reader",
         .options = {.out = to(nobodyReads.writeEnd), .ignoreSigpipe = true},
         .reason = "Broken pipe"},
    };
    for (const Output &output : cases) {
        SCOPED_TRACE(output.name);
        for (const char *input : {"yes\n", ""}) {
            EXPECT_EQ(run(input, output.options),
                      (Result{"", "veltamire: write error: " + output.reason + "\n", 1}));
        }
    }
}

// A write that writes nothing tells of no error, yet would never finish: it
// counts as a full device.
TEST(WriteErrors, OfNothingWrittenAreAFullDevice)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    EXPECT_EQ(run("yes\n", {.refusals = {{.call = SYS_write, .error = 0, .firstArgument = 1}}}),
              (Result{"", "veltamire: write error: No space left on device\n", 1}));
}

// An output size limit cuts a write short and fails the next: with SIGXFSZ
// ignored, a write error; else the signal ends the run, as SIGPIPE does.  A
// write cut to a single byte is still progress, not a failure.
TEST(WriteErrors, BeyondTheFileSizeLimit)
{
    for (const std::size_t limit : {std::size_t{10}, std::size_t{1}}) {
        for (const bool ignored : {true, false}) {
            SCOPED_TRACE((ignored ? "SIGXFSZ ignored" : "SIGXFSZ default") + ", limit "s +
                         std::to_string(limit));
            const Fd file = fileHolding("");
            EXPECT_EQ(run("yes\n",
                          {.out = to(file),
                           .ignoreSigxfsz = ignored,
                           .limits = {{RLIMIT_FSIZE, rlim_t{limit}}, {RLIMIT_CORE, 0}}}),
                      (ignored ? Result{"", "veltamire: write error: File too large\n", 1}
                               : Result{"", "", 128 + SIGXFSZ}));
            ::lseek(file.get(), 0, SEEK_SET);
            EXPECT_EQ(readAll(file.get()), question.substr(0, limit));
        }
    }
}

// Each line the program writes, or pair of lines, is one write(2): a reader
// of a packet-mode pipe gets each as one packet.
TEST(WriteErrors, EachMessageIsOneWrite)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    struct Message {
        const char *name;
        std::string input;
        bool onOutput;  // else on standard error, standard output being full
        std::vector<std::string> packets;
    };
    const std::vector<Message> cases{
        {.name = "the dialogue",
         .input = "yes\n",
         .onOutput = true,
         .packets = {question, umbrella + "\n"}},
        {.name = "the error",
         .input = "yes\n",
         .onOutput = false,
         .packets = {"veltamire: write error: No space left on device\n"}},
    };
    for (const Message &message : cases) {
        SCOPED_TRACE(message.name);
        Channel pipe = makePacketPipe();
        Child child(message.onOutput ? Options{.out = to(pipe.writeEnd)}
                                     : Options{.out = to(full), .err = to(pipe.writeEnd)});
        pipe.writeEnd.reset();
        child.type(message.input);
        std::vector<std::string> read;
        for (std::string packet; !(packet = readSome(pipe.readEnd.get())).empty();) {
            read.push_back(packet);
        }
        EXPECT_EQ(read, message.packets);
        child.finish();
    }
}

// The run takes nothing of its input when it cannot even ask.
TEST(WriteErrors, LeaveTheInputUntouched)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    for (const InputKind kind : {InputKind::File, InputKind::Pipe, InputKind::Socket}) {
        SCOPED_TRACE(nameOf(kind));
        Feed input(kind, "yes more\n");
        EXPECT_EQ(run("", {.in = to(input.readEnd()), .out = to(full)}),
                  (Result{"", "veltamire: write error: No space left on device\n", 1}));
        EXPECT_EQ(input.rest(), "yes more\n");
    }
}

// With nowhere to report it, a failure still shows in the status.
TEST(WriteErrors, FailEvenWhenStandardErrorCannotTellIt)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    const Fd directory = openFile("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(run("yes\n", {.out = to(full), .err = to(full)}), (Result{"", "", 1}));
    EXPECT_EQ(run("", {.in = to(directory), .err = closed}), (Result{dialogue(notRaining), "", 1}));
}

// The reader of standard output leaves once it has seen the question.
TEST(WriteErrors, OfTheAdviceAreReported)
{
    Child child({.ignoreSigpipe = true});
    EXPECT_EQ(child.readOut(question.size()), question);
    child.stopReadingOut();
    child.type("yes\n");
    EXPECT_EQ(child.finish(), (Result{"", "veltamire: write error: Broken pipe\n", 1}));
}

TEST(WriteErrors, PipeWithNoReaderEndsWithSigpipe)
{
    const Channel nobodyReads = pipeWithNoReader();
    EXPECT_EQ(run("yes\n", {.out = to(nobodyReads.writeEnd)}), (Result{"", "", 128 + SIGPIPE}));
}

// --- Looks that another reader makes stale ----------------------------------

// The poll(2) calls a wait may make: poll itself, where the machine has it,
// and ppoll, which the C library may make instead.
std::vector<Hold> pollCalls()
{
    std::vector<Hold> calls{{.call = SYS_ppoll}};
#ifdef SYS_poll
    calls.push_back({.call = SYS_poll});
#endif
    return calls;
}

bool isPoll(long call)
{
#ifdef SYS_poll
    if (call == SYS_poll) {
        return true;
    }
#endif
    return call == SYS_ppoll;
}

// Another reader takes bytes between the program's look and its take, and
// what is next then looks the same as what it saw: the word ends only at
// whitespace the program took itself, or that a look after its take shows.
// Of " yes yesx", the other reader takes " yes", the program " yes" and then
// "x"; in packet mode, the other takes the first packet whole.
TEST(Copies, TrustNoWhitespaceSeenBeforeAnotherTook)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Case {
        const char *name;
        std::function<Channel()> makeInput;
        std::vector<std::string> sent;  // each one write: a packet, in packet mode
        std::size_t taken;              // by the other reader, once the program has looked
        std::string advice;
        std::string left;
    };
    const std::vector<Case> cases{
        {.name = "pipe",
         .makeInput = makePipe,
         .sent = {" yes yesx\n"},
         .taken = 4,
         .advice = notRaining,
         .left = "\n"},
        {.name = "socket",
         .makeInput = makeSocketPair,
         .sent = {" yes yesx\n"},
         .taken = 4,
         .advice = notRaining,
         .left = "\n"},
        {.name = "packet pipe",
         .makeInput = makePacketPipe,
         .sent = {"yes more\n", "yesx\n"},
         .taken = 9,
         .advice = notRaining,
         .left = ""},
        {.name = "packet pipe, the word ending in its packet",
         .makeInput = makePacketPipe,
         .sent = {"yes more\n", "yes\tx\n", "next\n"},
         .taken = 9,
         .advice = umbrella,
         .left = "next\n"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Channel channel = test.makeInput();
        for (const std::string &piece : test.sent) {
            writeAll(channel.writeEnd.get(), piece);
        }
        channel.writeEnd.reset();
        Child child({.in = to(channel.readEnd), .holds = {{SYS_read, STDIN_FILENO}}});
        bool first = true;
        while (const auto call = child.held()) {
            if (first) {
                std::string took(test.taken, '\0');
                took.resize(std::size_t(
                    std::max<ssize_t>(::read(channel.readEnd.get(), took.data(), took.size()), 0)));
                EXPECT_EQ(took, test.sent[0].substr(0, test.taken));
                first = false;
            }
            child.release(call->id);
        }
        EXPECT_EQ(child.finish(), (Result{dialogue(test.advice), "", 0}));
        EXPECT_EQ(readAll(channel.readEnd.get()), test.left);
    }
}

// tee(2) gives 0 where another reader empties the pipe between its wait and
// its copy, the writer still there: only a read of 0 ends the input.  The
// test makes chosen copies give 0, as such a race does.
TEST(Copies, EndTheirInputOnlyWhereAReadSaysSo)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Case {
        const char *name;
        std::string before;  // in the pipe when the run starts
        int moreAtCopy;      // the copy before which more is written and the writer
                             // leaves; -1: it has left at the start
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
         .moreAtCopy = -1,
         .more = "",
         .emptyCopies = {1},
         .advice = umbrella,
         .left = "\n"},
        {.name = "two copies of nothing, then a read takes a byte",
         .before = "yes\n",
         .moreAtCopy = -1,
         .more = "",
         .emptyCopies = {0, 1},
         .advice = umbrella,
         .left = "\n"},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Channel pipe = makePipe();
        writeAll(pipe.writeEnd.get(), test.before);
        if (test.moreAtCopy < 0) {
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
        EXPECT_EQ(child.finish(), (Result{dialogue(test.advice), "", 0}));
        EXPECT_EQ(readAll(pipe.readEnd.get()), test.left);
    }
}

// A copy woken for bytes that another reader then takes keeps waiting,
// rather than ending its input: here the test takes them, while the
// program's look at them is held.
TEST(NonBlocking, WokenForBytesAnotherTakesWaitsOn)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Case {
        const char *name;
        std::function<Channel()> makeInput;
        std::vector<Refusal> refusals;
        long look;  // the call that looks at the input, or reads it
        std::string left;
    };
    std::vector<Case> cases{
        {.name = "pipe", .makeInput = makePipe, .refusals = {}, .look = SYS_tee, .left = "\n"},
        {.name = "pipe read a byte at a time",
         .makeInput = makePipe,
         .refusals = {{SYS_tee, EINVAL}},
         .look = SYS_read,
         .left = ""},
    };
#ifdef SYS_recvfrom
    cases.push_back({.name = "socket",
                     .makeInput = makeSocketPair,
                     .refusals = {},
                     .look = SYS_recvfrom,
                     .left = "\n"});
#endif
    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        Channel input = test.makeInput();
        setNonBlocking(input.readEnd);
        std::vector<Hold> holds = pollCalls();
        holds.push_back({test.look, STDIN_FILENO});
        Child child({.in = to(input.readEnd), .refusals = test.refusals, .holds = holds});
        enum { Waiting, Woken, Taken, Answered } stage = Waiting;
        while (const auto call = child.held()) {
            const bool polls = isPoll(call->call);
            if (stage == Waiting && polls) {
                child.release(call->id);
                writeAll(input.writeEnd.get(), "no\n");
                stage = Woken;
                continue;
            }
            if (stage == Woken && !polls) {
                EXPECT_EQ(readAtLeast(input.readEnd.get(), 3), "no\n");
                stage = Taken;
            } else if (stage == Taken && polls) {
                writeAll(input.writeEnd.get(), "yes\n");
                input.writeEnd.reset();
                stage = Answered;
            }
            child.release(call->id);
        }
        EXPECT_EQ(stage, Answered);
        EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
        EXPECT_EQ(readAll(input.readEnd.get()), test.left);
    }
}

// A packet that a look saw last, the word ending inside it, and the next
// packet written after the look: the take, which drops the rest of the
// packet, reaches the whitespace that ends the word.
TEST(PacketPipe, WordEndingInTheLastPacketSeenEndsThere)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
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
    EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
    EXPECT_EQ(readAll(pipe.readEnd.get()), "next\n");
}

// --- Waits --------------------------------------------------------------------

// The switches the child made of its own accord, each a sleep it woke from.
long voluntarySwitches(const Child &child)
{
    return procFigure(child.pid(), "status", "voluntary_ctxt_switches:");
}

// A wait sleeps until its descriptor is ready: over a second it wakes no
// more than a few times, where a wait that looked every millisecond would
// wake hundreds of times, and use little CPU time doing it.
TEST(NonBlocking, WaitingSleepsWithoutWakingUp)
{
    const std::vector<ChannelKind> inputs{
        {.name = "pipe", .make = makePipe},
        {.name = "socket", .make = makeSocketPair},
        {.name = "datagram socket", .make = [] { return makeMessageSockets(SOCK_DGRAM); }},
    };
    for (const ChannelKind &kind : inputs) {
        SCOPED_TRACE(kind.name);
        const Channel input = kind.make();
        setNonBlocking(input.readEnd);
        Child child({.in = to(input.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        const long before = voluntarySwitches(child);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const long woken = voluntarySwitches(child) - before;
        EXPECT_LT(woken, 10) << "the wait woke " << woken << " times in a second";
        writeAll(input.writeEnd.get(), "yes\n");
        EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
    }
}

// A wait that fails once, with the input ready by the next try: one that a
// signal interrupts is made again, and any other failure is the read's error,
// not a reason to turn to another way of reading.
TEST(NonBlocking, AWaitFailingOnceIsMadeAgainOnlyWhenInterrupted)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Case {
        const char *name;
        int error;
        Result result;
    };
    const std::vector<Case> cases{
        {.name = "interrupted", .error = EINTR, .result = {dialogue(umbrella), "", 0}},
        {.name = "out of memory",
         .error = ENOMEM,
         .result = {dialogue(notRaining), "veltamire: read error: Cannot allocate memory\n", 1}},
    };
    const std::vector<ChannelKind> inputs{
        {.name = "pipe", .make = makePipe},
        {.name = "socket", .make = makeSocketPair},
    };
    for (const Case &test : cases) {
        for (const ChannelKind &kind : inputs) {
            SCOPED_TRACE(kind.name + ", "s + test.name);
            Channel input = kind.make();
            setNonBlocking(input.readEnd);
            Child child({.in = to(input.readEnd), .holds = pollCalls()});
            bool first = true;
            while (const auto call = child.held()) {
                child.release(call->id, first ? test.error : 0);
                if (first) {
                    writeAll(input.writeEnd.get(), "yes\n");
                    input.writeEnd.reset();
                    first = false;
                }
            }
            EXPECT_FALSE(first) << "the run made no wait";
            EXPECT_EQ(child.finish(), test.result);
        }
    }
}

// Expects a second of the child's wait to use little CPU time and to wake
// it some dozens of times at most: it sleeps, longer each time, between
// tries that poll(2) calls ready and that are not.
void expectNoSpin(const Child &child)
{
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long ticks = cpuTicks(child.pid());
    const long switches = voluntarySwitches(child);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long used = cpuTicks(child.pid()) - ticks;
    const long woken = voluntarySwitches(child) - switches;
    EXPECT_LT(used, ticksPerSecond / 10) << "the wait used " << used << " ticks of CPU time";
    EXPECT_LT(woken, 100) << "the wait woke " << woken << " times in a second";
}

// Where poll(2) says ready and the call still is not, as with an out-of-band
// byte queued on a UNIX stream socket, or an entry on a datagram socket's
// error queue whose error another holder has read, the wait sleeps between
// tries, longer each time, rather than spin; the answer is the same once the
// bytes come.
TEST(NonBlocking, ReadyButNotReadyDoesNotSpin)
{
    {
        SCOPED_TRACE("out-of-band byte");
        Channel socket = makeSocketPair();
        writeAll(socket.writeEnd.get(), "yes");
        if (::send(socket.writeEnd.get(), "!", 1, MSG_OOB) != 1) {
            ADD_FAILURE() << "no out-of-band data on UNIX sockets here";
        } else {
            setNonBlocking(socket.readEnd);
            Child child({.in = to(socket.readEnd)});
            EXPECT_EQ(child.readOut(question.size()), question);
            expectNoSpin(child);
            writeAll(socket.writeEnd.get(), " more\n");
            socket.writeEnd.reset();
            EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
            EXPECT_EQ(readAll(socket.readEnd.get()), " more\n");
        }
    }
    {
        SCOPED_TRACE("datagram error queue");
        std::optional<LoopbackSocket> socket = loopbackSocket(SOCK_DGRAM);
        std::optional<LoopbackSocket> sender = loopbackSocket(SOCK_DGRAM);
        std::optional<LoopbackSocket> gone = loopbackSocket(SOCK_DGRAM);
        ASSERT_TRUE(socket && sender && gone) << "no IPv4 loopback";
        const int on = 1;
        ASSERT_EQ(::setsockopt(socket->fd.get(), IPPROTO_IP, IP_RECVERR, &on, sizeof on), 0);
        // What is sent to a port that nobody holds comes back as "port
        // unreachable", on the error queue and as the socket's error.
        gone->fd.reset();
        ASSERT_EQ(::connect(socket->fd.get(), generic(gone->address), sizeof gone->address), 0);
        ASSERT_EQ(::send(socket->fd.get(), "x", 1, 0), 1);
        int error = 0;
        for (const auto giveUp = std::chrono::steady_clock::now() + deadline; error == 0;) {
            socklen_t size = sizeof error;
            ASSERT_EQ(::getsockopt(socket->fd.get(), SOL_SOCKET, SO_ERROR, &error, &size), 0);
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
        }
        EXPECT_EQ(error, ECONNREFUSED);
        ASSERT_EQ(::connect(socket->fd.get(), generic(sender->address), sizeof sender->address), 0);
        setNonBlocking(socket->fd);
        Child child({.in = to(socket->fd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        expectNoSpin(child);
        ASSERT_EQ(
            ::sendto(
                sender->fd.get(), "yes\n", 4, 0, generic(socket->address), sizeof socket->address),
            4);
        EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
    }
}

// So it is for a full TCP output with a zero-copy completion queued, which
// poll(2) reports as an error.
TEST(NonBlocking, ReadyButNotReadyOutputDoesNotSpin)
{
    std::optional<Channel> tcp = makeTcpPair();
    ASSERT_TRUE(tcp.has_value()) << "no IPv4 loopback";
    const int on = 1;
    if (::setsockopt(tcp->writeEnd.get(), SOL_SOCKET, SO_ZEROCOPY, &on, sizeof on) != 0 ||
        ::send(tcp->writeEnd.get(), "z", 1, MSG_ZEROCOPY) != 1) {
        GTEST_SKIP() << "no zero-copy sends here (an emulator may not pass them on)";
    }
    setNonBlocking(tcp->writeEnd);
    // Full once a pause gives no more room (the receiver's window grows
    // for a while after the first fill): poll(2) cannot tell, since the
    // completion makes it report an error at once.
    std::string filler = fillUntilFull(tcp->writeEnd);
    for (std::string more = "?"; !more.empty(); filler += more) {
        std::this_thread::sleep_for(milliseconds(250));
        more = fillUntilFull(tcp->writeEnd);
    }
    Child child({.out = to(tcp->writeEnd)});
    tcp->writeEnd.reset();
    child.type("yes\n");
    expectNoSpin(child);
    EXPECT_EQ(readAtLeast(tcp->readEnd.get(), 1 + filler.size() + dialogue(umbrella).size()),
              "z" + filler + dialogue(umbrella));
    EXPECT_EQ(child.finish(), (Result{"", "", 0}));
}

// --- Sockets that cannot be looked at ---------------------------------------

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

// Where a socket's type cannot be asked, it is read a byte at a time, as
// every stream allows.
TEST(StreamSocket, OfUnknownTypeIsReadAByteAtATime)
{
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
    struct Case {
        std::string input;
        std::string advice;
        std::string left;
    };
    const std::vector<Case> cases{
        {.input = "yes more\n", .advice = umbrella, .left = "more\n"},
        {.input = "\n\n yess\tno\n", .advice = notRaining, .left = "no\n"},
        {.input = "yes", .advice = umbrella, .left = ""},
    };
    for (const Case &test : cases) {
        SCOPED_TRACE(testing::PrintToString(test.input));
        Feed socket(InputKind::Socket, test.input);
        EXPECT_EQ(run("",
                      {.in = to(socket.readEnd()),
                       .refusals = {{.call = SYS_getsockopt, .error = ENOPROTOOPT}}}),
                  (Result{dialogue(test.advice), "", 0}));
        EXPECT_EQ(socket.rest(), test.left);
    }
}

// A failed read of a message socket is a read error, not a message.
TEST_P(MessageSocket, FailedReadIsAReadError)
{
#ifdef SYS_recvfrom
    if (!canRefuseSystemCalls()) {
        GTEST_SKIP() << "this system cannot refuse a child's system calls";
    }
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

// A file opened with O_DIRECT whose offset lies beyond its end, inside its
// last aligned block, is at the end of input, and keeps its offset.
TEST(DirectFile, BeyondItsEndIsAtTheEndOfInput)
{
    const Fd file = directFileHolding("yes\n");
    if (file.get() < 0) {
        GTEST_SKIP() << "the temporary directory's file system cannot do direct I/O";
    }
    for (const off_t offset : {off_t{4}, off_t{10}, off_t{4095}}) {
        SCOPED_TRACE(offset);
        ASSERT_EQ(::lseek(file.get(), offset, SEEK_SET), offset);
        EXPECT_EQ(run("", {.in = to(file)}), (Result{dialogue(notRaining), "", 0}));
        EXPECT_EQ(::lseek(file.get(), 0, SEEK_CUR), offset);
    }
}

}  // namespace
