/*
 * Answers DNS questions over UDP from a thread of its own. Start binds a socket and launches
 * Serve, which passes each datagram to Answer and sends back the packet that Answer builds. The
 * test edits the TXT records from its own thread, so the records and the query counts are shared
 * under Mu. The destructor wakes the thread through an eventfd, joins it and then closes both
 * descriptors.
 */
#include "test/fakes/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/base/format.h"

// Last: its C headers define names that the C++ headers above must not see.
#include <ldns/ldns.h>

namespace brinmor::test::fakes {

namespace {

// Stored and queried names both pass through here, so "A.Test." and "a.test" reach the same entry.
std::string Canonical(std::string name) {
  while (!name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The presentation form that ldns reads: character-strings of at most 255 bytes, quoted, with
// "\"" and "\\" escaped.
std::string Quoted(const std::string& value) {
  std::string out;
  // The "at == 0" lets an empty value run once and give "\"\"". A value of 300 bytes gives two
  // strings, of 255 and 45 bytes; the cut comes before the escaping, so added backslashes do not
  // count towards the 255.
  for (size_t at = 0; at < value.size() || at == 0; at += 255) {
    if (!out.empty()) out += " ";
    out += "\"";
    for (char c : value.substr(at, 255)) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out += "\"";
    if (value.empty()) break;
  }
  return out;
}

}  // namespace

struct DNSServer::State {
  // Fd, Wake and Port are set before the thread starts and stay as they are while it runs, so they
  // need no lock.
  int Fd = -1;
  int Wake = -1;
  int Port = 0;
  std::thread Thread;
  mutable std::mutex Mu;
  std::map<std::string, std::vector<std::string>> Txt;
  std::map<std::string, int> TxtQueries;

  void Serve();
  std::vector<uint8_t> Answer(const uint8_t* data, size_t len);
};

// Returns nothing when the datagram does not parse or the reply cannot be encoded, and Serve then
// sends no reply.
std::vector<uint8_t> DNSServer::State::Answer(const uint8_t* data, size_t len) {
  ldns_pkt* query = nullptr;
  if (ldns_wire2pkt(&query, data, len) != LDNS_STATUS_OK) return {};
  ldns_pkt* answer = ldns_pkt_new();
  // A resolver matches a reply to its question by this id.
  ldns_pkt_set_id(answer, ldns_pkt_id(query));
  ldns_pkt_set_qr(answer, true);
  ldns_pkt_set_aa(answer, true);
  ldns_pkt_set_rd(answer, ldns_pkt_rd(query));
  ldns_pkt_set_ra(answer, true);
  ldns_pkt_set_rcode(answer, LDNS_RCODE_NOERROR);
  ldns_rr_list* questions = ldns_pkt_question(query);
  for (size_t i = 0; questions != nullptr && i < ldns_rr_list_rr_count(questions); ++i) {
    ldns_rr* q = ldns_rr_list_rr(questions, i);
    // Cloned because each packet frees its own records, and both packets are freed below.
    ldns_pkt_push_rr(answer, LDNS_SECTION_QUESTION, ldns_rr_clone(q));
    char* owner = ldns_rdf2str(ldns_rr_owner(q));
    std::string name = Canonical(owner != nullptr ? owner : "");
    free(owner);
    std::vector<std::string> lines;
    if (ldns_rr_get_type(q) == LDNS_RR_TYPE_A) {
      // The TTL of 0 here and on the TXT lines keeps resolvers from caching, so a change made by
      // the test shows in the next query.
      lines.push_back(Sprintf("%s. 0 IN A 127.0.0.1", name));
    } else if (ldns_rr_get_type(q) == LDNS_RR_TYPE_TXT) {
      std::lock_guard lock(Mu);
      // Counted whether or not there is a record, so a test can see that a name was asked for
      // before its value exists.
      ++TxtQueries[name];
      for (const auto& v : Txt[name]) lines.push_back(Sprintf("%s. 0 IN TXT %s", name, Quoted(v)));
    }
    for (const auto& line : lines) {
      ldns_rr* rr = nullptr;
      // Once pushed, the record belongs to the answer and is freed with it. A line that ldns
      // cannot read is left out of the reply.
      if (ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr) == LDNS_STATUS_OK)
        ldns_pkt_push_rr(answer, LDNS_SECTION_ANSWER, rr);
    }
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  std::vector<uint8_t> out;
  if (ldns_pkt2wire(&wire, answer, &size) == LDNS_STATUS_OK) out.assign(wire, wire + size);
  // ldns allocates the wire buffer with malloc and leaves it to the caller; the bytes were copied
  // to out above.
  free(wire);
  ldns_pkt_free(answer);
  ldns_pkt_free(query);
  return out;
}

void DNSServer::State::Serve() {
  uint8_t buf[4096];
  for (;;) {
    // The poll has no timeout, so Wake is what gets the thread out when no datagram comes.
    pollfd fds[2] = {{Fd, POLLIN, 0}, {Wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the socket, so a stop is not put off by waiting datagrams.
    if (fds[1].revents != 0) return;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(Fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n <= 0) continue;
    std::vector<uint8_t> reply = Answer(buf, static_cast<size_t>(n));
    if (!reply.empty())
      (void)::sendto(Fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
  }
}

Result<std::unique_ptr<DNSServer>> DNSServer::Start() {
  auto state = std::make_shared<State>();
  state->Fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (state->Fd < 0) return Errorf("dns fake: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the system picks one; getsockname then writes it back into addr, in
  // network byte order.
  if (::bind(state->Fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(state->Fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(state->Fd);
    return Errorf("dns fake: bind failed");
  }
  state->Port = ntohs(addr.sin_port);
  state->Wake = ::eventfd(0, EFD_CLOEXEC);
  // The thread gets a bare pointer to the State, which stays valid because the destructor joins
  // the thread before state_ goes away.
  state->Thread = std::thread([s = state.get()] { s->Serve(); });
  std::unique_ptr<DNSServer> out(new DNSServer());
  out->state_ = std::move(state);
  return out;
}

DNSServer::~DNSServer() {
  if (!state_) return;
  uint64_t one = 1;
  (void)::write(state_->Wake, &one, sizeof one);
  // The descriptors may be closed only after the join; until then the thread can still be polling
  // them.
  if (state_->Thread.joinable()) state_->Thread.join();
  ::close(state_->Fd);
  ::close(state_->Wake);
}

std::string DNSServer::Address() const { return Sprintf("127.0.0.1:%d", state_->Port); }
int DNSServer::Port() const { return state_->Port; }

void DNSServer::AddTXT(const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->Mu);
  state_->Txt[Canonical(name)].push_back(value);
}

// Removes one matching record; if the value was added twice, the other stays. An absent value
// changes nothing.
void DNSServer::RemoveTXT(const std::string& name, const std::string& value) {
  std::lock_guard lock(state_->Mu);
  auto& values = state_->Txt[Canonical(name)];
  auto it = std::find(values.begin(), values.end(), value);
  if (it != values.end()) values.erase(it);
}

int DNSServer::TXTQueries(const std::string& name) const {
  std::lock_guard lock(state_->Mu);
  auto it = state_->TxtQueries.find(Canonical(name));
  return it == state_->TxtQueries.end() ? 0 : it->second;
}

}  // namespace brinmor::test::fakes
