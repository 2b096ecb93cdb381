/*
 * Turns named values into the extension records of a PROXY version 2 header and reads them back
 * from a connection. A sender passes the records from Encode to BuildHeader, which keeps the
 * address pair only when both sides map to the same transport. A receiver calls Extract, which
 * finds the PROXY layer, reads its header if that has not happened yet and picks the records out
 * by type.
 */
#include "tunnel/model/schema.h"

#include <optional>

#include "platform/base/format.h"
#include "platform/log/logger.h"
#include "platform/net/hostport.h"
#include "platform/net/ip.h"
#include "platform/net/wrapped_conn.h"

namespace brinmor::tunnel::model {

namespace log = platform::log;
namespace pnet = platform::net;

namespace {

Error MissingField(const std::string& name) { return Errorf("proxyprotocol: missing required field %q", name); }

// What a network address gives a PROXY header: its transport and endpoint.
struct Side {
  platform::proxyproto::TransportProtocol Transport;
  platform::proxyproto::Endpoint Endpoint;
};

// No value means the address cannot be written in a version 2 header, such as a host name or an
// unknown network; BuildHeader then falls back to LOCAL.
std::optional<Side> SideOf(const pnet::Addr& addr) {
  using TP = platform::proxyproto::TransportProtocol;
  const std::string& n = addr.Network;
  if (n == "unix" || n == "unixgram") {
    // A version 2 header has 108 bytes for each Unix path, so a path of 108 bytes still fits and
    // one of 109 does not.
    if (addr.Address.size() > 108) return std::nullopt;
    platform::proxyproto::Endpoint e;
    e.Path = addr.Address;
    return Side{n == "unix" ? TP::kUnixStream : TP::kUnixDatagram, e};
  }
  const bool tcp = n == "tcp" || n == "tcp4" || n == "tcp6";
  const bool udp = n == "udp" || n == "udp4" || n == "udp6";
  if (!tcp && !udp) return std::nullopt;
  auto hp = pnet::SplitHostPort(addr.Address);
  if (!hp.has_value()) return std::nullopt;
  auto ip = pnet::IP::Parse(hp->Host);
  if (!ip.has_value()) return std::nullopt;
  uint32_t port = 0;
  // Five digits at most keep the number below 100000, so the sum cannot overflow; 65536 to 99999
  // are left to the range check. The text "443" grows as 4, 44, 443.
  if (hp->Port.empty() || hp->Port.size() > 5) return std::nullopt;
  for (char c : hp->Port) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  // The family comes from the parsed address, not from a 4 or 6 in the network name.
  const bool v4 = ip->Is4();
  TP t = tcp ? (v4 ? TP::kTCP4 : TP::kTCP6) : (v4 ? TP::kUDP4 : TP::kUDP6);
  platform::proxyproto::Endpoint e;
  e.Ip = *ip;
  e.Port = static_cast<uint16_t>(port);
  return Side{t, e};
}

}  // namespace

const Schema& TunnelTLVSchema() {
  static const Schema schema{{
      {.Name = "forward_service", .Type = kTypeForwardService, .Required = false},
      {.Name = "principal", .Type = kTypePrincipal, .Required = false},
  }};
  return schema;
}

Result<std::vector<platform::proxyproto::TLV>> Schema::Encode(Context ctx, const Values& values) const {
  const log::Logger logger = log::FromContext(ctx);
  std::vector<platform::proxyproto::TLV> out;
  for (const SchemaField& f : Fields) {
    auto it = values.find(f.Name);
    if (it == values.end() || it->second.empty()) {
      if (f.Required) return MissingField(f.Name);
      continue;
    }
    // The length is not checked here; BuildHeader refuses a value over 65535 bytes.
    out.push_back(platform::proxyproto::TLV{f.Type, std::vector<uint8_t>(it->second.begin(), it->second.end())});
    logger.Trace().Str("field", f.Name).Str("value", it->second).Msg("proxy protocol tlv: encoded field");
  }
  return out;
}

asio::awaitable<std::pair<Values, Error>> Schema::Extract(Context ctx, pnet::ConnPtr conn) const {
  const log::Logger logger = log::FromContext(ctx);
  Values out;
  // Any layer may lie above the one that read the header: a tunnel's listener may terminate TLS
  // above it. conn keeps it alive.
  platform::proxyproto::Conn* pc = pnet::FindLayer<platform::proxyproto::Conn>(conn);
  // Required fields are not enforced when there is no header: this return and the later ones for a
  // missing header carry no error.
  if (pc == nullptr) co_return std::pair{out, Error()};
  if (!pc->HeaderRead()) {
    brinmor::Status read = co_await pc->ReadHeader();
    if (!read.has_value()) {
      // Extension bytes that do not split into records make the whole header malformed; any
      // other failure means there is no header to read fields from.
      if (read.error().Is(platform::proxyproto::ErrMalformedHeader))
        co_return std::pair{out, Errorf("proxyprotocol: reading TLVs: %w", read.error())};
      co_return std::pair{out, Error()};
    }
  }
  const auto& header = pc->ProxyHeader();
  if (!header) co_return std::pair{out, Error()};

  // The pointers lead into the header's own records, so the header must stay unchanged until the
  // values are copied out below.
  std::map<uint8_t, const platform::proxyproto::TLV*> by_type;
  for (const platform::proxyproto::TLV& t : header->Tlvs) by_type[t.Type] = &t;  // the last one wins
  for (const SchemaField& f : Fields) {
    auto it = by_type.find(f.Type);
    if (it == by_type.end()) {
      // Fields are visited in schema order, so the error comes with the values of the fields
      // listed before this one.
      if (f.Required) {
        logger.Trace().Str("field", f.Name).Msg("proxy protocol tlv: required field missing");
        co_return std::pair{out, MissingField(f.Name)};
      }
      continue;
    }
    std::string value(it->second->Text());
    logger.Trace().Str("field", f.Name).Str("value", value).Msg("proxy protocol tlv: extracted field");
    out[f.Name] = std::move(value);
  }
  co_return std::pair{out, Error()};
}

BuiltHeader BuildHeader(const pnet::Addr& source, const pnet::Addr& destination,
                        const std::vector<platform::proxyproto::TLV>& tlvs) {
  BuiltHeader b;
  b.Header.Version = 2;
  auto src = SideOf(source);
  auto dst = SideOf(destination);
  if (src && dst && src->Transport == dst->Transport) {
    b.Header.Command = platform::proxyproto::Command::kProxy;
    b.Header.Transport = src->Transport;
    b.Header.Source = src->Endpoint;
    b.Header.Destination = dst->Endpoint;
  } else {
    b.Header.Command = platform::proxyproto::Command::kLocal;
    b.Header.Transport = platform::proxyproto::TransportProtocol::kUnspec;
  }
  for (const platform::proxyproto::TLV& t : tlvs) {
    // A record's length field has 16 bits. All records are checked before any is stored, so one
    // that is too long leaves the others out too, while the command and addresses set above stay.
    if (t.Value.size() > 65535) {
      b.Err = Errorf("proxyprotocol: setting TLVs: %w",
                     Errorf("TLV of type 0x%02x is %d bytes long, more than 65535", t.Type, t.Value.size()));
      return b;
    }
  }
  b.Header.Tlvs = tlvs;
  return b;
}

}  // namespace brinmor::tunnel::model
