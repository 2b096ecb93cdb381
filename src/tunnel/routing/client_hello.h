#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace brinmor::tunnel::routing {

// The size of the read-ahead buffer that routing peeks into: a first TLS record longer than
// this in all (header included) is not read, and so carries no usable server name.
inline constexpr size_t kPeekSize = 4096;

// The length of the TLS record that `head` begins with (its five-byte header included), or 0
// when head is shorter than a record header or is not a handshake record.
size_t HandshakeRecordSize(std::span<const uint8_t> head);

// The server name of the ClientHello in `record` (one whole TLS record, header included), or
// empty when the record is no ClientHello, is malformed, or names no host. Nothing is
// answered: this only reads.
std::string ClientHelloServerName(std::span<const uint8_t> record);

}  // namespace brinmor::tunnel::routing
