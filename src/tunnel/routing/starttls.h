#pragma once

// Plain-text openings of mail protocols that upgrade to TLS (SMTP and IMAP STARTTLS), played by
// the proxy in the server's part until the client starts TLS, so that the ClientHello that
// follows can be routed by its server name. The exchange itself never reaches the target.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "tunnel/routing/proxy.h"

namespace brinmor::tunnel::routing {

// The longest line a dialogue reads (its carriage return counted, not its line feed); a longer
// one is a client that does not start TLS.
inline constexpr size_t kMaxDialogueLine = 4096;
// How much a dialogue reads ahead: what follows the client's STARTTLS stays for routing.
inline constexpr size_t kDialogueReadAhead = 20480;

// The pre-dialogues an address can be given.
NegotiateFunc NegotiateSMTPStartTLS(std::string host_name);
NegotiateFunc NegotiateIMAPStartTLS();

// One connection's plain-text exchange: lines read through a read-ahead buffer, lines written
// one at a time with CRLF.
class Dialogue {
 public:
  explicit Dialogue(platform::net::ConnPtr conn) : conn_(std::move(conn)) {}

  // The next line without its line ending (LF, or CRLF).
  asio::awaitable<Result<std::string>> ReadLine();
  asio::awaitable<Status> WriteLine(std::string line);
  // The bytes read beyond the last line.
  std::vector<uint8_t> TakeReadAhead();

  // The SMTP greeting and the client's EHLO: its argument.
  asio::awaitable<Result<std::string>> GreetSMTP(std::string host_name);
  // The EHLO answer offering STARTTLS, and the client's STARTTLS.
  asio::awaitable<Status> NegotiateSMTPTLS(std::string host_name);
  // The IMAP greeting and at most 8 commands, up to the client's STARTTLS.
  asio::awaitable<Status> NegotiateIMAPTLS();

 private:
  platform::net::ConnPtr conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;  // where the unread bytes of buf_ begin
};

// The line's first word, double-quoted and escaped.
std::string CommandVerb(std::string_view line);

}  // namespace brinmor::tunnel::routing
