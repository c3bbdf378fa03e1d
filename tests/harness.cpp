// SPDX-License-Identifier: MIT
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace harness {

namespace {

constexpr int deadlineMs = std::chrono::milliseconds(deadline).count();

// The test writes to children that may exit before reading all it sends.
[[maybe_unused]] const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Waits until fd is ready for events, or fails the test after the deadline.
void awaitReady(int fd, short events)
{
    pollfd wanted{fd, events, 0};
    const int ready = ::poll(&wanted, 1, deadlineMs);
    if (ready < 0) {
        throwErrno("poll");
    }
    if (ready == 0) {
        throw std::runtime_error("timed out waiting for veltamire");
    }
}

}  // namespace

void throwErrno(const std::string &what)
{
    throw std::system_error(errno, std::system_category(), what);
}

Fd::Fd(int fd) : fd_(fd)
{
    if (fd_ < 0) {
        throwErrno("open");
    }
}

Fd::Fd(Fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Fd &Fd::operator=(Fd &&other) noexcept
{
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::reset()
{
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
}

Channel makePipe()
{
    std::array<int, 2> ends{};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) {
        throwErrno("pipe2");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

Channel pipeWithNoReader()
{
    Channel pipe = makePipe();
    pipe.readEnd.reset();
    return pipe;
}

Channel makeFifo()
{
    std::string directory = (std::filesystem::temp_directory_path() / "veltamire-XXXXXX").string();
    if (::mkdtemp(directory.data()) == nullptr) {
        throwErrno("mkdtemp");
    }
    const std::string path = directory + "/fifo";
    if (::mkfifo(path.c_str(), 0600) != 0) {
        throwErrno("mkfifo");
    }
    // Opening the reading end without O_NONBLOCK would wait for a writer.
    Fd readEnd = openFile(path.c_str(), O_RDONLY | O_NONBLOCK);
    Fd writeEnd = openFile(path.c_str(), O_WRONLY);
    ::fcntl(readEnd.get(), F_SETFL, ::fcntl(readEnd.get(), F_GETFL) & ~O_NONBLOCK);
    ::unlink(path.c_str());
    ::rmdir(directory.c_str());
    return {std::move(readEnd), std::move(writeEnd)};
}

Channel makeSocketPair()
{
    std::array<int, 2> ends{};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data()) != 0) {
        throwErrno("socketpair");
    }
    return {Fd(ends[0]), Fd(ends[1])};
}

Channel makeTerminal()
{
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        throwErrno("openpty");
    }
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    return {Fd(slave), Fd(master)};
}

Fd openFile(const char *path, int flags)
{
    return Fd(::open(path, flags | O_CLOEXEC));
}

Fd fileHolding(std::string_view bytes)
{
    Fd file(::memfd_create("input", MFD_CLOEXEC));
    writeAll(file.get(), bytes);
    ::lseek(file.get(), 0, SEEK_SET);
    return file;
}

void setNonBlocking(const Fd &fd)
{
    if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0) {
        throwErrno("fcntl");
    }
}

void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EPIPE) {
                return;
            }
            if (errno == EAGAIN) {
                awaitReady(fd, POLLOUT);
                continue;
            }
            throwErrno("write");
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
}

std::string fillUntilFull(const Fd &fd)
{
    const std::string block(4096, 'f');
    std::string written;
    for (;;) {
        const ssize_t put = ::write(fd.get(), block.data(), block.size());
        if (put < 0) {
            if (errno == EAGAIN) {
                return written;
            }
            throwErrno("write");
        }
        written.append(block, 0, static_cast<std::size_t>(put));
    }
}

std::string readSome(int fd)
{
    awaitReady(fd, POLLIN);
    std::array<char, 4096> block{};
    const ssize_t got = ::read(fd, block.data(), block.size());
    if (got < 0 && errno != EIO) {
        throwErrno("read");
    }
    return {block.data(), got > 0 ? static_cast<std::size_t>(got) : 0};
}

