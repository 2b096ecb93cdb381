/*
 * Renders a problem as one line, appending each subproblem after a semicolon with its identifier
 * first.
 */
#include "platform/acme/problem.h"

#include "platform/base/format.h"

namespace brinmor::platform::acme {

std::string Problem::Message() const {
  std::string out = Sprintf("acme: %s: %s", Type, Detail);
  for (const auto& s : Subproblems) out += Sprintf("; %s: %s: %s", s.Ident.Value, s.Type, s.Detail);
  return out;
}

}  // namespace brinmor::platform::acme
