/*
 * Compares the adapter with the search service beneath it, on a real manager holding four tunnels
 * that are never started. The same options go through both, and configs, metadata, extensions and
 * error text must agree. The waiter path is then run with the adapter's own response type.
 */
#include "agent/tunnels/search_service.h"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "agent/tunnels/manager.h"
#include "platform/base/format.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/run.h"

namespace brinmor::agent::tunnels::search {
namespace BRINMOR_UNITY_ID {

using brinmor::testing::RunCoroutine;

// Serves nothing: the test needs just an object whose pointer it can recognise.
class NoHandler final : public common::httpserver::Resource {
 public:
  platform::http::HandlerPtr Handler() override { return nullptr; }
};

std::shared_ptr<agent::types::ReverseConfig> Tunnel(std::string name) {
  auto c = std::make_shared<agent::types::ReverseConfig>();
  c->TunnelName = std::move(name);
  c->TunnelType = "tcp";
  return c;
}

BRINMOR_CO_TEST_LIMIT(TunnelSearchAdapterTest, TheAdapterPassesTheTunnelSearchOn, 30 * Second) {
  auto ex = co_await asio::this_coro::executor;
  auto m = agent::tunnels::NewTunnelManagerService(ex, {agent::tunnels::WithServiceLogger(platform::log::Logger())});
  std::vector<agent::tunnels::TunnelConfigPtr> configs;
  // Names run from t0 to t3, so the name "t2" used below picks out configs[2].
  for (int i = 0; i < 4; ++i) configs.push_back(Tunnel(Sprintf("t%d", i)));
  m->Add(configs);
  auto ext = std::make_shared<NoHandler>();
  // The extension is put straight into the registry, so no server has to run for HasExtension to
  // be true on one tunnel and false on the others.
  m->Registry().SetExtension(configs[2]->Base().ID(), ext);

  auto record = std::make_shared<SearchService>();
  record->TunnelSearch = m->GetSearchService();
  TunnelSearchAdapter adapter(record);

  agent::types::SearchOpts everything;
  std::vector<agent::tunnels::SearchResponse> direct = co_await record->TunnelSearch->Search(everything);
  std::vector<agent::types::SearchResponse> adapted = co_await adapter.Search(everything);
  // Stops the test on a wrong size, since the loop indexes both vectors by the same i. It relies
  // on two searches of an unchanged manager listing tunnels in the same order.
  BRINMOR_CO_ASSERT(direct.size() == 4 && adapted.size() == 4);
  for (size_t i = 0; i < direct.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(adapted[i].Config, direct[i].Config);
    EXPECT_EQ(adapted[i].Metadata, direct[i].Metadata);
    EXPECT_EQ(adapted[i].HasExtension, direct[i].HasExtension);
  }

  agent::types::SearchOpts two;
  two.Name = "t2";
  Result<agent::types::SearchResponse> one = co_await adapter.SearchOne(two);
  BRINMOR_CO_ASSERT_OK(one);
  EXPECT_EQ(one->Config, configs[2]);
  EXPECT_TRUE(one->HasExtension);
  EXPECT_EQ(adapter.TunnelExtension(configs[2]->Base().ID()), ext);
  EXPECT_EQ(adapter.TunnelExtension("nope"), nullptr);

  agent::types::SearchOpts none;
  none.Name = "missing";
  Result<agent::tunnels::SearchResponse> direct_err = co_await record->TunnelSearch->SearchOne(none);
  Result<agent::types::SearchResponse> adapted_err = co_await adapter.SearchOne(none);
  BRINMOR_CO_ASSERT(!direct_err.has_value() && !adapted_err.has_value());
  // Comparing the messages shows that the adapter adds no wrapping of its own.
  EXPECT_EQ(adapted_err.error().Message(), direct_err.error().Message());

  auto waiter = std::make_shared<tunnel::model::DefaultWaiter<agent::types::SearchResponse>>();
  // Short polls keep the test quick; the match is there from the first fetch.
  waiter->PollTime = Millisecond;
  waiter->MaxPoll = 2;
  Result<agent::types::SearchResponse> waited = co_await adapter.SearchOneWithWaiter(Background(), waiter, two);
  BRINMOR_CO_ASSERT_OK(waited);
  EXPECT_EQ(waited->Config, configs[2]);
}

}  // namespace
}  // namespace brinmor::agent::tunnels::search
