// End-to-end tests: each one runs the built veltamire as a child process and
// checks the exact bytes on its standard output and standard error, and its
// exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

const std::string umbrella = "Grab an umbrella!";
const std::string notRaining = "... still not raining!";

// What a run writes before it waits for the answer.
const std::string question = "Veltamire\nIs it raining? ";

// The whole standard output of a run that gives this advice.
std::string dialogue(const std::string &advice)
{
    return question + advice + "\n";
}

[[noreturn]] void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::system_category(), what);
}

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd)
    {
        if (fd_ < 0) {
            throwErrno("open");
        }
    }
    Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd &operator=(Fd &&other) noexcept
    {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd readEnd;
    Fd writeEnd;
};

Pipe makePipe()
{
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

// A pipe whose reading end is already closed.
Pipe pipeWithNoReader()
{
    Pipe pipe = makePipe();
    pipe.readEnd.reset();
    return pipe;
}

Fd openFile(const char *path, int flags)
{
    return Fd(::open(path, flags | O_CLOEXEC));
}

// A regular, seekable file holding these bytes, its offset at the start.
Fd fileHolding(std::string_view bytes)
{
    Fd file(::memfd_create("input", MFD_CLOEXEC));
    if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        throwErrno("write");
    }
    ::lseek(file.get(), 0, SEEK_SET);
    return file;
}

// Where a standard stream of the child goes: a pipe to the test (the
// default), a descriptor the test opened, or nowhere at all.
struct Stream {
    enum Kind { PipeToTest, Descriptor, Closed } kind = PipeToTest;
    int fd = -1;
};
Stream to(const Fd &fd)
{
    return {Stream::Descriptor, fd.get()};
}
const Stream closed{Stream::Closed};

struct Options {
    std::vector<std::string> args;
    std::vector<std::string> env;  // NAME=VALUE, in place of the test's own NAME
    Stream in, out, err;
    bool ignoreSigpipe = false;  // otherwise the child starts with SIGPIPE's default action
};

struct Result {
    std::string out;
    std::string err;
    int status = -1;  // the exit status, or 128 + the signal that ended the child
    bool operator==(const Result &) const = default;
};

void PrintTo(const Result &result, std::ostream *os)
{
    *os << "{out " << testing::PrintToString(result.out) << ", err "
        << testing::PrintToString(result.err) << ", status " << result.status << "}";
}

constexpr int timeoutMs = 10'000;

// Waits until fd is readable, or fails the test after the time-out.
void awaitReadable(int fd)
{
    pollfd wanted{fd, POLLIN, 0};
    const int ready = ::poll(&wanted, 1, timeoutMs);
    if (ready < 0) {
        throwErrno("poll");
    }
    if (ready == 0) {
        throw std::runtime_error("timed out waiting for veltamire");
    }
}

// Reads one block from fd; empty at end of file (or EIO, a pty's end).
std::string readSome(int fd)
{
    awaitReadable(fd);
    std::array<char, 4096> block{};
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno != EIO) {
        throwErrno("read");
    }
    return {block.data(), got > 0 ? static_cast<std::size_t>(got) : 0};
}

// Reads from fd until size bytes have come, or it ends.
std::string readAtLeast(int fd, std::size_t size)
{
    std::string bytes;
    for (std::string more; bytes.size() < size && !(more = readSome(fd)).empty();) {
        bytes += more;
    }
    return bytes;
}

// Reads from fd to its end; nothing from a stream the test does not hold.
std::string readAll(int fd)
{
    std::string bytes;
    for (std::string more; fd >= 0 && !(more = readSome(fd)).empty();) {
        bytes += more;
    }
    return bytes;
}

