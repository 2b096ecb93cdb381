#pragma once

// A device-flow identity provider on 127.0.0.1 that runs on a thread of its own, for tests that
// drive a child process (the real binary) rather than a coroutine: the discovery document, the
// device authorisation, and a token endpoint that answers "authorization_pending" a given number
// of times before it hands out the token.
//
//   fakes::DeviceIssuer idp({.AccessToken = token});
//   ... run `brinmor agent auth` with BRINMOR_AGENT_OIDC_ISSUER=idp.URL() ...
//   EXPECT_EQ(idp.DeviceRequests()[0].Get("client_id"), "brinmor-cli");

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/task_group.h"
#include "platform/http/url.h"
#include "test/fakes/issuer.h"

namespace brinmor::test::fakes {

class DeviceIssuer {
 public:
  struct Options {
    // The access token of the answer once approved.
    std::string AccessToken = "at-device";
    // How many polls are answered "authorization_pending" first.
    int PendingPolls = 1;
    // Seconds between polls, as the device answer asks.
    int Interval = 1;
    std::string UserCode = "WDJB-MJHT";
  };
  explicit DeviceIssuer(Options options);
  // Stops serving and joins the thread.
  ~DeviceIssuer();
  DeviceIssuer(const DeviceIssuer&) = delete;
  DeviceIssuer& operator=(const DeviceIssuer&) = delete;

  // False when it could not listen; URL() is then empty.
  bool Ok() const { return issuer_ != nullptr; }
  // "http://127.0.0.1:<port>": the issuer, and the base of its endpoints.
  std::string URL() const { return issuer_ ? issuer_->URL() : std::string(); }
  // Where the user is sent to confirm the code.
  std::string VerificationURI() const { return URL() + "/activate"; }
  // The forms of the requests so far, in order of arrival.
  std::vector<platform::http::Values> DeviceRequests() const;
  std::vector<platform::http::Values> TokenRequests() const;

 private:
  boost::asio::io_context ioc_{1};
  std::unique_ptr<TaskGroup> tasks_;
  std::unique_ptr<Issuer> issuer_;
  std::thread thread_;
};

}  // namespace brinmor::test::fakes
