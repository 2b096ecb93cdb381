/*
 * Turns an MTA-STS configuration into policy text and serves it over HTTP. PolicyFromConfig adds
 * the version, and FormatPolicy validates the values and writes the lines. HTTPHandler formats
 * once so that a bad policy fails at setup, and ServePolicy formats again for each request.
 */
#include "common/dns/mtasts_policy.h"

#include <functional>

#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::common::dns::mtasts {

namespace asio = boost::asio;
namespace http = platform::http;
namespace record = platform::record;

namespace {

// The policy is one "key: value" pair per line, so a line break in a value would add a line of its
// own: an mx of "a\nmode: none" would bring in a second mode.
brinmor::Status OneLine(const char* what, const std::string& value) {
  if (value.find_first_of("\r\n") != std::string::npos)
    return Errorf("mtasts: %s %q contains a line break", std::string(what), value);
  return Ok();
}

asio::awaitable<void> ServePolicy(std::shared_ptr<const Policy> policy, http::ResponseWriter& w, http::Request& r) {
  auto text = FormatPolicy(*policy);
  if (!text) {
    platform::log::FromContext(r.Context()).Error().Err(text.error()).Msg("failed to format mta-sts policy");
    co_await http::WriteError(w, "internal server error", 500);
    co_return;
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Cache-Control", "max-age=3600");
  // The status is decided here, after formatting succeeded; a write that fails later can only be
  // logged.
  w.WriteHeader(200);
  Status written = co_await w.WriteString(std::move(*text));
  if (!written)
    platform::log::FromContext(r.Context()).Error().Err(written.error()).Msg("failed to write mta-sts policy response");
}

}  // namespace

const record::Record<Config>& Config::Fields() {
  static const auto fields = record::Record<Config>()
      .Field(BRINMOR_FIELD(Mode), "mode").Doc("enforce, testing or none")
      .Field(BRINMOR_FIELD(MX), "mx").Doc("the mail hosts senders may deliver to; patterns such as *.example.org")
      .Field(BRINMOR_FIELD(MaxAge), "max-age").Doc("seconds senders may keep the policy");
  return fields;
}

Policy PolicyFromConfig(const Config& config) {
  return Policy{.Version = "STSv1", .Mode = config.Mode, .MX = config.MX, .MaxAge = config.MaxAge};
}

Result<std::string> FormatPolicy(const Policy& policy) {
  // Mode "none" may go without mail hosts, since it asks senders to enforce nothing.
  if ((policy.Mode == "testing" || policy.Mode == "enforce") && policy.MX.empty())
    return Errorf("mtasts: mode %q requires at least one mx entry", policy.Mode);
  BRINMOR_TRY(OneLine("version", policy.Version));
  BRINMOR_TRY(OneLine("mode", policy.Mode));
  // For mode enforce, host mail.example.org and age 86400 the lines are "version: STSv1", "mode:
  // enforce", "mx: mail.example.org" and "max_age: 86400", each ended by a line feed.
  std::string out = "version: " + policy.Version + "\nmode: " + policy.Mode + "\n";
  for (const std::string& mx : policy.MX) {
    BRINMOR_TRY(OneLine("mx", mx));
    out += "mx: " + mx + "\n";
  }
  out += Sprintf("max_age: %d\n", policy.MaxAge);
  return out;
}

Result<http::HandlerPtr> HTTPHandler(std::shared_ptr<const Policy> policy) {
  if (auto text = FormatPolicy(*policy); !text) return Errorf("failed to format policy: %w", text.error());
  // The handler keeps the shared pointer and so keeps the policy alive; ServePolicy takes its own
  // by value, which covers the time a request is suspended.
  return http::MakeHandler(std::bind_front(&ServePolicy, std::move(policy)));
}

}  // namespace brinmor::common::dns::mtasts
