/*
 * Looks up TXT records through ldns and waits for a given value to appear in them. LookupTXT moves
 * the blocking query to the blocking pool, where LookupBlocking asks the configured nameservers,
 * or the system's, one after another. WaitForTXT repeats that look-up at an interval until the
 * value shows up or the time is over.
 */
#include "platform/acme/dns_lookup.h"

#include <ldns/ldns.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "platform/base/blocking_pool.h"
#include "platform/base/defer.h"
#include "platform/base/format.h"
#include "platform/base/task_group.h"

namespace brinmor::platform::acme {

namespace {

// Deep free also releases the nameserver addresses that the resolver holds.
struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PacketFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using ResolverPtr = std::unique_ptr<ldns_resolver, ResolverFree>;

Result<ResolverPtr> MakeResolver(const std::string& server) {
  std::string host = server;
  uint16_t port = 53;
  // First and last colon being the same means there is exactly one, so it separates a port. A bare
  // IPv6 address has several and is kept whole.
  if (auto colon = server.rfind(':'); colon != std::string::npos && server.find(':') == colon) {
    host = server.substr(0, colon);
    std::string_view p = std::string_view(server).substr(colon + 1);
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
    // Both checks are needed: ec catches an empty port or one above 65535, and end catches
    // trailing characters, as in "53x".
    if (ec != std::errc() || end != p.data() + p.size()) return Errorf("dns: invalid nameserver %q", server);
  } else if (server.starts_with('[')) {
    auto close = server.find(']');
    if (close == std::string::npos) return Errorf("dns: invalid nameserver %q", server);
    host = server.substr(1, close - 1);
    // For "[::1]:5353" the bracket closes at index 4, so the host is "::1" and the port text
    // starts at index 6.
    if (close + 2 < server.size() && server[close + 1] == ':') {
      std::string_view p = std::string_view(server).substr(close + 2);
      auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
      if (ec != std::errc() || end != p.data() + p.size()) return Errorf("dns: invalid nameserver %q", server);
    }
  }
  ResolverPtr res(ldns_resolver_new());
  if (!res) return Errorf("dns: out of memory");
  std::unique_ptr<ldns_rdf, RdfFree> addr(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_A, host.c_str()));
  if (!addr) addr.reset(ldns_rdf_new_frm_str(LDNS_RDF_TYPE_AAAA, host.c_str()));
  if (!addr) return Errorf("dns: nameserver %q is not an IP address", server);
  // ldns stores a clone of the address, so addr still owns and frees its own.
  if (ldns_resolver_push_nameserver(res.get(), addr.get()) != LDNS_STATUS_OK)
    return Errorf("dns: failed to add nameserver %q", server);
  ldns_resolver_set_port(res.get(), port);
  return res;
}

// The first server that gives a usable answer decides; later ones are asked only after a failure.
// An empty list means the name has no TXT records, which is not an error.
Result<std::vector<std::string>> LookupBlocking(const std::string& name, const std::vector<std::string>& servers) {
  std::vector<ResolverPtr> resolvers;
  if (servers.empty()) {
    ldns_resolver* r = nullptr;
    // A null file name makes ldns read /etc/resolv.conf.
    if (ldns_resolver_new_frm_file(&r, nullptr) != LDNS_STATUS_OK || r == nullptr)
      return Errorf("dns: failed to read the system's resolvers");
    resolvers.emplace_back(r);
  } else {
    for (const auto& s : servers) {
      BRINMOR_TRY_ASSIGN(ResolverPtr r, MakeResolver(s));
      resolvers.push_back(std::move(r));
    }
  }
  std::unique_ptr<ldns_rdf, RdfFree> qname(ldns_dname_new_frm_str(name.c_str()));
  if (!qname) return Errorf("dns: invalid name %q", name);
  Error last;
  for (auto& res : resolvers) {
    // Keeps each query short, since a context that ends can't interrupt a call already inside
    // ldns.
    ldns_resolver_set_timeout(res.get(), timeval{2, 0});
    ldns_resolver_set_retry(res.get(), 1);
    ldns_resolver_set_recursive(res.get(), true);
    ldns_pkt* raw = nullptr;
    ldns_status st = ldns_resolver_query_status(&raw, res.get(), qname.get(), LDNS_RR_TYPE_TXT, LDNS_RR_CLASS_IN,
                                                LDNS_RD);
    std::unique_ptr<ldns_pkt, PacketFree> pkt(raw);
    if (st != LDNS_STATUS_OK || !pkt) {
      last = Errorf("dns: TXT %s: %s", name, ldns_get_errorstr_by_id(st));
      continue;
    }
    ldns_pkt_rcode rcode = ldns_pkt_get_rcode(pkt.get());
    // NXDOMAIN passes as an answer: a record not yet published is a normal state while waiting,
    // and gives an empty list.
    if (rcode != LDNS_RCODE_NOERROR && rcode != LDNS_RCODE_NXDOMAIN) {
      last = Errorf("dns: TXT %s: rcode %d", name, static_cast<int>(rcode));
      continue;
    }
    std::vector<std::string> out;
    ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
    for (size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
      ldns_rr* rr = ldns_rr_list_rr(answer, i);
      // The answer section may also hold the CNAME records that led to the TXT record.
      if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) continue;
      std::string joined;
      for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
        ldns_rdf* f = ldns_rr_rdf(rr, k);
        const uint8_t* d = ldns_rdf_data(f);
        // The length byte is capped by the data present: with n = 4 and a length byte of 9, only 3
        // bytes are copied. Several strings of one record are joined without a separator, as a
        // long value is split into pieces of at most 255 bytes.
        size_t n = ldns_rdf_size(f);
        // A character-string: one byte of length, then its bytes.
        if (n >= 1) joined.append(reinterpret_cast<const char*>(d + 1), std::min<size_t>(d[0], n - 1));
      }
      out.push_back(std::move(joined));
    }
    return out;
  }
  // Reached only when every server failed, so last holds the failure of the final one.
  return last;
}

}  // namespace

