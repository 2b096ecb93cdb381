/*
 * Lets ACME traffic through while logging what the authority reports as failed. RoundTrip forwards
 * the request and, for a JSON answer, has PeekBody read the start of the body and put a ReplayBody
 * in its place, so the ACME client still gets the bytes already read. The text then goes to
 * LogProblem for a status of 400 or more, else to LogInvalidObject. The readers in between treat
 * members that are absent or of the wrong kind as empty, so an odd answer costs log detail, not
 * the exchange.
 */
#include "common/tlsconfig/acme_problem_logger.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "platform/base/strings.h"
#include "platform/net/conn.h"

namespace brinmor::common::tlsconfig::internal {

namespace http = platform::http;
using json = nlohmann::ordered_json;

namespace {

// The bytes read ahead, then the rest of the original body.
class ReplayBody final : public http::Body {
 public:
  // With rest_done set, head is the entire body and the original is not read again.
  ReplayBody(std::string head, http::BodyPtr rest, bool rest_done)
      : head_(std::move(head)), rest_(std::move(rest)), rest_done_(rest_done) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override;
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::string head_;
  size_t pos_ = 0;
  http::BodyPtr rest_;
  bool rest_done_;
};

asio::awaitable<Result<size_t>> ReplayBody::Read(platform::net::MutableBytes buf) {
  if (pos_ < head_.size()) {
    // One call never mixes head and rest. With 10 bytes read ahead and a buffer of 6, the calls
    // return 6, then 4, and the next one turns to the rest.
    size_t n = std::min(buf.size(), head_.size() - pos_);
    std::memcpy(buf.data(), head_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // The end is reported here only if the original was seen to end or there was none. After a stop
  // at the limit or a failed read, the reader goes on with the original and meets its outcome
  // there.
  if (rest_done_ || !rest_) co_return Error(platform::net::ErrEOF);
  co_return co_await rest_->Read(buf);
}

struct Identifier {
  std::string type, value;
};
struct Subproblem {
  std::string type, detail;
  Identifier identifier;
};
struct Problem {
  std::string type, detail;
  std::vector<Subproblem> subproblems;
};
struct ValidationRecord {
  std::string hostname, address_used;
  std::vector<std::string> addresses_resolved;
};
struct Challenge {
  std::string type, url;
  std::optional<Problem> error;
  std::vector<ValidationRecord> records;
};
// An order, an authorization or a challenge: which members are present tells them apart.
struct Object {
  std::string status;
  std::optional<Problem> error;
  std::optional<Identifier> identifier;
  std::vector<Challenge> challenges;
  std::optional<std::vector<Identifier>> identifiers;
  std::string type, url;
  std::vector<ValidationRecord> records;
};

std::string Text(const json& j, const char* name) {
  auto it = j.find(name);
  // The kind is checked first because get would throw on a number or null. On a value that is not
  // an object, find gives end, so the answer is empty as well.
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Identifier ReadIdentifier(const json& j) {
  if (!j.is_object()) return {};
  return Identifier{Text(j, "type"), Text(j, "value")};
}

Problem ReadProblem(const json& j) {
  Problem p;
  if (!j.is_object()) return p;
  p.type = Text(j, "type");
  p.detail = Text(j, "detail");
  // Entries that are not objects are skipped. A subproblem without an identifier is kept, with an
  // empty one in its place.
  if (auto it = j.find("subproblems"); it != j.end() && it->is_array())
    for (const auto& s : *it)
      if (s.is_object())
        p.subproblems.push_back(
            Subproblem{Text(s, "type"), Text(s, "detail"), ReadIdentifier(s.value("identifier", json::object()))});
  return p;
}

std::optional<Problem> OptionalProblem(const json& j, const char* name) {
  auto it = j.find(name);
  // Absence is kept apart from a problem with empty texts: LogInvalidAuthorization picks the
  // failed challenges by it.
  if (it == j.end() || !it->is_object()) return std::nullopt;
  return ReadProblem(*it);
}

std::vector<ValidationRecord> ReadRecords(const json& j) {
  std::vector<ValidationRecord> out;
  auto it = j.find("validationRecord");
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (!r.is_object()) continue;
    // A record that lacks a member is kept with an empty text, so each record still fills its
    // place in the logged lists.
    ValidationRecord v{Text(r, "hostname"), Text(r, "addressUsed"), {}};
    if (auto a = r.find("addressesResolved"); a != r.end() && a->is_array())
      for (const auto& addr : *a)
        if (addr.is_string()) v.addresses_resolved.push_back(addr.get<std::string>());
    out.push_back(std::move(v));
  }
  return out;
}

Object ReadObject(const json& j) {
  Object o;
  o.status = Text(j, "status");
  o.error = OptionalProblem(j, "error");
  if (auto it = j.find("identifier"); it != j.end() && it->is_object()) o.identifier = ReadIdentifier(*it);
  if (auto it = j.find("challenges"); it != j.end() && it->is_array())
    for (const auto& c : *it)
      if (c.is_object()) o.challenges.push_back(Challenge{Text(c, "type"), Text(c, "url"), OptionalProblem(c, "error"), ReadRecords(c)});
  if (auto it = j.find("identifiers"); it != j.end() && it->is_array()) {
    // Set even for an empty array, since the presence of this member is what marks an order.
    o.identifiers.emplace();
    // Entries that are not objects become empty identifiers here instead of being skipped.
    for (const auto& i : *it) o.identifiers->push_back(ReadIdentifier(i));
  }
  o.type = Text(j, "type");
  o.url = Text(j, "url");
  o.records = ReadRecords(j);
  return o;
}

// The fields of a problem: its type and detail, and one "<identifier>: <type>: <detail>" text
// per subproblem.
platform::log::Event& WithProblem(platform::log::Event& e, const std::optional<Problem>& p) {
  // Without a problem the event gets no fields, and callers can go on chaining either way.
  if (!p) return e;
  e.Str("acme_problem_type", p->type).Str("acme_problem_detail", p->detail);
  if (!p->subproblems.empty()) {
    std::vector<std::string> subs;
    for (const auto& s : p->subproblems) subs.push_back(s.identifier.value + ": " + s.type + ": " + s.detail);
    e.Strs("acme_subproblems", subs);
  }
  return e;
}

void LogFailedChallenge(const platform::log::Logger& logger, const Challenge& c, const std::string* identifier) {
  std::vector<std::string> hostnames, used, resolved;
  // hostnames and used get one entry per record and so match by index. resolved is flattened: two
  // records with 2 and 1 addresses give lists of 2, 2 and 3 entries.
  for (const auto& r : c.records) {
    hostnames.push_back(r.hostname);
    used.push_back(r.address_used);
    resolved.insert(resolved.end(), r.addresses_resolved.begin(), r.addresses_resolved.end());
  }
  auto e = logger.Warn();
  WithProblem(e, c.error)
      .Str("acme_challenge_type", c.type)
      .Str("acme_challenge_url", c.url)
      .Strs("acme_validation_hostnames", hostnames)
      .Strs("acme_validation_addresses_used", used)
      .Strs("acme_validation_addresses_resolved", resolved);
  // A challenge fetched on its own does not say which name it belongs to; the caller passes null
  // and the field is left out.
  if (identifier != nullptr) e.Str("acme_identifier", *identifier);
  e.Msg("acme challenge failed");
}

void LogInvalidAuthorization(const platform::log::Logger& logger, const std::string& url, const Object& o) {
  bool any = false;
  for (const auto& c : o.challenges) {
    // The identifier must be set when this function is called. Challenges that were never tried
    // carry no error and are passed over.
    if (!c.error) continue;
    any = true;
    LogFailedChallenge(logger, c, &o.identifier->value);
  }
  // Without a challenge to blame, the authorization still gets one line of its own.
  if (!any) logger.Warn().Str("acme_url", url).Str("acme_identifier", o.identifier->value).Msg("acme authorization invalid");
}

void LogInvalidObject(const platform::log::Logger& logger, const std::string& url, const std::string& body) {
  // The last argument turns exceptions off: malformed text gives a discarded value, caught on the
  // next line.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  Object o = ReadObject(j);
  // Objects that are pending or valid are normal and leave no line.
  if (o.status != "invalid") return;
  // An authorization has one identifier, an order has a list of them, and a challenge has neither
  // but does have a type. Type is tried last, and an object with none of the three is ignored.
  if (o.identifier) {
    LogInvalidAuthorization(logger, url, o);
  } else if (o.identifiers) {
    std::vector<std::string> values;
    for (const auto& i : *o.identifiers) values.push_back(i.value);
    auto e = logger.Warn();
    WithProblem(e, o.error).Str("acme_url", url).Strs("acme_identifiers", values).Msg("acme order invalid");
  } else if (!o.type.empty()) {
    LogFailedChallenge(logger, Challenge{o.type, o.url, o.error, o.records}, nullptr);
  }
}

void LogProblem(const platform::log::Logger& logger, const std::string& url, int status, const std::string& body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  Problem p = ReadProblem(j);
  // An error answer in JSON without a type is not a problem document that can be reported.
  if (p.type.empty()) return;
  // A stale nonce is routine in ACME, where the client is meant to retry with a fresh one, so it
  // is kept out of the warnings.
  auto e = p.type == "urn:ietf:params:acme:error:badNonce" ? logger.Debug() : logger.Warn();
  WithProblem(e, p).Str("acme_url", url).Int("http_status", status).Msg("acme request rejected");
}

// The media type of a Content-Type value, in lower case; empty when it does not parse.
std::string MediaType(std::string_view value) {
  // "Application/JSON ; charset=utf-8" is cut to "Application/JSON ", trimmed, and returned as
  // "application/json". Without a semicolon the whole value is taken.
  std::string_view type = value.substr(0, value.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (type.empty() || type.find('/') == std::string_view::npos || type.find(' ') != std::string_view::npos) return {};
  std::string out(type);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

asio::awaitable<PeekedBody> PeekBody(http::Response& response) {
  PeekedBody out;
  http::BodyPtr body = response.Body;
  bool eof = false;
  if (body) {
    char chunk[16384];
    // Reads up to one byte beyond the limit, because that byte tells a body of exactly the limit
    // from a longer one. At the limit the next read asks for 1 byte: it yields either the end or
    // the proof of more.
    while (out.Bytes.size() < kMaxInspectedBody + 1) {
      size_t want = std::min(sizeof chunk, kMaxInspectedBody + 1 - out.Bytes.size());
      auto n = co_await body->Read(platform::net::MutableBytes(reinterpret_cast<uint8_t*>(chunk), want));
      if (!n.has_value()) {
        if (n.error().Is(platform::net::ErrEOF)) {
          eof = true;
        } else {
          // The error is handed to the caller beside the bytes that came before it, which are
          // still replayed.
          out.Err = n.error();
        }
        break;
      }
      out.Bytes.append(chunk, *n);
    }
  } else {
    eof = true;
  }
  out.Whole = eof;
  // Replaced in every case, as the bytes taken above are gone from the original. They are copied
  // because the caller gets them too.
  response.Body = std::make_shared<ReplayBody>(out.Bytes, body, eof);
  co_return out;
}

asio::awaitable<Result<http::Response>> ACMEProblemLogger::RoundTrip(Context ctx, http::Request request) {
  // Taken now, since the request is moved away below and the log lines need its address.
  std::string url = request.URL.String();
  platform::acme::TransportPtr next = next_;
  auto got = co_await next->RoundTrip(ctx, std::move(request));
  if (!got.has_value()) co_return got;
  http::Response& response = *got;
  std::string media = MediaType(response.Header.Get("Content-Type"));
  // Other answers, such as certificate chains, pass with their body unread.
  if (media != "application/json" && media != "application/problem+json") co_return got;
  PeekedBody peeked = co_await PeekBody(response);
  // A body that broke off or exceeds the limit is incomplete and would not parse. The response
  // already carries the replaying body, so the client can read on.
  if (peeked.Err || peeked.Bytes.size() >= kMaxInspectedBody + 1) co_return got;
  // An error status means that the request itself was refused. Failed validations arrive with a
  // success status, as the state of an object the client asked for.
  if (response.StatusCode >= 400) {
    LogProblem(logger_, url, response.StatusCode, peeked.Bytes);
  } else {
    LogInvalidObject(logger_, url, peeked.Bytes);
  }
  co_return got;
}

}  // namespace brinmor::common::tlsconfig::internal
