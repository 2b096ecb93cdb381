#include "main/prompt.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <sstream>
#include <termios.h>
#include <string>

namespace brinmor::main {
namespace BRINMOR_UNITY_ID {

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
    EXPECT_EQ(got ? *got : got.error().Message(), c.Want);
    EXPECT_EQ(echo.str(), c.Echo);
  }
}

TEST(PromptMasked, AsksAgainUntilTheCheckAcceptsAndRestoresTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(slave, &before), 0);
  const std::string typed = "no\ryes\r";
  ASSERT_EQ(::write(master, typed.data(), typed.size()), ssize_t(typed.size()));
  std::ostringstream out;
  Result<std::string> got = PromptMasked(slave, out, "Word", [](const std::string& s) -> Status {
    if (s != "yes") return Error("say yes");
    return Ok();
  });
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, "yes");
  EXPECT_EQ(out.str(), "Word: **\nsay yes\nWord: ***\n");
  termios after{};
  ASSERT_EQ(::tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  ::close(master);
  ::close(slave);
}

TEST(PromptMasked, ANonTerminalIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::ostringstream out;
  Result<std::string> got = PromptMasked(fds[0], out, "Word");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNotATerminal));
  EXPECT_EQ(out.str(), "");
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::main
