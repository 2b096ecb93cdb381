/*
 * Gathers a command's file, variables and flags into one JSON value through a Loader, then decodes
 * that value twice: into CommonConfig, which sets up the logger, and into the caller's own record.
 * Records arrive here as a TypeInfo and an untyped pointer, supplied by the templates of config.h,
 * so the pointer must address an object of exactly that type.
 */
#include "common/cli/config.h"

#include <nlohmann/json.hpp>

#include "common/cli/command.h"
#include "common/cli/loader.h"
#include "common/cli/names.h"
#include "common/util/home.h"
#include "platform/base/format.h"
#include "platform/record/decode.h"

namespace brinmor::common::cli {
namespace {

// Walks up the parents, inserting each at the front, so a root whose use is "a" with a child "b"
// gives "a-b".
std::string BaseName(const Command& cmd) {
  std::vector<const Command*> chain;
  for (const Command* c = &cmd; c != nullptr; c = c->Parent()) chain.insert(chain.begin(), c);
  std::string name;
  for (const Command* c : chain) name += (name.empty() ? "" : "-") + c->Use();
  return name;
}

Status Unmarshal(const nlohmann::ordered_json& settings, const platform::record::TypeInfo& type, void* cfg) {
  return platform::record::DecodeValue(settings, type, cfg, platform::record::DecodeOptions{});
}

}  // namespace

const platform::record::Record<CommonConfig>& CommonConfig::Fields() {
  static const auto fields =
      platform::record::Record<CommonConfig>().Field(BRINMOR_FIELD(Logging), "log").Doc("logging settings");
  return fields;
}

InitConfigOption WithConfigureLogging(bool on) {
  return [on](InitConfigOptions& o) { o.ConfigureLogging = on; };
}

void ConfigureConfigFile(Loader& loader, std::string_view org, std::string_view app, const Command& cmd) {
  // An explicit file ends the setup here: no folder is searched, and its absence is a failure
  // instead of the not-found case that ReadConfigFile lets pass.
  if (const Flag* flag = cmd.LookupFlag("config"); flag != nullptr && !flag->Text().empty()) {
    loader.SetConfigFile(flag->Text());
    return;
  }
  // The search stops at the first folder that holds a match, so a file in /etc hides one under the
  // home folder.
  loader.AddConfigPath(Sprintf("/etc/%s/%s", org, app));
  Result<std::string> home = common::util::HomeDir();
  loader.AddConfigPath(home ? Sprintf("%s/.config/%s/%s", *home, org, app) : std::string("/config"));
  loader.SetConfigName(BaseName(cmd));
}

Status ReadConfigFile(Loader& loader) {
  Status s = loader.ReadInConfig();
  if (!s && !s.error().Is(ErrConfigFileNotFound)) return Errorf("fatal error reading config file: %w", s.error());
  return Ok();
}

namespace internal {

Result<CommonConfig> InitConfigValue(std::string_view org, std::string_view app, const Command& cmd,
                                     const platform::record::TypeInfo& type, void* cfg,
                                     const std::vector<InitConfigOption>& opts) {
  InitConfigOptions options;
  for (const auto& opt : opts) opt(options);
  if (Status s = ValidateOrgAndAppName(org, app); !s) return Errorf("error validating org and app name: %w", s.error());

  Loader loader;
  loader.SetEnvPrefix(std::string(app));
  loader.BindFlags(cmd);
  ConfigureConfigFile(loader, org, app, cmd);
  loader.AutomaticEnv();
  BRINMOR_TRY(ReadConfigFile(loader));

  nlohmann::ordered_json settings = loader.AllSettings();
  CommonConfig common;
  BRINMOR_TRY(Unmarshal(settings, platform::record::TypeOf<CommonConfig>(), &common));
  // Done before the caller's record is decoded, so the logger is already in force if that step
  // fails.
  if (options.ConfigureLogging) common::cli::ConfigureCmdLogger({}, common.Logging);
  BRINMOR_TRY(Unmarshal(settings, type, cfg));
  return common;
}

Status UnmarshalConfigValue(const Loader& loader, const platform::record::TypeInfo& type, void* cfg) {
  return Unmarshal(loader.AllSettings(), type, cfg);
}

Status DecodeConfigFileWith(const std::string& path,
                            const std::function<Status(const nlohmann::ordered_json& settings)>& decode) {
  // With no flags bound and AutomaticEnv not called, the settings are those of the file alone.
  Loader loader;
  if (!path.empty()) loader.SetConfigFile(path);
  if (Status s = loader.ReadInConfig(); !s) return Errorf("reading config file: %w", s.error());
  return decode(loader.AllSettings());
}

}  // namespace internal
}  // namespace brinmor::common::cli
