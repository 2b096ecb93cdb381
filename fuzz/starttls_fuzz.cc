// The plain-text openings that a mail address plays before the client starts TLS (SMTP and
// IMAP STARTTLS), with the client's bytes from the input.
//
// Property: when a client gets to STARTTLS, what the opening hands to routing is the client's
// bytes right after its STARTTLS line, none skipped or repeated.

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "harness.h"
#include "platform/base/strings.h"
#include "tunnel/routing/starttls.h"

namespace brinmor::fuzz {
namespace {

namespace net = platform::net;
namespace routing = tunnel::routing;

// Whether the line's first or second word is STARTTLS: the SMTP command, or the IMAP one after
// its tag.
bool NamesStartTLS(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view first = line.substr(0, line.find(' '));
  std::string_view rest = first.size() < line.size() ? line.substr(first.size() + 1) : std::string_view();
  std::string_view second = rest.substr(0, rest.find(' '));
  return EqualFold(first, "STARTTLS") || EqualFold(second, "STARTTLS");
}

// Whether `ahead` is the input right after a line with the STARTTLS command.
bool FollowsStartTLS(std::string_view input, std::string_view ahead) {
  size_t end = 0;
  for (size_t begin = 0; (end = input.find('\n', begin)) != std::string_view::npos; begin = end + 1) {
    if (NamesStartTLS(input.substr(begin, end - begin)) && input.substr(end + 1, ahead.size()) == ahead) return true;
  }
  return false;
}

asio::awaitable<void> Negotiate(net::ConnPtr conn, uint8_t choice, std::string_view input) {
  bool imap = choice & 1;
  routing::NegotiateFunc negotiate =
      imap ? routing::NegotiateIMAPStartTLS() : routing::NegotiateSMTPStartTLS("mx.example.test");
  Result<std::vector<uint8_t>> ahead = co_await negotiate(conn);
  if (!ahead) co_return;
  BRINMOR_FUZZ_CHECK(ahead->size() <= routing::kDialogueReadAhead);
  BRINMOR_FUZZ_CHECK(FollowsStartTLS(input, net::AsText(*ahead)));
}

}  // namespace
}  // namespace brinmor::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // One byte picks the protocol (its low bit) and the piece size both.
  return brinmor::fuzz::ServeInput(data, size, 64 * 1024, brinmor::fuzz::PieceByte::kChoice, brinmor::fuzz::Negotiate);
}
