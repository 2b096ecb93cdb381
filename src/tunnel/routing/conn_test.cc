#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/testing/copy_check.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::tunnel::routing {
namespace BRINMOR_UNITY_ID {

namespace pnet = platform::net;

std::string Hello() {
  std::string hello(517, '\0');
  for (size_t i = 0; i < hello.size(); ++i) hello[i] = static_cast<char>(0x16 + i * 7);
  return hello;
}

// The public connection after routing peeked at its ClientHello: the hello goes first, then the
// socket's own bytes straight from the socket.
TEST(ConnTest, ACopySendsThePeekedBytesFirstThenReachesTheSocket) {
  const std::string hello = Hello();
  platform::net::testing::ExpectEachCopiesThrough({
      {.Name = "peeked hello",
       .Wrap = [hello](pnet::ConnPtr c) -> pnet::ConnPtr {
         return std::make_shared<Conn>(c, "example.test", std::vector<uint8_t>(hello.begin(), hello.end()));
       },
       .Prefix = hello,
       .HeldAtMost = hello.size()},
      {.Name = "nothing peeked",
       .Wrap = [](pnet::ConnPtr c) -> pnet::ConnPtr {
         return std::make_shared<Conn>(c, "example.test", std::vector<uint8_t>());
       }},
  });
}

}  // namespace
}  // namespace brinmor::tunnel::routing
