#include "agent/plugins/config.h"

namespace brinmor::agent::plugins {

namespace record = platform::record;

const record::Record<TrustedKey>& TrustedKey::Fields() {
  static const auto fields = record::Record<TrustedKey>()
      .Field(BRINMOR_FIELD(Name), "name").Doc("names the key in messages")
      .Field(BRINMOR_FIELD(PublicKey), "public-key").Doc("ed25519: and the base64 of the key's PKIX DER encoding");
  return fields;
}

const record::Record<Config>& Config::Fields() {
  static const auto fields = record::Record<Config>()
      .Field(BRINMOR_FIELD(Directory), "directory")
      .Doc("directory of plug-in releases, one sub-directory each; empty: no plug-ins")
      .Field(BRINMOR_FIELD(CacheDirectory), "cache-directory")
      .Doc("where verified copies of plug-in executables are kept and run from")
      .Field(BRINMOR_FIELD(RequireSignature), "require-signature")
      .Doc("refuse a release without a signature file (unset: true)")
      .Field(BRINMOR_FIELD(TrustedKeys), "trusted-keys").Doc("keys whose manifest signatures are accepted")
      .Field(BRINMOR_FIELD(AllowUnsigned), "allow-unsigned").Doc("plug-in names accepted without a signature file")
      .Field(BRINMOR_FIELD(EnvAllowlist), "env-allowlist")
      .Doc("environment variables passed to plug-in processes (unset: a short default list)");
  return fields;
}

}  // namespace brinmor::agent::plugins
