#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::common::cli {

// A boolean as flags and variables write it ("1", "t", "true", "TRUE", "0", "f", ...); none
// when s is no boolean.
std::optional<bool> ParseBool(std::string_view s);

class Command;

// What a flag's values are parsed as. A boolean flag given without a value means true; a list
// flag takes comma-separated values, its first use replacing the default list and each further
// use appending to it; a map flag takes comma-separated key=value pairs.
enum class FlagKind { kBool, kString, kInt, kUint, kFloat, kDuration, kStringList, kStringMap };

struct FlagSpec {
  std::string Name = {};       // long name, without the leading "--"
  // The settings key the flag sets, "."-joined for a key in a section ("status.directory"), which
  // the flag sets only when given; empty: the key named like the flag.
  std::string Key = {};
  std::string Shorthand = {};  // one character, or empty
  std::string Usage = {};  // the flag's text in the help
  FlagKind Kind = FlagKind::kString;  // how the flag's texts are parsed, and whether it takes a value
  // The default in the flag's text form: one text for a scalar (empty: the kind's zero), the
  // elements for a list, key=value pairs for a map.
  std::vector<std::string> Defaults = {};
  bool Hidden = false;
  // When set, using the flag prints this notice on standard error.
  std::optional<std::string> Deprecated = {};
  // A further check of each given text (each element of a list, each pair of a map).
  std::function<Status(std::string_view text)> Check = {};
  // Whether a configuration load lays the default of an unchanged flag over the settings. Off for
  // a generated flag whose default is the record's own default, which the load starts from anyway.
  bool LayDefault = true;
};

// One flag of a command and what the last command line gave it.
class Flag {
 public:
  explicit Flag(FlagSpec spec) : spec_(std::move(spec)) {}

  const FlagSpec& Spec() const { return spec_; }
  const std::string& Name() const { return spec_.Name; }
  // True when the command line set the flag.
  bool Changed() const { return changed_; }
  // The texts of the flag's value: the given ones when changed, else the defaults; a list flag
  // has one text per element, a map flag one key=value text per entry.
  const std::vector<std::string>& Values() const { return changed_ ? values_ : spec_.Defaults; }
  // The last text of the value, or the empty text.
  std::string Text() const;
  // A boolean flag's value (false when the text is not a boolean).
  bool Bool() const;

  // Sets the value from the texts given on a command line; fails on a text the kind refuses.
  Status Set(const std::vector<std::string>& given);
  void Reset();

 private:
  FlagSpec spec_;
  bool changed_ = false;
  std::vector<std::string> values_;
};

// Checks the positional arguments of a command before it runs.
using ArgsPolicy = std::function<Status(const Command& cmd, const std::vector<std::string>& args)>;
ArgsPolicy NoArgs();
ArgsPolicy ArbitraryArgs();
ArgsPolicy ExactArgs(size_t n);
ArgsPolicy MinimumNArgs(size_t n);
ArgsPolicy MaximumNArgs(size_t n);
ArgsPolicy RangeArgs(size_t min, size_t max);

// A node of the command tree: a use line ("sign <dir>"; its first word is the name), help texts,
// flags, a positional-argument policy, an optional run function and subcommands. Running the
// tree parses a command line, picks the command it names and calls that command's run function
// with the context given to Execute; its error travels back to the caller of Execute, and at the
// process's entry to ExecuteMain, which prints it.
class Command {
 public:
  using RunFunc = std::function<Status(brinmor::Context ctx, Command& cmd, const std::vector<std::string>& args)>;

  explicit Command(std::string use, std::string short_help = {}, std::string long_help = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& Use() const { return use_; }
  // The first word of the use line.
  std::string Name() const;
  // The names from the root down, joined by spaces ("brinmor agent init").
  std::string CommandPath() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  void SetShort(std::string text) { short_ = std::move(text); }
  void SetLong(std::string text) { long_ = std::move(text); }

  // Without a policy a runnable command takes any arguments.
  void SetArgs(ArgsPolicy policy) { args_ = std::move(policy); }
  // Runs after the arguments are checked and before the run function; it may set flags and the
  // command's context, which the run function then receives.
  void SetPreRun(RunFunc pre_run) { pre_run_ = std::move(pre_run); }
  void SetRun(RunFunc run) { run_ = std::move(run); }
  const RunFunc& Run() const { return run_; }
  bool Runnable() const { return static_cast<bool>(run_); }

  // The context of the running command: the one given to Execute, as the pre-run or a run option
  // replaced it.
  const brinmor::Context& Context() const { return ctx_; }
  void SetContext(brinmor::Context ctx) { ctx_ = std::move(ctx); }

  Command* AddCommand(std::unique_ptr<Command> sub);
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Commands() const { return commands_; }
  Command* Root();

  // Flags of this command; a name taken twice, or -h or --help (every command has them), is a
  // programming error.
  Flag& AddFlag(FlagSpec spec);
  Flag& AddBoolFlag(std::string name, std::string shorthand, bool value, std::string usage);
  Flag& AddStringFlag(std::string name, std::string shorthand, std::string value, std::string usage);
  const std::vector<std::unique_ptr<Flag>>& Flags() const { return flags_; }
  const Flag* LookupFlag(std::string_view name) const;
  Flag* LookupFlag(std::string_view name);

  // Where the command writes; unset, the parent's streams, and at the root standard output and
  // standard error.
  void SetOut(std::ostream* out) { out_ = out; }
  void SetErr(std::ostream* err) { err_ = err; }
  std::ostream& Out() const;
  std::ostream& Err() const;

  std::string Help() const;

  // Parses args (the program name left out) and runs the command they name. Help asked for with
  // -h or --help, or a command that cannot run given no arguments, prints the help and succeeds.
  Status Execute(brinmor::Context ctx, const std::vector<std::string>& args);

 private:
  std::string use_;
  std::string short_;
  std::string long_;
  ArgsPolicy args_;
  RunFunc pre_run_;
  RunFunc run_;
  brinmor::Context ctx_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> commands_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
};

// A failure that ends the process with a status of its own instead of 1, so that scripts can
// tell it from other failures. Made with Error::Make<ExitStatusError>(status, message).
class ExitStatusError : public ErrorDetail {
 public:
  ExitStatusError(int status, std::string message) : ExitCode(status), Text(std::move(message)) {}
  std::string Message() const override { return Text; }

  int ExitCode;  // the process's exit status, for the command runner
  std::string Text;  // the whole message, as Message() gives it
};

// Runs the tree with the process's command line; on failure prints "Error: " and the message on
// the root's error stream. Returns the process exit status: 0, or on failure the status of an
// ExitStatusError in the error's chain, else 1.
int ExecuteMain(Command& root, brinmor::Context ctx, int argc, const char* const* argv);

}  // namespace brinmor::common::cli
