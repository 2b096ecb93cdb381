#include "main/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

#include "platform/base/defer.h"

namespace brinmor::main {
namespace {

bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Result<std::string> ReadMasked(const ByteSource& next, std::ostream& echo) {
  std::string entry;
  for (;;) {
    std::optional<char> c = next();
    if (!c) return Error(ErrPromptEOF);
    switch (*c) {
      case '\r':
      case '\n':
        return entry;
      case 0x03:
        return Error(ErrPromptInterrupted);
      case 0x04:
        if (entry.empty()) return Error(ErrPromptEOF);
        continue;
      case 0x7f:
      case 0x08:
        if (entry.empty()) continue;
        // Takes back the whole last character, however many bytes it has.
        while (!entry.empty() && ContinuationByte(entry.back())) entry.pop_back();
        if (!entry.empty()) entry.pop_back();
        echo << "\b \b" << std::flush;
        continue;
      default:
        entry.push_back(*c);
        if (!ContinuationByte(*c)) echo << '*' << std::flush;
    }
  }
}

Result<std::string> PromptMasked(int fd, std::ostream& out, std::string_view label,
                                 const std::function<Status(const std::string&)>& check) {
  termios saved{};
  if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved) != 0) return Error(ErrNotATerminal);
  termios raw = saved;
  // Byte by byte, no echo, and Ctrl-C as a byte, so that the entry can be masked and the
  // terminal restored before the command ends.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Error(ErrNotATerminal);
  Defer restore([&] { ::tcsetattr(fd, TCSANOW, &saved); });
  ByteSource next = [fd]() -> std::optional<char> {
    char c;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  };
  for (;;) {
    out << label << ": " << std::flush;
    Result<std::string> entry = ReadMasked(next, out);
    out << "\n" << std::flush;
    if (!entry) return entry;
    if (!check) return entry;
    Status ok = check(*entry);
    if (ok) return entry;
    out << ok.error().Message() << "\n";
  }
}

}  // namespace brinmor::main
