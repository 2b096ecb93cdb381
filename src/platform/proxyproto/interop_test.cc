// PROXY headers exchanged with proxy-protocol-js, driven through testdata/peer.js.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/format.h"
#include "platform/base/testing/peer.h"
#include "platform/base/testing/run.h"
#include "platform/net/pipe.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/crc32c.h"
#include "platform/proxyproto/header.h"

extern char** environ;

namespace brinmor::platform::proxyproto {
namespace BRINMOR_UNITY_ID {

using Buf = std::vector<uint8_t>;

const std::string kRepo = BRINMOR_SOURCE_DIR;
// Built from kRepo, so it must stay below it: constants of one file are initialized from top to
// bottom.
const std::string kScript = kRepo + "/src/platform/proxyproto/testdata/peer.js";

// Runs argv (looked up on PATH) and returns its standard output; fails when it cannot start,
// exits with another status than 0, or runs longer than 30 s (it is killed then).
Result<std::string> RunProgram(std::vector<std::string> argv) {
  int fds[2];
  // Both ends are close-on-exec, so the child keeps just the copy that dup2 makes as its standard
  // output. Standard error is not redirected.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  // These pointers lead into argv's strings, which must not change until the child has started;
  // the null after them ends the list. argv must hold at least the program's name.
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns an error number rather than setting errno, and pid is valid just when it is 0.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end has to go, or read would never see the end of the output
  // and the loop would run to the deadline.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Errorf("cannot start %s", argv[0]);
  }
  std::string out;
  // One deadline for the whole run, so a child that keeps printing does not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // A timeout or an interrupting signal goes back to the top, where the clock decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Must come before waitpid, which would otherwise wait for as long as the child goes on.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  // Asked first, because a killed child would also fail the exit test below.
  if (timed_out) return Errorf("%s ran too long", argv[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Errorf("%s failed: %s", argv[0], out);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The script gets the repository root and then args, the first of which picks the action
// (build-v1, build-v2 or parse).
Result<std::string> Peer(std::vector<std::string> args) {
  std::vector<std::string> argv = {"node", kScript, kRepo};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(std::move(argv));
}

std::string Hex(net::Bytes b) {
  std::string s;
  for (uint8_t c : b) s += Sprintf("%02x", c);
  return s;
}

// Takes two digits at a time: "6832" gives 0x68 0x32. A last digit without a partner is dropped,
// and std::stoi throws on text that is not hex. Testing i + 1 keeps empty input clear of an
// unsigned underflow.
Buf Unhex(std::string_view s) {
  Buf out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return out;
}

net::IP IP(std::string_view text) { return *net::IP::Parse(text); }

class ProxyProtoInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kRepo + "/test/peers/node_modules/proxy-protocol-js/package.json"))
      BRINMOR_PEER_MISSING() << "proxy-protocol-js is not installed (run npm ci in test/peers)";
    if (!RunProgram({"node", "--version"}).has_value()) BRINMOR_PEER_MISSING() << "node is not installed";
  }
};

Header Make(uint8_t version, Command command, TransportProtocol transport, Endpoint src, Endpoint dst,
            std::vector<TLV> tlvs = {}) {
  return Header{version, command, transport, std::move(src), std::move(dst), std::move(tlvs)};
}

TLV T(uint8_t type, std::string_view value) { return TLV{type, Buf(value.begin(), value.end())}; }

