#pragma once

// Who is calling: a principal found by the first of an ordered list of sources that recognises
// the caller from what an authentication middleware left in the request context.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/jose/jwt.h"

namespace brinmor::auth {

using ClaimsMap = platform::jose::ClaimsMap;

inline constexpr Sentinel ErrNoPrincipalFound{"no principal found"};

struct PrincipalContext {
  std::string ID;                                   // never empty
  std::string Source;                               // the name of the source that recognised the caller
  std::shared_ptr<const ClaimsMap> Attributes;      // may be null
  std::optional<std::vector<std::string>> Roles;    // may be none
  bool IsService = false;  // a machine rather than a person: machine tokens, non-bearer ones, allow-all
};
using PrincipalContextPtr = std::shared_ptr<const PrincipalContext>;

// False without a principal; else whether Roles holds role exactly.
bool HasRole(const PrincipalContext* principal, std::string_view role);
// False without a principal; else whether it came from the allow-all source or is
// "unauthenticated".
bool IsAllowAll(const PrincipalContext* principal);

Context ContextWithPrincipalContext(Context ctx, PrincipalContextPtr principal);
// Null when the context carries none.
PrincipalContextPtr PrincipalContextFromContext(Context ctx);

// What one source says of the caller.
struct SourcePrincipal {
  std::string ID;                                  // empty: the source does not recognise the caller
  std::shared_ptr<const ClaimsMap> Claims;         // may be null
  std::optional<std::vector<std::string>> Roles;   // may be none
  bool IsService = false;                          // a machine rather than a person
};

class PrincipalSource {
 public:
  virtual ~PrincipalSource() = default;
  // The source's fixed name.
  virtual std::string Name() const = 0;
  // Reads the request context; an empty ID when the caller is not recognised. Claims, roles and
  // the service flag matter only with an ID.
  virtual Result<SourcePrincipal> Extract(Context ctx) const = 0;
};
using PrincipalSourcePtr = std::shared_ptr<const PrincipalSource>;

class PrincipalExtractor {
 public:
  virtual ~PrincipalExtractor() = default;
  virtual Result<PrincipalContextPtr> ExtractPrincipal(Context ctx) const = 0;
};

// Asks the sources in order; the first with an ID wins. A source's error is logged at trace
// level and the next is asked. No ID: "no principal found: tried sources [a b]".
std::unique_ptr<PrincipalExtractor> NewPrincipalExtractor(std::vector<PrincipalSourcePtr> sources);
// Everybody is "unauthenticated" from the allow-all source.
std::unique_ptr<PrincipalExtractor> NewAllowAllPrincipalExtractor();

}  // namespace brinmor::auth
