// The DNS server's readers of outside bytes: a query as it arrives on any transport, and the
// configuration text. The first input byte picks the reader.
//
// Properties: neither crashes; a parsed message writes back and parses again to the same
// question and ID; a query that does not parse still gets a FORMERR answer of its ID when it has
// one; the text reader either returns blocks whose directives all have names, or an error.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "harness.h"
#include "servers/dns/message.h"
#include "servers/dns/server_text.h"

namespace brinmor::fuzz {
namespace {

namespace dns = servers::dns;

void CheckDirectives(const std::vector<dns::Directive>& list) {
  for (const dns::Directive& d : list) {
    BRINMOR_FUZZ_CHECK(!d.Name.empty());
    CheckDirectives(d.Block);
  }
}

void FuzzQuery(std::span<const uint8_t> data) {
  Result<dns::Message> parsed = dns::Message::Parse(data);
  if (!parsed) {
    std::vector<uint8_t> reply = dns::ErrorReplyToWire(data, dns::kRcodeFormErr);
    BRINMOR_FUZZ_CHECK(data.size() < 2 || (reply.size() == 12 && reply[0] == data[0] && reply[1] == data[1]));
    return;
  }
  Result<std::vector<uint8_t>> wire = parsed->Wire();
  if (!wire) return;
  Result<dns::Message> again = dns::Message::Parse(*wire);
  BRINMOR_FUZZ_CHECK(again.has_value());
  BRINMOR_FUZZ_CHECK(again->Id() == parsed->Id());
  BRINMOR_FUZZ_CHECK(again->QuestionType() == parsed->QuestionType());
  dns::Message reply = parsed->Reply();
  BRINMOR_FUZZ_CHECK(reply.Response() && reply.Id() == parsed->Id());
  (void)reply.AddTXTAnswer(5, {std::string(reinterpret_cast<const char*>(data.data()), data.size())});
  (void)reply.Wire();
}

void FuzzText(std::string_view text) {
  auto blocks = dns::ParseServerText(text);
  if (!blocks) return;
  for (const dns::ServerBlock& b : *blocks) {
    BRINMOR_FUZZ_CHECK(!b.Keys.empty());
    CheckDirectives(b.Directives);
    for (const std::string& key : b.Keys) (void)dns::ParseServerAddress(key);
  }
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    brinmor::fuzz::FuzzText(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  } else {
    brinmor::fuzz::FuzzQuery(rest);
  }
  return 0;
}