TEST_F(ProxyProtoInteropTest, TheyBuildWeParse) {
  const Endpoint a4{IP("203.0.113.9"), 4711, {}}, b4{IP("198.51.100.1"), 443, {}};
  const Endpoint a6{IP("2001:db8::1"), 53, {}}, b6{IP("2001:db8::2"), 5353, {}};
  // SSL: client had TLS and a certificate, verified; version TLSv1.3, CN client.example.
  const std::string ssl_hex = "0300000000" "210007" "544c5376312e33" "22000e" "636c69656e742e6578616d706c65";
  struct Case {
    const char* Name;
    std::vector<std::string> Args;
    Header Want;
  };
  const Case cases[] = {
      {"v1 TCP4",
       {"build-v1", "TCP4", "203.0.113.9", "198.51.100.1", "4711", "443"},
       Make(1, Command::kProxy, TransportProtocol::kTCP4, a4, b4)},
      {"v1 TCP6",
       {"build-v1", "TCP6", "2001:db8::1", "2001:db8::2", "53", "5353"},
       Make(1, Command::kProxy, TransportProtocol::kTCP6, a6, b6)},
      {"v1 UNKNOWN",
       {"build-v1", "UNKNOWN", "203.0.113.9", "198.51.100.1", "4711", "443"},
       Make(1, Command::kProxy, TransportProtocol::kUnspec, {}, {})},
      {"v2 TCP4 with TLVs",
       {"build-v2", "PROXY", "INET", "STREAM", "cb007109", "c6336401", "4711", "443", "01:6832",
        "02:" + Hex(net::AsBytes("svc.example")), "e1:" + Hex(net::AsBytes("alice")), "20:" + ssl_hex, "04:0000"},
       Make(2, Command::kProxy, TransportProtocol::kTCP4, a4, b4,
            {T(kTypeALPN, "h2"), T(kTypeAuthority, "svc.example"), T(0xE1, "alice"), TLV{kTypeSSL, Unhex(ssl_hex)},
             TLV{kTypeNoop, Buf(2, 0)}})},
      {"v2 UDP6",
       {"build-v2", "PROXY", "INET6", "DGRAM", "20010db8000000000000000000000001", "20010db8000000000000000000000002",
        "53", "5353"},
       Make(2, Command::kProxy, TransportProtocol::kUDP6, a6, b6)},
      {"v2 Unix stream",
       {"build-v2", "PROXY", "UNIX", "STREAM", Hex(net::AsBytes("/run/a.sock")), Hex(net::AsBytes("/run/b.sock")), "0",
        "0"},
       Make(2, Command::kProxy, TransportProtocol::kUnixStream, {{}, 0, "/run/a.sock"}, {{}, 0, "/run/b.sock"})},
      {"v2 LOCAL",
       {"build-v2", "LOCAL", "UNSPEC", "UNSPEC", "-", "-", "0", "0"},
       Make(2, Command::kLocal, TransportProtocol::kUnspec, {}, {})},
      {"v2 LOCAL with addresses",
       {"build-v2", "LOCAL", "INET", "STREAM", "cb007109", "c6336401", "4711", "443"},
       Make(2, Command::kLocal, TransportProtocol::kTCP4, a4, b4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto out = Peer(c.Args);
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    Buf bytes = Unhex(*out);
    Buf with_data = bytes;
    with_data.insert(with_data.end(), {'d', 'a', 't', 'a'});
    auto parsed = Parse(with_data);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Message() << " in " << *out;
    EXPECT_EQ(parsed->Size, bytes.size());
    EXPECT_EQ(parsed->Header, c.Want);
  }
  // The SSL TLV decodes into its parts.
  auto tlv = Peer(cases[3].Args);
  ASSERT_TRUE(tlv.has_value());
  auto ssl = Parse(Unhex(*tlv))->Header.SSL();
  ASSERT_TRUE(ssl.has_value() && ssl->has_value());
  EXPECT_EQ((*ssl)->Client, kClientSSL | kClientCertConn);
  EXPECT_EQ((*ssl)->Version(), "TLSv1.3");
  EXPECT_EQ((*ssl)->CN(), "client.example");
}

// The header is taken by value so that it lives in the coroutine's frame across its suspensions.
// Header and data are written before anyone reads, so the pipe has to hold them without a reader.
asio::awaitable<void> ThroughAConn(Buf header) {
  auto [client, server_end] = net::Pipe(co_await asio::this_coro::executor);
  header.insert(header.end(), {'h', 'i'});
  EXPECT_TRUE((co_await client->Write(header)).has_value());
  auto conn = co_await ReadConn(server_end, Options{});
  // ASSERT macros use a plain return, which a coroutine does not allow, so the failure is recorded
  // and co_return leaves.
  if (!conn) {
    ADD_FAILURE() << conn.error().Message();
    co_return;
  }
  // Seen from the server, the header's source is the remote side and its destination the local
  // one.
  EXPECT_EQ((*conn)->RemoteAddr(), (net::Addr{"tcp", "203.0.113.9:4711"}));
  EXPECT_EQ((*conn)->LocalAddr(), (net::Addr{"tcp", "198.51.100.1:443"}));
  uint8_t buf[8];
  // The buffer has room for more, so getting just "hi" shows that no header byte is left in the
  // stream.
  Result<size_t> n = co_await (*conn)->Read(buf);
  EXPECT_TRUE(n.has_value() && std::string(reinterpret_cast<char*>(buf), *n) == "hi");
}

TEST_F(ProxyProtoInteropTest, TheirHeaderOnAConnection) {
  for (const char* version : {"v1", "v2"}) {
    SCOPED_TRACE(version);
    // Both versions name the same endpoints, so one coroutine can check either.
    auto out = std::string(version) == "v1"
                   ? Peer({"build-v1", "TCP4", "203.0.113.9", "198.51.100.1", "4711", "443"})
                   : Peer({"build-v2", "PROXY", "INET", "STREAM", "cb007109", "c6336401", "4711", "443", "e0:00"});
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    brinmor::testing::RunCoroutine(ThroughAConn(Unhex(*out)));
  }
}

TEST_F(ProxyProtoInteropTest, WeBuildTheyParse) {
  const Endpoint a4{IP("203.0.113.9"), 4711, {}}, b4{IP("198.51.100.1"), 443, {}};
  const Endpoint a6{IP("2001:db8::1"), 53, {}}, b6{IP("::1"), 5353, {}};
  Header with_crc = Make(2, Command::kProxy, TransportProtocol::kTCP4, a4, b4, {T(kTypeALPN, "h2")});
  with_crc.AddCRC32C();
  // The checksum of the header with its own four bytes (the last ones) zero.
  Buf crc_bytes = *with_crc.Format();
  // These are the checksum's bytes just because its TLV was added last; a TLV added after it would
  // shift them.
  std::fill(crc_bytes.end() - 4, crc_bytes.end(), 0);
  uint32_t crc = Crc32c(crc_bytes);
  // Eight digits with leading zeros, high byte first, as the four bytes stand in the header.
  const std::string crc_hex = Sprintf("%08x", crc);

  struct Case {
    const char* Name;
    proxyproto::Header Header;
    std::string Want;
  };
  // Want is the line the script prints. An empty TLV value shows as "e1:" with nothing after it,
  // IPv6 source and destination of version 2 as 32 hex digits.
  const Case cases[] = {
      {"v1 TCP4", Make(1, Command::kProxy, TransportProtocol::kTCP4, a4, b4),
       "v1 TCP4 203.0.113.9 198.51.100.1 4711 443 data=6869"},
      {"v1 TCP6", Make(1, Command::kProxy, TransportProtocol::kTCP6, a6, b6), "v1 TCP6 2001:db8::1 ::1 53 5353 data=6869"},
      {"v2 TCP4 with TLVs",
       Make(2, Command::kProxy, TransportProtocol::kTCP4, a4, b4,
            {T(kTypeALPN, "h2"), T(0xE0, "fwd"), T(0xE1, ""), T(kTypeUniqueID, "id-1")}),
       "v2 command=PROXY family=INET transport=STREAM src=cb007109 dst=c6336401 sport=4711 dport=443 "
       "tlvs=01:6832,e0:667764,e1:,05:69642d31 rest=6869"},
      {"v2 TCP4 with a checksum", with_crc,
       "v2 command=PROXY family=INET transport=STREAM src=cb007109 dst=c6336401 sport=4711 dport=443 "
       "tlvs=01:6832,03:" + crc_hex + " rest=6869"},
      {"v2 UDP6", Make(2, Command::kProxy, TransportProtocol::kUDP6, a6, b6),
       "v2 command=PROXY family=INET6 transport=DGRAM src=20010db8000000000000000000000001 "
       "dst=00000000000000000000000000000001 sport=53 dport=5353 tlvs= rest=6869"},
      {"v2 Unix stream", Make(2, Command::kProxy, TransportProtocol::kUnixStream, {{}, 0, "/a"}, {{}, 0, "/b"}),
       "v2 command=PROXY family=UNIX transport=STREAM src=2f61 dst=2f62 tlvs= rest=6869"},
      {"v2 LOCAL", Make(2, Command::kLocal, TransportProtocol::kUnspec, {}, {}),
       "v2 command=LOCAL family=UNSPEC transport=UNSPEC src=- dst=- tlvs= rest=6869"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto bytes = c.Header.Format();
    ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
    // 6869 is "hi", data behind the header that the peer must report apart from it.
    auto out = Peer({"parse", Hex(*bytes) + "6869"});
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_EQ(*out, c.Want);
  }
}

}  // namespace
}  // namespace brinmor::platform::proxyproto
