// Heap allocations per request and heap bytes per idle keep-alive connection of the platform/http
// server answering a fixed 200 "hello": operator new and posix_memalign (where Asio puts coroutine
// frames) are counted by this program, heap in use is malloc's own count (one arena). The server
// runs on one event loop; the client is a thread of plain blocking sockets, which allocates
// nothing, so every allocation counted is the server's.
//
//   http_hello_allocs [--requests N] [--idle N]

#include <arpa/inet.h>
#include <dlfcn.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/http/server.h"
#include "platform/net/listen.h"
#include "platform/net/loops.h"

namespace {

std::atomic<long> allocations{0};

void* Allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  allocations.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void Free(void* p) { std::free(p); }

long HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return static_cast<long>(m.uordblks + m.hblkhd);
}

}  // namespace

extern "C" int posix_memalign(void** p, size_t alignment, size_t n) {
  using Fn = int (*)(void**, size_t, size_t);
  static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "posix_memalign"));
  allocations.fetch_add(1, std::memory_order_relaxed);
  return next(p, alignment, n);
}

void* operator new(size_t n) { return Allocate(n); }
void* operator new[](size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, size_t) noexcept { Free(p); }
void operator delete[](void* p, size_t) noexcept { Free(p); }

namespace asio = boost::asio;
namespace http = brinmor::platform::http;
namespace net = brinmor::platform::net;

namespace {

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: bench\r\n\r\n";

asio::awaitable<void> Hello(http::ResponseWriter& w, http::Request&) { (void)co_await w.WriteString("hello"); }

asio::awaitable<void> ServeTask(std::shared_ptr<http::Server> server, net::ListenerPtr listener) {
  (void)co_await server->Serve(brinmor::Background(), listener);
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Sends one request and reads until its answer's body has come.
void Exchange(int fd) {
  if (send(fd, kRequest, sizeof kRequest - 1, 0) != static_cast<ssize_t>(sizeof kRequest - 1)) {
    std::perror("send");
    std::exit(1);
  }
  char buf[4096];
  size_t have = 0;
  for (;;) {
    ssize_t n = recv(fd, buf + have, sizeof buf - have - 1, 0);
    if (n <= 0) {
      std::fprintf(stderr, "http_hello_allocs: connection closed before the answer\n");
      std::exit(1);
    }
    have += static_cast<size_t>(n);
    buf[have] = 0;
    if (std::strstr(buf, "\r\n\r\nhello")) return;
  }
}

// Waits until the live heap stops changing: the server has settled after the client's last step.
long Settled() {
  long last = HeapInUse();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    long now = HeapInUse();
    if (now == last && i > 5) break;
    last = now;
  }
  return last;
}

}  // namespace

int main(int argc, char** argv) {
  // One arena, so that malloc's count of bytes in use covers every thread.
  mallopt(M_ARENA_MAX, 1);
  bench::Flags flags(argc, argv);
  const long requests = flags.Int("requests", 20000);
  const long idle = flags.Int("idle", 2000);
  net::Loops loops(1);
  auto listener = net::Listen(loops.Get(0), "tcp", "127.0.0.1:0", net::ListenOptions{.Loops = &loops});
  if (!listener) bench::Flags::Usage("http_hello_allocs: " + listener.error().Message());
  int port = std::atoi((*listener)->Address().Address.substr((*listener)->Address().Address.rfind(':') + 1).c_str());
  http::ServerConfig cfg;
  cfg.Handler = http::MakeHandler(&Hello);
  auto server = std::make_shared<http::Server>(cfg);
  asio::co_spawn(loops.Get(0), ServeTask(server, *listener), asio::detached);
  loops.Start();

  // Keep-alive requests on one connection, after a warm-up that fills the caches.
  int fd = Connect(port);
  for (int i = 0; i < 200; ++i) Exchange(fd);
  Settled();
  long before = allocations.load();
  for (long i = 0; i < requests; ++i) Exchange(fd);
  long after = allocations.load();
  std::printf("allocations per keep-alive request: %.2f (%ld requests)\n",
              static_cast<double>(after - before) / static_cast<double>(requests), requests);
  close(fd);

  // Idle keep-alive connections, each after one request.
  long base = Settled();
  std::vector<int> fds;
  for (long i = 0; i < idle; ++i) {
    fds.push_back(Connect(port));
    Exchange(fds.back());
  }
  long grown = Settled();
  std::printf("heap bytes per idle keep-alive connection: %.0f (%ld connections)\n",
              static_cast<double>(grown - base) / static_cast<double>(idle), idle);
  for (int f : fds) close(f);
  Settled();

  server->Close();
  loops.Stop();
  loops.Join();
  return 0;
}
