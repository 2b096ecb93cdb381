/*
 * Names a tunnel action; a value other than kAdd reads "remove".
 */
#include "internal/cmd/agent/discovery/source.h"

namespace brinmor::internal::cmd::agent::discovery {

std::string_view ToString(TunnelAction action) {
  return action == TunnelAction::kAdd ? "add" : "remove";
}

}  // namespace brinmor::internal::cmd::agent::discovery
