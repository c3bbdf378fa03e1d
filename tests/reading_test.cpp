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

#include <algorithm>
#include <array>
#include <iterator>
#include <random>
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

// --- Random inputs -----------------------------------------------------------

// What the manual says a run answers of an input of a kind, given as the
// pieces a Feed writes, and what it leaves for the next reader: a small
// model, a piece at a time, of the reading the rows above pin at its edges.
struct Modelled {
    Result result;
    std::string left;
    bool endedAtWhitespace;  // not at the end of input, nor at a read error
};

Modelled model(InputKind kind, const Pieces &pieces)
{
    const bool messages = entryOf(kind).filling == Filling::MessageAPage;
    std::string word;
    bool begun = false;
    for (std::size_t each = 0; each < pieces.size(); ++each) {
        const std::string &piece = pieces[each];
        // What the next reader gets from here on: to the end, or, of
        // messages, to the next empty one, which ends its input too.
        const auto later = [&](std::size_t from) {
            std::string left = piece.substr(from);
            for (std::size_t next = each + 1; next < pieces.size(); ++next) {
                if (messages && pieces[next].empty()) {
                    break;
                }
                left += pieces[next];
            }
            return left;
        };
        const auto ended = [&](std::string left, bool atWhitespace) {
            return Modelled{{dialogue(word == "yes" ? umbrella : notRaining), "", 0},
                            std::move(left),
                            atWhitespace};
        };
        if (messages && piece.empty()) {
            return ended(later(0), false);  // an empty message ends the input
        }
        // A message is read a block at a time, and what is cut off of one
        // that is longer cannot be told.
        const std::size_t read = messages ? std::min(piece.size(), scan::blockSize) : piece.size();
        for (std::size_t at = 0; at < read; ++at) {
            if (!isWhitespace(piece[at])) {
                begun = true;
                word += piece[at];
            } else if (begun) {
                switch (entryOf(kind).leaves) {
                case Leaves::TheWhitespaceOn:
                    return ended(later(at), true);
                case Leaves::WhatFollowsTheWhitespace:
                    return ended(later(at + 1), true);
                case Leaves::TheLaterPackets:
                    return ended(later(at == 0 ? 0 : piece.size()), true);
                case Leaves::TheLaterMessages:
                    return ended(later(piece.size()), true);
                }
            }
        }
        if (read < piece.size()) {
            return {{dialogue(notRaining), "veltamire: read error: Message too long\n", 1},
                    later(piece.size()),
                    false};
        }
    }
    return {{dialogue(word == "yes" ? umbrella : notRaining), "", 0}, "", false};
}

// Random inputs of words, whitespace and the bytes beside it, at lengths
// across the scan's steps, a page, a look and a block, written in pieces.
class RandomInputs {
public:
    explicit RandomInputs(unsigned seed) : random_(seed) {}

    Pieces next()
    {
        std::string bytes = run(whitespace);
        bytes += pickWord({"yes", "ye", "yess", "Yes", "y", "no"});
        if (chance(3)) {
            bytes += run(wordBytes);
        }
        if (chance(4)) {
            bytes += run(whitespace) + pickWord({"yes", "no"}) + run(whitespace);
        } else if (!chance(5)) {
            bytes += pickByte(whitespace) + "more words\n";
        }
        return cut(bytes);
    }

private:
    // Bytes of a word: letters, and the bytes next to whitespace in value.
    const std::string wordBytes = std::string("yesYaz!") + besideWhitespace;

    bool chance(unsigned outOf)
    {
        return std::uniform_int_distribution<unsigned>(1, outOf)(random_) == 1;
    }

    std::string pickWord(const std::vector<std::string> &among)
    {
        return among[std::uniform_int_distribution<std::size_t>(0, among.size() - 1)(random_)];
    }
    std::string pickByte(const std::string &bytes) { return bytes.substr(index(bytes.size()), 1); }
    std::size_t index(std::size_t size)
    {
        return std::uniform_int_distribution<std::size_t>(0, size - 1)(random_);
    }

