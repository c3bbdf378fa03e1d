// SPDX-License-Identifier: MIT
// End-to-end cases of failures and limits: read and write errors, each
// reported on standard error with the status, a small stack, and memory
// that stays flat however long the word.

#include "harness.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;
using namespace std::string_literals;
using std::chrono::milliseconds;

// --- Read errors -------------------------------------------------------------

TEST(ReadErrors, GiveTheNoAnswerAdviceAndAreReported)
{
    const Fd directory = openFile("/", O_RDONLY | O_DIRECTORY);
    EXPECT_EQ(run("", {.in = to(directory)}),
              (Result{dialogue(notRaining), "veltamire: read error: Is a directory\n", 1}));
    EXPECT_EQ(run("", {.in = closed}),
              (Result{dialogue(notRaining), "veltamire: read error: Bad file descriptor\n", 1}));
    // A read refused with EINVAL, as a file opened with O_DIRECT refuses one
    // at an offset that is not aligned; an epoll descriptor is no such file.
    const Fd epoll(::epoll_create1(EPOLL_CLOEXEC));
    EXPECT_EQ(run("", {.in = to(epoll)}),
              (Result{dialogue(notRaining), "veltamire: read error: Invalid argument\n", 1}));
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

TEST(ReadErrors, EndOfInputIsNotOne)
{
    const Fd empty = openFile("/dev/null", O_RDONLY);
    EXPECT_EQ(run("", {.in = to(empty)}), (Result{dialogue(notRaining), "", 0}));
}

// --- Write errors ------------------------------------------------------------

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

// An output size limit cuts a write short and fails the next: with SIGXFSZ
// ignored, a write error; else the signal ends the run, as SIGPIPE does.  A
// write cut to a single byte is still progress, not a failure.
TEST(WriteErrors, BeyondTheFileSizeLimit)
{
#ifdef VELTAMIRE_COVERAGE
    GTEST_SKIP() << "a build with coverage writes its counts as it exits, past the limit";
#endif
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

// --- Small resources ---------------------------------------------------------

#ifdef VELTAMIRE_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// The smallest stack limit SmallStack.IsEnough tries: the manual's figure,
// which the build reads from this line.
constexpr rlim_t smallestStackKiB = 16;

// The dialogue needs only a few KiB of stack, from a pipe and from a file.
TEST(SmallStack, IsEnough)
{
    if (emulated()) {
        GTEST_SKIP() << "an emulator gives the program a stack of its own";
    }
    if (sanitized) {
        GTEST_SKIP() << "the sanitizers' run-time needs a stack of its own";
    }
    const std::vector<Row> answers{
        {.name = "yes", .input = "yes\n", .advice = {umbrella}},
        {.name = "long", .input = manyBlanks + longWord, .advice = {notRaining}},
    };
    for (const rlim_t kib : {smallestStackKiB, 4 * smallestStackKiB, 8 * smallestStackKiB}) {
        for (const InputKind kind : {InputKind::Pipe, InputKind::File}) {
            for (const Row &answer : answers) {
                SCOPED_TRACE(std::to_string(kib) + " KiB, " + nameOf(kind) + ", " + answer.name);
                Feed input(kind, answer.input);
                expectTheRowsAdvice(
                    answer, input.readEnd(), {.limits = {{RLIMIT_STACK, kib * 1024}}});
            }
        }
    }
}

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

// --- Calls held or refused ---------------------------------------------------

// The cases that make the kernel refuse the program's calls, or hold them
// while the case acts.
class InjectedFaults : public HeldCalls {};

// An input read a byte at a time whose read fails: a read error, as
// everywhere, not the end of input nor a byte.  The first read fails, and
// the next would give "yes".
TEST_F(InjectedFaults, ReadErrorsOfAnInputReadAByteAtATimeAreReported)
{
    struct ByteAtATime {
        const char *name;
        std::function<Channel()> make;
        std::vector<Refusal> refusals;
    };
    const std::vector<ByteAtATime> inputs{
        {.name = "a terminal", .make = makeTerminal, .refusals = {}},
        {.name = "a pipe that tee(2) cannot copy",
         .make = makePipe,
         .refusals = {{.call = SYS_tee, .error = EINVAL}}},
        {.name = "a socket with a peek offset",
         .make =
             [] {
                 Channel socket = makeSocketPair();
                 const int offset = 0;
                 if (::setsockopt(
                         socket.readEnd.get(), SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) !=
                     0) {
                     throwErrno("setsockopt");
                 }
                 return socket;
             },
         .refusals = {}},
    };
    for (const ByteAtATime &input : inputs) {
        SCOPED_TRACE(input.name);
        const Channel channel = input.make();
        writeAll(channel.writeEnd.get(), "yes\n");
        Child child({.in = to(channel.readEnd),
                     .refusals = input.refusals,
                     .holds = {{SYS_read, STDIN_FILENO}}});
        for (bool first = true; const auto call = child.held(); first = false) {
            child.release(call->id, first ? EIO : 0);
        }
        EXPECT_EQ(child.finish(),
                  (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
    }
}

// A read that fails once the word has been looked at, as it is taken.
TEST_F(InjectedFaults, ReadErrorsWhileTheWordIsTakenAreReported)
{
    for (const InputKind kind : {InputKind::Pipe, InputKind::Socket}) {
        SCOPED_TRACE(nameOf(kind));
        Feed input(kind, "yes\n");
        EXPECT_EQ(run("", {.in = to(input.readEnd()), .refusals = {{SYS_read, EIO, STDIN_FILENO}}}),
                  (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
    }
}

// A write that writes nothing tells of no error, yet would never finish: it
// counts as a full device at once.  The first write to standard output
// returns 0 without being made; a program that writes there again, to try
// once more, has already failed, and is killed.
TEST_F(InjectedFaults, WritesOfNothingAreAFullDevice)
{
    Child child({.holds = {{.call = SYS_write, .firstArgument = STDOUT_FILENO}}});
    child.type("yes\n");
    const auto write = child.held();
    ASSERT_TRUE(write.has_value()) << "the run wrote nothing to standard output";
    child.fake(write->id, 0);
    if (const auto again = child.held()) {
        FAIL() << "the run wrote to standard output again, " << again->args[2]
               << " bytes, after a write of nothing";
    }
    EXPECT_EQ(child.finish(), (Result{"", "veltamire: write error: No space left on device\n", 1}));
}

// So it is when a pipe is read a byte at a time, as where tee(2) is refused.
TEST_F(InjectedFaults, MemoryStaysFlatReadingAPipeAByteAtATime)
{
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

// A file opened with O_DIRECT, at an offset its reads cannot start from: a
// read error where its offset cannot be asked, or where its read from the
// aligned offset below fails.
TEST_F(InjectedFaults, ReadErrorsOfAFileOpenedWithODirectAreReported)
{
    struct Refused {
        const char *name;
        long call;
    };
    for (const Refused &refused :
         {Refused{.name = "that cannot say where it is", .call = SYS_lseek},
          Refused{.name = "whose aligned read fails", .call = SYS_pread64}}) {
        SCOPED_TRACE(refused.name);
        const Fd file = directFileHolding("yes more\n");
        if (file.get() < 0) {
            GTEST_SKIP() << noDirectIo;
        }
        // A tmpfs opens a file with O_DIRECT, and reads it at any offset.
        if (char byte = 0; ::pread(file.get(), &byte, 1, 3) == 1) {
            GTEST_SKIP()
                << "the temporary directory's file system reads O_DIRECT files at any offset";
        }
        ASSERT_EQ(::lseek(file.get(), 3, SEEK_SET), 3);
        EXPECT_EQ(run("",
                      {.in = to(file),
                       .refusals =
                           {{.call = refused.call, .error = EIO, .firstArgument = STDIN_FILENO}}}),
                  (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
    }
}

// The program's own copy of a pipe cannot be read back, whether the read
// fails or gives nothing: a read error, and the input is left as it was.
TEST_F(InjectedFaults, ReadErrorsOfAPipesCopyAreReported)
{
    for (const bool fails : {true, false}) {
        SCOPED_TRACE(fails ? "the read back fails" : "the read back gives nothing");
        Feed input(InputKind::Pipe, "yes\n");
        Child child({.in = to(input.readEnd()), .holds = {{.call = SYS_readv}}});
        while (const auto call = child.held()) {
            if (fails) {
                child.release(call->id, EIO);
            } else {
                child.fake(call->id, 0);
            }
        }
        EXPECT_EQ(child.finish(),
                  (Result{dialogue(notRaining), "veltamire: read error: Input/output error\n", 1}));
        EXPECT_EQ(input.rest(), "yes\n");
    }
}

// A pipe at its end copies nothing, and poll(2), which tells its end from
// another reader's take, fails: a read error, not the end of input.
TEST_F(InjectedFaults, ReadErrorsWhereAPipeCopiesNothingAndPollFailsAreReported)
{
    Feed input(InputKind::Pipe, "yes");
    EXPECT_EQ(run("", {.in = to(input.readEnd()), .refusals = refusalsOf(waitCalls, ENOMEM)}),
              (Result{dialogue(notRaining), "veltamire: read error: Cannot allocate memory\n", 1}));
}

}  // namespace
