#include "platform/tls/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tls/config_internal.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::tls {
namespace {

KeyPairPtr Named(std::vector<std::string> names) {
  SelfSignedOptions o;
  o.subject.common_name = names.front();
  o.dns_names = std::move(names);
  o.validity = Hour;
  auto pair = CreateSelfSigned(o);
  EXPECT_TRUE(pair.has_value()) << pair.error().Message();
  return std::make_shared<const KeyPair>(std::move(*pair));
}

// The certificate for a server name: exact names first, then one-label wildcards, then the first.
TEST(ServerContextTest, CertificateByServerName) {
  KeyPairPtr first = Named({"first.test"});
  KeyPairPtr wild = Named({"*.wild.test"});
  KeyPairPtr exact = Named({"exact.wild.test"});
  ServerConfig config;
  config.certificates = {first, wild, exact};
  auto built = ServerContext::New(config);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  struct Case {
    const char* name;
    KeyPairPtr want;
  };
  const Case cases[] = {
      {"exact.wild.test", exact},   // an exact name wins over an earlier wildcard
      {"EXACT.Wild.Test", exact},   // names compare without case
      {"other.wild.test", wild},    // a wildcard covers one label
      {"a.b.wild.test", first},     // but not two
      {"wild.test", first},         // nor none
      {".wild.test", first},        // nor an empty one
      {"", first},                  // no name sent
      {"unknown.test", first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ((*built)->Internal().Pick(c.name), c.want);
  }
}

TEST(ServerContextTest, ApplicationProtocolLengths) {
  struct Case {
    std::string protocol;
    bool valid;
  };
  const Case cases[] = {{"h", true}, {std::string(255, 'p'), true}, {std::string(256, 'p'), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol.size());
    ServerConfig config;
    config.certificates = {Named({"localhost"})};
    config.next_protos = {"http/1.1", c.protocol};
    EXPECT_EQ(ServerContext::New(config).has_value(), c.valid);
    ClientConfig client;
    client.insecure_skip_verify = true;
    client.next_protos = {c.protocol};
    EXPECT_EQ(ClientContext::New(client).has_value(), c.valid);
  }
}

}  // namespace
}  // namespace brinmor::platform::tls

namespace brinmor::platform::tls {
namespace {

// Equal client settings share one context while it is in use; any difference in what the
// context does gets a context of its own; an unused context is not kept.
TEST(ClientContextTest, SharedOncePerSetting) {
  KeyPairPtr ca = Named({"ca.test"});
  KeyPairPtr other_ca = Named({"other-ca.test"});
  KeyPairPtr client_cert = Named({"client.test"});
  auto base = [&] {
    ClientConfig c;
    c.server_name = "server.test";
    c.root_cas.emplace();
    c.root_cas->Add(ca->Leaf());
    return c;
  };
  auto first = ClientContext::Shared(base());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const size_t live = ClientContext::Live();

  // The same settings built anew (the roots parsed again) find the context in use.
  ClientConfig again = base();
  again.root_cas.emplace();
  again.root_cas->AppendPEM(ca->Leaf().PEM());
  auto same = ClientContext::Shared(again);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), first->get());
  EXPECT_EQ(ClientContext::Live(), live);

  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> change;
  };
  const Case cases[] = {
      {"another server name", [](ClientConfig& c) { c.server_name = "other.test"; }},
      {"no verification", [](ClientConfig& c) { c.insecure_skip_verify = true; }},
      {"the system roots", [](ClientConfig& c) { c.root_cas.reset(); }},
      {"other roots", [&](ClientConfig& c) { c.root_cas->Add(other_ca->Leaf()); }},
      {"no roots at all", [](ClientConfig& c) { c.root_cas.emplace(); }},
      {"a client certificate", [&](ClientConfig& c) { c.certificate = client_cert; }},
      {"protocols", [](ClientConfig& c) { c.next_protos = {"h2"}; }},
      {"another least version", [](ClientConfig& c) { c.min_version = Version::kTLS13; }},
      {"a greatest version", [](ClientConfig& c) { c.max_version = Version::kTLS12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientConfig changed = base();
    c.change(changed);
    auto ctx = ClientContext::Shared(changed);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    EXPECT_NE(ctx->get(), first->get());
    EXPECT_EQ(ClientContext::Live(), live + 1);
    EXPECT_EQ(ClientContext::Shared(changed)->get(), ctx->get()) << "and that one is shared in turn";
  }
  EXPECT_EQ(ClientContext::Live(), live) << "contexts nobody uses are gone";

  const ClientContext* was = first->get();
  same->reset();
  first->reset();
  EXPECT_EQ(ClientContext::Live(), live - 1);
  auto fresh = ClientContext::Shared(base());
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(ClientContext::Live(), live);
  (void)was;
}

}  // namespace
}  // namespace brinmor::platform::tls
