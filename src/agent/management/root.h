#pragma once

// The entrance of the management server: the bare root and every unmatched path redirect to the
// first-run setup page or to the console, and the console's files are served under its prefix.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "common/httpserver/health.h"
#include "common/httpserver/resource.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/embedded_files.h"
#include "platform/http/handler.h"

namespace brinmor::agent::management {

namespace asio = boost::asio;

class Resource final : public common::httpserver::Resource,
                       public common::httpserver::RootResource,
                       public common::httpserver::StatusResource {
 public:
  // Over the console built into the program.
  explicit Resource(std::string path_prefix);
  // Over another file set (tests).
  Resource(std::string path_prefix, std::shared_ptr<const platform::http::EmbeddedFileSet> files);

  // The access gate around the console's files; empty: none. Set before Handler is first asked.
  common::httpserver::Middleware AuthHandler;
  // The console's mount path; empty means "/ui".
  std::string PathPrefix;
  // True while first-run setup is not done; empty: never.
  std::function<bool()> SetupIncomplete;

  // 302 to "/setup" while setup is incomplete, else 308 to the prefix with a trailing slash.
  platform::http::ServeFunc Index() override;
  // The console's files, as a static file server serves a folder.
  platform::http::HandlerPtr ReactUI();
  // GET and HEAD of any path to ReactUI behind AuthHandler; other methods 405.
  platform::http::HandlerPtr Handler() override;
  // {"Status": "OK"}: the files are part of the program, so the console is there when it answers.
  asio::awaitable<Result<nlohmann::ordered_json>> Status(Context ctx) override;

 private:
  std::shared_ptr<const platform::http::EmbeddedFileSet> files_;
};

// A root resource with that prefix, no gate and no setup predicate.
std::shared_ptr<Resource> NewRootResource(std::string path_prefix);

// The console built into the program.
std::shared_ptr<const platform::http::EmbeddedFileSet> ConsoleFiles();

}  // namespace brinmor::agent::management
