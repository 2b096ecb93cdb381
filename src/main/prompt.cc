/*
 * Turns single typed bytes into answers for text, yes/no, secret and menu questions. NextKey folds
 * bytes into key presses; ReadEntry builds one line from them for the text-like questions, while
 * AskMenu acts on the presses directly. For a real terminal, OnTerminal switches to raw mode
 * through RawTerminal, runs one question on an FdSource over the same descriptor, and restores the
 * mode as it returns. Raw mode turns off the terminal's own echo and signals, so the questions
 * must print what is typed and handle Ctrl-C as a byte.
 */
#include "main/prompt.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "platform/base/defer.h"
#include "platform/base/format.h"

namespace brinmor::main {
namespace {

constexpr char kEscape = 0x1b;
constexpr const char* kCyan = "\x1b[36m";
constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kReset = "\x1b[0m";

// UTF-8 bytes after the first of a character have the form 10xxxxxx. In "é" (C3 A9), C3 masks to
// C0 and starts the character, while A9 masks to 80 and continues it.
bool ContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t Characters(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !ContinuationByte(c); }));
}

// What a key press means to the questions.
enum class Key { kChar, kEnter, kBackspace, kInterrupt, kEndOfInput, kUp, kDown, kIgnored };

// A multi-byte character arrives as several kChar presses, one for each byte.
struct Press {
  Key What = Key::kIgnored;
  char Byte = 0;  // of kChar
};

// The next key: one byte, or a whole escape sequence (cursor keys and the like). A byte source
// that ends is kEndOfInput; Ctrl-D is reported as kEndOfInput too, and the entry decides.
Press NextKey(const ByteSource& next, bool* ctrl_d) {
  *ctrl_d = false;
  std::optional<char> c = next();
  if (!c) return {Key::kEndOfInput};
  switch (*c) {
    case '\r':
    case '\n':
      return {Key::kEnter};
    case 0x03:
      return {Key::kInterrupt};
    case 0x04:
      *ctrl_d = true;
      return {Key::kEndOfInput};
    case 0x7f:
    case 0x08:
      return {Key::kBackspace};
    case kEscape: {
      // CSI ("ESC [") and SS3 ("ESC O") sequences end with a byte from '@' to '~'.
      std::optional<char> intro = next();
      if (!intro) return {Key::kEndOfInput};
      // Any other byte after ESC is used up with it, so Alt-x, sent as ESC x, types nothing.
      if (*intro != '[' && *intro != 'O') return {Key::kIgnored};
      // Parameter bytes lie below '@' and are skipped: in ESC [ 1 ; 5 A the loop passes "1;5" and
      // ends at 'A', giving kUp. Stopping earlier would leave the rest to be read as typed text.
      for (;;) {
        std::optional<char> b = next();
        if (!b) return {Key::kEndOfInput};
        if (*b >= '@' && *b <= '~') {
          if (*b == 'A') return {Key::kUp};
          if (*b == 'B') return {Key::kDown};
          return {Key::kIgnored};
        }
      }
    }
    default:
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, and
      // every multi-byte character would be dropped as a control byte.
      if (static_cast<unsigned char>(*c) < 0x20) return {Key::kIgnored};
      return {Key::kChar, *c};
  }
}

// Collects presses until Enter or an error; masked changes only the echo, never the returned
// entry. Each continue goes on to the next press of the outer loop.
Result<std::string> ReadEntry(const ByteSource& next, std::ostream& echo, bool masked) {
  std::string entry;
  for (;;) {
    bool ctrl_d = false;
    Press p = NextKey(next, &ctrl_d);
    switch (p.What) {
      case Key::kEnter:
        return entry;
      case Key::kInterrupt:
        return Error(ErrPromptInterrupted);
      case Key::kEndOfInput:
        // Ctrl-D ends only an empty entry, as a shell's line editor does.
        if (ctrl_d && !entry.empty()) continue;
        return Error(ErrPromptEOF);
      case Key::kBackspace:
        // Echoing an erase here would eat into the prompt, as nothing of the entry is on the
        // screen.
        if (entry.empty()) continue;
        // Takes back the whole last character, however many bytes it has.
        while (!entry.empty() && ContinuationByte(entry.back())) entry.pop_back();
        // The loop above has removed the continuation bytes, so this removes the first byte of the
        // character: for "é", A9 goes there and C3 here.
        if (!entry.empty()) entry.pop_back();
        echo << "\b \b" << std::flush;
        continue;
      case Key::kChar:
        entry.push_back(p.Byte);
        if (masked) {
          if (!ContinuationByte(p.Byte)) echo << '*' << std::flush;
        } else {
          echo << p.Byte << std::flush;
        }
        continue;
      default:
        continue;
    }
  }
}

