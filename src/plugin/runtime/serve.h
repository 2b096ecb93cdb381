#pragma once

// The entry of a plug-in program:
//
//   int main() {
//     runtime::Options options;
//     options.Name = "echo-plugin";
//     options.Version = "1.0.0";
//     options.TunnelTypes = {"plugin-echo"};
//     options.Impl = std::make_shared<EchoPlugin>();
//     runtime::Serve(std::move(options));
//   }
//
// Serve checks that the agent started the program, makes the program's ephemeral certificate,
// serves the plug-in service on a Unix socket with mutual TLS, prints the handshake line, and
// serves until the agent kills the program or goes away.

#include <memory>
#include <string>
#include <vector>

#include "plugin/runtime/plugin.h"

namespace brinmor::plugin::runtime {

// The version of this SDK, reported in Describe.
inline constexpr std::string_view kSDKVersion = "1.0.0";

struct Options {
  std::string Name;                       // must equal the release manifest's name
  std::string Version;                    // must equal the release manifest's version
  std::vector<std::string> TunnelTypes;   // must hold the manifest's types
  std::vector<std::string> Capabilities;  // informative
  std::shared_ptr<Plugin> Impl;           // required
};

// Runs the plug-in and then ends the program (served: status 0). A program that the agent did not
// start (no handshake cookie, or another one) gets a plain message on standard error and ends
// with status 1, as does one that cannot set up its link.
[[noreturn]] void Serve(Options options);

}  // namespace brinmor::plugin::runtime
