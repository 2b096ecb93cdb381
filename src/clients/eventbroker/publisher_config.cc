/*
 * Supplies the publisher settings' field table, their usual values and the HTTP client they lead
 * to. The table and the defaults are independent: a Config that doesn't start from DefaultConfig
 * keeps the zeros of its declaration.
 */
#include "clients/eventbroker/publisher_config.h"

namespace brinmor::clients::eventbroker::publisher {

const platform::record::Record<Config>& Config::Fields() {
  // Built once, on the first call, and shared by later callers, so the returned reference stays
  // valid after the function ends.
  static const auto fields = platform::record::Record<Config>()
      .Field(BRINMOR_FIELD(Broker), "broker").Squash()
      .Field(BRINMOR_FIELD(BufferSize), "buffer_size").Doc("the most events held")
      .Field(BRINMOR_FIELD(FlushInterval), "flush_interval").Doc("the period of the background flush")
      .Field(BRINMOR_FIELD(FlushThreshold), "flush_threshold").Doc("buffered events that trigger an immediate flush")
      .Field(BRINMOR_FIELD(MaxBatchSize), "max_batch_size").Doc("the most events per batch request")
      .Field(BRINMOR_FIELD(FailureThreshold), "failure_threshold").Doc("consecutive failures that open the breaker")
      .Field(BRINMOR_FIELD(RecoveryTimeout), "recovery_timeout").Doc("how long the breaker stays open")
      .Field(BRINMOR_FIELD(NonBlocking), "non_blocking").Doc("publishing only buffers and never waits");
  return fields;
}

Config DefaultConfig() {
  Config c;
  c.Broker = clients::eventbroker::DefaultConfig();
  c.BufferSize = 1000;
  c.FlushInterval = 100 * Millisecond;
  // A tenth of BufferSize, so a flush starts well before the buffer fills; at 50 events per batch,
  // 100 events need two requests.
  c.FlushThreshold = 100;
  c.MaxBatchSize = 50;
  c.FailureThreshold = 5;
  c.RecoveryTimeout = 30 * Second;
  return c;
}

Result<clients::eventbroker::HTTPClientPtr> ResolveHTTPClient(const Config& config) {
  // Only the Broker part counts here; buffering and breaker settings have no effect on the client.
  return clients::eventbroker::ResolveHTTPClient(config.Broker);
}

}  // namespace brinmor::clients::eventbroker::publisher
