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
    std::string screen = readUntil(terminal.writeEnd.get(), {.size = shownQuestion.size()});
    EXPECT_EQ(screen, shownQuestion);
    writeAll(terminal.writeEnd.get(), "yes\n");
    screen += readAll(terminal.writeEnd.get());
    EXPECT_EQ(screen, "Veltamire\r\nIs it raining? yes\r\nGrab an umbrella!\r\n");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
