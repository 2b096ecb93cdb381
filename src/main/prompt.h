#pragma once

// The terminal questions of the interactive commands: masked entry, text questions with a
// default and a check, yes/no questions and a menu moved with the cursor keys. The questions are
// written against a byte source and an output stream, so that tests drive them without a
// terminal; TerminalPrompter runs them on a terminal in raw mode, restored on every way out.

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::main {

inline constexpr Sentinel ErrPromptInterrupted{"^C"};
inline constexpr Sentinel ErrPromptEOF{"EOF"};
inline constexpr Sentinel ErrNotATerminal{"standard input is not a terminal"};

// The next byte typed; none at the end of the input.
using ByteSource = std::function<std::optional<char>()>;

// Accepts an answer, or refuses it with the message shown before the question is asked again.
using AnswerCheck = std::function<Status(const std::string&)>;

// One row of a menu.
struct MenuItem {
  std::string Label;        // padded to the menu's label column
  std::string Description;  // after " — "
};

// The width of a menu's label column, in characters.
inline constexpr size_t kMenuLabelWidth = 18;

// One entry up to Enter, echoing "*" per character (not per byte of a multi-byte one); backspace
// takes back the last character. Ctrl-C fails with ErrPromptInterrupted, the end of the input or
// Ctrl-D on an empty entry with ErrPromptEOF. Other control bytes and cursor-key sequences are
// ignored.
Result<std::string> ReadMasked(const ByteSource& next, std::ostream& echo);
// The same, echoing what is typed.
Result<std::string> ReadLine(const ByteSource& next, std::ostream& echo);

// "label [default]: " (no brackets when the default is empty). An empty answer gives the default
// and passes every check; any other answer is taken as typed once the check (when set) accepts
// it, the question asked again after the check's message until it does.
Result<std::string> AskText(const ByteSource& next, std::ostream& out, std::string_view label,
                            std::string_view default_value, const AnswerCheck& check = {});
// "label? [Y/n] " or "label? [y/N] ": y or Y is yes, an empty answer the default, any other
// answer no.
Result<bool> AskConfirm(const ByteSource& next, std::ostream& out, std::string_view label, bool default_yes);
// Masked "label: ", asked again after the check's message until the check (when set) accepts.
Result<std::string> AskSecret(const ByteSource& next, std::ostream& out, std::string_view label,
                              const AnswerCheck& check = {});
// The label, then every row: the cursor's as "▶ " and its label in cyan, the others indented by
// two blanks, each as the label padded to kMenuLabelWidth, " — " and the description. Up and
// down move the cursor (it stops at the ends), Enter chooses; the rows are then replaced by "✓ "
// and the chosen label in green. The cursor starts on `start` (the first row when out of range).
// Fails on an empty menu.
Result<size_t> AskMenu(const ByteSource& next, std::ostream& out, std::string_view label,
                       const std::vector<MenuItem>& items, size_t start);

// The questions an interactive command asks; a test scripts the answers. Interrupts and the end
// of the input are errors (ErrPromptInterrupted, ErrPromptEOF); a "no" is none.
class Prompter {
 public:
  virtual ~Prompter() = default;
  virtual Result<std::string> Text(const std::string& label, const std::string& default_value,
                                   const AnswerCheck& check) = 0;
  virtual Result<bool> Confirm(const std::string& label, bool default_yes) = 0;
  virtual Result<std::string> Secret(const std::string& label, const AnswerCheck& check) = 0;
  virtual Result<size_t> Menu(const std::string& label, const std::vector<MenuItem>& items, size_t start) = 0;
};

// The questions on the terminal at fd, written to out. Each puts the terminal in raw mode for its
// own time only; ErrNotATerminal when fd is no terminal.
class TerminalPrompter final : public Prompter {
 public:
  TerminalPrompter(int fd, std::ostream& out) : fd_(fd), out_(out) {}

  Result<std::string> Text(const std::string& label, const std::string& default_value,
                           const AnswerCheck& check) override;
  Result<bool> Confirm(const std::string& label, bool default_yes) override;
  Result<std::string> Secret(const std::string& label, const AnswerCheck& check) override;
  Result<size_t> Menu(const std::string& label, const std::vector<MenuItem>& items, size_t start) override;

 private:
  int fd_;
  std::ostream& out_;
};

// Asks on the terminal at fd with "label: " until check (when set) accepts the entry, printing
// its refusal before asking again. Fails with ErrNotATerminal when fd is no terminal; the
// terminal's mode is restored on every way out.
Result<std::string> PromptMasked(int fd, std::ostream& out, std::string_view label,
                                 const std::function<Status(const std::string&)>& check = {});

}  // namespace brinmor::main
