#pragma once

// The configuration text of the DNS server: server blocks, each a list of addresses
// ("tls://.:853", "dns://.:53") and a braced list of directives; a directive is a name, its
// arguments (words or double-quoted strings) and, optionally, a braced block of directives of
// its own. "#" starts a comment that runs to the end of the line. The reader is bounded in size
// and nesting and returns an error, never a crash, on bad input.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::servers::dns {

inline constexpr size_t kMaxServerTextSize = 1 << 20;
inline constexpr int kMaxServerTextDepth = 8;

struct Directive {
  std::string Name;                  // the first word
  std::vector<std::string> Args;     // the rest of the line, quotes removed
  std::vector<Directive> Block;      // the braced block after the arguments; empty without one
  int Line = 0;                      // where the name stands, from 1
};

struct ServerBlock {
  std::vector<std::string> Keys;       // the addresses before the opening brace
  std::vector<Directive> Directives;   // in the order written
  int Line = 0;
};

Result<std::vector<ServerBlock>> ParseServerText(std::string_view text);

// One address of a server block: scheme ("dns", "tls", "https"), zone and port.
struct ServerAddress {
  std::string Scheme;
  std::string Zone;
  uint16_t Port = 0;
};

// "scheme://zone:port"; without a scheme "dns", without a port the scheme's own (53, 853, 443).
Result<ServerAddress> ParseServerAddress(std::string_view key);

}  // namespace brinmor::servers::dns
