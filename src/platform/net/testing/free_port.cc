#include "platform/net/testing/free_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace brinmor::platform::net::testing {

namespace {

// A port is this process's once it holds the port's lock file: tests run as parallel processes,
// and two of them could otherwise both find one port free and both hand it to a server. The
// lock goes with the process.
bool Claim(int port) {
  static const std::string dir = [] {
    std::string d = "/tmp/brinmor-test-ports";
    ::mkdir(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no lock to be had: the bind check alone decides
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open: the lock lasts as long as the process
}

bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return free;
}

}  // namespace

int FreeLoopbackPort() {
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  // The ephemeral range starts at 32768 by default.
  static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^
                           static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> in_range(20000, 32000);
  for (int attempt = 0; attempt < 400; ++attempt) {
    const int port = in_range(pick);
    if (given.contains(port) || !Bindable(port) || !Claim(port)) continue;
    given.insert(port);
    return port;
  }
  return 0;
}

}  // namespace brinmor::platform::net::testing
