#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::common::cli {

class Command;

// No file was found in the search folders (an explicit file that is missing is another error).
inline constexpr Sentinel ErrConfigFileNotFound{"config file not found"};

// The configuration sources of one command run, merged key by key. For each key, in this order
// of precedence: a flag set on the command line; an environment variable; the configuration
// file; the flag's default.
//
// - Every flag is a key under its own name, but a flag whose spec names a key in a section
//   ("log.level") sets that key when it is given on the command line.
// - The variable of a key is the prefix, "_" and the key, upper-cased, with "-" and "." turned
//   into "_" (log.level -> BRINMOR_LOG_LEVEL). A variable set to the empty text counts as unset.
//   Variables are looked up only for keys the loader knows: a leaf key present in the file, or a
//   flag name; a section missing from the file cannot be brought in through variables.
// - Keys keep the letter case the file gives them; the decoder matches them to fields without
//   regard to case, and keeps the keys of user maps (labels, claims) as written.
class Loader {
 public:
  Loader();
  ~Loader();
  Loader(Loader&&) noexcept;
  Loader& operator=(Loader&&) noexcept;

  // The prefix of variable names (the application name); none when empty.
  void SetEnvPrefix(std::string prefix);
  // Turns variable lookup on for every known key.
  void AutomaticEnv();
  // Binds every flag of cmd as a key under its name. cmd must outlive the loader's reads.
  void BindFlags(const Command& cmd);

  // An explicit file, read in the format its extension names: yaml and yml as YAML, json as JSON,
  // toml as TOML, env and dotenv as KEY=value lines; the other listed extensions have no reader.
  void SetConfigFile(std::string path);
  // Searching: the base name and the folders, tried in the order added. In each folder the base
  // name is tried with the extensions json, toml, yaml, yml, properties, props, prop, hcl, tfvars,
  // dotenv, env and ini, in that order, then bare; the first file that exists is read as YAML.
  void SetConfigName(std::string name);
  void AddConfigPath(std::string dir);

  // Reads the file. A search that finds nothing fails with an error that Is ErrConfigFileNotFound.
  Status ReadInConfig();
  // The path of the file read, or the empty text.
  const std::string& ConfigFileUsed() const;

  // Every setting, merged: an object.
  nlohmann::ordered_json AllSettings() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The extensions a searched file is tried with, in order.
const std::vector<std::string>& SupportedConfigExtensions();

}  // namespace brinmor::common::cli
