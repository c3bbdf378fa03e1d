// SPDX-License-Identifier: MIT
// What the end-to-end cases say of a run: its dialogue and advice, what it
// leaves of its input, the row of a table of runs, inputs larger than any
// one read, how an input ends, and why a case skips.

#pragma once

#include "harness.hpp"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vocabulary {

inline const std::string umbrella = "Grab an umbrella!";
inline const std::string notRaining = "... still not raining!";

// What a run writes before it waits for the answer.
inline const std::string question = "Veltamire\nIs it raining? ";

// The whole standard output of a run that gives this advice.
inline std::string dialogue(const std::string &advice)
{
    return question + advice + "\n";
}

// Ends a channel's input: a terminal's with Ctrl-D, typed at the start of a
// line; any other's writer leaves, and a socket is shut down for reading,
// which is how a datagram socket's input ends.
inline void endInput(harness::Channel &channel)
{
    if (::isatty(channel.readEnd.get()) != 0) {
        harness::writeAll(channel.writeEnd.get(), "\x04");
        return;
    }
    channel.writeEnd.reset();
    (void)::shutdown(channel.readEnd.get(), SHUT_RD);  // a pipe is no socket: nothing to do
}

// What the next reader gets of input, fed as a Feed feeds this kind of input
// or written whole to a channel of it, once a run has taken the word that
// the whitespace at `ends` ends: what the kind's entry in inputKinds says it
// leaves.  A packet or a message is one of the pieces the input is fed in.
inline std::string
leftBehind(harness::InputKind kind, const harness::Input &input, std::size_t ends)
{
    const std::string bytes = harness::bytesOf(input);
    // Where the piece that holds the whitespace begins, and where it ends.
    std::size_t begins = 0;
    std::size_t next = 0;
    for (const std::string &piece : harness::piecesOf(kind, input)) {
        begins = next;
        next += piece.size();
        if (next > ends) {
            break;
        }
    }
    switch (harness::entryOf(kind).leaves) {
    case harness::Leaves::TheWhitespaceOn:
        break;
    case harness::Leaves::WhatFollowsTheWhitespace:
        return bytes.substr(std::min(ends + 1, bytes.size()));
    case harness::Leaves::TheLaterPackets:
        return bytes.substr(begins == ends ? ends : std::min(next, bytes.size()));
    case harness::Leaves::TheLaterMessages:
        return bytes.substr(std::min(next, bytes.size()));
    }
    return bytes.substr(std::min(ends, bytes.size()));
}

// Where the whitespace that ends the last word a row's runs take is: what
// they then leave follows from the kind of input (leftBehind).
struct WordEnds {
    std::size_t at = 0;
};
// What a row's runs leave for the next reader: these bytes, whatever the
// kind of input, or what leftBehind says of it.
using Left = std::variant<std::string, WordEnds>;

// A row of a table of runs on one input: its name (else its input names it
// in a trace), the input, the advice of each run in turn, and what the runs
// leave, where the case looks.
struct Row {
    std::string name{};
    harness::Input input{};
    std::vector<std::string> advice{};
    std::optional<Left> left{};
};

inline std::ostream &operator<<(std::ostream &os, const Row &row)
{
    if (!row.name.empty()) {
        return os << row.name;
    }
    if (const auto *whole = std::get_if<std::string>(&row.input)) {
        return os << testing::PrintToString(*whole);
    }
    return os << testing::PrintToString(std::get<harness::Pieces>(row.input));
}

// What the row's runs leave of its input, fed as this kind of input.
inline std::string leftBy(const Row &row, harness::InputKind kind)
{
    if (!row.left) {
        throw std::logic_error("the row does not say what is left");
    }
    if (const auto *ends = std::get_if<WordEnds>(&*row.left)) {
        return leftBehind(kind, row.input, ends->at);
    }
    return std::get<std::string>(*row.left);
}

// Runs the program on input once for each advice of the row, in turn, with
// these options besides, and expects that advice of each run.
inline void
expectTheRowsAdvice(const Row &row, const harness::Fd &input, harness::Options options = {})
{
    options.in = harness::to(input);
    for (const std::string &advice : row.advice) {
        EXPECT_EQ(harness::run("", options), (harness::Result{dialogue(advice), "", 0}));
    }
}

// The six bytes of whitespace, and a reader's word among bytes, a byte at a
// time, as the manual says them: the oracle of the cases that work out what
// a run took.
inline const std::string whitespace = " \t\n\v\f\r";

inline bool isWhitespace(char byte)
{
    return whitespace.find(byte) != std::string::npos;
}

// How many of bytes a reader takes to have the first word, whitespace before
// it included; where the word has begun already, it starts at the first byte.
inline std::size_t wordEnd(std::string_view bytes, bool begun)
{
    std::size_t at = 0;
    while (!begun && at < bytes.size() && isWhitespace(bytes[at])) {
        ++at;
    }
    while (at < bytes.size() && !isWhitespace(bytes[at])) {
        ++at;
    }
    return at;
}

// The first word of bytes.
inline std::string_view firstWord(std::string_view bytes)
{
    const std::size_t end = wordEnd(bytes, false);
    std::size_t start = 0;
    while (start < end && isWhitespace(bytes[start])) {
        ++start;
    }
    return bytes.substr(start, end - start);
}

// Inputs larger than any one read the program makes.
inline const std::string manyBlanks(300'000, '\n');
inline const std::string longWord(300'000, 'y');

// The calls a wait may make: poll(2), where the machine has a call of that
// name, and ppoll(2), which the C library may make instead.
inline const std::vector<long> waitCalls{
    SYS_ppoll,
#ifdef SYS_poll
    SYS_poll,
#endif
};
inline bool isWait(long call)
{
    return std::find(waitCalls.begin(), waitCalls.end(), call) != waitCalls.end();
}
// Holds of each of these calls, or refusals of each with this errno.
inline std::vector<harness::Hold> holdsOf(const std::vector<long> &calls)
{
    std::vector<harness::Hold> holds;
    holds.reserve(calls.size());
    for (const long call : calls) {
        holds.push_back({.call = call});
    }
    return holds;
}
inline std::vector<harness::Refusal> refusalsOf(const std::vector<long> &calls, int error)
{
    std::vector<harness::Refusal> refusals;
    refusals.reserve(calls.size());
    for (const long call : calls) {
        refusals.push_back({.call = call, .error = error});
    }
    return refusals;
}

// Why a case skips.
inline const char *const noDirectIo = "the temporary directory's file system cannot do direct I/O";

// The fixture of the cases that refuse or hold the program's system calls:
// where this system cannot (under an emulator, say), each is skipped with
// the reason.  A suite of them is a class of its own deriving from it,
// HeldCalls for TEST_F and HeldCallsOn<Param> for TEST_P.
template <typename Case> class WithHeldCalls : public Case {
protected:
    void SetUp() override
    {
        if (!harness::canRefuseSystemCalls()) {
            GTEST_SKIP() << "this system cannot refuse a child's system calls";
        }
    }
};
using HeldCalls = WithHeldCalls<testing::Test>;
template <typename Param> using HeldCallsOn = WithHeldCalls<testing::TestWithParam<Param>>;

}  // namespace vocabulary
