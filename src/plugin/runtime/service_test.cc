/*
 * Drives the service from NewService through its protocol calls, made directly in process, against
 * a fake plug-in. SvcPlugin records the request it is handed and gives out SvcInstance objects
 * that share its close counter, so the test sees both ends of a call. The one test is a sequence:
 * a single request object is edited from step to step, and the later status and close calls use
 * the id an earlier create returned.
 */
#include "plugin/runtime/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <memory>
#include <string>

#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"

namespace brinmor::plugin::runtime {
namespace BRINMOR_UNITY_ID {

// An instance whose status and close are seen by the test.
class SvcInstance final : public Instance {
 public:
  explicit SvcInstance(std::shared_ptr<int> closed) : closed_(std::move(closed)) {}
  asio::awaitable<void> ServeConn(Context, platform::net::ConnPtr, protocol::ConnOpen) override { co_return; }
  // Fails on purpose, so the test can check where the service puts an instance's own error.
  asio::awaitable<Result<std::string>> Status(Context) override { co_return Error("status is down"); }
  asio::awaitable<void> Close(Context) override {
    ++*closed_;
    co_return;
  }

 private:
  std::shared_ptr<int> closed_;
};

// Records what CreateInstance was given.
class SvcPlugin final : public Plugin {
 public:
  asio::awaitable<Result<Created>> CreateInstance(Context, CreateRequest req) override {
    last_name = req.Config.TunnelName;
    last_id = req.TunnelID;
    co_return Created{std::make_shared<SvcInstance>(closed), R"({"external_urls":["https://x"]})"};
  }
  std::string last_name;
  std::string last_id;
  // Every instance made here gets this same counter, so it holds the total number of closes and
  // does not tell which instance was closed.
  std::shared_ptr<int> closed = std::make_shared<int>(0);
};

BRINMOR_CO_TEST(SdkServiceTest, InstancesAreMadeForTheirTypesAndClosedOnce) {
  auto impl = std::make_shared<SvcPlugin>();
  Options options;
  options.Name = "svc";
  options.Version = "2.0.0";
  options.TunnelTypes = {"a", "b"};
  options.Impl = impl;
  auto service = NewService(options, co_await asio::this_coro::executor);

  protocol::CreateInstanceRequest req;
  req.set_tunnel_type("c");
  req.set_tunnel_id("t9");
  req.set_reverse_config_json(R"({"name":"web","type":"c"})");
  auto refused = co_await service->CreateInstance(Background(), req);
  BRINMOR_CO_ASSERT(!refused.has_value());
  EXPECT_EQ(refused.error().Message(), "plugin svc does not serve tunnel type \"c\"");

  req.set_tunnel_type("b");
  req.set_reverse_config_json("not json");
  auto bad = co_await service->CreateInstance(Background(), req);
  BRINMOR_CO_ASSERT(!bad.has_value());
  // Only the prefix is checked, so the wording after it can change without breaking the test.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("decode plugin reverse config: "));

  req.set_reverse_config_json(R"({"name":"web","type":"b"})");
  req.set_metadata_json(R"({"id":"t9"})");
  auto made = co_await service->CreateInstance(Background(), req);
  BRINMOR_CO_ASSERT_OK(made);
  EXPECT_EQ(impl->last_name, "web");
  // The tunnel id was set for the refused request and has stayed in `req` since.
  EXPECT_EQ(impl->last_id, "t9");
  EXPECT_FALSE(made->has_extension());
  EXPECT_EQ(made->metadata_json(), R"({"external_urls":["https://x"]})");
  auto second = co_await service->CreateInstance(Background(), req);
  BRINMOR_CO_ASSERT_OK(second);
  // The same request gives a new instance each time, so the tunnel id cannot serve as the instance
  // id.
  EXPECT_NE(second->instance_id(), made->instance_id());

  protocol::ExtensionStatusRequest status_req;
  status_req.set_instance_id(made->instance_id());
  auto status = co_await service->ExtensionStatus(Background(), status_req);
  BRINMOR_CO_ASSERT_OK(status);
  // An instance's failing status is data in a successful reply; an unknown instance id, checked
  // further down, fails the call itself.
  EXPECT_EQ(status->error(), "status is down");

  protocol::CloseInstanceRequest close_req;
  close_req.set_instance_id(made->instance_id());
  BRINMOR_CO_ASSERT_OK(co_await service->CloseInstance(Background(), close_req));
  BRINMOR_CO_ASSERT_OK(co_await service->CloseInstance(Background(), close_req));  // again: nothing to do
  // Two instances exist and the first was closed twice: a count of 1 shows that the repeated close
  // did not reach it.
  EXPECT_EQ(*impl->closed, 1);
  auto gone = co_await service->ExtensionStatus(Background(), status_req);
  BRINMOR_CO_ASSERT(!gone.has_value());
  EXPECT_EQ(gone.error().Message(), "unknown plugin instance \"" + made->instance_id() + "\"");

  auto described = co_await service->Describe(Background(), protocol::DescribeRequest());
  BRINMOR_CO_ASSERT_OK(described);
  EXPECT_EQ(described->name(), "svc");
  EXPECT_EQ(described->version(), "2.0.0");
  EXPECT_EQ(described->sdk_version(), kSDKVersion);
  EXPECT_EQ(described->tunnel_types_size(), 2);
}

}  // namespace
}  // namespace brinmor::plugin::runtime
