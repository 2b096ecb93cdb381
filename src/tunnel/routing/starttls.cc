/*
 * Plays the server side of the plaintext opening of SMTP or IMAP on a connection, up to the point
 * where the client asks for TLS and is told to go ahead. The two factory functions at the
 * namespace level return a callable that runs one such dialogue on a connection. Success yields
 * the bytes already read past the client's last command, which belong to whatever reads the
 * connection next; failure closes the connection and returns the error. Within a dialogue, reads
 * share one buffer and a start offset, so the SMTP greeting must come before its TLS step, and the
 * leftover bytes are taken last.
 */
#include "tunnel/routing/starttls.h"

#include <algorithm>
#include <functional>

#include "platform/base/format.h"

namespace brinmor::tunnel::routing {

namespace pnet = platform::net;

namespace {

constexpr std::string_view kIMAPCapabilities = "IMAP4rev1 STARTTLS LOGINDISABLED";
constexpr int kIMAPCommandsBeforeStartTLS = 8;

Error NoStartTLS(std::string detail) { return Errorf("%w: %s", Error(ErrNoStartTLS), detail); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// "EHLO" in upper case, blanks, then a word: the word, or empty.
std::string EHLOArgument(std::string_view line) {
  if (!line.starts_with("EHLO")) return {};
  std::string_view rest = line.substr(4);
  size_t word = rest.find_first_not_of(" \t");
  // Position 0 means the word runs on, as in "EHLOx"; npos means nothing but blanks follow. "EHLO
  // a.test x" gives "a.test".
  if (word == 0 || word == std::string_view::npos) return {};
  rest.remove_prefix(word);
  return std::string(rest.substr(0, rest.find_first_of(" \t")));
}

asio::awaitable<Result<std::vector<uint8_t>>> RunSMTP(std::string host_name, pnet::ConnPtr conn) {
  Dialogue d(conn);
  Result<std::string> ehlo = co_await d.GreetSMTP(host_name);
  if (!ehlo) {
    conn->Close();
    co_return ehlo.error();
  }
  // The name the client gave is dropped here; only the success of the greeting matters.
  Status tls = co_await d.NegotiateSMTPTLS(host_name);
  if (!tls) {
    conn->Close();
    co_return tls.error();
  }
  co_return d.TakeReadAhead();
}

asio::awaitable<Result<std::vector<uint8_t>>> RunIMAP(pnet::ConnPtr conn) {
  Dialogue d(conn);
  Status tls = co_await d.NegotiateIMAPTLS();
  if (!tls) {
    conn->Close();
    co_return tls.error();
  }
  co_return d.TakeReadAhead();
}

}  // namespace

NegotiateFunc NegotiateSMTPStartTLS(std::string host_name) { return std::bind_front(&RunSMTP, std::move(host_name)); }

NegotiateFunc NegotiateIMAPStartTLS() { return &RunIMAP; }

// Quotes just the first word for error texts; without a space, find gives npos and the whole line
// is quoted.
std::string CommandVerb(std::string_view line) { return Sprintf("%q", line.substr(0, line.find(' '))); }

asio::awaitable<Result<std::string>> Dialogue::ReadLine() {
  for (;;) {
    // Recomputed on each pass, since the erase and resize below invalidate iterators.
    auto begin = buf_.begin() + static_cast<std::ptrdiff_t>(start_);
    auto lf = std::find(begin, buf_.end(), '\n');
    size_t pending = static_cast<size_t>((lf == buf_.end() ? buf_.end() : lf) - begin);
    // Checked with or without a line feed, so an unfinished line cannot grow past the limit. The
    // count includes a carriage return but not the line feed.
    if (pending > kMaxDialogueLine) co_return NoStartTLS(Sprintf("line longer than %d bytes", kMaxDialogueLine));
    if (lf != buf_.end()) {
      std::string line(begin, lf);
      // For "NOOP\r\n" pending is 5, start_ moves on by 6 and the result is "NOOP".
      start_ += pending + 1;
      if (line.ends_with('\r')) line.pop_back();
      co_return line;
    }
    // Moves the unfinished line to the front, making room for the next read.
    if (start_ > 0) {
      buf_.erase(buf_.begin(), begin);
      start_ = 0;
    }
    size_t have = buf_.size();
    buf_.resize(kDialogueReadAhead);
    Result<size_t> got = co_await conn_->Read(pnet::MutableBytes(buf_.data() + have, buf_.size() - have));
    // Trims the buffer to bytes really received; after a failed read it holds just what it had
    // before.
    buf_.resize(have + (got ? *got : 0));
    if (!got) co_return got.error();
  }
}

// Takes the line by value, so the coroutine frame keeps the text alive until the write ends.
asio::awaitable<Status> Dialogue::WriteLine(std::string line) {
  line += "\r\n";
  co_return co_await conn_->Write(pnet::AsBytes(line));
}

std::vector<uint8_t> Dialogue::TakeReadAhead() {
  std::vector<uint8_t> rest(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
  buf_.clear();
  start_ = 0;
  return rest;
}

asio::awaitable<Result<std::string>> Dialogue::GreetSMTP(std::string host_name) {
  // A client that is gone shows on the read that follows.
  Status greeted = co_await WriteLine(Sprintf("220 %s Service ready", host_name));
  (void)greeted;
  BRINMOR_CO_TRY_ASSIGN(std::string line, co_await ReadLine());
  std::string name = EHLOArgument(line);
  if (name.empty()) co_return NoStartTLS(Sprintf("expecting EHLO, got %s", CommandVerb(line)));
  co_return name;
}

asio::awaitable<Status> Dialogue::NegotiateSMTPTLS(std::string host_name) {
  Status first = co_await WriteLine(Sprintf("250-%s G'day!", host_name));
  (void)first;
  Status second = co_await WriteLine("250 STARTTLS");
  (void)second;
  BRINMOR_CO_TRY_ASSIGN(std::string line, co_await ReadLine());
  if (line != "STARTTLS") co_return NoStartTLS(Sprintf("expecting STARTTLS, got %s", CommandVerb(line)));
  // No read follows to reveal a lost client, so this write's status is returned.
  co_return co_await WriteLine("220 Go ahead");
}

asio::awaitable<Status> Dialogue::NegotiateIMAPTLS() {
  BRINMOR_CO_TRY(co_await WriteLine(Sprintf("* OK [CAPABILITY %s] IMAP4rev1 Service Ready", kIMAPCapabilities)));
  // Every command counts, even a rejected one, so STARTTLS must arrive as the eighth at the
  // latest.
  for (int i = 0; i < kIMAPCommandsBeforeStartTLS; ++i) {
    BRINMOR_CO_TRY_ASSIGN(std::string line, co_await ReadLine());
    size_t space = line.find(' ');
    // A line without a space, even an empty one, ends the dialogue, with an error not built on
    // ErrNoStartTLS.
    if (space == std::string::npos) co_return Errorf("malformed command line %q", line);
    std::string tag = line.substr(0, space);
    std::string_view rest = std::string_view(line).substr(space + 1);
    std::string_view command = rest.substr(0, rest.find(' '));
    // Matching ignores case: "a1 noop" gives tag "a1" and verb "NOOP". The BAD reply below echoes
    // the command as typed.
    std::string verb = Upper(command);
    if (verb == "NOOP") {
      BRINMOR_CO_TRY(co_await WriteLine(Sprintf("%s OK NOOP completed", tag)));
    } else if (verb == "CAPABILITY") {
      BRINMOR_CO_TRY(co_await WriteLine(Sprintf("* CAPABILITY %s", kIMAPCapabilities)));
      BRINMOR_CO_TRY(co_await WriteLine(Sprintf("%s OK CAPABILITY completed", tag)));
    } else if (verb == "LOGOUT") {
      // Write failures are ignored because the dialogue ends with the same error either way.
      Status bye = co_await WriteLine("* BYE Logging out");
      (void)bye;
      Status done = co_await WriteLine(Sprintf("%s OK LOGOUT completed", tag));
      (void)done;
      co_return NoStartTLS("client logged out");
    } else if (verb == "STARTTLS") {
      co_return co_await WriteLine(Sprintf("%s OK Begin TLS negotiation now", tag));
    } else {
      BRINMOR_CO_TRY(co_await WriteLine(Sprintf("%s BAD %s is not available before STARTTLS", tag, command)));
    }
  }
  co_return NoStartTLS(Sprintf("no STARTTLS after %d commands", kIMAPCommandsBeforeStartTLS));
}

}  // namespace brinmor::tunnel::routing
