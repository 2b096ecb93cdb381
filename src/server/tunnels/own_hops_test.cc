/*
 * Checks the registry of dialled hops with fake connections whose ends are fixed texts, so no
 * socket is opened. Each test adds a connection, asks PrincipalOf about it from the accepting
 * side, then ends the hop and asks again. One test ends it by Close, the other by letting the
 * returned pointer go.
 */
#include "server/tunnels/own_hops.h"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

namespace asio = boost::asio;
namespace pnet = platform::net;

// A dialled connection with fixed ends; Close is counted.
class EndsConn final : public pnet::Conn {
 public:
  EndsConn(std::string local, std::string remote) : local_(std::move(local)), remote_(std::move(remote)) {}
  asio::awaitable<Result<size_t>> Read(pnet::MutableBytes) override { co_return Error(pnet::ErrEOF); }
  asio::awaitable<Status> Write(pnet::Bytes) override { co_return Ok(); }
  asio::awaitable<Status> CloseWrite() override { co_return Ok(); }
  void Close() override { ++Closes; }
  pnet::Addr LocalAddr() const override { return {"tcp", local_}; }
  pnet::Addr RemoteAddr() const override { return {"tcp", remote_}; }
  void SetReadDeadline(std::optional<TimePoint>) override {}
  void SetWriteDeadline(std::optional<TimePoint>) override {}
  asio::any_io_executor Executor() const override { return {}; }
  // Lets a test see that closing the connection returned by Add reaches the dialled one
  // underneath, once.
  int Closes = 0;

 private:
  std::string local_, remote_;
};

// The listener's view of a dialled hop is the dialler's reversed: its peer is the dialler's local
// end. Only that exact connection is the hop, in either address form.
TEST(OwnHopsTest, AHopIsKnownByBothEndsWhileItIsOpen) {
  struct Case {
    const char* Name;
    std::string Remote, Local;  // as the listener sees the accepted connection
    std::optional<std::string> Want;
  } cases[] = {
      {"the hop itself", "127.0.0.1:40000", "127.0.0.1:443", "carol"},
      {"seen through an IPv6 socket", "[::ffff:127.0.0.1]:40000", "[::ffff:127.0.0.1]:443", "carol"},
      {"another port of the dialler", "127.0.0.1:40001", "127.0.0.1:443", std::nullopt},
      {"the dialler's port towards another listener", "127.0.0.1:40000", "127.0.0.1:8443", std::nullopt},
      {"another host", "127.0.0.2:40000", "127.0.0.1:443", std::nullopt},
      {"no address", "", "127.0.0.1:443", std::nullopt},
  };
  auto hops = std::make_shared<OwnHops>();
  // Dialled from port 40000 to 443, so the accepting side has 40000 as its peer and 443 as its own
  // end. The fake's local end is therefore the Remote of the matching cases.
  auto raw = std::make_shared<EndsConn>("127.0.0.1:40000", "127.0.0.1:443");
  pnet::ConnPtr hop = hops->Add(raw, "carol");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(hops->PrincipalOf(c.Remote, c.Local), c.Want);
  }
  // The hop is closed while its pointer is still held, so the entry has to go by Close itself and
  // not by destruction.
  hop->Close();
  EXPECT_EQ(raw->Closes, 1);
  EXPECT_EQ(hops->PrincipalOf("127.0.0.1:40000", "127.0.0.1:443"), std::nullopt) << "a closed hop is forgotten";
}

TEST(OwnHopsTest, NothingIsRecordedWithoutAPrincipalAndAHopGoneIsForgotten) {
  auto hops = std::make_shared<OwnHops>();
  auto raw = std::make_shared<EndsConn>("127.0.0.1:40000", "127.0.0.1:443");
  pnet::ConnPtr same = hops->Add(raw, "");
  EXPECT_EQ(same, raw) << "an empty principal needs no wrapper";
  EXPECT_EQ(hops->PrincipalOf("127.0.0.1:40000", "127.0.0.1:443"), std::nullopt);
  {
    // The dialled connection outlives this block through raw. Only the pointer returned by Add
    // goes at the brace, and that alone must remove the entry.
    pnet::ConnPtr hop = hops->Add(raw, "dave");
    EXPECT_EQ(hops->PrincipalOf("127.0.0.1:40000", "127.0.0.1:443"), "dave");
  }
  EXPECT_EQ(hops->PrincipalOf("127.0.0.1:40000", "127.0.0.1:443"), std::nullopt);
}

}  // namespace
}  // namespace brinmor::server::tunnels
