#pragma once

// What the engine asks of its user. Every operation may block (files, databases, parsing): the
// engine calls them on a blocking pool, never on its event loop, and never two of one session
// at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::platform::smtp {

class Conn;

// A blocking byte reader: at least one byte per call, net::ErrEOF at the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// The parameters of one MAIL command.
struct MailOptions {
  // BodyType: empty, "7BIT" or "8BITMIME".
  std::string Body;
  // The announced size; 0 when not given.
  int64_t Size = 0;
  // The AUTH parameter's mailbox, empty for "<>"; none when not given.
  std::optional<std::string> Auth;
};

// The parameters of one RCPT command; this engine accepts none.
struct RcptOptions {};

// The backend's view of one client. Data gets the message content (dot-unstuffed for DATA);
// its result decides the reply to the end of the data.
class Session {
 public:
  virtual ~Session() = default;
  virtual Status Data(Reader& r) = 0;
  // The client is gone, or STARTTLS dropped the session.
  virtual Status Logout() = 0;
  // `from` is empty for the null sender.
  virtual Status Mail(const std::string& from, const MailOptions& options) = 0;
  virtual Status Rcpt(const std::string& to, const RcptOptions& options) = 0;
  // The transaction was abandoned or finished.
  virtual void Reset() = 0;
};

// One step of a SASL exchange on the server side.
struct SaslStep {
  std::string Challenge;
  bool Done = false;
};

// A SASL server mechanism: given the client's response (none when the client gave none),
// the next challenge or the end of the exchange.
class SaslServer {
 public:
  virtual ~SaslServer() = default;
  virtual Result<SaslStep> Next(std::optional<std::string> response) = 0;
};

// A session that offers authentication.
class AuthSession : public Session {
 public:
  virtual Result<std::unique_ptr<SaslServer>> Auth(const std::string& mechanism) = 0;
  virtual std::vector<std::string> AuthMechanisms() = 0;
};

// Where sessions come from: one per greeted connection (again after STARTTLS).
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<std::shared_ptr<Session>> NewSession(const Conn& conn) = 0;
};

}  // namespace brinmor::platform::smtp
