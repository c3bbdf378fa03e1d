// SPDX-License-Identifier: MIT
// End-to-end cases of the reading where it has edges, on every kind of
// standard input: a word that ends at the first byte, inside a step of the
// scan, at a step's end (of either width), at the end of a look at a pipe or
// a socket, of a block of a file, of a packet or a message, of an O_DIRECT
// file's aligned block; and each whitespace byte and the bytes beside them
// in value, before the word and ending it.  Each row is one run, and what
// the next reader then gets shows where the run stopped.  Whether each byte
// value is whitespace at each place of a step is the scan's own test's, in
// process: here each byte goes through each way of reading.

#include "harness.hpp"
#include "scan.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;
using namespace std::string_literals;

// A step of the scan of 16-byte vectors, and of 32-byte ones as x86-64 with
// AVX2 scans (elsewhere no edge, but an input like any other).
constexpr std::size_t narrowStep = scan::stepSize<scan::Bytes16>;
#if defined(__x86_64__)
constexpr std::size_t wideStep = scan::stepSize<scan::Bytes32>;
#else
constexpr std::size_t wideStep = 2 * narrowStep;
#endif

const std::string whitespace = " \t\n\v\f\r";
const std::string besideWhitespace{'\0', '\b', '\x0e', '\x1f', '!', '\x7f', '\xff'};

// What follows the word and its whitespace: more words, past the end of the
// next page, so that what is left of a packet or a message shows.
std::string moreWords()
{
    std::string more;
    while (more.size() <= pageSize()) {
        more += "more words\n";
    }
    return more;
}

// "yes" after blanks of every whitespace byte, and ended by a blank at ends.
Row yesEndingAt(const std::string &name, std::size_t ends)
{
    std::string blanks;
    for (std::size_t at = 0; at + 3 < ends; ++at) {
        blanks += whitespace[at % whitespace.size()];
    }
    return {.name = name,
            .input = blanks + "yes " + moreWords(),
            .advice = {umbrella},
            .left = WordEnds{.at = ends}};
}

// The word's whitespace as the last byte before an edge of the reading, as
// the first after it, and "yes" across it.
void addEdge(std::vector<Row> &rows, const std::string &edge, std::size_t at)
{
    rows.push_back(yesEndingAt("whitespace last before the end of " + edge, at - 1));
    rows.push_back(yesEndingAt("whitespace first after the end of " + edge, at));
    rows.push_back(yesEndingAt("yes across the end of " + edge, at + 1));
}

std::string nameOfByte(char byte)
{
    return "byte " + testing::PrintToString(static_cast<int>(static_cast<unsigned char>(byte)));
}

std::vector<Row> rows()
{
    std::vector<Row> rows{
        {.name = "a word of the first byte",
         .input = "y " + moreWords(),
         .advice = {notRaining},
         .left = WordEnds{.at = 1}},
        yesEndingAt("yes inside a step", 20),
        {.name = "a word longer than a block",
         .input = std::string(scan::blockSize + 10, 'w') + "\t" + moreWords(),
         .advice = {notRaining},
         .left = WordEnds{.at = scan::blockSize + 10}},
    };
    addEdge(rows, "a step of 16-byte vectors", narrowStep);
    addEdge(rows, "a step of 32-byte vectors", wideStep);
    addEdge(rows, "a packet or a message (a page)", pageSize());
    addEdge(rows, "a look (what a pipe holds)", scan::lookSize);
    addEdge(rows, "a block", scan::blockSize);
    addEdge(rows, "an O_DIRECT file's first aligned block", scan::blockSize - directFeedOffset);
    // Each byte before the word and ending it: whitespace is passed over and
    // ends "yes", any other byte is part of the word.
    for (const char byte : whitespace) {
        rows.push_back({.name = nameOfByte(byte),
                        .input = byte + "yes"s + byte + moreWords(),
                        .advice = {umbrella},
                        .left = WordEnds{.at = 4}});
    }
    for (const char byte : besideWhitespace) {
        rows.push_back({.name = nameOfByte(byte),
                        .input = byte + "yes"s + byte + " " + moreWords(),
                        .advice = {notRaining},
                        .left = WordEnds{.at = 5}});
    }
    return rows;
}

class Reading : public testing::TestWithParam<InputKind> {};

TEST_P(Reading, EndsTheWordAtItsWhitespaceAndLeavesTheRest)
{
    const InputKind kind = GetParam();
    for (const Row &row : rows()) {
        SCOPED_TRACE(row);
        Feed input(kind, row.input);
        if (input.readEnd().get() < 0) {
            GTEST_SKIP() << noDirectIo;
        }
        expectTheRowsAdvice(row, input.readEnd());
        EXPECT_EQ(input.rest(), leftBy(row, kind));
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Reading, testing::ValuesIn(everyInputKind), [](const auto &test) {
    return nameOf(test.param);
});

}  // namespace
