/*
 * Works out a visitor's system, processor and Linux package kind from the request headers, and
 * from these the landing page's preselected choices. DetectPlatform consults the client hints
 * before the agent string, separately for system and processor. Either may stay empty; the
 * IndexPage methods then fall back to macOS and amd64, so the page still has a choice to show.
 */
#include "server/http/root_platform.h"

#include <initializer_list>

namespace brinmor::server::http::root {

namespace {

// The value of a structured hint header without its quotes ("\"Windows\"" is Windows).
std::string Unquoted(std::string value) {
  size_t begin = value.find_first_not_of('"');
  // Covers an empty value and one made only of quotes. Without this return, substr would be given
  // npos as its start and throw.
  if (begin == std::string::npos) return "";
  size_t end = value.find_last_not_of('"');
  return value.substr(begin, end - begin + 1);
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::string OSFromHint(std::string_view hint) {
  if (hint == "Linux" || hint == "Chrome OS" || hint == "Chromium OS") return "linux";
  if (hint == "macOS") return "macos";
  if (hint == "Windows") return "windows";
  return "";
}

std::string OSFromUserAgent(std::string_view ua) {
  // Phones and tablets first: their agents also name the desktop systems they derive from.
  if (ContainsAny(ua, {"Android", "iPhone", "iPad"})) return "";
  if (ContainsAny(ua, {"Windows"})) return "windows";
  if (ContainsAny(ua, {"Macintosh"})) return "macos";
  if (ContainsAny(ua, {"CrOS", "Linux", "X11"})) return "linux";
  return "";
}

std::string ArchFromHints(std::string_view arch, std::string_view bitness) {
  // The downloads are for 64-bit processors only, so a 32-bit hint names neither. A missing
  // bitness is let through.
  if (bitness == "32") return "";
  if (arch == "arm") return "arm64";
  if (arch == "x86") return "amd64";
  return "";
}

std::string ArchFromUserAgent(std::string_view ua) {
  if (ContainsAny(ua, {"aarch64", "arm64", "ARM64"})) return "arm64";
  // WOW64 is what a 32-bit browser reports on 64-bit Windows, so the system itself is amd64.
  if (ContainsAny(ua, {"x86_64", "x64", "Win64", "WOW64", "amd64"})) return "amd64";
  return "";
}

std::string LinuxPackageFromUserAgent(std::string_view ua) {
  if (ContainsAny(ua, {"Fedora", "Red Hat", "CentOS", "Rocky", "AlmaLinux", "openSUSE"})) return "rpm";
  if (ContainsAny(ua, {"Alpine"})) return "apk";
  // The default also covers agents that name no distribution, so one Linux sub-tab is always
  // selected.
  return "deb";
}

}  // namespace

Platform DetectPlatform(const platform::http::Header& headers) {
  std::string ua = headers.Get("User-Agent");
  std::string platform_hint = headers.Get("Sec-Ch-Ua-Platform");
  Platform p;
  p.OS = OSFromHint(Unquoted(platform_hint));
  // A hint that names no known system still says the browser sends hints: its agent string is
  // then not trusted for the system.
  if (p.OS.empty() && platform_hint.empty()) p.OS = OSFromUserAgent(ua);
  p.Arch = ArchFromHints(Unquoted(headers.Get("Sec-Ch-Ua-Arch")), Unquoted(headers.Get("Sec-Ch-Ua-Bitness")));
  if (p.Arch.empty()) p.Arch = ArchFromUserAgent(ua);
  p.LinuxPackage = LinuxPackageFromUserAgent(ua);
  return p;
}

bool IndexPage::Tab(std::string_view name) const {
  if (VisitorPlatform.OS.empty()) return name == "macos";
  return name == VisitorPlatform.OS;
}

bool IndexPage::LinuxTab(std::string_view name) const { return name == VisitorPlatform.LinuxPackage; }

// An unknown processor counts as amd64, and OtherArch builds on this answer, so the two always
// differ.
std::string IndexPage::Arch() const { return VisitorPlatform.Arch == "arm64" ? "arm64" : "amd64"; }

std::string IndexPage::OtherArch() const { return Arch() == "arm64" ? "amd64" : "arm64"; }

}  // namespace brinmor::server::http::root
