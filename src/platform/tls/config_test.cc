#include "platform/tls/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/tls/config_internal.h"
#include "platform/tls/self_signed.h"

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

KeyPairPtr Named(std::vector<std::string> names) {
  SelfSignedOptions o;
  o.Subject.CommonName = names.front();
  o.DnsNames = std::move(names);
  o.Validity = Hour;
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
  config.Certificates = {first, wild, exact};
  auto built = ServerContext::New(config);
  ASSERT_TRUE(built.has_value()) << built.error().Message();
  struct Case {
    const char* Name;
    KeyPairPtr Want;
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
    SCOPED_TRACE(c.Name);
    EXPECT_EQ((*built)->Internal().Pick(c.Name), c.Want);
  }
}

TEST(ServerContextTest, ApplicationProtocolLengths) {
  struct Case {
    std::string Protocol;
    bool Valid;
  };
  const Case cases[] = {{"h", true}, {std::string(255, 'p'), true}, {std::string(256, 'p'), false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Protocol.size());
    ServerConfig config;
    config.Certificates = {Named({"localhost"})};
    config.NextProtos = {"http/1.1", c.Protocol};
    EXPECT_EQ(ServerContext::New(config).has_value(), c.Valid);
    ClientConfig client;
    client.InsecureSkipVerify = true;
    client.NextProtos = {c.Protocol};
    EXPECT_EQ(ClientContext::New(client).has_value(), c.Valid);
  }
}

}  // namespace
}  // namespace brinmor::platform::tls

namespace brinmor::platform::tls {
namespace BRINMOR_UNITY_ID {

// Equal client settings share one context while it is in use; any difference in what the
// context does gets a context of its own; an unused context is not kept.
TEST(ClientContextTest, SharedOncePerSetting) {
  KeyPairPtr ca = Named({"ca.test"});
  KeyPairPtr other_ca = Named({"other-ca.test"});
  KeyPairPtr client_cert = Named({"client.test"});
  auto base = [&] {
    ClientConfig c;
    c.ServerName = "server.test";
    c.RootCas.emplace();
    c.RootCas->Add(ca->Leaf());
    return c;
  };
  auto first = ClientContext::Shared(base());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  const size_t live = ClientContext::Live();

  // The same settings built anew (the roots parsed again) find the context in use.
  ClientConfig again = base();
  again.RootCas.emplace();
  again.RootCas->AppendPEM(ca->Leaf().PEM());
  auto same = ClientContext::Shared(again);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->get(), first->get());
  EXPECT_EQ(ClientContext::Live(), live);

  struct Case {
    const char* Name;
    std::function<void(ClientConfig&)> change;
  };
  const Case cases[] = {
      {"another server name", [](ClientConfig& c) { c.ServerName = "other.test"; }},
      {"no verification", [](ClientConfig& c) { c.InsecureSkipVerify = true; }},
      {"the system roots", [](ClientConfig& c) { c.RootCas.reset(); }},
      {"other roots", [&](ClientConfig& c) { c.RootCas->Add(other_ca->Leaf()); }},
      {"no roots at all", [](ClientConfig& c) { c.RootCas.emplace(); }},
      {"a client certificate", [&](ClientConfig& c) { c.Certificate = client_cert; }},
      {"protocols", [](ClientConfig& c) { c.NextProtos = {"h2"}; }},
      {"another least version", [](ClientConfig& c) { c.MinVersion = Version::kTLS13; }},
      {"a greatest version", [](ClientConfig& c) { c.MaxVersion = Version::kTLS12; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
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
