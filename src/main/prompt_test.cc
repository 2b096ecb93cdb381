/*
 * Drives the questions with scripted key bytes and compares both the answer and the exact output.
 * Most tests feed a string through From and collect the echo in a string stream, with no terminal
 * involved. The PromptTerminal and PromptMasked tests go through a pseudo-terminal or a pipe
 * instead, to cover raw mode, its restoration and the refusal of other descriptors. In the
 * pseudo-terminal tests the typing is written before the first question is asked, so they depend
 * on pending input surviving the mode changes.
 */
#include "main/prompt.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <termios.h>
#include <string>
#include <vector>

namespace brinmor::main {
namespace BRINMOR_UNITY_ID {

// The position is shared because a std::function can be copied: all copies then go on from the
// same byte. The text is captured by value, so a temporary may be passed in. Once it is used up,
// each further call reports the end of the input.
ByteSource From(const std::string& text) {
  auto at = std::make_shared<size_t>(0);
  return [text, at]() -> std::optional<char> {
    if (*at >= text.size()) return std::nullopt;
    return text[(*at)++];
  };
}

TEST(PromptReadMasked, EntriesAndTheirEcho) {
  struct Case {
    const char* Name;
    std::string Typed;
    std::string Want;  // the entry, or the error's text
    std::string Echo;
  };
  // Literals such as "\x7f" "c" are split because a hex escape takes every hex digit that follows:
  // "\x7fc" would be read as one escape. In the backspace case the echo is two stars, then "\b \b"
  // to blank the second, then a star for 'c'.
  const Case cases[] = {
      {"enter", "secret\r", "secret", "******"},
      {"line feed", "secret\nmore", "secret", "******"},
      {"empty", "\r", "", ""},
      {"backspace", "ab\x7f" "c\r", "ac", "**\b \b*"},
      {"backspace on nothing", "\x7f\x08x\r", "x", "*"},
      {"multi-byte characters are one star each", "\xc3\xa9\xc3\xa9\r", "\xc3\xa9\xc3\xa9", "**"},
      {"backspace takes a whole character", "a\xc3\xa9\x7f\r", "a", "**\b \b"},
      {"ctrl-d inside an entry is ignored", "a\x04" "b\r", "ab", "**"},
      {"ctrl-c", "ab\x03", "^C", "**"},
      {"ctrl-d on an empty entry", "\x04", "EOF", ""},
      {"end of input", "abc", "EOF", "***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream echo;
    Result<std::string> got = ReadMasked(From(c.Typed), echo);
    // Folds both outcomes into one string, so that a row can expect either an entry or an error
    // text.
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
    EXPECT_EQ(echo.str(), c.Echo);
  }
}

TEST(PromptReadLine, EchoesWhatIsTypedAndSkipsKeysThatAreNotText) {
  struct Case {
    const char* Name;
    std::string Typed;
    std::string Want;  // the entry, or the error's text
    std::string Echo;
  };
  // In the cursor-key row, 'A' ends the first sequence, so the 'b' after it is text again; the 'B'
  // of ESC O B is part of the second sequence and must not show up in the entry.
  const Case cases[] = {
      {"plain", "tcp\r", "tcp", "tcp"},
      {"backspace", "ab\x7f" "c\r", "ac", "ab\b \bc"},
      {"cursor keys are no text", "a\x1b[Ab\x1bOB\r", "ab", "ab"},
      {"other control bytes are no text", "a\tb\x01\r", "ab", "ab"},
      {"ctrl-c", "a\x03", "^C", "a"},
      {"end of input", "a", "EOF", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream echo;
    Result<std::string> got = ReadLine(From(c.Typed), echo);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
    EXPECT_EQ(echo.str(), c.Echo);
  }
}

// Accepts an empty string, since nothing in it is a non-digit.
Status PromptOnlyDigits(const std::string& s) {
  if (s.find_first_not_of("0123456789") != std::string::npos) return Error("digits only");
  return Ok();
}

TEST(PromptAskText, DefaultsAndChecks) {
  struct Case {
    const char* Name;
    std::string Default;
    bool Checked;
    std::string Typed;
    std::string Want;  // the answer, or the error's text
    std::string Out;
  };
  // The refused row shows the whole round: 'x' is echoed, the message follows on its own line, the
  // prompt is printed again and '8' is taken. The "not digits" default would fail the check, which
  // proves that Enter returns the default without calling it.
  const Case cases[] = {
      {"enter takes the default", "127.0.0.1:22", false, "\r", "127.0.0.1:22", "Port [127.0.0.1:22]: \n"},
      {"an answer is taken as typed", "22", false, " x \r", " x ", "Port [22]: " " x " "\n"},
      {"no default, no brackets", "", false, "7\r", "7", "Port: 7\n"},
      {"a refused answer is asked again", "22", true, "x\r8\r", "8", "Port [22]: x\ndigits only\nPort [22]: 8\n"},
      {"an empty answer passes the check", "not digits", true, "\r", "not digits", "Port [not digits]: \n"},
      {"interrupt", "22", true, "\x03", "^C", "Port [22]: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    // Left empty when the row is unchecked; AskText tests for that and takes the answer without a
    // call.
    AnswerCheck check;
    if (c.Checked) check = PromptOnlyDigits;
    Result<std::string> got = AskText(From(c.Typed), out, "Port", c.Default, check);
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
    EXPECT_EQ(out.str(), c.Out);
  }
}

TEST(PromptAskConfirm, OnlyYIsYesAndEnterIsTheDefault) {
  struct Case {
    std::string Typed;
    bool Default;
    std::optional<bool> Want;  // none: an error
    std::string Prompt;
  };
  // "yes" counts as no because the whole answer is compared with "y" and "Y".
  const Case cases[] = {
      {"\r", true, true, "Go? [Y/n] "},     {"\r", false, false, "Go? [y/N] "},  {"y\r", false, true, "Go? [y/N] "},
      {"Y\r", false, true, "Go? [y/N] "},   {"n\r", true, false, "Go? [Y/n] "},  {"yes\r", true, false, "Go? [Y/n] "},
      {"x\r", true, false, "Go? [Y/n] "},   {"\x03", true, std::nullopt, "Go? [Y/n] "},
      {"", true, std::nullopt, "Go? [Y/n] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Typed + (c.Default ? " default yes" : " default no"));
    std::ostringstream out;
    Result<bool> got = AskConfirm(From(c.Typed), out, "Go", c.Default);
    EXPECT_EQ(got ? std::optional<bool>(*got) : std::nullopt, c.Want);
    // Only the start is compared, since the echo of the typed answer and a line end follow the
    // prompt.
    EXPECT_TRUE(out.str().starts_with(c.Prompt)) << out.str();
  }
}

TEST(PromptAskSecret, MasksAndAsksAgainUntilTheCheckAccepts) {
  std::ostringstream out;
  // The first entry is refused and the second accepted within one call. Both show as two stars, so
  // the expected output holds none of the typed characters.
  Result<std::string> got = AskSecret(From("ab\r12\r"), out, "  Pin", PromptOnlyDigits);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "12");
  EXPECT_EQ(out.str(), "  Pin: **\ndigits only\n  Pin: **\n");
}

// Built once and handed out by reference. The labels are 3, 3 and 5 characters long, so the
// drawing test sees different amounts of padding.
const std::vector<MenuItem>& PromptMenuRows() {
  static const std::vector<MenuItem> rows = {{"One", "first"}, {"Two", "second"}, {"Three", "third"}};
  return rows;
}

TEST(PromptAskMenu, CursorKeysMoveWithinTheRows) {
  struct Case {
    const char* Name;
    size_t Start;
    std::string Typed;
    std::optional<size_t> Want;  // none: an error
  };
  // Up and down are tried past both ends: from row 1, three downs reach row 2 and stay there. ESC
  // [ C is a complete sequence that means nothing to the menu, so it is dropped whole, as is the
  // plain 'x'.
  const Case cases[] = {
      {"enter takes the starting row", 1, "\r", 1},
      {"down", 0, "\x1b[B\r", 1},
      {"down in application mode", 0, "\x1bOB\r", 1},
      {"up", 2, "\x1b[A\r", 1},
      {"stops at the last row", 1, "\x1b[B\x1b[B\x1b[B\r", 2},
      {"stops at the first row", 1, "\x1b[A\x1b[A\r", 0},
      {"a start out of range is the first row", 7, "\r", 0},
      {"other keys do nothing", 0, "x\x1b[C\r", 0},
      {"interrupt", 0, "\x1b[B\x03", std::nullopt},
      {"end of input", 0, "\x1b[B", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    Result<size_t> got = AskMenu(From(c.Typed), out, "Pick", PromptMenuRows(), c.Start);
    EXPECT_EQ(got ? std::optional<size_t>(*got) : std::nullopt, c.Want);
  }
}

TEST(PromptAskMenu, DrawsTheRowsAndThenTheChoice) {
  std::ostringstream out;
  Result<size_t> got = AskMenu(From("\x1b[B\r"), out, "Pick", PromptMenuRows(), 0);
  // 99 is no row of the menu, so an error cannot pass for a choice.
  ASSERT_EQ(got.value_or(99), 1u);
  // "One" is followed by 15 blanks to fill 18 columns, and the colour is reset only after them.
  const std::string first = "\r\x1b[2K▶ \x1b[36mOne               \x1b[0m — first\n"
                            "\r\x1b[2K  Two                — second\n"
                            "\r\x1b[2K  Three              — third\n";
  // Moving up 3 lines returns to the first row; all three rows are then drawn again, with the
  // marker now on "Two".
  const std::string moved = "\x1b[3A"
                            "\r\x1b[2K  One                — first\n"
                            "\r\x1b[2K▶ \x1b[36mTwo               \x1b[0m — second\n"
                            "\r\x1b[2K  Three              — third\n";
  EXPECT_EQ(out.str(), "Pick\n" + first + moved + "\x1b[3A\r\x1b[J✓ \x1b[32mTwo\x1b[0m\n");
  // An empty menu must fail even though an Enter is waiting.
  std::ostringstream none;
  EXPECT_FALSE(AskMenu(From("\r"), none, "Pick", {}, 0).has_value());
}

TEST(PromptTerminal, EveryQuestionRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // The line discipline reads what is typed as it arrives: with signals on, the Ctrl-C below
  // would be taken as a signal before the first question turned them off.
  before.c_lflag &= ~static_cast<tcflag_t>(ISIG);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &before), 0);
  // Line mode must be on beforehand, or restored() could hold without any question having changed
  // and restored it.
  ASSERT_NE(before.c_lflag & ICANON, 0u);
  // Answers for all five questions in one write: a text, a yes, a step down with Enter, a secret
  // and a Ctrl-C. Each question must stop reading at its own last byte, or the following ones
  // would get the wrong input.
  const std::string typed = "hi\ry\r\x1b[B\rsecret\r\x03";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::ostringstream out;
  TerminalPrompter prompts(slave, out);
  // Compares the local flags, which hold the line mode, echo and signal bits that raw mode clears.
  auto restored = [&] {
    termios now{};
    return ::tcgetattr(slave, &now) == 0 && now.c_lflag == before.c_lflag;
  };
  // The fallbacks here and below differ from the expected answers, so a failed question cannot
  // pass.
  EXPECT_EQ(prompts.Text("Name", "x", {}).value_or(""), "hi");
  EXPECT_TRUE(restored());
  EXPECT_EQ(prompts.Confirm("Go", false).value_or(false), true);
  EXPECT_TRUE(restored());
  EXPECT_EQ(prompts.Menu("Pick", PromptMenuRows(), 0).value_or(9), 1u);
  EXPECT_TRUE(restored());
  EXPECT_EQ(prompts.Secret("Word", {}).value_or(""), "secret");
  EXPECT_TRUE(restored());
  Result<std::string> interrupted = prompts.Text("Name", "x", {});
  ASSERT_FALSE(interrupted.has_value());
  EXPECT_TRUE(interrupted.error().Is(ErrPromptInterrupted));
  EXPECT_TRUE(restored()) << "the terminal stays raw after an interrupt";
  EXPECT_NE(out.str().find("\x1b[?25h"), std::string::npos) << "the menu shows the cursor again";
  ::close(master);
  ::close(slave);
}

TEST(PromptMasked, AsksAgainUntilTheCheckAcceptsAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  // Both entries are read within a single PromptMasked call, the second after the check has
  // refused the first.
  const std::string typed = "no\ryes\r";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::ostringstream out;
  Result<std::string> got = PromptMasked(slave, out, "Word", [](const std::string& s) -> Status {
    if (s != "yes") return Error("say yes");
    return Ok();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "yes");
  // Two stars for "no" and three for "yes": the echo follows the length of each entry.
  EXPECT_EQ(out.str(), "Word: **\nsay yes\nWord: ***\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

TEST(PromptMasked, ANonTerminalIsRefused) {
  int fds[2];
  // The write end stays open and nothing is written, so a read from this pipe would block; the
  // refusal has to come before any key is read.
  ASSERT_EQ(::pipe(fds), 0);
  std::ostringstream out;
  Result<std::string> got = PromptMasked(fds[0], out, "Word");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNotATerminal));
  // Not even the label may be printed on this path.
  EXPECT_EQ(out.str(), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main
