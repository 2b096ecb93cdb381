#include "servers/dns/instance.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <map>
#include <optional>

#include "platform/base/event.h"
#include "platform/net/loops.h"
#include "servers/dns/message.h"
#include "servers/dns/plugin.h"

namespace brinmor::servers::dns {
namespace BRINMOR_UNITY_ID {

// Holds every query for a name below "slow." until the event is set, then passes it on.
class DnsLoopsHoldHandler final : public Handler {
 public:
  DnsLoopsHoldHandler(HandlerPtr next, std::shared_ptr<Event> release)
      : next_(std::move(next)), release_(std::move(release)) {}
  std::string_view Name() const override { return "hold"; }
  asio::awaitable<Result<int>> ServeDNS(Context ctx, ResponseWriter& w, const Message& request) override {
    if (request.QuestionName().rfind("slow.", 0) == 0) (void)co_await release_->Wait(ctx);
    co_return co_await NextOrFailure("hold", next_, ctx, w, request);
  }

 private:
  HandlerPtr next_;
  std::shared_ptr<Event> release_;
};

// The standard plug-ins and "hold" before "template".
std::unique_ptr<PluginRegistry> DnsLoopsRegistry(std::shared_ptr<Event> release) {
  auto registry = std::make_unique<PluginRegistry>();
  RegisterStandardPlugins(*registry);
  (void)registry->Register("hold", [release](Controller& c) -> Status {
    while (c.Next()) c.AddPlugin([release](HandlerPtr next) { return std::make_shared<DnsLoopsHoldHandler>(next, release); });
    return Ok();
  });
  std::vector<std::string> order;
  for (const std::string& name : StandardDirectiveOrder()) {
    if (name == "template") order.push_back("hold");
    order.push_back(name);
  }
  registry->SetDirectiveOrder(order);
  return registry;
}

// Every TXT name below example.test is answered with itself as owner: an answer sent to the
// wrong client, or for the wrong query, shows.
std::string DnsLoopsText(uint16_t port) {
  return "dns://.:" + std::to_string(port) +
         " {\n bind 127.0.0.1\n hold\n template IN TXT example.test {\n  answer \"{{ .Name }} 60 IN TXT \\\"echo\\\"\"\n }\n}\n";
}

uint16_t DnsLoopsPort(const std::string& address) {
  return static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
}

// A started instance on its loops; the loops run as long as the server does.
struct DnsLoopsServer {
  // loops == 0: no loops option, the instance on the one loop that started it.
  explicit DnsLoopsServer(size_t loops) : Loops(loops == 0 ? 1 : loops), Spread(loops != 0) { Loops.Start(); }
  ~DnsLoopsServer() {
    if (Running) (void)Stop();
    Running.reset();
    Loops.Stop();
    Loops.Join();
  }

