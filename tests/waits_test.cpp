// SPDX-License-Identifier: MIT
// End-to-end cases of the waits: on descriptors that another program left
// non-blocking, for input and for output, and through calls that a signal
// interrupts.  A wait sleeps in poll(2) until its descriptor is ready.

#include "harness.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;
using namespace std::string_literals;
using std::chrono::milliseconds;

// --- Waiting for input -------------------------------------------------------

// The kinds of input a run may wait on: every kind but a file, each a
// channel.
const std::vector<InputKind> waitedOn = [] {
    std::vector<InputKind> channels;
    for (const InputKind kind : everyInputKind) {
        if (entryOf(kind).makeChannel != nullptr) {
            channels.push_back(kind);
        }
    }
    return channels;
}();

// A channel of this kind that another program left non-blocking.
Channel nonBlocking(InputKind kind)
{
    Channel channel = makeChannel(kind);
    setNonBlocking(channel.readEnd);
    return channel;
}

// Descriptors that another program left non-blocking: the run waits on them
// as on any other, rather than failing.
TEST(NonBlocking, StandardInputWaitsForTheAnswer)
{
    const std::string answer = "yes more\n";
    for (const InputKind kind : waitedOn) {
        SCOPED_TRACE(nameOf(kind));
        Channel input = nonBlocking(kind);
        Child child({.in = to(input.readEnd)});
        EXPECT_EQ(child.readOut(question.size()), question);
        std::this_thread::sleep_for(milliseconds(50));
        writeAll(input.writeEnd.get(), answer);
        EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
        endInput(input);
        // Blocking again, since a datagram socket shut down for reading
        // tells a non-blocking reader only that it is not ready.
        ::fcntl(input.readEnd.get(), F_SETFL, 0);
        EXPECT_EQ(readAll(input.readEnd.get()), leftBehind(kind, answer, 3));
    }
}

