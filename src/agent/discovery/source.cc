/*
 * Gives actions their text form; any value but kAdd reads "remove".
 */
#include "agent/discovery/source.h"

namespace brinmor::agent::discovery {

std::string_view ToString(TunnelAction action) {
  return action == TunnelAction::kAdd ? "add" : "remove";
}

}  // namespace brinmor::agent::discovery
