/*
 * Decides whether a URL would carry a token unencrypted off this machine, and logs that once for
 * each scheme and host, remembered in a process-wide set.
 */
#include "auth/cleartext.h"

#include <mutex>
#include <set>
#include <string>

#include "platform/base/strings.h"
#include "platform/net/ip.h"

namespace brinmor::auth {

bool SendsTokenInTheClear(const platform::http::URL& url) {
  if (url.Scheme != "http") return false;
  const std::string host = url.Hostname();
  if (EqualFold(host, "localhost")) return false;
  // Nothing is resolved: a name such as 127.0.0.1.example.com fails to parse as an address and so
  // counts as remote.
  Result<platform::net::IP> ip = platform::net::IP::Parse(host);
  return !(ip && ip->IsLoopback());
}

bool WarnIfTokenSentInTheClear(const platform::http::URL& url, const platform::log::Logger& logger) {
  if (!SendsTokenInTheClear(url)) return false;
  static std::mutex mu;
  static std::set<std::string>* warned = new std::set<std::string>();  // never destroyed: used until exit
  const std::string endpoint = url.Scheme + "://" + url.Host;
  {
    // The lock covers just the insert, whose result picks one winner among concurrent callers;
    // logging happens outside it.
    std::lock_guard lock(mu);
    if (!warned->insert(endpoint).second) return false;
  }
  logger.Warn()
      .Str("endpoint", endpoint)
      .Msg("identity token sent over unencrypted http to a non-loopback endpoint");
  return true;
}

}  // namespace brinmor::auth