// An input that ends before it ever held a byte ends the wait, whether it
// ends before the run or while the run waits.  A datagram socket shut down
// for reading tells a non-blocking reader only that it is not ready.
TEST(NonBlocking, EndOfInputEndsTheWait)
{
    for (const InputKind kind : waitedOn) {
        for (const bool whileWaiting : {false, true}) {
            SCOPED_TRACE(nameOf(kind) +
                         (whileWaiting ? ", ended while the run waits"s : ", ended before"s));
            Channel input = nonBlocking(kind);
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

// Runs that wait on every kind of channel, all at once: how much a figure of
// each grows over a second of the wait, in the order of waitedOn.  Each then
// gets its answer.
std::vector<long> growthOverASecondOfWaiting(const std::function<long(const Child &)> &figure)
{
    struct Waiting {
        Channel input;
        Child child;
        long before = 0;
        explicit Waiting(InputKind kind)
            : input(nonBlocking(kind)), child({.in = to(input.readEnd)})
        {
        }
    };
    std::list<Waiting> runs;
    for (const InputKind kind : waitedOn) {
        runs.emplace_back(kind);
    }
    for (Waiting &waiting : runs) {
        EXPECT_EQ(waiting.child.readOut(question.size()), question);
        waiting.before = figure(waiting.child);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<long> growth;
    for (const Waiting &waiting : runs) {
        growth.push_back(figure(waiting.child) - waiting.before);
    }
    for (Waiting &waiting : runs) {
        writeAll(waiting.input.writeEnd.get(), "yes\n");
        EXPECT_EQ(waiting.child.finish(), (Result{umbrella + "\n", "", 0}));
    }
    return growth;
}

// A wait on a descriptor that is not ready sleeps in poll(2): the run uses
// no CPU time while it waits, where a spin would use all of the wait.
TEST(NonBlocking, WaitingUsesNoCpuTime)
{
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const std::vector<long> used =
        growthOverASecondOfWaiting([](const Child &child) { return cpuTicks(child.pid()); });
    for (std::size_t each = 0; each < used.size(); ++each) {
        EXPECT_LT(used[each], ticksPerSecond / 10)
            << nameOf(waitedOn[each]) << ": the wait used " << used[each] << " ticks of CPU time";
    }
}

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
    const std::vector<long> woken = growthOverASecondOfWaiting(voluntarySwitches);
    for (std::size_t each = 0; each < woken.size(); ++each) {
        EXPECT_LT(woken[each], 10)
            << nameOf(waitedOn[each]) << ": the wait woke " << woken[each] << " times in a second";
    }
}

// --- Waiting for output ------------------------------------------------------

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

// --- Ready, and not ready ----------------------------------------------------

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
    EXPECT_EQ(
        readUntil(tcp->readEnd.get(), {.size = 1 + filler.size() + dialogue(umbrella).size()}),
        "z" + filler + dialogue(umbrella));
    EXPECT_EQ(child.finish(), (Result{"", "", 0}));
}

// --- Signals -----------------------------------------------------------------

class Signals : public HeldCalls {};

// Calls that a signal interrupts once are made again, whatever the input:
// reads and writes, the looks at a pipe and the reads of a message.
TEST_F(Signals, InterruptedCallsAreMadeAgain)
{
    struct Interrupted {
        InputKind kind;
        Hold hold;
        const char *name;
    };
    std::vector<Interrupted> cases;
    for (const InputKind kind : {InputKind::File, InputKind::Pipe, InputKind::Socket}) {
        cases.push_back({kind, {SYS_read, STDIN_FILENO}, "read"});
        cases.push_back({kind, {SYS_write, STDOUT_FILENO}, "write"});
    }
    cases.push_back({InputKind::Pipe, {SYS_tee, STDIN_FILENO}, "tee"});
#ifdef SYS_recvfrom
    cases.push_back({InputKind::Socket, {SYS_recvfrom, STDIN_FILENO}, "recv"});
    cases.push_back({InputKind::DatagramSocket, {SYS_recvfrom, STDIN_FILENO}, "recv"});
#endif
    for (const Interrupted &test : cases) {
        SCOPED_TRACE(nameOf(test.kind) + ", " + test.name);
        const std::string sent = "yes more\n";
        Feed input(test.kind, sent);
        Child child({.in = to(input.readEnd()), .holds = {test.hold}});
        int interrupted = 0;
        while (const auto call = child.held()) {
            child.release(call->id, interrupted++ == 0 ? EINTR : 0);
        }
        EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
        EXPECT_GE(interrupted, 2);
        EXPECT_EQ(input.rest(), leftBehind(test.kind, sent, 3));
    }
}

// --- Calls held or refused ---------------------------------------------------

// The cases that make the kernel refuse the program's calls, or hold them
// while the case acts.
class HeldWaits : public HeldCalls {};

// A wait that fails is the read's or the write's error, not a spin.
TEST_F(HeldWaits, AFailedWaitIsAnError)
{
    const std::vector<Refusal> refusals = refusalsOf(waitCalls, ENOMEM);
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

// A wait that fails once, with the input ready by the next try: one that a
// signal interrupts is made again, and any other failure is the read's error,
// not a reason to turn to another way of reading.
TEST_F(HeldWaits, AWaitFailingOnceIsMadeAgainOnlyWhenInterrupted)
{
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
    for (const Case &test : cases) {
        for (const InputKind kind : waitedOn) {
            SCOPED_TRACE(nameOf(kind) + ", " + test.name);
            Channel input = nonBlocking(kind);
            Child child({.in = to(input.readEnd), .holds = holdsOf(waitCalls)});
            bool first = true;
            while (const auto call = child.held()) {
                child.release(call->id, first ? test.error : 0);
                if (first) {
                    writeAll(input.writeEnd.get(), "yes\n");
                    endInput(input);
                    first = false;
                }
            }
            EXPECT_FALSE(first) << "the run made no wait";
            EXPECT_EQ(child.finish(), test.result);
        }
    }
}

// A copy woken for bytes that another reader then takes keeps waiting,
// rather than ending its input: here the test takes them, while the
// program's look at them is held.
TEST_F(HeldWaits, WokenForBytesAnotherTakesWaitsOn)
{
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
        std::vector<Hold> holds = holdsOf(waitCalls);
        holds.push_back({test.look, STDIN_FILENO});
        Child child({.in = to(input.readEnd), .refusals = test.refusals, .holds = holds});
        enum { Waiting, Woken, Taken, Answered } stage = Waiting;
        while (const auto call = child.held()) {
            const bool polls = isWait(call->call);
            if (stage == Waiting && polls) {
                child.release(call->id);
                writeAll(input.writeEnd.get(), "no\n");
                stage = Woken;
                continue;
            }
            if (stage == Woken && !polls) {
                EXPECT_EQ(readUntil(input.readEnd.get(), {.size = 3}), "no\n");
                stage = Taken;
            } else if (stage == Taken && polls) {
                writeAll(input.writeEnd.get(), "yes\n");
                input.writeEnd.reset();
                stage = Answered;
            }
            child.release(call->id);
        }
        EXPECT_EQ(stage, Answered);
        input.writeEnd.reset();  // so that a run that stopped early leaves an end to read to
        EXPECT_EQ(child.finish(), (Result{dialogue(umbrella), "", 0}));
        EXPECT_EQ(readAll(input.readEnd.get()), test.left);
    }
}

}  // namespace