// A running veltamire.
class Child {
public:
    explicit Child(const Options &options = {})
    {
        posix_spawn_file_actions_t actions{};
        posix_spawn_file_actions_init(&actions);
        // The child's ends of its pipes, closed here once it has its own copies.
        std::vector<Fd> childEnds;
        connect(actions, options.in, STDIN_FILENO, input_, childEnds, false);
        connect(actions, options.out, STDOUT_FILENO, output_, childEnds, true);
        connect(actions, options.err, STDERR_FILENO, errors_, childEnds, true);

        posix_spawnattr_t attributes{};
        posix_spawnattr_init(&attributes);
        sigset_t defaults{};
        sigemptyset(&defaults);
        if (!options.ignoreSigpipe) {
            sigaddset(&defaults, SIGPIPE);
        }
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

        std::vector<std::string> words{VELTAMIRE_PATH};
        words.insert(words.end(), options.args.begin(), options.args.end());
        std::vector<std::string> env = options.env;
        for (char **variable = environ; *variable != nullptr; ++variable) {
            const std::string_view name(*variable, std::strcspn(*variable, "="));
            if (std::none_of(env.begin(), env.end(), [&](const std::string &set) {
                    return set.starts_with(name) && set[name.size()] == '=';
                })) {
                env.emplace_back(*variable);
            }
        }

        const int error = posix_spawn(&pid_,
                                      VELTAMIRE_PATH,
                                      &actions,
                                      &attributes,
                                      pointers(words).data(),
                                      pointers(env).data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        if (error != 0) {
            throw std::system_error(error, std::system_category(), "posix_spawn");
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    [[nodiscard]] pid_t pid() const { return pid_; }

    // Whether the child has not yet exited; it stays unreaped either way.
    [[nodiscard]] bool running() const
    {
        siginfo_t info{};
        ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        return info.si_pid == 0;
    }

    // Writes to the child's standard input; a child that has stopped
    // reading may leave some of it unwritten.
    void type(std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t put = ::write(input_.get(), bytes.data(), bytes.size());
            if (put < 0) {
                if (errno == EPIPE) {
                    return;
                }
                throwErrno("write");
            }
            bytes.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    // Reads standard output until size bytes have come, or it ends.
    std::string readOut(std::size_t size) { return readAtLeast(output_.get(), size); }

    // Ends the input, waits for the child to exit, and collects the rest of
    // its output: it writes far less than a pipe holds, so it never waits
    // for the test to read.
    Result finish()
    {
        input_.reset();
        Result result;
        result.status = wait();
        result.out = readAll(output_.get());
        result.err = readAll(errors_.get());
        return result;
    }

    int wait()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                throwErrno("waitpid");
            }
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    static void connect(posix_spawn_file_actions_t &actions,
                        const Stream &stream,
                        int target,
                        Fd &ours,
                        std::vector<Fd> &childEnds,
                        bool childWrites)
    {
        switch (stream.kind) {
        case Stream::PipeToTest: {
            Pipe pipe = makePipe();
            Fd &theirs = childWrites ? pipe.writeEnd : pipe.readEnd;
            posix_spawn_file_actions_adddup2(&actions, theirs.get(), target);
            ours = std::move(childWrites ? pipe.readEnd : pipe.writeEnd);
            childEnds.push_back(std::move(theirs));
            break;
        }
        case Stream::Descriptor:
            posix_spawn_file_actions_adddup2(&actions, stream.fd, target);
            break;
        case Stream::Closed:
            posix_spawn_file_actions_addclose(&actions, target);
            break;
        }
    }

    static std::vector<char *> pointers(std::vector<std::string> &strings)
    {
        std::vector<char *> result;
        result.reserve(strings.size() + 1);
        for (std::string &string : strings) {
            result.push_back(string.data());
        }
        result.push_back(nullptr);
        return result;
    }

    pid_t pid_ = -1;
    Fd input_, output_, errors_;
};

// Runs veltamire once with this input on a pipe as its standard input.
Result run(std::string_view input, const Options &options = {})
{
    Child child(options);
    child.type(input);
    return child.finish();
}

// The test writes to children that may exit before reading all it sends.
const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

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

const std::string manyBlanks(100'000, '\n');
const std::string longWord(100'000, 'y');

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
        Answer{"word_across_a_block_boundary", std::string(8190, ' ') + "yes\n", umbrella},
        Answer{"nul_belongs_to_the_word", "yes\0\n"s, notRaining},
        Answer{"nul_alone_is_a_word", "\0yes\n"s, notRaining},
        Answer{"file_separator_belongs_to_the_word", "yes\x1c\n", notRaining},
        Answer{"next_line_byte_belongs_to_the_word", "yes\x85\n", notRaining},
        Answer{"no_break_space_belongs_to_the_word", "\xc2\xa0yes\n", notRaining},
        Answer{"ideographic_space_belongs_to_the_word", "yes\xe3\x80\x80\n", notRaining}),
    [](const auto &test) { return std::string(test.param.name); });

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

// --- Interaction -----------------------------------------------------------

TEST(Interaction, QuestionIsShownBeforeAnyInputArrives)
{
    Child child;
    EXPECT_EQ(child.readOut(question.size()), question);
    child.type("yes\n");
    EXPECT_EQ(child.finish(), (Result{umbrella + "\n", "", 0}));
}

// Pieces of input that arrive apart, as from a person typing into a pipe.
TEST(Interaction, AnswerInPiecesIsOneWord)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"y", "es\n"}, umbrella},
        {{"ye", "s"}, umbrella},
        {{"\n", "\n", "yes\n"}, umbrella},
        {{"yes", "s\n"}, notRaining},
        {{"yes", " no\n"}, umbrella},
    };
    for (const auto &[pieces, advice] : cases) {
        SCOPED_TRACE(testing::PrintToString(pieces));
        Child child;
        child.readOut(question.size());
        for (const std::string &piece : pieces) {
            child.type(piece);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(child.finish(), (Result{advice + "\n", "", 0}));
    }
}

