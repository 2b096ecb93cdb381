/*
 * Holds a tree of commands, parses a command line against it and runs the command it names.
 * Execute resets the flags of the tree, has ParseCommandLine turn the arguments into a chain of
 * nodes from the root down, and sets the given flags node by node. Help, the argument policy, the
 * pre-run and the run function follow in that order, and the first failure ends the sequence. Flag
 * texts are checked when they are set and kept as text. A command without streams of its own
 * writes to its parent's.
 */
#include "common/cli/command.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "common/cli/command_line.h"
#include "platform/base/check.h"
#include "platform/base/duration.h"
#include "platform/base/format.h"

namespace brinmor::common::cli {
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

namespace {

// from_chars takes no leading '+', so one is dropped first. The whole text must be used up: "5x"
// stops at the x and fails, as do an empty text and a number too large for T.
template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

bool ParseFloat(std::string_view s, double& out) {
  std::string text(s);
  // On an empty text strtod converts nothing and leaves end at the start, which is also the end,
  // so the check below would accept it.
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

// Gives one part more than there are commas and keeps empty parts: "a,,b" becomes "a", "" and "b",
// and an empty text becomes one empty part.
std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> parts;
  for (;;) {
    size_t comma = s.find(',');
    parts.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return parts;
}

std::string FlagLabel(const FlagSpec& spec) {
  return spec.Shorthand.empty() ? "--" + spec.Name : "-" + spec.Shorthand + ", --" + spec.Name;
}

// Checks one given text against the flag's kind.
Status CheckText(const FlagSpec& spec, std::string_view text) {
  bool ok = true;
  switch (spec.Kind) {
    case FlagKind::kBool:
      ok = ParseBool(text).has_value();
      break;
    case FlagKind::kInt: {
      int64_t v = 0;
      ok = ParseNumber(text, v);
      break;
    }
    case FlagKind::kUint: {
      uint64_t v = 0;
      ok = ParseNumber(text, v);
      break;
    }
    case FlagKind::kFloat: {
      double v = 0;
      ok = ParseFloat(text, v);
      break;
    }
    case FlagKind::kDuration: {
      Result<Duration> d = ParseDuration(text);
      if (!d) return Errorf("invalid argument %q for %q flag: %w", text, FlagLabel(spec), d.error());
      break;
    }
    case FlagKind::kStringMap:
      // Only the presence of '=' is asked for, so "k=" and "=v" both pass.
      ok = text.find('=') != std::string_view::npos;
      break;
    case FlagKind::kString:
    case FlagKind::kStringList:
      break;
  }
  if (!ok) return Errorf("invalid argument %q for %q flag", text, FlagLabel(spec));
  return Ok();
}

std::string KindName(FlagKind kind) {
  switch (kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kString:
      return "string";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kUint:
      return "uint";
    case FlagKind::kFloat:
      return "float";
    case FlagKind::kDuration:
      return "duration";
    case FlagKind::kStringList:
      return "strings";
    case FlagKind::kStringMap:
      return "key=value";
  }
  return "";
}

// The default as help shows it, or nothing for the kind's zero value.
std::string DefaultNote(const FlagSpec& spec) {
  const auto& d = spec.Defaults;
  switch (spec.Kind) {
    case FlagKind::kBool:
      return !d.empty() && ParseBool(d.back()).value_or(false) ? " (default true)" : "";
    case FlagKind::kString:
      return !d.empty() && !d.back().empty() ? " (default " + Quote(d.back()) + ")" : "";
    case FlagKind::kInt:
    case FlagKind::kUint:
    case FlagKind::kFloat:
      return !d.empty() && !d.back().empty() && d.back() != "0" ? " (default " + d.back() + ")" : "";
    case FlagKind::kDuration:
      return !d.empty() && !d.back().empty() && d.back() != "0s" ? " (default " + d.back() + ")" : "";
    case FlagKind::kStringList:
    case FlagKind::kStringMap:
      return d.empty() ? "" : " (default " + ToString(d) + ")";
  }
  return "";
}

// Goes through the whole subtree, since any command in it may have been the target of an earlier
// Execute. A flag left changed would otherwise carry its old value into the next run.
void ResetFlags(Command& cmd) {
  for (const auto& flag : cmd.Flags()) flag->Reset();
  for (const auto& sub : cmd.Commands()) ResetFlags(*sub);
}

Status UnknownCommand(const Command& cmd, const std::vector<std::string>& args) {
  return Errorf("unknown command %q for %q", args.front(), cmd.CommandPath());
}

}  // namespace

std::string Flag::Text() const {
  const auto& v = Values();
  return v.empty() ? std::string() : v.back();
}

bool Flag::Bool() const { return ParseBool(Text()).value_or(false); }

// Collects into a local list and stores it only after each text has passed, so a failure leaves
// the flag as it was. For a list or map, {"x", "y,z"} is split into x, y and z; a scalar is
// overwritten each time, so the last of {"1", "2"} wins, though "1" is checked too.
Status Flag::Set(const std::vector<std::string>& given) {
  std::vector<std::string> values;
  auto check = [this](std::string_view text) -> Status {
    if (!spec_.Check) return CheckText(spec_, text);
    {
      if (Status s = spec_.Check(text); !s)
        return Errorf("invalid argument %q for %q flag: %w", text, FlagLabel(spec_), s.error());
    }
    return Ok();
  };
  for (const std::string& g : given) {
    if (spec_.Kind == FlagKind::kStringList || spec_.Kind == FlagKind::kStringMap) {
      if (g.empty()) continue;  // "--list=" gives the empty list
      for (std::string& part : SplitCommas(g)) {
        BRINMOR_TRY(check(part));
        values.push_back(std::move(part));
      }
    } else {
      BRINMOR_TRY(check(g));
      values = {g};
    }
  }
  values_ = std::move(values);
  // Set even when the list is empty, so that Values() gives the empty list and not the defaults.
  changed_ = true;
  return Ok();
}

void Flag::Reset() {
  changed_ = false;
  values_.clear();
}

ArgsPolicy NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Status {
    if (!args.empty()) return Errorf("%q accepts no arguments, received %d", cmd.CommandPath(), args.size());
    return Ok();
  };
}

ArgsPolicy ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> Status { return Ok(); };
}

