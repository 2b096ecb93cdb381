#pragma once

// A scripted ACME authority on 127.0.0.1 (plain HTTP): a directory, nonces, account
// registration, and answers the test sets for any other path. For the client's nonce handling
// and for the logging of the authority's answers; real issuance is pebble's.
//
//   auto ca = fakes::ACMEAuthority::Start(tasks);
//   (*ca)->SetAnswer("/order/1", 200, "application/json", R"({"status":"invalid",...})");

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/result.h"
#include "platform/base/task_group.h"

namespace brinmor::test::fakes {

namespace asio = boost::asio;

class ACMEAuthority {
 public:
  static Result<std::unique_ptr<ACMEAuthority>> Start(TaskGroup& tasks);
  ~ACMEAuthority();
  ACMEAuthority(const ACMEAuthority&) = delete;
  ACMEAuthority& operator=(const ACMEAuthority&) = delete;

  // "http://127.0.0.1:<port>"; the directory is at URL() + "/dir".
  const std::string& URL() const { return url_; }
  std::string DirectoryURL() const { return url_ + "/dir"; }

  // The next n signed requests are refused with a "badNonce" problem (each with a fresh nonce).
  void RejectNonces(int n);
  // Any method on path gets this answer (and a fresh nonce).
  void SetAnswer(std::string path, int status, std::string content_type, std::string body);
  // The nonces of the signed requests received, in order.
  std::vector<std::string> NoncesUsed() const;
  // Nonces handed out that no request has used yet.
  int UnusedNonces() const;

  asio::awaitable<void> Stop();

  struct State;

 private:
  ACMEAuthority() = default;
  std::shared_ptr<State> state_;
  std::string url_;
};

}  // namespace brinmor::test::fakes
