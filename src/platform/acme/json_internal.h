#pragma once

// Reading the authority's JSON objects; for this package's .cc files only.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/acme/problem.h"

namespace brinmor::platform::acme::internal {

// The text member name, or empty when absent or not text.
std::string Str(const nlohmann::ordered_json& j, const char* name);
Identifier ParseIdentifier(const nlohmann::ordered_json& j);
// The problem document j (its "type", "detail", "status" and "subproblems").
Problem ProblemFrom(const nlohmann::ordered_json& j);
// The problem object in member name; none when absent.
std::optional<Problem> ParseProblem(const nlohmann::ordered_json& j, const char* name);
// The SHA-256 digest of data, as raw bytes.
std::string Sha256(std::string_view data);

}  // namespace brinmor::platform::acme::internal
