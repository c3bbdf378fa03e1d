// SPDX-License-Identifier: MIT
// End-to-end cases of the dialogue: the advice each answer gets, whatever
// the arguments, and the question asked before any answer comes, at a
// terminal too.  Each case runs the built veltamire as a child process
// (harness.hpp) and checks the exact bytes on its standard output and
// standard error and its exit status.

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

class Answers : public testing::TestWithParam<Row> {};

// Whitespace is the C locale's six bytes even where the environment names a
// UTF-8 locale, in which some of these bytes would be spaces.
TEST_P(Answers, GiveTheirAdviceWhateverTheLocale)
{
    for (const std::string locale : {"", "C.UTF-8"}) {
        SCOPED_TRACE("LC_ALL=" + locale);
        const Feed input(InputKind::Pipe, GetParam().input);
        expectTheRowsAdvice(GetParam(), input.readEnd(), {.env = {"LC_ALL=" + locale}});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    Answers,
    testing::Values(
        Row{.name = "yes_then_line_feed", .input = "yes\n", .advice = {umbrella}},
        Row{.name = "capital_first_letter", .input = "Yes\n", .advice = {notRaining}},
        Row{.name = "all_capitals", .input = "YES\n", .advice = {notRaining}},
        Row{.name = "abbreviation", .input = "y\n", .advice = {notRaining}},
        Row{.name = "trailing_full_stop", .input = "yes.\n", .advice = {notRaining}},
        Row{.name = "trailing_exclamation_mark", .input = "yes!\n", .advice = {notRaining}},
        Row{.name = "doubled_final_letter", .input = "yess\n", .advice = {notRaining}},
        Row{.name = "plain_no", .input = "no\n", .advice = {notRaining}},
        Row{.name = "blanks_tabs_and_empty_lines_before",
            .input = "  \t\n\n\tyes\n",
            .advice = {umbrella}},
        Row{.name = "every_whitespace_byte_before",
            .input = " \t\n\v\f\ryes",
            .advice = {umbrella}},
        Row{.name = "further_words_after", .input = "yes it is\n", .advice = {umbrella}},
        Row{.name = "blank_inside_splits_the_word", .input = "ye s\n", .advice = {notRaining}},
        Row{.name = "end_of_input_ends_the_word", .input = "yes", .advice = {umbrella}},
        Row{.name = "carriage_return_ends_the_word", .input = "yes\r\n", .advice = {umbrella}},
        Row{.name = "tab_ends_the_word", .input = "yes\tno", .advice = {umbrella}},
        Row{.name = "empty_input", .input = "", .advice = {notRaining}},
        Row{.name = "whitespace_only", .input = " \t\n\v\f\r", .advice = {notRaining}},
        Row{.name = "long_word", .input = longWord, .advice = {notRaining}},
        Row{.name = "yes_starting_a_long_word",
            .input = "yes" + longWord + "\n",
            .advice = {notRaining}},
        Row{.name = "many_empty_lines_before", .input = manyBlanks + "yes\n", .advice = {umbrella}},
        Row{.name = "word_across_a_pipe_read",
            .input = std::string(scan::lookSize - 2, ' ') + "yes\n",
            .advice = {umbrella}},
        Row{.name = "nul_belongs_to_the_word", .input = "yes\0\n"s, .advice = {notRaining}},
        Row{.name = "nul_alone_is_a_word", .input = "\0yes\n"s, .advice = {notRaining}},
        // Bytes below \t are no blank line, however many fill the scan's step.
        Row{.name = "nuls_before_empty_lines_are_a_word",
            .input = std::string(vectorSize, '\0') + std::string(stepSize - vectorSize, '\n') +
                     "yes\n",
            .advice = {notRaining}},
        Row{.name = "nuls_after_empty_lines_are_a_word",
            .input = std::string(vectorSize, '\n') + std::string(stepSize - vectorSize, '\0') +
                     "\nyes\n",
            .advice = {notRaining}},
        Row{.name = "file_separator_belongs_to_the_word",
            .input = "yes\x1c\n",
            .advice = {notRaining}},
        Row{.name = "next_line_byte_belongs_to_the_word",
            .input = "yes\x85\n",
            .advice = {notRaining}},
        Row{.name = "no_break_space_belongs_to_the_word",
            .input = "\xc2\xa0yes\n",
            .advice = {notRaining}},
        Row{.name = "ideographic_space_belongs_to_the_word",
            .input = "yes\xe3\x80\x80\n",
            .advice = {notRaining}}),
    [](const auto &test) { return test.param.name; });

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
