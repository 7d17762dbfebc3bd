// Tests of qnsetup's questions and log: defaults, the answers each kind of
// question refuses, the one log line per question with a secret masked,
// the bound on an answer, the end of the input, and the commands it runs.
#include "qnsetup/ask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testutil.h"

namespace {

using namespace qnsetup;

// Puts scripted answers to the question functions through the global dialogue() streams, then
// checks the returned value, the text shown and the log. A test loads its input with answers(),
// asks, and reads the effect with out(), a memory stream, or log(), a file in a temporary
// directory; both flush before they read. SetUp points dialogue() at streams of this test and
// TearDown points it back to stdin and stdout, so the streams are shared state and two of these
// tests cannot run at once in one process.
class Ask : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = testutil::make_tmpdir("qsask-");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(log_open((dir_ + "/qnsetup.log").c_str()));
        out_ = open_memstream(&out_buf_, &out_len_);
        dialogue().out = out_;
        // With this off, a question that meets the end of the input returns its default, which the
        // empty-input case and the second question of some tests rely on.
        dialogue().end_on_eof = false;
        dialogue().at_eof = false;
    }
    void TearDown() override {
        log_close();
        if (in_) std::fclose(in_);
        dialogue().in = stdin;
        dialogue().out = stdout;
        dialogue().end_on_eof = true;
        std::fclose(out_);
        // The buffer of open_memstream() belongs to the caller, and closing the stream may still
        // write to it, so it is freed only after the fclose().
        free(out_buf_);
        testutil::remove_tree(dir_);
    }
    void answers(const std::string& text) {
        if (in_) std::fclose(in_);
        // Kept in a member because fmemopen() reads from the buffer it is given; a local copy
        // would be gone before the question is asked.
        input_ = text;
        in_ = fmemopen(input_.data(), input_.size(), "r");
        // POSIX lets fmemopen() fail for a size of zero, so an empty script is read from
        // /dev/null, which is at its end at once.
        if (input_.empty()) in_ = fopen("/dev/null", "r");
        dialogue().in = in_;
    }
    std::string log() {
        std::fflush(dialogue().log);
        return testutil::read_file(dir_ + "/qnsetup.log");
    }
    std::string out() {
        // The flush sets out_buf_ and out_len_ and may move the buffer, so both are read only
        // after it.
        std::fflush(out_);
        return std::string(out_buf_, out_len_);
    }

    std::string dir_;
    std::string input_;
    std::FILE* in_ = nullptr;
    std::FILE* out_ = nullptr;
    char* out_buf_ = nullptr;
    std::size_t out_len_ = 0;
};

TEST_F(Ask, TextAnswersTakeTheDefaultAndRefuseTheYesNoWords) {
    struct Case {
        const char* input;
        const char* answer;
        int prompts;  // how often the question was put
    } cases[] = {
        {"\n", "dflt", 1},       {"mine\n", "mine", 1},
        {"mine\r\n", "mine", 1}, {"y\nno\nYES\nfinally\n", "finally", 4},
        {"Yes\n", "Yes", 1},  // only the listed spellings are refused
        {"a\tb\n", "a\tb", 1},   {"bell\a\nclean\n", "clean", 2},
        {"", "dflt", 1},  // the input has ended
    };
    for (const Case& c : cases) {
        answers(c.input);
        // The output of all rows piles up in one stream; the length before the question marks
        // where this row's prompts begin. For "y\nno\nYES\nfinally\n" three refusals and one
        // accepted answer make four prompts.
        const std::size_t before = out().size();
        EXPECT_EQ(user_ask("Which one", "dflt"), c.answer) << c.input;
        EXPECT_EQ(testutil::count_of(out().substr(before), "Which one [dflt] ? "), c.prompts)
            << c.input;
    }
}

TEST_F(Ask, PathAnswersRefuseInnerBlanksAndLoseOuterOnes) {
    struct Case {
        const char* input;
        const char* answer;
    } cases[] = {
        {"/opt/quarn \n", "/opt/quarn"}, {"  /opt/quarn\n", "/opt/quarn"},
        {"a b\n/opt/x\n", "/opt/x"},     {"n\n\n", "/usr/local/quarn"},
        {"   \n", "/usr/local/quarn"},
    };
    for (const Case& c : cases) {
        answers(c.input);
        EXPECT_EQ(user_path_ask("Where", "/usr/local/quarn"), c.answer) << c.input;
    }
    // The first line is refused with the message looked for below, and the blank line then takes
    // the default so that the question ends.
    answers("a b\n\n");
    user_path_ask("Where", "/x");
    EXPECT_NE(out().find("Sorry we do not support paths with spaces in them.\n"
                         "Please enter a path without spaces.\n"),
              std::string::npos);
}

