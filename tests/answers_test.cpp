// SPDX-License-Identifier: MIT
// End-to-end cases of the dialogue: the advice each answer gets, and the
// question asked before any answer comes.  Each case runs the built
// veltamire as a child process (harness.hpp) and checks the exact bytes on
// its standard output and standard error and its exit status.

#include "harness.hpp"
#include "scan.hpp"
#include "vocabulary.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace harness;
using namespace vocabulary;
using namespace std::string_literals;

// --- Answers -----------------------------------------------------------------

// A vector of the scan for whitespace, and the step of eight vectors that
// it passes over at once.
constexpr std::size_t vectorSize = sizeof(scan::Bytes16);
constexpr std::size_t stepSize = scan::stepSize<scan::Bytes16>;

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
        Answer{"word_across_a_pipe_read", std::string(scan::lookSize - 2, ' ') + "yes\n", umbrella},
        Answer{"nul_belongs_to_the_word", "yes\0\n"s, notRaining},
        Answer{"nul_alone_is_a_word", "\0yes\n"s, notRaining},
        // Bytes below \t are no blank line, however many fill the scan's step.
        Answer{"nuls_before_empty_lines_are_a_word",
               std::string(vectorSize, '\0') + std::string(stepSize - vectorSize, '\n') + "yes\n",
               notRaining},
        Answer{"nuls_after_empty_lines_are_a_word",
               std::string(vectorSize, '\n') + std::string(stepSize - vectorSize, '\0') + "\nyes\n",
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
        const auto position = static_cast<std::size_t>(value) % stepSize;
        SCOPED_TRACE("byte " + std::to_string(value));

        const std::string blanks = std::string(position, '\n') + byte + std::string(stepSize, '\n');
        EXPECT_EQ(run(blanks + "yes\n"),
                  (Result{dialogue(isSpace ? umbrella : notRaining), "", 0}));

        const std::string after = std::string(stepSize, 'w') + "\n";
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
    constexpr std::size_t positions = stepSize + 4;
    for (const InputKind kind : {InputKind::File, InputKind::Pipe}) {
        for (std::size_t position = 0; position < positions; ++position) {
            SCOPED_TRACE(nameOf(kind) + ", position " + std::to_string(position));
            const std::string rest = std::string(stepSize, 'w') + "\n";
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

// --- Interaction -------------------------------------------------------------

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

}  // namespace
