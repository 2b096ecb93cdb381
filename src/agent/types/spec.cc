/*
 * Holds the non-template half of a spec: giving an absent block an empty one, and gathering a
 * block into one JSON object for the strict decoder.
 */
#include "agent/types/spec.h"

#include <nlohmann/json.hpp>

#include "common/config/decode.h"

namespace brinmor::agent::types {

const Block& BlockOrEmpty(const std::optional<Block>& block) {
  // Built on first use and never deleted, so the returned reference stays valid even while static
  // objects are being destroyed.
  static const Block* const kEmpty = new Block();
  return block ? *block : *kEmpty;
}

void EnsureBlock(std::optional<Block>& block) {
  if (!block) block.emplace();
}

namespace internal {

Status DecodeBlock(const Block& block, const platform::record::TypeInfo& type, void* target) {
  nlohmann::ordered_json input = nlohmann::ordered_json::object();
  for (const auto& [key, value] : block) input[key] = value;
  return common::config::internal::DecodeRecord(input, type, target);
}

}  // namespace internal
}  // namespace brinmor::agent::types
