// A stand-in for the outside mail server, run by tests as the program of a `maddy` exec. It
// does what the agent relies on the real program doing, and records what it was given:
//   - every start appends its arguments, one line, tab-separated, to $FAKE_MAIL_RECORD/starts;
//     the configuration file named by --config is copied to $FAKE_MAIL_RECORD/config.<n>;
//   - from the file it reads state_dir, $(primary_domain) and the acme-dns block;
//   - it writes <state_dir>/dkim_keys/<primary domain>_default.dns with $FAKE_MAIL_DKIM when set;
//   - with the acme-dns block and $FAKE_MAIL_ACME_TXT set it posts that value to
//     <server_url>/update with the block's account, and records the HTTP status in
//     $FAKE_MAIL_RECORD/acme.<n>;
//   - when $FAKE_MAIL_RECORD/exit-once exists it removes it and exits with status 3 at once;
//   - otherwise it writes $FAKE_MAIL_RECORD/running.<n>, prints "fake mail server running <n>"
//     and waits for SIGTERM or SIGINT, then
//     exits 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// The first directive of that name at any depth, its arguments joined by a space.
std::map<std::string, std::string> ReadDirectives(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    size_t sp = line.find(' ');
    std::string name = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : Trim(line.substr(sp + 1));
    if (name == "$(primary_domain)" && rest.rfind("= ", 0) == 0) rest = rest.substr(2);
    if (name == "$(primary_domain)" && rest == "=") rest = "";
    out.try_emplace(name, rest);
  }
  return out;
}

// A POST of body to http://host:port/update; the status code, or -1.
int Post(const std::string& url, const std::map<std::string, std::string>& headers, const std::string& body) {
  const std::string prefix = "http://";
  if (url.rfind(prefix, 0) != 0) return -1;
  std::string hostport = url.substr(prefix.size());
  if (size_t slash = hostport.find('/'); slash != std::string::npos) hostport.resize(slash);
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::atoi(hostport.substr(colon + 1).c_str())));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  std::string req = "POST /update HTTP/1.1\r\nHost: " + hostport + "\r\nConnection: close\r\n" +
                    "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n" + body;
  size_t sent = 0;
  while (sent < req.size()) {
    ssize_t n = write(fd, req.data() + sent, req.size() - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
  close(fd);
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return -1;
  return std::atoi(answer.substr(9, 3).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path record = Env("FAKE_MAIL_RECORD");
  if (record.empty()) {
    std::fprintf(stderr, "FAKE_MAIL_RECORD is not set\n");
    return 2;
  }
  // Block the stop signals first, so that one sent while the start is recorded is not lost.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigprocmask(SIG_BLOCK, &stops, nullptr);

  std::vector<std::string> args(argv + 1, argv + argc);
  int n = 0;
  {
    std::ifstream in(record / "starts");
    std::string line;
    while (std::getline(in, line)) ++n;
  }
  ++n;
  {
    std::ofstream out(record / "starts", std::ios::app);
    for (size_t i = 0; i < args.size(); ++i) out << (i ? "\t" : "") << args[i];
    out << "\n";
  }
  std::string config_path;
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--config") config_path = args[i + 1];
  }
  std::string text;
  if (!config_path.empty()) {
    std::ifstream in(config_path);
    std::stringstream ss;
    ss << in.rdbuf();
    text = ss.str();
    std::ofstream(record / ("config." + std::to_string(n))) << text;
  }
  const auto directives = ReadDirectives(text);
  auto get = [&](const std::string& k) {
    auto it = directives.find(k);
    return it == directives.end() ? std::string() : it->second;
  };
  const std::string state_dir = get("state_dir");
  const std::string domain = get("$(primary_domain)");
  const std::string dkim = Env("FAKE_MAIL_DKIM");
  if (!dkim.empty() && !state_dir.empty() && !domain.empty()) {
    std::filesystem::create_directories(std::filesystem::path(state_dir) / "dkim_keys");
    std::ofstream(std::filesystem::path(state_dir) / "dkim_keys" / (domain + "_default.dns")) << dkim << "\n";
  }
  const std::string txt = Env("FAKE_MAIL_ACME_TXT");
  if (!txt.empty() && directives.count("server_url")) {
    const std::string body = "{\"subdomain\":\"" + get("subdomain") + "\",\"txt\":\"" + txt + "\"}";
    int status = Post(get("server_url"), {{"X-Api-User", get("username")}, {"X-Api-Key", get("password")}}, body);
    std::ofstream(record / ("acme." + std::to_string(n))) << status << "\n";
  }
  if (std::filesystem::remove(record / "exit-once")) return 3;
  std::ofstream(record / ("running." + std::to_string(n))) << getpid() << "\n";
  std::printf("fake mail server running %d\n", n);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stops, &sig);
  std::ofstream(record / ("stopped." + std::to_string(n))) << sig << "\n";
  return 0;
}
