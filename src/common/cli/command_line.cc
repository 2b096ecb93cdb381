#include "common/cli/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <deque>

#include "platform/base/check.h"

namespace brinmor::common::cli::internal {
namespace {

// What one command of the tree collects while CLI11 parses.
struct Node {
  Command* Cmd = nullptr;
  CLI::App* App = nullptr;
  std::vector<std::string> Args;
  std::vector<std::string> Help;
  std::vector<std::pair<Flag*, std::vector<std::string>>> Given;
};

void Build(Command& cmd, CLI::App& app, std::deque<Node>& nodes) {
  Node& node = nodes.emplace_back();
  node.Cmd = &cmd;
  node.App = &app;
  app.set_help_flag();
  app.add_option("args", node.Args);
  app.add_flag("-h,--help", node.Help);
  node.Given.reserve(cmd.Flags().size());
  for (const auto& flag : cmd.Flags()) {
    const FlagSpec& spec = flag->Spec();
    std::string names = spec.Shorthand.empty() ? "--" + spec.Name : "-" + spec.Shorthand + ",--" + spec.Name;
    auto& slot = node.Given.emplace_back(flag.get(), std::vector<std::string>{}).second;
    if (spec.Kind == FlagKind::kBool) {
      app.add_flag(names, slot)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      app.add_option(names, slot)
          ->expected(1)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    }
  }
  if (!cmd.Commands().empty()) app.require_subcommand(0, 1);
  for (const auto& sub : cmd.Commands()) Build(*sub, *app.add_subcommand(sub->Name(), sub->Short()), nodes);
}

// "--config=" names an empty value, which CLI11 would read as a missing one, and "--json=" as
// "--json". The empty value travels as this marker instead, which no one types, and becomes the
// empty text again once parsed; a boolean flag then refuses it.
constexpr std::string_view kEmptyValue = "\x1e";

std::vector<std::string> MarkEmptyAssignments(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  bool options = true;
  for (const std::string& a : args) {
    if (a == "--") options = false;
    if (options && a.size() > 3 && a.starts_with("--") && a.back() == '=' && a.find('=') == a.size() - 1) {
      out.push_back(a + std::string(kEmptyValue));
      continue;
    }
    out.push_back(a);
  }
  return out;
}

}  // namespace

Result<std::vector<ParsedNode>> ParseCommandLine(Command& root, const std::vector<std::string>& args) {
  CLI::App app(root.Short(), root.Name());
  std::deque<Node> nodes;
  Build(root, app, nodes);

  // CLI11 takes the arguments last first.
  std::vector<std::string> reversed = MarkEmptyAssignments(args);
  std::reverse(reversed.begin(), reversed.end());
  try {
    app.parse(reversed);
  } catch (const std::exception& e) {
    return Error(e.what());
  }

  // The command named is the deepest one parsed.
  std::vector<ParsedNode> chain;
  for (CLI::App* current = &app;;) {
    auto it = std::find_if(nodes.begin(), nodes.end(), [current](const Node& n) { return n.App == current; });
    BRINMOR_CHECK(it != nodes.end());
    ParsedNode& parsed = chain.emplace_back();
    parsed.Cmd = it->Cmd;
    parsed.Args = std::move(it->Args);
    parsed.Help = !it->Help.empty();
    for (auto& [flag, given] : it->Given) {
      if (current->count("--" + flag->Name()) == 0) continue;
      for (std::string& g : given)
        if (g == kEmptyValue) g.clear();
      parsed.Given.emplace_back(flag, std::move(given));
    }
    std::vector<CLI::App*> subs = current->get_subcommands();
    if (subs.empty()) break;
    current = subs.front();
  }
  return chain;
}

}  // namespace brinmor::common::cli::internal