std::string readAtLeast(int fd, std::size_t size)
{
    std::string bytes;
    for (std::string more; bytes.size() < size && !(more = readSome(fd)).empty();) {
        bytes += more;
    }
    return bytes;
}

std::string readAll(int fd)
{
    std::string bytes;
    for (std::string more; fd >= 0 && !(more = readSome(fd)).empty();) {
        bytes += more;
    }
    return bytes;
}

std::string nameOf(InputKind kind)
{
    switch (kind) {
    case InputKind::File:
        return "file";
    case InputKind::Pipe:
        return "pipe";
    case InputKind::Fifo:
        return "FIFO";
    case InputKind::Socket:
        return "socket";
    }
    return "?";
}

Channel makeChannel(InputKind kind)
{
    switch (kind) {
    case InputKind::Pipe:
        return makePipe();
    case InputKind::Fifo:
        return makeFifo();
    case InputKind::Socket:
        return makeSocketPair();
    case InputKind::File:
        break;
    }
    throw std::logic_error("a file is not a channel");
}

Input::Input(InputKind kind, std::string bytes)
{
    if (kind == InputKind::File) {
        readEnd_ = fileHolding(bytes);
        return;
    }
    Channel channel = makeChannel(kind);
    readEnd_ = std::move(channel.readEnd);
    feeder_ = std::thread([writeEnd = std::move(channel.writeEnd), bytes = std::move(bytes)] {
        writeAll(writeEnd.get(), bytes);
    });
}

Input::~Input()
{
    readEnd_.reset();
    if (feeder_.joinable()) {
        feeder_.join();
    }
}

void PrintTo(const Result &result, std::ostream *os)
{
    *os << "{out " << testing::PrintToString(result.out) << ", err "
        << testing::PrintToString(result.err) << ", status " << result.status << "}";
}

namespace {

// Connects a standard stream of the child as stream says.  For a pipe to the
// test, ours gets the test's end and childEnds keeps the child's end until
// the child has its own copy.
void connect(posix_spawn_file_actions_t &actions,
             const Stream &stream,
             int target,
             Fd &ours,
             std::vector<Fd> &childEnds,
             bool childWrites)
{
    switch (stream.kind) {
    case Stream::PipeToTest: {
        Channel pipe = makePipe();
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

std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> result;
    result.reserve(strings.size() + 1);
    for (std::string &string : strings) {
        result.push_back(string.data());
    }
    result.push_back(nullptr);
    return result;
}

}  // namespace

Child::Child(const Options &options)
{
    posix_spawn_file_actions_t actions{};
    posix_spawn_file_actions_init(&actions);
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

    const int error = posix_spawn(
        &pid_, VELTAMIRE_PATH, &actions, &attributes, pointers(words).data(), pointers(env).data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        throw std::system_error(error, std::system_category(), "posix_spawn");
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool Child::running() const
{
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return info.si_pid == 0;
}

void Child::type(std::string_view bytes)
{
    writeAll(input_.get(), bytes);
}

std::string Child::readOut(std::size_t size)
{
    return readAtLeast(output_.get(), size);
}

Result Child::finish()
{
    input_.reset();
    Result result;
    result.status = wait();
    result.out = readAll(output_.get());
    result.err = readAll(errors_.get());
    return result;
}

int Child::wait()
{
    const auto giveUp = std::chrono::steady_clock::now() + deadline;
    int status = 0;
    for (;;) {
        const pid_t waited = ::waitpid(pid_, &status, WNOHANG);
        if (waited == pid_) {
            break;
        }
        if (waited < 0 && errno != EINTR) {
            throwErrno("waitpid");
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            throw std::runtime_error("veltamire did not exit in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result run(std::string_view input, const Options &options)
{
    Child child(options);
    child.type(input);
    return child.finish();
}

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

}  // namespace harness
