#pragma once

// Pending ACME DNS-01 values by record name, shared by the whole agent: the DNS-01 provider and
// the acme-dns update API write them, the DNS server's acmechallenge plug-in answers them.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "agent/tunnels/adapter.h"
#include "common/tlsconfig/acme.h"
#include "platform/base/context.h"
#include "platform/base/duration.h"
#include "platform/base/event.h"
#include "platform/base/result.h"

namespace brinmor::servers::dns {

namespace asio = boost::asio;

// A fully qualified, lower-cased name: a "." is added unless the name ends in an unescaped one.
std::string NormalizeFQDN(std::string_view name);

class ChallengeStore final : public agent::tunnels::ChallengeStore,
                             public std::enable_shared_from_this<ChallengeStore> {
 public:
  ChallengeStore() = default;

  // Appends a value under a name (values may repeat).
  void Add(std::string_view name, std::string value);
  // Removes the first occurrence of the value; an emptied name is deleted.
  void Remove(std::string_view name, std::string_view value);
  // A copy of the name's values, in the order they were added.
  std::vector<std::string> Lookup(std::string_view name) const;

  // Raised once, when a DNS server can answer; never lowered.
  void MarkReady();
  // Success once ready (at once when it already is), the context's error, or a time-out error.
  asio::awaitable<Status> WaitReady(Context ctx, Duration timeout) const;

  std::shared_ptr<common::tlsconfig::DNS01Provider> NewChallengeProvider(Duration ready_wait) override;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> records_;
  Event ready_;
};

std::shared_ptr<ChallengeStore> NewChallengeStore();

// The record of RFC 8555 section 8.4 for a domain and key authorisation: the name
// "_acme-challenge.<domain>." and the unpadded base64url SHA-256 of the key authorisation.
std::pair<std::string, std::string> ChallengeRecord(std::string_view domain, std::string_view key_authorization);

// The DNS-01 provider over the store.
class ChallengeProvider final : public common::tlsconfig::DNS01Provider,
                                public common::tlsconfig::DNS01ProviderTimeout {
 public:
  ChallengeProvider(std::shared_ptr<ChallengeStore> store, Duration ready_timeout);

  // Waits for the DNS server (up to the ready time-out), then publishes the value.
  asio::awaitable<Status> Present(Context ctx, std::string domain, std::string token,
                                  std::string key_authorization) override;
  // Withdraws the value; always succeeds and never waits.
  asio::awaitable<Status> CleanUp(Context ctx, std::string domain, std::string token,
                                  std::string key_authorization) override;
  // 30 seconds for the client's visibility check, looking every second.
  std::pair<Duration, Duration> Timeout() const override;

 private:
  std::shared_ptr<ChallengeStore> store_;
  Duration ready_timeout_;
};

std::shared_ptr<ChallengeProvider> NewChallengeProvider(std::shared_ptr<ChallengeStore> store, Duration ready_timeout);

}  // namespace brinmor::servers::dns