ArgsPolicy ExactArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() != n) return Errorf("accepts %d arg(s), received %d", n, args.size());
    return Ok();
  };
}

ArgsPolicy MinimumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() < n) return Errorf("requires at least %d arg(s), only received %d", n, args.size());
    return Ok();
  };
}

ArgsPolicy MaximumNArgs(size_t n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() > n) return Errorf("accepts at most %d arg(s), received %d", n, args.size());
    return Ok();
  };
}

// Both bounds are included: RangeArgs(1, 2) takes one or two arguments and refuses none or three.
ArgsPolicy RangeArgs(size_t min, size_t max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> Status {
    if (args.size() < min || args.size() > max)
      return Errorf("accepts between %d and %d arg(s), received %d", min, max, args.size());
    return Ok();
  };
}

Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {}

Command::~Command() = default;

// For "serve <dir>" find gives 5 and the name is "serve"; without a space it gives npos and substr
// takes the whole line.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::CommandPath() const { return parent_ ? parent_->CommandPath() + " " + Name() : Name(); }

Command* Command::AddCommand(std::unique_ptr<Command> sub) {
  BRINMOR_CHECK(sub != nullptr);
  // The back pointer does not own: the parent holds the child, and CommandPath, Root and the
  // stream lookups climb by it.
  sub->parent_ = this;
  commands_.push_back(std::move(sub));
  return commands_.back().get();
}

Command* Command::Root() {
  Command* c = this;
  while (c->parent_) c = c->parent_;
  return c;
}

Flag& Command::AddFlag(FlagSpec spec) {
  BRINMOR_CHECK(LookupFlag(spec.Name) == nullptr, "flag --" + spec.Name + " defined twice on " + Name());
  BRINMOR_CHECK(!spec.Name.empty() && spec.Shorthand.size() <= 1, "bad flag name --" + spec.Name);
  BRINMOR_CHECK(spec.Name != "help" && spec.Shorthand != "h", "-h, --help is every command's own flag");
  flags_.push_back(std::make_unique<Flag>(std::move(spec)));
  return *flags_.back();
}

Flag& Command::AddBoolFlag(std::string name, std::string shorthand, bool value, std::string usage) {
  FlagSpec spec;
  spec.Name = std::move(name);
  spec.Shorthand = std::move(shorthand);
  spec.Usage = std::move(usage);
  spec.Kind = FlagKind::kBool;
  spec.Defaults = {value ? "true" : "false"};
  return AddFlag(std::move(spec));
}

Flag& Command::AddStringFlag(std::string name, std::string shorthand, std::string value, std::string usage) {
  FlagSpec spec;
  spec.Name = std::move(name);
  spec.Shorthand = std::move(shorthand);
  spec.Usage = std::move(usage);
  spec.Kind = FlagKind::kString;
  spec.Defaults = {std::move(value)};
  return AddFlag(std::move(spec));
}

const Flag* Command::LookupFlag(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->Name() == name) return f.get();
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) {
  return const_cast<Flag*>(static_cast<const Command*>(this)->LookupFlag(name));
}

// The nearest stream set on the way up wins. It is looked up at each call, so a later SetOut on an
// ancestor takes effect at once.
std::ostream& Command::Out() const {
  if (out_) return *out_;
  return parent_ ? parent_->Out() : std::cout;
}

