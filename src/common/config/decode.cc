/*
 * Runs the record decoder with unknown keys treated as errors and turns a failure into a flat,
 * sorted list of findings. The error tree is walked recursively: decode errors yield their
 * failures, wrappers are passed through, and any other leaf becomes a finding with an empty path.
 */
#include "common/config/decode.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/record/decode.h"

namespace brinmor::common::config {

namespace {

using platform::record::DecodeError;
using platform::record::kInvalidKeysPrefix;

void Collect(const brinmor::Error& err, std::vector<Finding>& out) {
  // Only this error's own detail is tested; decode errors deeper down are reached through the
  // recursion over the causes.
  if (const auto* d = dynamic_cast<const DecodeError*>(err.Detail())) {
    for (const auto& f : d->Failures()) {
      std::string_view message = f.Message;
      if (!message.starts_with(kInvalidKeysPrefix)) {
        out.push_back(Finding{f.Path, f.Message});
        continue;
      }
      std::string_view keys = message.substr(kInvalidKeysPrefix.size());
      // One failure can name several keys: path "log" with the keys "a, b" gives "log.a" and
      // "log.b". For the last key `sep` is npos, so substr takes the rest and the loop ends.
      while (true) {
        size_t sep = keys.find(", ");
        out.push_back(Finding{JoinPath(f.Path, keys.substr(0, sep)), "unknown key"});
        if (sep == std::string_view::npos) break;
        keys.remove_prefix(sep + 2);
      }
    }
    return;
  }
  if (!err.Causes().empty()) {
    // A wrapper or a join: its own text is dropped.
    for (const brinmor::Error& cause : err.Causes()) Collect(cause, out);
    return;
  }
  out.push_back(Finding{"", err.Message()});
}

}  // namespace

namespace internal {

Status DecodeRecord(const nlohmann::ordered_json& input, const platform::record::TypeInfo& type,
                    void* target) {
  Status s = platform::record::DecodeValue(input, type, target,
                                           platform::record::DecodeOptions{.ErrorUnused = true});
  if (s) return Ok();
  std::vector<Finding> findings;
  Collect(s.error(), findings);
  // Sorting makes the result independent of the order in which the decoder reported the failures.
  std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
    if (a.Path != b.Path) return a.Path < b.Path;
    return a.Message < b.Message;
  });
  return NewError(std::move(findings));
}

}  // namespace internal

}  // namespace brinmor::common::config
