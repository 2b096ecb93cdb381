#pragma once

// Names for the extension fields (TLVs) of the PROXY version 2 headers that begin tunnel
// streams. A Schema lists, per named field, its TLV type and whether it is required; both ends
// share TunnelTLVSchema().

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/conn.h"
#include "platform/proxyproto/header.h"

namespace brinmor::tunnel::model {

namespace asio = boost::asio;

using Values = std::map<std::string, std::string>;

struct SchemaField {
  std::string Name;  // the key in the value maps
  uint8_t Type = 0;  // the TLV type on the wire
  bool Required = false;  // encoding and reading fail without a value for it
};

struct Schema {
  std::vector<SchemaField> Fields;  // in the order the TLVs are written

  // One TLV per field (in schema order) whose value is not empty; a required field without a
  // value fails with "proxyprotocol: missing required field %q" and no TLVs. Keys the schema
  // does not name are ignored. Logs through the context's logger.
  Result<std::vector<platform::proxyproto::TLV>> Encode(Context ctx, const Values& values) const;

  // The named fields of the PROXY header of conn (read now if it has not been). No PROXY layer
  // or no header gives an empty map. When a type occurs more than once, the last record wins; a
  // field that is present with an empty value is returned empty. A required field that is
  // missing fails with the fields found so far.
  asio::awaitable<std::pair<Values, Error>> Extract(Context ctx, platform::net::ConnPtr conn) const;
};

// "forward_service" (0xE0) and "principal" (0xE1), neither required.
const Schema& TunnelTLVSchema();

inline constexpr uint8_t kTypeForwardService = 0xE0;
inline constexpr uint8_t kTypePrincipal = 0xE1;

struct BuiltHeader {
  platform::proxyproto::Header Header;  // always usable, with or without its TLVs
  Error Err;  // "proxyprotocol: setting TLVs: %w"; the header then carries no TLVs
};

// A version 2 header with command PROXY for a pair of addresses of one kind (TCP or UDP over
// IPv4, or over IPv6; Unix stream or datagram sockets), else command LOCAL with no addresses
// (a TCP pair of one IPv4 and one IPv6 address included). The TLVs follow the addresses.
BuiltHeader BuildHeader(const platform::net::Addr& source, const platform::net::Addr& destination,
                        const std::vector<platform::proxyproto::TLV>& tlvs);

}  // namespace brinmor::tunnel::model
