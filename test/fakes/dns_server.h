#pragma once

// A small authoritative DNS responder on 127.0.0.1 (UDP) for tests that point a resolver at it:
// every A question is answered 127.0.0.1, TXT questions with the records the test gave, and any
// other question with an empty answer. Messages are read and written with libldns.
//
//   auto dns = fakes::DNSServer::Start();
//   (*dns)->AddTXT("_acme-challenge.a.test", "value");
//   ... resolver at (*dns)->Address() ...

#include <memory>
#include <string>

#include "platform/base/result.h"

namespace brinmor::test::fakes {

class DNSServer {
 public:
  static Result<std::unique_ptr<DNSServer>> Start();
  ~DNSServer();
  DNSServer(const DNSServer&) = delete;
  DNSServer& operator=(const DNSServer&) = delete;

  // "127.0.0.1:<port>".
  std::string Address() const;
  int Port() const;

  // Names are compared without regard to case or a final dot.
  void AddTXT(const std::string& name, const std::string& value);
  void RemoveTXT(const std::string& name, const std::string& value);
  // TXT questions answered so far for name.
  int TXTQueries(const std::string& name) const;

  struct State;

 private:
  DNSServer() = default;
  std::shared_ptr<State> state_;
};

}  // namespace brinmor::test::fakes
