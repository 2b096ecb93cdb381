/*
 * Turns the authority's JSON into the package's own types without rejecting malformed input: a
 * member that is missing or of the wrong type leaves an empty or default value. ParseProblem finds
 * the member and hands it to ProblemFrom, which reads its texts through Str.
 */
#include "platform/acme/json_internal.h"

#include <openssl/evp.h>

namespace brinmor::platform::acme::internal {

using json = nlohmann::ordered_json;

std::string Str(const json& j, const char* name) {
  if (!j.is_object()) return {};
  auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Identifier ParseIdentifier(const json& j) { return Identifier{Str(j, "type"), Str(j, "value")}; }

Problem ProblemFrom(const json& j) {
  Problem p;
  p.Type = Str(j, "type");
  p.Detail = Str(j, "detail");
  // A status sent as text or as a fraction is ignored and stays 0.
  if (auto it = j.find("status"); it != j.end() && it->is_number_integer()) p.Status = it->get<int>();
  if (auto it = j.find("subproblems"); it != j.end() && it->is_array()) {
    for (const auto& s : *it) {
      // Entries that are not objects are skipped, so one bad entry does not cost the others.
      if (!s.is_object()) continue;
      Subproblem sp{Str(s, "type"), Str(s, "detail"), {}};
      if (auto id = s.find("identifier"); id != s.end() && id->is_object()) sp.Ident = ParseIdentifier(*id);
      p.Subproblems.push_back(std::move(sp));
    }
  }
  return p;
}

std::optional<Problem> ParseProblem(const json& j, const char* name) {
  auto it = j.find(name);
  // An explicit JSON null counts as no problem, too.
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return ProblemFrom(*it);
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace brinmor::platform::acme::internal
