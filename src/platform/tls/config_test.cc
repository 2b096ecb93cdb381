#include "platform/tls/config.h"

#include <gtest/gtest.h>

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