TEST_F(Ask, NumbersAboveTheMaximumAndWordsAreRefused) {
    // With a maximum of 4 and a default of 1, "5" is refused and "2" is taken, 0 is a valid
    // answer, and "-1" is refused so that the blank line after it gives 1.
    struct Case {
        const char* input;
        int value;
    } cases[] = {
        {"\n", 1}, {"3\n", 3}, {"5\n2\n", 2}, {"y\n0\n", 0}, {"two\n4\n", 4}, {"-1\n\n", 1},
    };
    for (const Case& c : cases) {
        answers(c.input);
        EXPECT_EQ(user_int_ask(" Enter option (1,2,3,4) ", 1, 4), c.value) << c.input;
    }
    // The blanks around the prompt are gone in the log. The answer 4 comes from the row
    // "two\n4\n", where the refused word leaves the second line to be read.
    EXPECT_NE(log().find("Asked (Enter option (1,2,3,4)) answer (4)\n"), std::string::npos);
}

TEST_F(Ask, YesIsAnyAnswerWithAY) {
    // "maybe" holds a y and counts as yes, "nope" holds none and counts as no. A blank line
    // returns the default as given, kNoDefault included, and the typed word "NoDefault" gives
    // kNoDefault even where the default is yes.
    struct Case {
        const char* input;
        int dflt;
        int result;
    } cases[] = {
        {"\n", 1, 1},
        {"\n", 0, 0},
        {"maybe\n", 0, 1},
        {"nope\n", 1, 0},
        {"YES\n", 0, 1},
        {"no\n", 1, 0},
        {"\n", kNoDefault, kNoDefault},
        {"NoDefault\n", 1, kNoDefault},
    };
    for (const Case& c : cases) {
        answers(c.input);
        EXPECT_EQ(user_ok("Continue", c.dflt), c.result) << c.input;
    }
    // There is one blank line for two questions: the first reads it, the second meets the end of
    // the input, and both take their defaults.
    answers("\n");
    user_ok("Go", 1);
    user_ok("Stop", 0);
    EXPECT_NE(out().find("Go [yes] ? "), std::string::npos);
    EXPECT_NE(out().find("Stop [no] ? "), std::string::npos);
}

TEST_F(Ask, EachQuestionIsOneLogLineAndTheSecretIsMasked) {
    answers("/srv/q\nhunter2hunter2\n\n");
    user_path_ask("\nWhere shall we install the QUARNBOX server", "/usr/local/quarn");
    EXPECT_EQ(user_secret_ask("\nPassword for manager control of QUARNBOX", "123"),
              "hunter2hunter2");
    user_ok("Do you want to change any of your answers", 0);
    const std::string l = log();
    // The leading newline of a prompt is not logged, so each question stays on one line. The mask
    // has eight stars for a secret of fourteen characters and so does not tell its length, and a
    // default that was taken is logged as its word, "no".
    EXPECT_EQ(l,
              "Asked (Where shall we install the QUARNBOX server) answer (/srv/q)\n"
              "Asked (Password for manager control of QUARNBOX) answer (********)\n"
              "Asked (Do you want to change any of your answers) answer (no)\n");
    EXPECT_EQ(out().find("hunter2"), std::string::npos) << "the answer is not echoed";
}

TEST_F(Ask, ALongAnswerIsCutAndTheRestOfItsLineDropped) {
    // The row works only while kAnswerMax is below 5000. If the rest of the long line were left in
    // the stream, the second question would get more x's instead of "next".
    answers(std::string(5000, 'x') + "\nnext\n");
    EXPECT_EQ(user_ask("Long", ""), std::string(kAnswerMax, 'x'));
    EXPECT_EQ(user_ask("Then", ""), "next");
}

// xpmsg() writes to the screen and the log, xmsg() to the log alone, and log_error() to both with
// "Error: " in front.
TEST_F(Ask, MessagesGoToTheLogAndErrorsAreMarked) {
    xpmsg("shown %d\n", 1);
    xmsg("logged %s\n", "only");
    log_error("Error opening inetd.conf\n");
    EXPECT_EQ(log(), "shown 1\nlogged only\nError: Error opening inetd.conf\n");
    EXPECT_EQ(out(), "shown 1\nError: Error opening inetd.conf\n");
}

TEST_F(Ask, CommandsRunWithoutAShellAndCannotReadTheAnswers) {
    answers("answer-for-the-installer\n");
    const std::string seen = dir_ + "/seen";
    // The child's standard input is /dev/null, and its one argument keeps
    // the blank and the semicolon that a shell would act on.
    EXPECT_EQ(send_cmd({"/bin/sh", "-c", "cat > \"$0\"; exit 3", seen + " ; x"}), 3);
    EXPECT_TRUE(testutil::exists(seen + " ; x"));
    // An empty file shows that cat met the end of its input at once; had the child inherited the
    // scripted input, the answer would be in here and the next question would find nothing.
    EXPECT_EQ(testutil::read_file(seen + " ; x"), "");
    EXPECT_EQ(user_ask("Still there", ""), "answer-for-the-installer");
    EXPECT_NE(log().find("Spawn (/bin/sh -c"), std::string::npos);
    // 127 is the status shells give for a command that is not found, here returned though no shell
    // is involved.
    EXPECT_EQ(send_cmd({dir_ + "/no-such-program"}), 127);
}

}  // namespace