std::string MenuRow(const MenuItem& item, bool active) {
  std::string label = item.Label;
  // The comparison comes first because the subtraction is unsigned: "One" gets 18 - 3 = 15 blanks,
  // while a label of 20 characters gets none instead of a huge wrapped count.
  label.append(kMenuLabelWidth > Characters(label) ? kMenuLabelWidth - Characters(label) : 0, ' ');
  if (active) return "▶ " + std::string(kCyan) + label + kReset + " — " + item.Description;
  return "  " + label + " — " + item.Description;
}

// Clears each line before writing it, and leaves the cursor on the line below the last row.
// AskMenu relies on that position when it moves up by the number of rows.
void DrawRows(std::ostream& out, const std::vector<MenuItem>& items, size_t cursor) {
  for (size_t i = 0; i < items.size(); ++i) out << "\r\x1b[2K" << MenuRow(items[i], i == cursor) << "\n";
  out << std::flush;
}

// Raw mode for the life of the value: byte by byte, no echo, and Ctrl-C as a byte, so that the
// questions draw their own echo and the terminal is restored before the command ends.
class RawTerminal {
 public:
  explicit RawTerminal(int fd) : fd_(fd) {
    if (::isatty(fd) != 1 || ::tcgetattr(fd, &saved_) != 0) return;
    termios raw = saved_;
    // Only local flags change. Output processing stays as it was, so "\n" is still translated as
    // the terminal was set up to do.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG);
    // One byte at least and no timeout: a read blocks until a key arrives.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // TCSANOW keeps input that is already waiting, so answers typed ahead still reach the
    // question. ok_ stays false on failure, and the destructor then leaves the terminal alone.
    ok_ = ::tcsetattr(fd, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (ok_) ::tcsetattr(fd_, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;
  bool Ok() const { return ok_; }

 private:
  int fd_;
  termios saved_{};
  bool ok_ = false;
};

// Reads one byte per call and buffers nothing, so bytes typed past the current answer stay in the
// terminal for the next question. A read cut short by a signal is retried; any other failure
// counts as the end of the input.
ByteSource FdSource(int fd) {
  return [fd]() -> std::optional<char> {
    char c;
    for (;;) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) return c;
      if (n < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
  };
}

// Runs ask with the terminal at fd in raw mode.
template <class T, class F>
Result<T> OnTerminal(int fd, F ask) {
  RawTerminal raw(fd);
  // Fails before ask runs, so no prompt is printed when there is no terminal.
  if (!raw.Ok()) return Error(ErrNotATerminal);
  return ask(FdSource(fd));
}

}  // namespace

Result<std::string> ReadMasked(const ByteSource& next, std::ostream& echo) { return ReadEntry(next, echo, true); }

Result<std::string> ReadLine(const ByteSource& next, std::ostream& echo) { return ReadEntry(next, echo, false); }

Result<std::string> AskText(const ByteSource& next, std::ostream& out, std::string_view label,
                            std::string_view default_value, const AnswerCheck& check) {
  const std::string prompt =
      default_value.empty() ? Sprintf("%s: ", label) : Sprintf("%s [%s]: ", label, default_value);
  for (;;) {
    out << prompt << std::flush;
    Result<std::string> answer = ReadLine(next, out);
    // Enter is not echoed by ReadLine, so the line is ended here, also after an interrupt.
    out << "\n" << std::flush;
    if (!answer) return answer;
    if (answer->empty()) return std::string(default_value);
    if (!check) return answer;
    Status ok = check(*answer);
    if (ok) return answer;
    out << ok.error().Message() << "\n";
  }
}

Result<bool> AskConfirm(const ByteSource& next, std::ostream& out, std::string_view label, bool default_yes) {
  out << label << (default_yes ? "? [Y/n] " : "? [y/N] ") << std::flush;
  Result<std::string> answer = ReadLine(next, out);
  out << "\n" << std::flush;
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return default_yes;
  return *answer == "y" || *answer == "Y";
}

// An empty entry has no default to fall back on: it goes to the check, or is returned as it is
// when there is none.
Result<std::string> AskSecret(const ByteSource& next, std::ostream& out, std::string_view label,
                              const AnswerCheck& check) {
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

Result<size_t> AskMenu(const ByteSource& next, std::ostream& out, std::string_view label,
                       const std::vector<MenuItem>& items, size_t start) {
  if (items.empty()) return Error("a menu needs at least one row");
  size_t cursor = start < items.size() ? start : 0;
  out << label << "\n";
  DrawRows(out, items, cursor);
  for (;;) {
    // The flag is not looked at afterwards: a menu has no partial entry, so Ctrl-D ends it at any
    // time.
    bool ctrl_d = false;
    Press p = NextKey(next, &ctrl_d);
    switch (p.What) {
      case Key::kInterrupt:
        return Error(ErrPromptInterrupted);
      case Key::kEndOfInput:
        return Error(ErrPromptEOF);
      case Key::kUp:
      case Key::kDown: {
        // Both ends are held without wrapping: with 3 rows, down from row 2 gives min(3, 2) = 2,
        // and up from row 0 stays at 0, where subtracting would wrap.
        size_t moved = p.What == Key::kUp ? (cursor > 0 ? cursor - 1 : cursor)
                                          : std::min(cursor + 1, items.size() - 1);
        if (moved == cursor) continue;
        cursor = moved;
        // Back to the first row, so that DrawRows overwrites the old rows in place.
        out << Sprintf("\x1b[%dA", items.size());
        DrawRows(out, items, cursor);
        continue;
      }
      case Key::kEnter:
        // The rows give way to the choice.
        out << Sprintf("\x1b[%dA", items.size()) << "\r\x1b[J"
            << "✓ " << kGreen << items[cursor].Label << kReset << "\n"
            << std::flush;
        return cursor;
      default:
        continue;
    }
  }
}

Result<std::string> TerminalPrompter::Text(const std::string& label, const std::string& default_value,
                                           const AnswerCheck& check) {
  return OnTerminal<std::string>(fd_, [&](const ByteSource& next) { return AskText(next, out_, label, default_value, check); });
}

Result<bool> TerminalPrompter::Confirm(const std::string& label, bool default_yes) {
  return OnTerminal<bool>(fd_, [&](const ByteSource& next) { return AskConfirm(next, out_, label, default_yes); });
}

Result<std::string> TerminalPrompter::Secret(const std::string& label, const AnswerCheck& check) {
  return OnTerminal<std::string>(fd_, [&](const ByteSource& next) { return AskSecret(next, out_, label, check); });
}

Result<size_t> TerminalPrompter::Menu(const std::string& label, const std::vector<MenuItem>& items, size_t start) {
  return OnTerminal<size_t>(fd_, [&](const ByteSource& next) -> Result<size_t> {
    // The cursor is hidden while the rows are drawn, and shown again on every way out.
    out_ << "\x1b[?25l";
    Defer show([&] { out_ << "\x1b[?25h" << std::flush; });
    return AskMenu(next, out_, label, items, start);
  });
}

Result<std::string> PromptMasked(int fd, std::ostream& out, std::string_view label,
                                 const std::function<Status(const std::string&)>& check) {
  return OnTerminal<std::string>(fd, [&](const ByteSource& next) { return AskSecret(next, out, label, check); });
}

}  // namespace brinmor::main