  Result<std::unique_ptr<Instance>> Start(const PluginRegistry& registry, std::string text) {
    InstanceOptions options;
    if (Spread) options.Loops = &Loops;
    auto started = asio::co_spawn(Loops.Get(0), StartInstance(std::move(text), registry, options), asio::use_future);
    if (started.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Errorf("start hangs");
    return started.get();
  }
  Status Start(const PluginRegistry& registry, uint16_t port) {
    Result<std::unique_ptr<Instance>> got = Start(registry, DnsLoopsText(port));
    if (!got) return got.error();
    Running = std::move(*got);
    return Ok();
  }
  Status Stop() {
    auto stopped = asio::co_spawn(Loops.Get(0), Running->Stop(), asio::use_future);
    if (stopped.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Errorf("stop hangs");
    return stopped.get();
  }
  uint16_t Port() const { return DnsLoopsPort(Running->Addresses().at(0)); }

  platform::net::Loops Loops;
  bool Spread;
  std::unique_ptr<dns::Instance> Running;
};

// A plain blocking UDP client socket on loopback; a receive gives up after five seconds, so a
// lost answer fails the test instead of hanging it.
class DnsLoopsClient {
 public:
  explicit DnsLoopsClient(uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(port);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval bound{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  ~DnsLoopsClient() { ::close(fd_); }
  bool Send(const std::vector<uint8_t>& wire) {
    return ::sendto(fd_, wire.data(), wire.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) ==
           static_cast<ssize_t>(wire.size());
  }
  std::optional<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(65535);
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int fd_;
  sockaddr_in server_{};
};

// One query over a TCP connection of its own (length-prefixed); none when anything fails.
std::optional<std::vector<uint8_t>> DnsLoopsAskOverTCP(uint16_t port, const std::vector<uint8_t>& query) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval bound{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<uint8_t> frame = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  frame.insert(frame.end(), query.begin(), query.end());
  std::optional<std::vector<uint8_t>> out;
  auto read_full = [fd](uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  };
  uint8_t prefix[2];
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0 &&
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) &&
      read_full(prefix, 2)) {
    std::vector<uint8_t> answer((size_t(prefix[0]) << 8) | prefix[1]);
    if (read_full(answer.data(), answer.size())) out = std::move(answer);
  }
  ::close(fd);
  return out;
}

std::vector<uint8_t> DnsLoopsQuery(const std::string& name, uint16_t id) {
  return *Message::Query(name, kTypeTXT, id)->Wire();
}

// The answer must be this query's: its ID, its name as owner, authoritative NOERROR.
void DnsLoopsExpectEcho(const std::vector<uint8_t>& wire, const std::string& name) {
  auto reply = Message::Parse(wire);
  ASSERT_TRUE(reply.has_value()) << name;
  EXPECT_EQ(reply->Rcode(), kRcodeNoError) << name;
  EXPECT_TRUE(reply->Authoritative()) << name;
  EXPECT_EQ(reply->AnswerTexts(), std::vector<std::string>{name + "\t60\tIN\tTXT\t\"echo\""});
}

TEST(DnsUdpLoopsTest, ManyQueriesFromSeveralClientsAreAllAnswered) {
  struct Case {
    const char* Name;
    size_t Loops;
  };
  const Case cases[] = {{"the starting loop only", 0}, {"one loop", 1}, {"four loops", 4}};
  constexpr int kClients = 8, kQueries = 150, kWindow = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto release = std::make_shared<Event>();
    auto registry = DnsLoopsRegistry(release);
    DnsLoopsServer server(c.Loops);
    ASSERT_TRUE(server.Start(*registry, 0).has_value());
    std::vector<std::unique_ptr<DnsLoopsClient>> clients;
    for (int k = 0; k < kClients; ++k) clients.push_back(std::make_unique<DnsLoopsClient>(server.Port()));
    auto name_of = [](int client, int n) { return "q" + std::to_string(n) + ".c" + std::to_string(client) + ".example.test."; };
    // Each client keeps a few queries in flight, so that no socket buffer overflows, and all of
    // them send before any waits: the server has several clients' queries queued at once.
    std::vector<int> sent(kClients, 0);
    std::vector<std::map<uint16_t, std::string>> open(kClients);
    for (int round = 0; round < kWindow; ++round) {
      for (int k = 0; k < kClients; ++k) {
        const uint16_t id = static_cast<uint16_t>(sent[k] + 1);
        open[k][id] = name_of(k, sent[k]);
        ASSERT_TRUE(clients[k]->Send(DnsLoopsQuery(open[k][id], id)));
        ++sent[k];
      }
    }
    int answered = 0;
    while (answered < kClients * kQueries) {
      for (int k = 0; k < kClients; ++k) {
        if (open[k].empty()) continue;
        std::optional<std::vector<uint8_t>> got = clients[k]->Receive();
        ASSERT_TRUE(got.has_value()) << "client " << k << " waits for " << open[k].size() << " answers";
        auto reply = Message::Parse(*got);
        ASSERT_TRUE(reply.has_value());
        auto it = open[k].find(reply->Id());
        ASSERT_NE(it, open[k].end()) << "an answer to no open query of client " << k << ": ID " << reply->Id();
        DnsLoopsExpectEcho(*got, it->second);
        open[k].erase(it);
        ++answered;
        if (sent[k] < kQueries) {
          const uint16_t id = static_cast<uint16_t>(sent[k] + 1);
          open[k][id] = name_of(k, sent[k]);
          ASSERT_TRUE(clients[k]->Send(DnsLoopsQuery(open[k][id], id)));
          ++sent[k];
        }
      }
    }
    // A datagram that is no message still gets FORMERR with its ID, on every loop's path.
    const std::vector<uint8_t> garbage = {0x12, 0x34, 0x01, 0x00, 0x00};
    for (int k = 0; k < kClients; ++k) {
      ASSERT_TRUE(clients[k]->Send(garbage));
      std::optional<std::vector<uint8_t>> got = clients[k]->Receive();
      ASSERT_TRUE(got.has_value());
      ASSERT_GE(got->size(), 4u);
      EXPECT_EQ((*got)[0], 0x12);
      EXPECT_EQ((*got)[1], 0x34);
      EXPECT_EQ((*got)[3] & 0x0f, kRcodeFormErr);
    }
    // Stream connections, handed to the loops in turn, are answered by the same chain.
    for (int k = 0; k < kClients; ++k) {
      const std::string name = "tcp" + std::to_string(k) + ".example.test.";
      std::optional<std::vector<uint8_t>> got = DnsLoopsAskOverTCP(server.Port(), DnsLoopsQuery(name, 9));
      ASSERT_TRUE(got.has_value()) << name;
      DnsLoopsExpectEcho(*got, name);
    }
    EXPECT_TRUE(server.Stop().has_value());
  }
}

// A query whose handler waits holds up none that came with it or after it, on the same socket;
// its own answer comes once the handler goes on.
TEST(DnsUdpLoopsTest, AWaitingHandlerHoldsUpNoOtherQuery) {
  auto release = std::make_shared<Event>();
  auto registry = DnsLoopsRegistry(release);
  DnsLoopsServer server(0);
  ASSERT_TRUE(server.Start(*registry, 0).has_value());
  DnsLoopsClient client(server.Port());
  // Sent back to back, so that most arrive in one batch with the slow one.
  const std::vector<std::string> names = {"a.example.test.", "slow.example.test.", "b.example.test.",
                                          "c.example.test.", "slow.again.example.test.", "d.example.test."};
  std::map<uint16_t, std::string> open;
  for (size_t i = 0; i < names.size(); ++i) {
    const uint16_t id = static_cast<uint16_t>(i + 1);
    open[id] = names[i];
    ASSERT_TRUE(client.Send(DnsLoopsQuery(names[i], id)));
  }
  // "slow.again" is below "slow." only by its first label: held too.
  for (int fast = 0; fast < 4; ++fast) {
    std::optional<std::vector<uint8_t>> got = client.Receive();
    ASSERT_TRUE(got.has_value()) << "fast answers still missing: " << 4 - fast;
    auto reply = Message::Parse(*got);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(open.contains(reply->Id()));
    EXPECT_EQ(open[reply->Id()].rfind("slow.", 0), std::string::npos) << open[reply->Id()] << " came before release";
    DnsLoopsExpectEcho(*got, open[reply->Id()]);
    open.erase(reply->Id());
  }
  // More queries while both handlers still wait: the socket is still read.
  ASSERT_TRUE(client.Send(DnsLoopsQuery("e.example.test.", 100)));
  std::optional<std::vector<uint8_t>> later = client.Receive();
  ASSERT_TRUE(later.has_value());
  DnsLoopsExpectEcho(*later, "e.example.test.");
  release->Set();
  for (int slow = 0; slow < 2; ++slow) {
    std::optional<std::vector<uint8_t>> got = client.Receive();
    ASSERT_TRUE(got.has_value());
    auto reply = Message::Parse(*got);
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(open.contains(reply->Id()));
    DnsLoopsExpectEcho(*got, open[reply->Id()]);
    open.erase(reply->Id());
  }
  EXPECT_TRUE(open.empty());
  EXPECT_TRUE(server.Stop().has_value());
}

// Binds ip:port of the type without SO_REUSEPORT: whether nothing else holds it.
bool DnsLoopsCanBind(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

TEST(DnsUdpLoopsTest, StopClosesEverySocketAndTheSamePortServesAgain) {
  const size_t loop_counts[] = {0, 4};
  for (size_t loops : loop_counts) {
    SCOPED_TRACE(loops);
    auto registry = DnsLoopsRegistry(std::make_shared<Event>());
    DnsLoopsServer server(loops);
    ASSERT_TRUE(server.Start(*registry, 0).has_value());
    const uint16_t port = server.Port();
    EXPECT_FALSE(DnsLoopsCanBind(SOCK_DGRAM, port));
    // Free once Stop returns, while the instance itself is still there.
    ASSERT_TRUE(server.Stop().has_value());
    EXPECT_TRUE(DnsLoopsCanBind(SOCK_DGRAM, port));
    EXPECT_TRUE(DnsLoopsCanBind(SOCK_STREAM, port));
    // Started again on the same port, as a reconnect does, and answering there.
    ASSERT_TRUE(server.Start(*registry, port).has_value());
    DnsLoopsClient client(port);
    ASSERT_TRUE(client.Send(DnsLoopsQuery("again.example.test.", 7)));
    std::optional<std::vector<uint8_t>> got = client.Receive();
    ASSERT_TRUE(got.has_value());
    DnsLoopsExpectEcho(*got, "again.example.test.");
    ASSERT_TRUE(server.Stop().has_value());
  }
}

// A UDP port that another socket holds, even one that lets others share it, fails the start
// with the listener's message, and leaves the TCP port free again.
TEST(DnsUdpLoopsTest, AUDPPortInUseFailsTheStart) {
  int held = ::socket(AF_INET, SOCK_DGRAM, 0);
  int one = 1;
  ::setsockopt(held, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(held, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  ::getsockname(held, reinterpret_cast<sockaddr*>(&at), &len);
  const uint16_t port = ntohs(at.sin_port);
  const size_t loop_counts[] = {0, 4};
  for (size_t loops : loop_counts) {
    SCOPED_TRACE(loops);
    auto registry = DnsLoopsRegistry(std::make_shared<Event>());
    DnsLoopsServer server(loops);
    Result<std::unique_ptr<Instance>> got = server.Start(*registry, DnsLoopsText(port));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "listen udp 127.0.0.1:" + std::to_string(port) + ": Address already in use");
    EXPECT_TRUE(DnsLoopsCanBind(SOCK_STREAM, port));
  }
  ::close(held);
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::servers::dns
