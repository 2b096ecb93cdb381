/*
 * Makes short-lived key pairs, turns them into PEM text and moves text to and from disk, so that a
 * test can hand a configuration file paths. Failures are reported through gtest, which lets the
 * helpers return plain values instead of results.
 */
#pragma once

// Helpers shared by this package's tests.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/duration.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/net/ip.h"
#include "platform/tls/files.h"
#include "platform/tls/key_pair.h"
#include "platform/tls/self_signed.h"

namespace brinmor::common::tlsconfig::testing {

using brinmor::testing::TempDir;

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // Zero stands for a failed stat, so a missing file and one without permission bits look the
  // same.
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

inline std::string ReadText(const std::string& path) {
  auto text = platform::tls::ReadFile(path);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.has_value() ? *text : std::string();
}

inline void WriteText(const std::string& path, const std::string& text) {
  auto st = platform::tls::WriteFileAtomic(path, text, 0644);
  // A fatal failure here returns from this helper only; the calling test runs on.
  ASSERT_TRUE(st.has_value()) << st.error().Message();
}

// A quick certificate (ECDSA) for localhost and 127.0.0.1.
inline platform::tls::KeyPair MakeKeyPair(const std::string& name = "localhost", bool client_auth = false) {
  platform::tls::SelfSignedOptions o;
  o.Subject.CommonName = name;
  o.DnsNames = {name};
  o.IpAddresses = {*platform::net::IP::Parse("127.0.0.1")};
  o.Validity = Hour;
  o.ClientAuth = client_auth;
  auto pair = platform::tls::CreateSelfSigned(o);
  EXPECT_TRUE(pair.has_value()) << pair.error().Message();
  return pair.has_value() ? *pair : platform::tls::KeyPair{};
}

inline std::string CertPEM(const platform::tls::KeyPair& pair) {
  std::string out;
  for (const auto& c : pair.Chain) out += c.PEM();
  return out;
}

inline std::string KeyPEM(const platform::tls::KeyPair& pair) {
  auto pem = pair.Key.PEM();
  EXPECT_TRUE(pem.has_value()) << pem.error().Message();
  return pem.has_value() ? *pem : std::string();
}

}  // namespace brinmor::common::tlsconfig::testing
