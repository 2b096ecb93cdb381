/*
 * Finds the caller by asking a list of sources in turn and makes the first answer with an ID into
 * a PrincipalContext. That result can be stored in a request context and read back through one
 * private key. The extractor changes nothing between calls, and the allow-all variant is the same
 * extractor with a single source.
 */
#include "auth/principal.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "auth/sources.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::auth {

namespace {

constexpr ContextKey<PrincipalContextPtr> kPrincipalContextKey{"principal context"};

class DefaultPrincipalExtractor final : public PrincipalExtractor {
 public:
  explicit DefaultPrincipalExtractor(std::vector<PrincipalSourcePtr> sources) : sources_(std::move(sources)) {}

  Result<PrincipalContextPtr> ExtractPrincipal(Context ctx) const override {
    // Filled in the order of asking, and used only for the error when nobody answers with an ID.
    std::vector<std::string> names;
    for (const auto& source : sources_) {
      names.push_back(source->Name());
      auto found = source->Extract(ctx);
      if (!found) {
        // The error goes no further than the log, so one broken source cannot hide a later one
        // that knows the caller.
        platform::log::FromContext(ctx)
            .Trace()
            .Err(found.error())
            .Str("source", source->Name())
            .Msg("principal source returned error, continuing to next source");
        continue;
      }
      // Keeps the rule that a PrincipalContext never has an empty ID.
      if (found->ID.empty()) continue;
      auto p = std::make_shared<PrincipalContext>();
      p->ID = std::move(found->ID);
      p->Source = source->Name();
      p->Attributes = std::move(found->Claims);
      p->Roles = std::move(found->Roles);
      p->IsService = found->IsService;
      return PrincipalContextPtr(std::move(p));
    }
    // %w keeps the sentinel in the chain, so callers can test with Is(ErrNoPrincipalFound).
    return Errorf("%w: tried sources %v", Error(ErrNoPrincipalFound), names);
  }

 private:
  std::vector<PrincipalSourcePtr> sources_;
};

}  // namespace

bool HasRole(const PrincipalContext* principal, std::string_view role) {
  if (!principal || !principal->Roles) return false;
  return std::find(principal->Roles->begin(), principal->Roles->end(), role) != principal->Roles->end();
}

bool IsAllowAll(const PrincipalContext* principal) {
  // Either sign is enough: the ID "unauthenticated" counts even when the source is "jwt".
  return principal && (principal->Source == "allow-all" || principal->ID == "unauthenticated");
}

Context ContextWithPrincipalContext(Context ctx, PrincipalContextPtr principal) {
  return WithValue(std::move(ctx), kPrincipalContextKey, std::move(principal));
}

PrincipalContextPtr PrincipalContextFromContext(Context ctx) {
  if (const auto* p = ctx.Value(kPrincipalContextKey)) return *p;
  return nullptr;
}

std::unique_ptr<PrincipalExtractor> NewPrincipalExtractor(std::vector<PrincipalSourcePtr> sources) {
  return std::make_unique<DefaultPrincipalExtractor>(std::move(sources));
}

std::unique_ptr<PrincipalExtractor> NewAllowAllPrincipalExtractor() {
  return NewPrincipalExtractor({std::make_shared<AllowAllPrincipalSource>()});
}

}  // namespace brinmor::auth
