/*
 * Runs an Issuer on an event loop and thread of its own, so that a test can block on a child
 * process meanwhile. The constructor starts and scripts the issuer before the thread exists; the
 * destructor stops it on the loop and then joins the thread.
 */
#include "test/fakes/device_issuer.h"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <nlohmann/json.hpp>

namespace brinmor::test::fakes {

namespace {

boost::asio::awaitable<void> StopIssuer(Issuer* issuer, TaskGroup* tasks) {
  co_await issuer->Stop();
  (void)co_await tasks->Stop(5 * Second);
}

}  // namespace

DeviceIssuer::DeviceIssuer(Options options) {
  tasks_ = std::make_unique<TaskGroup>(ioc_.get_executor());
  Result<std::unique_ptr<Issuer>> started = Issuer::Start(*tasks_);
  // On failure issuer_ stays null and no thread is started, which the destructor and the accessors
  // allow for.
  if (!started) return;
  issuer_ = std::move(*started);
  if (!issuer_->ServeOAuth2()) {
    issuer_.reset();
    return;
  }
  issuer_->SetDeviceAnswer(nlohmann::ordered_json{{"interval", options.Interval}, {"user_code", options.UserCode}});
  // PendingPolls = 2 queues two errors, so the third poll gets the token.
  issuer_->QueueTokenErrors(std::vector<std::string>(static_cast<size_t>(options.PendingPolls), "authorization_pending"));
  issuer_->SetTokenAnswer(nlohmann::ordered_json{{"access_token", options.AccessToken}});
  thread_ = std::thread([this] { ioc_.run(); });
}

DeviceIssuer::~DeviceIssuer() {
  if (issuer_) {
    // The stop runs on the issuer's own loop; the loop ends once nothing is left to serve.
    boost::asio::co_spawn(ioc_, StopIssuer(issuer_.get(), tasks_.get()), [](std::exception_ptr) {});
  }
  // The join has to come before the resets, since the stop coroutine uses both objects through raw
  // pointers.
  if (thread_.joinable()) thread_.join();
  issuer_.reset();
  tasks_.reset();
}

std::vector<platform::http::Values> DeviceIssuer::DeviceRequests() const {
  return issuer_ ? issuer_->DeviceRequests() : std::vector<platform::http::Values>{};
}

std::vector<platform::http::Values> DeviceIssuer::TokenRequests() const {
  return issuer_ ? issuer_->TokenRequests() : std::vector<platform::http::Values>{};
}

}  // namespace brinmor::test::fakes