// A person at a terminal: the prompt, the terminal's echo of the typing,
// then the advice, all on the one screen.
TEST(Interaction, SessionAtATerminal)
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throwErrno("openpty");
    }
    const Fd terminal(master);
    Fd childSide(slave);
    Child child({.in = to(childSide), .out = to(childSide), .err = to(childSide)});
    childSide.reset();

    // The terminal turns each line feed the program writes into CR LF.
    const std::string shownQuestion = "Veltamire\r\nIs it raining? ";
    std::string screen = readAtLeast(terminal.get(), shownQuestion.size());
    EXPECT_EQ(screen, shownQuestion);
    ASSERT_EQ(::write(terminal.get(), "yes\n", 4), 4);
    screen += readAll(terminal.get());
    EXPECT_EQ(screen, "Veltamire\r\nIs it raining? yes\r\nGrab an umbrella!\r\n");
    EXPECT_EQ(child.wait(), 0);
}

// --- What is left for the next reader --------------------------------------

// As in `{ veltamire; cat; } < answers`: the next reader of the same open
// file starts at the whitespace byte that ended the word.
TEST(NextReader, StartsRightAfterTheWord)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"yes more\nnext\n", umbrella, " more\nnext\n"},
        {"\n\n  no\nyes\n", notRaining, "\nyes\n"},
        {longWord + "\nnext\n", notRaining, "\nnext\n"},
        {manyBlanks + "yes\tnext\n", umbrella, "\tnext\n"},
        {std::string(8190, ' ') + "yes\n", umbrella, "\n"},
        {"yes", umbrella, ""},
        {" \n ", notRaining, ""},
    };
    for (const auto &[contents, advice, left] : cases) {
        SCOPED_TRACE(testing::PrintToString(contents.substr(0, 40)));
        const Fd answers = fileHolding(contents);
        EXPECT_EQ(run("", {.in = to(answers)}), (Result{dialogue(advice), "", 0}));
        EXPECT_EQ(readAll(answers.get()), left);
    }
}

// --- Memory ----------------------------------------------------------------

// A figure from /proc/PID/FILE, such as "rchar:" from io or "VmHWM:" from status.
long procFigure(pid_t pid, const std::string &file, const std::string &key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    for (std::string word; in >> word;) {
        if (word == key) {
            long value = 0;
            in >> value;
            return value;
        }
    }
    throw std::runtime_error(key + " not found in /proc/PID/" + file);
}

// An endless word is read in constant memory: the peak resident size after
// 256 MiB of it is what it was after the first MiB.
TEST(Memory, StaysFlatOnAnEndlessWord)
{
    const Fd zeros = openFile("/dev/zero", O_RDONLY);
    Child child({.in = to(zeros)});
    const auto peakKiBAfter = [&](long bytesRead) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (procFigure(child.pid(), "io", "rchar:") < bytesRead) {
            if (!child.running()) {
                throw std::runtime_error("veltamire stopped reading an endless word");
            }
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("veltamire read too slowly");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return procFigure(child.pid(), "status", "VmHWM:");
    };
    const long early = peakKiBAfter(1L << 20);
    const long late = peakKiBAfter(256L << 20);
    EXPECT_LT(late - early, 1024) << "peak grew from " << early << " KiB to " << late << " KiB";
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

TEST(ReadErrors, EndOfInputIsNotOne)
{
    const Fd empty = openFile("/dev/null", O_RDONLY);
    EXPECT_EQ(run("", {.in = to(empty)}), (Result{dialogue(notRaining), "", 0}));
}

TEST(WriteErrors, AreReportedWithFailure)
{
    const Fd full = openFile("/dev/full", O_WRONLY);
    const Pipe nobodyReads = pipeWithNoReader();
    const std::vector<std::tuple<const char *, Options, std::string>> cases{
        {"full device", {.out = to(full)}, "No space left on device"},
        {"closed descriptor", {.out = closed}, "Bad file descriptor"},
        {"pipe with no reader",
         {.out = to(nobodyReads.writeEnd), .ignoreSigpipe = true},
         "Broken pipe"},
    };
    for (const auto &[name, options, reason] : cases) {
        SCOPED_TRACE(name);
        for (const char *input : {"yes\n", ""}) {
            EXPECT_EQ(run(input, options),
                      (Result{"", "veltamire: write error: " + reason + "\n", 1}));
        }
    }
}

TEST(WriteErrors, PipeWithNoReaderEndsWithSigpipe)
{
    const Pipe nobodyReads = pipeWithNoReader();
    EXPECT_EQ(run("yes\n", {.out = to(nobodyReads.writeEnd)}), (Result{"", "", 128 + SIGPIPE}));
}

}  // namespace