    // A length: short, or about an edge of the reading.
    std::size_t length()
    {
        if (!chance(8)) {
            return index(5);
        }
        const std::array edges{narrowStep, wideStep, pageSize(), scan::lookSize, scan::blockSize};
        return edges.at(index(edges.size())) + index(7) - 3;
    }

    // A run of bytes drawn from these.
    std::string run(const std::string &from)
    {
        const std::size_t size = length();
        std::string bytes;
        for (std::size_t at = 0; at < size; ++at) {
            bytes += pickByte(from);
        }
        return bytes;
    }

    // The bytes in up to four pieces, each one write.
    Pieces cut(const std::string &bytes)
    {
        std::vector<std::size_t> cuts{0, bytes.size()};
        for (std::size_t more = index(4); more > 0; --more) {
            cuts.push_back(index(bytes.size() + 1));
        }
        std::sort(cuts.begin(), cuts.end());
        Pieces pieces;
        for (std::size_t each = 1; each < cuts.size(); ++each) {
            pieces.push_back(bytes.substr(cuts[each - 1], cuts[each] - cuts[each - 1]));
        }
        return pieces;
    }

    std::mt19937 random_;
};

// The pieces cut at each page, as a pipe in packet mode makes packets of them.
Pieces inPages(const Pieces &pieces)
{
    Pieces pages;
    for (const std::string &piece : pieces) {
        for (std::size_t at = 0; at < piece.size(); at += pageSize()) {
            pages.push_back(piece.substr(at, pageSize()));
        }
    }
    return pages;
}

// The pieces as a trace shows them, a run of four or more equal bytes as
// the byte and its count.
std::string described(const Pieces &pieces)
{
    std::string said;
    for (const std::string &piece : pieces) {
        said += said.empty() ? "{" : ", ";
        std::string plain;
        const auto flush = [&] {
            if (!plain.empty()) {
                said += testing::PrintToString(plain);
                plain.clear();
            }
        };
        for (std::size_t at = 0; at < piece.size();) {
            const std::size_t same = piece.find_first_not_of(piece[at], at);
            const std::size_t count = (same == std::string::npos ? piece.size() : same) - at;
            if (count >= 4) {
                flush();
                said += testing::PrintToString(piece.substr(at, 1)) + "x" + std::to_string(count);
                at += count;
            } else {
                plain += piece[at++];
            }
        }
        flush();
        if (piece.empty()) {
            said += "\"\"";
        }
    }
    return said + "}";
}

// Drawn inputs, as a property test draws them: the seed is GoogleTest's
// --gtest_random_seed where one is given, else always the same.
TEST_P(Reading, AnswersAndLeavesAsTheManualSaysOfRandomInputs)
{
    if (emulated()) {
        GTEST_SKIP() << "hundreds of starts of an emulator, where the rows above run the edges";
    }
    const InputKind kind = GetParam();
    const auto given = static_cast<unsigned>(GTEST_FLAG_GET(random_seed));
    const unsigned seed = given != 0 ? given : 1;
    SCOPED_TRACE("seed " + std::to_string(seed) + " (--gtest_random_seed=" + std::to_string(seed) +
                 ")");
    RandomInputs inputs(seed);
    for (int drawn = 0; drawn < 200; ++drawn) {
        Pieces pieces = inputs.next();
        if (entryOf(kind).filling == Filling::PacketAPage) {
            pieces = inPages(pieces);  // each a packet
        }
        const Modelled expected = model(kind, pieces);
        if (entryOf(kind).filling == Filling::TypedRaw && !expected.endedAtWhitespace) {
            continue;  // a terminal's input has no end: the run would wait
        }
        SCOPED_TRACE("input " + std::to_string(drawn) + ": " + described(pieces));
        Feed input(kind, pieces);
        if (input.readEnd().get() < 0) {
            GTEST_SKIP() << noDirectIo;
        }
        EXPECT_EQ(run("", {.in = to(input.readEnd())}), expected.result);
        const std::string rest = input.rest();
        EXPECT_TRUE(rest == expected.left)
            << "left " << described({rest}) << ", not " << described({expected.left});
    }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Reading, testing::ValuesIn(everyInputKind), [](const auto &test) {
    return nameOf(test.param);
});

}  // namespace
