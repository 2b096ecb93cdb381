#pragma once

#include <cstdint>

#include "clients/eventbroker/config.h"
#include "clients/eventbroker/http_client.h"
#include "platform/base/duration.h"
#include "platform/record/record.h"

namespace brinmor::clients::eventbroker::publisher {

// The buffering client's settings. It has no defaults of its own: every value comes from its
// caller (DefaultConfig gives the usual ones).
struct Config {
  clients::eventbroker::Config Broker;  // the connection settings; its URL is where events are published
  // The most events held.
  int64_t BufferSize = 0;
  // The period of the background flush.
  Duration FlushInterval;
  // The buffered count that triggers an immediate flush.
  int64_t FlushThreshold = 0;
  // The most events per request of PublishBatch.
  int64_t MaxBatchSize = 0;
  // Consecutive failures that open the breaker.
  int64_t FailureThreshold = 0;
  // How long after the last failure an open breaker lets a trial through.
  Duration RecoveryTimeout;
  // Publish only buffers, evicting the oldest event when full, and never sends itself.
  bool NonBlocking = false;

  static const platform::record::Record<Config>& Fields();
};

Config DefaultConfig();

Result<clients::eventbroker::HTTPClientPtr> ResolveHTTPClient(const Config& config);

}  // namespace brinmor::clients::eventbroker::publisher
