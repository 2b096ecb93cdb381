#pragma once

#include <string>
#include <string_view>

#include "platform/http/header.h"

namespace brinmor::server::http::root {

// The visitor's platform, as far as the request tells it, for the install instructions.
struct Platform {
  std::string OS;            // "linux", "macos", "windows" or empty
  std::string Arch;          // "arm64", "amd64" or empty
  std::string LinuxPackage;  // "rpm", "apk" or "deb"
};

// From the client hints (Sec-CH-UA-Platform, -Arch, -Bitness) where the browser sends them,
// else from the User-Agent.
Platform DetectPlatform(const platform::http::Header& headers);

// The data of the landing page.
struct IndexPage {
  std::string Nonce;            // fresh per answer; the scripts and styles the page's CSP admits carry it
  std::string BrinmorVersion;   // the server's version, shown on the page
  std::string RegistrationURL;  // the control listener's registration-url; empty: no sign-up link
  Platform VisitorPlatform;  // "Platform" in the template

  // Whether the tab of that name ("macos", "docker", "linux", "windows") is preselected: the
  // visitor's OS, or macOS when it is unknown.
  bool Tab(std::string_view name) const;
  // Whether the Linux sub-tab of that package kind ("deb", "rpm", "apk") is preselected.
  bool LinuxTab(std::string_view name) const;
  // The architecture the downloads are for ("arm64" or "amd64"), and the other one.
  std::string Arch() const;
  std::string OtherArch() const;
};

}  // namespace brinmor::server::http::root
