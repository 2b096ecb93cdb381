// Load for a server-name router, over blocking sockets (so the tool is the same for every peer):
//   sni_load --send HOST:PORT --name NAME [--streams N] [--seconds S]
//     N connections that each send a ClientHello for NAME and then as much as they can for S
//     seconds, half-close and wait for the far end's close; prints "Gbit/s X".
//   sni_load --conns HOST:PORT --name NAME [--workers W] [--seconds S]
//     W threads that each open a connection, send a ClientHello for NAME, half-close and wait for
//     the far end's close, again and again for S seconds; prints "conn/s X".
// The far end is a sink that reads each connection to its end and closes (stream --sink).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "tunnel/routing/testing_internal.h"

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in Parse(const std::string& hostport) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) bench::Flags::Usage("sni_load: HOST:PORT");
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a.sin_addr) != 1) bench::Flags::Usage("sni_load: an IPv4 address");
  return a;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w, n -= static_cast<size_t>(w);
  }
  return true;
}

// Reads until the far end closes.
bool DrainToEnd(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r == 0) return true;
    if (r < 0) return false;
  }
}

int Connect(const sockaddr_in& to) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Flags flags(argc, argv);
  std::string name = flags.Need("name");
  double seconds = static_cast<double>(flags.Int("seconds", 5));
  brinmor::tunnel::routing::testing::HelloOptions hello_options;
  hello_options.ServerName = name;
  const std::vector<uint8_t> hello = brinmor::tunnel::routing::testing::ClientHelloRecord(hello_options);
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));

  if (flags.Has("send")) {
    sockaddr_in to = Parse(flags.Need("send"));
    int streams = static_cast<int>(flags.Int("streams", 1));
    std::atomic<uint64_t> total{0};
    std::atomic<int> failed{0};
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < streams; ++i) {
      threads.emplace_back([&] {
        int fd = Connect(to);
        if (fd < 0 || !WriteAll(fd, hello.data(), hello.size())) {
          failed++;
          if (fd >= 0) ::close(fd);
          return;
        }
        std::vector<uint8_t> chunk(256 * 1024, 'x');
        uint64_t sent = 0;
        while (Clock::now() < deadline) {
          if (!WriteAll(fd, chunk.data(), chunk.size())) {
            failed++;
            break;
          }
          sent += chunk.size();
        }
        ::shutdown(fd, SHUT_WR);
        DrainToEnd(fd);
        ::close(fd);
        total += sent;
      });
    }
    for (auto& t : threads) t.join();
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("streams %d seconds %.2f failed %d Gbit/s %.2f\n", streams, elapsed, failed.load(),
                static_cast<double>(total.load()) * 8 / elapsed / 1e9);
    return failed.load() == 0 ? 0 : 1;
  }

  sockaddr_in to = Parse(flags.Need("conns"));
  int workers = static_cast<int>(flags.Int("workers", 8));
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < deadline) {
        int fd = Connect(to);
        bool ok = fd >= 0 && WriteAll(fd, hello.data(), hello.size()) && ::shutdown(fd, SHUT_WR) == 0 && DrainToEnd(fd);
        if (fd >= 0) ::close(fd);
        (ok ? done : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("workers %d seconds %.2f failed %lu conn/s %.0f\n", workers, elapsed,
              static_cast<unsigned long>(failed.load()), static_cast<double>(done.load()) / elapsed);
  return 0;
}