asio::awaitable<Result<std::vector<std::string>>> LookupTXT(Context ctx, std::string name,
                                                            std::vector<std::string> nameservers) {
  auto lookup = [name = std::move(name), servers = std::move(nameservers)] { return LookupBlocking(name, servers); };
  co_return co_await RunBlocking(ctx, std::move(lookup));
}

// Looks at least once before the first sleep. The timeout covers look-ups and sleeps together.
asio::awaitable<Status> WaitForTXT(Context ctx, std::string name, std::string value,
                                   std::vector<std::string> nameservers, Duration timeout, Duration interval) {
  auto timed = WithTimeout(ctx, timeout);
  Context bounded = timed.first;
  Defer cancel(timed.second);
  Error last;
  for (;;) {
    auto found = co_await LookupTXT(bounded, name, nameservers);
    if (found.has_value()) {
      // One match among several is enough: a name and its wildcard are validated at the same TXT
      // name with different values.
      if (std::find(found->begin(), found->end(), value) != found->end()) co_return Ok();
    } else if (bounded.Err()) {
      break;  // the time ran out during a look-up: that is the timeout, not a failed look-up
    } else {
      // Kept for the final message; a later look-up that works but lacks the value doesn't clear
      // it.
      last = found.error();
    }
    if (Status slept = co_await Sleep(bounded, interval); !slept.has_value()) break;
  }
  // Tests the caller's context, not the bounded one, so a cancelled caller gets its own error
  // instead of a message about the timeout.
  if (ctx.Err()) co_return ctx.Err();
  if (last) co_return Errorf("dns: TXT record %s not visible after %v: %w", name, timeout, last);
  co_return Errorf("dns: TXT record %s not visible after %v", name, timeout);
}

}  // namespace brinmor::platform::acme
