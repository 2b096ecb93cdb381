#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/cli/logging_config.h"
#include "common/config/decode.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace brinmor::common::cli {

class Command;
class Loader;

// The part of the configuration every command shares. Role records embed it squashed, so `log`
// is a top-level key of their files.
struct CommonConfig {
  common::cli::Config Logging = {};  // "log": the logger of every command

  static const platform::record::Record<CommonConfig>& Fields();
};

// The field by which a role's record embeds its CommonConfig base: `.Field(EmbeddedCommon()).Squash()`.
inline auto EmbeddedCommon() {
  return platform::record::internal::MakeFieldRef("CommonConfig", [](auto& r) -> CommonConfig& { return r; });
}

// A configuration record that checks itself; its error is usually a configcheck::Error of
// findings.
template <class T>
concept Validator = requires(T& t) {
  { t.Validate() } -> std::convertible_to<Status>;
};

struct InitConfigOptions {
  bool ConfigureLogging = true;  // set the command logger from Logging once the configuration is read
};
using InitConfigOption = std::function<void(InitConfigOptions&)>;
// Whether InitConfig configures the process logger from the `log` section (it does by default).
InitConfigOption WithConfigureLogging(bool on);

namespace internal {
Result<CommonConfig> InitConfigValue(std::string_view org, std::string_view app, const Command& cmd,
                                     const platform::record::TypeInfo& type, void* cfg,
                                     const std::vector<InitConfigOption>& opts);
Status UnmarshalConfigValue(const Loader& loader, const platform::record::TypeInfo& type, void* cfg);
Status DecodeConfigFileWith(const std::string& path,
                            const std::function<Status(const nlohmann::ordered_json& settings)>& decode);
}  // namespace internal

// Loads the command's configuration into cfg: the file (--config when set and not empty, else the
// search), variables and flags; configures the process logger from the `log` section; returns
// the shared part it read.
template <platform::record::HasFields T>
Result<CommonConfig> InitConfig(std::string_view org, std::string_view app, const Command& cmd, T* cfg,
                                const std::vector<InitConfigOption>& opts = {}) {
  return internal::InitConfigValue(org, app, cmd, platform::record::TypeOf<T>(), cfg, opts);
}

// Decodes all the loader's settings into cfg, weakly typed, ignoring keys no field takes.
template <platform::record::HasFields T>
Status UnmarshalConfig(const Loader& loader, T* cfg) {
  return internal::UnmarshalConfigValue(loader, platform::record::TypeOf<T>(), cfg);
}

// Reads the file (searched for when the path is empty) and decodes it strictly into cfg.
// A read failure, no file included, is "reading config file: ...".
template <platform::record::HasFields T>
Status DecodeConfigFile(const std::string& path, T* cfg) {
  return internal::DecodeConfigFileWith(
      path, [cfg](const nlohmann::ordered_json& settings) { return common::config::Decode(settings, cfg); });
}

// Sets up where the loader finds the file of cmd: --config when cmd has it and it is not empty;
// else the base name (the use lines from the root down joined by "-") in /etc/<org>/<app> and
// then <home>/.config/<org>/<app> (/config when no home folder can be found).
void ConfigureConfigFile(Loader& loader, std::string_view org, std::string_view app, const Command& cmd);
// Reads the file; a searched file that is not found is no error, any other failure is "fatal
// error reading config file: ...".
Status ReadConfigFile(Loader& loader);

}  // namespace brinmor::common::cli