std::ostream& Command::Err() const {
  if (err_) return *err_;
  return parent_ ? parent_->Err() : std::cerr;
}

std::string Command::Help() const {
  std::ostringstream out;
  const std::string& about = long_.empty() ? short_ : long_;
  if (!about.empty()) out << about << "\n\n";
  out << "Usage:\n";
  // Only the parent's path, since use_ itself starts with the command's name: "prog " and "serve
  // <dir>" give "prog serve <dir> [flags]".
  std::string prefix = parent_ ? parent_->CommandPath() + " " : "";
  if (Runnable()) out << "  " << prefix << use_ << " [flags]\n";
  if (!commands_.empty()) out << "  " << CommandPath() << " [command]\n";

  if (!commands_.empty()) {
    size_t width = 0;
    for (const auto& c : commands_) width = std::max(width, c->Name().size());
    out << "\nCommands:\n";
    for (const auto& c : commands_) {
      std::string name = c->Name();
      out << "  " << name << std::string(width - name.size() + 3, ' ') << c->Short() << "\n";
    }
  }

  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& f : flags_) {
    const FlagSpec& s = f->Spec();
    if (s.Hidden) continue;
    // Six spaces take the place of the indent and shorthand, so that the long names line up
    // whether or not a flag has one.
    std::string left = s.Shorthand.empty() ? "      --" + s.Name : "  -" + s.Shorthand + ", --" + s.Name;
    if (std::string type = KindName(s.Kind); !type.empty()) left += " " + type;
    rows.emplace_back(std::move(left), s.Usage + DefaultNote(s));
  }
  rows.emplace_back("  -h, --help", "help for " + Name());
  size_t width = 0;
  // All rows are gathered first because the padding depends on the longest: with width 21, a left
  // part of 16 characters gets 21 - 16 + 3 = 8 spaces. Hidden flags have no row and so do not
  // widen the column.
  for (const auto& r : rows) width = std::max(width, r.first.size());
  out << "\nFlags:\n";
  for (const auto& [left, right] : rows) out << left << std::string(width - left.size() + 3, ' ') << right << "\n";
  if (!commands_.empty())
    out << "\nUse \"" << CommandPath() << " [command] --help\" for more information about a command.\n";
  return out.str();
}

Status Command::Execute(brinmor::Context ctx, const std::vector<std::string>& args) {
  // Comes before parsing, as the loop below sets only the flags that were given and the others
  // must show their defaults.
  ResetFlags(*this);
  BRINMOR_TRY_ASSIGN(std::vector<internal::ParsedNode> chain, internal::ParseCommandLine(*this, args));
  internal::ParsedNode& target = chain.back();
  Command& cmd = *target.Cmd;

  for (internal::ParsedNode& n : chain) {
    // Arguments left on a command above the target are words no subcommand matched, such as
    // "extra" in "prog extra serve".
    if (&n != &target && !n.Args.empty()) return UnknownCommand(*n.Cmd, n.Args);
    for (auto& [flag, given] : n.Given) {
      BRINMOR_TRY(flag->Set(given));
      if (flag->Spec().Deprecated)
        cmd.Err() << "Flag --" << flag->Name() << " has been deprecated, " << *flag->Spec().Deprecated << "\n";
    }
  }

  // Help asked for on any command of the chain shows the help of the deepest one. It comes after
  // the flags are set, so a bad flag value is reported even with --help, and before the argument
  // policy, so missing arguments do not hide the help.
  bool help = std::any_of(chain.begin(), chain.end(), [](const internal::ParsedNode& n) { return n.Help; });
  if (help) {
    cmd.Out() << cmd.Help();
    return Ok();
  }
  if (!cmd.Runnable()) {
    if (!target.Args.empty()) return UnknownCommand(cmd, target.Args);
    cmd.Out() << cmd.Help();
    return Ok();
  }
  if (cmd.args_) BRINMOR_TRY(cmd.args_(cmd, target.Args));
  cmd.SetContext(ctx);
  if (cmd.pre_run_) {
    brinmor::Context pre_ctx = cmd.Context();  // a copy: the pre-run may replace the command's context
    BRINMOR_TRY(cmd.pre_run_(pre_ctx, cmd, target.Args));
  }
  // Read again because the pre-run may have called SetContext; passing ctx here would lose what it
  // added.
  brinmor::Context run_ctx = cmd.Context();
  return cmd.run_(run_ctx, cmd, target.Args);
}

int ExecuteMain(Command& root, brinmor::Context ctx, int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  Status s = root.Execute(ctx, args);
  if (!s) {
    root.Err() << "Error: " << s.error().Message() << "\n";
    if (const auto* exit = s.error().As<ExitStatusError>()) return exit->ExitCode;
    return 1;
  }
  return 0;
}

}  // namespace brinmor::common::cli
