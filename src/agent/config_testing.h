#pragma once

// For the tests of this package: YAML text decoded strictly through the agent's file reader, the
// lines of a findings error, and tables of files with the findings Validate gives for each.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "agent/config.h"
#include "common/cli/config.h"
#include "common/config/finding.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/base/testing/temp_dir.h"

namespace brinmor::agent::testing {

// "path: message" of each finding of the error, in order; the error's text when it carries none.
inline std::vector<std::string> FindingLines(const brinmor::Error& err) {
  if (!err) return {};
  const auto* findings = err.As<common::config::Error>();
  if (findings == nullptr) return {err.Message()};
  std::vector<std::string> out;
  for (const auto& f : findings->Findings) out.push_back(f.String());
  return out;
}

// A new temporary .yaml file holding the text, removed with this value.
class TempYaml {
 public:
  explicit TempYaml(std::string_view yaml) : path_(dir_.Write("config.yaml", yaml)) {}
  const std::string& Path() const { return path_; }

 private:
  brinmor::testing::TempDir dir_{"brinmor-agent-config"};
  std::string path_;
};

// The text as a file of its own, decoded into *out with common::cli::DecodeConfigFile.
template <class T>
Status DecodeYamlText(std::string_view yaml, T* out) {
  TempYaml file(yaml);
  return common::cli::DecodeConfigFile(file.Path(), out);
}

// Validate's findings of a file that decodes.
inline std::vector<std::string> ValidateFindings(std::string_view yaml) {
  Config cfg;
  Status decoded = DecodeYamlText(yaml, &cfg);
  EXPECT_TRUE(decoded.has_value()) << decoded.error().Message();
  return FindingLines(cfg.Validate().Err());
}

struct FindingsCase {
  const char* Name;               // shown with a failure
  std::string Yaml;               // a whole agent file
  std::vector<std::string> Want;  // the finding lines, in the order the rules run
};

inline void RunFindingsCases(const std::vector<FindingsCase>& cases) {
  for (const FindingsCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ValidateFindings(c.Yaml), c.Want);
  }
}

}  // namespace brinmor::agent::testing
