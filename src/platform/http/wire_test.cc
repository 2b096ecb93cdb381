#include "platform/http/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace brinmor::platform::http::internal {
namespace BRINMOR_UNITY_ID {

// A value that could end its line or the head is never written; the fields around it are.
TEST(WireTest, FieldsThatWouldSplitTheHeadAreNotWritten) {
  struct Case {
    const char* Name;
    std::string Value;
    std::string Want;  // the X-Value line, or empty when it must not be written
  };
  const Case cases[] = {
      {"plain", "alice", "X-Value: alice\r\n"},
      {"blanks at the ends go", " \talice\t ", "X-Value: alice\r\n"},
      {"a line of its own", "evil\r\nSet-Cookie: injected=1", ""},
      {"the end of the head", "\r\n\r\nHTTP/1.1 200 OK", ""},
      {"a bare line feed", "a\nb", ""},
      {"a bare carriage return", "a\rb", ""},
      {"a NUL", std::string("a\0b", 3), ""},
      {"a trailing line break", "alice\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Header h;
    h.Add("X-Before", "1");
    h.Add("X-Value", c.Value);
    h.Add("X-After", "2");
    const std::string fields = "X-Before: 1\r\n" + c.Want + "X-After: 2\r\n\r\n";
    EXPECT_EQ(SerializeResponseHead(200, h, 11), "HTTP/1.1 200 OK\r\n" + fields);
    EXPECT_EQ(SerializeRequestHead("GET", "/", h), "GET / HTTP/1.1\r\n" + fields);
  }
}

TEST(WireTest, ValidHeaderValue) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},          {"a b\tc", true},          {"\xc3\xa9", true},        {"a\r", false},
      {"\nb", false},      {std::string(1, '\0'), false},
  };
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(ValidHeaderValue(value), want);
  }
}

}  // namespace
}  // namespace brinmor::platform::http::internal
