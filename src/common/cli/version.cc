/*
 * Builds a command whose handler writes build information to the command's own output stream. The
 * arguments are moved into the handler's captures, so the returned command carries its own data. A
 * flag read at run time selects between a plain line and a JSON object.
 */
#include "common/cli/version.h"

#include <nlohmann/json.hpp>
#include <ostream>

namespace brinmor::common::cli {

std::unique_ptr<Command> NewVersionCommand(std::string org_name, std::string app_name, BuildInfo info) {
  auto cmd = std::make_unique<Command>(
      "version", "Show version information (use --json for detailed output)",
      "Show version information.\n"
      "\n"
      "By default, this prints a single human-readable line with the application version.\n"
      "Use --json to print detailed version information (including version, commit, and date)\n"
      "as a JSON object.");
  cmd->SetArgs(NoArgs());
  cmd->AddBoolFlag("json", "", false, "Output version information as JSON");
  cmd->SetRun([org_name = std::move(org_name), app_name = std::move(app_name), info = std::move(info)](
                  brinmor::Context, Command& self, const std::vector<std::string>&) -> Status {
    if (self.LookupFlag("json")->Bool()) {
      // The ordered type keeps insertion order, so these assignments fix the order of the printed
      // keys.
      nlohmann::ordered_json doc;
      doc["commit"] = info.Commit;
      doc["date"] = info.Date;
      doc["version"] = info.Version;
      // Invalid UTF-8 is replaced with U+FFFD; the default strict handler would throw out of the
      // command.
      self.Out() << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
    } else {
      self.Out() << org_name << " " << app_name << " " << info.Version << "\n";
    }
    return Ok();
  });
  return cmd;
}

}  // namespace brinmor::common::cli
