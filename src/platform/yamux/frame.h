#pragma once

#include <cstddef>
#include <cstdint>

namespace brinmor::platform::yamux {

// Every frame starts with a 12-byte header: version, type, flags, stream id and length, the
// last three big-endian. For data frames the length counts the payload that follows; for window
// updates it is the window increase, for pings an opaque value, for go-aways a reason code.
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint8_t kProtocolVersion = 0;
// Each direction of a new stream starts with this window.
inline constexpr uint32_t kInitialWindow = 256 * 1024;

enum class FrameType : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };

// Flags, combined in a header's flags field.
inline constexpr uint16_t kFlagSYN = 0x1;  // opens a stream; a ping request
inline constexpr uint16_t kFlagACK = 0x2;  // accepts a stream; a ping answer
inline constexpr uint16_t kFlagFIN = 0x4;  // the sender's half of the stream ends
inline constexpr uint16_t kFlagRST = 0x8;  // the stream ends at once, both halves

enum class GoAwayCode : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };

struct FrameHeader {
  uint8_t Version = kProtocolVersion;  // kProtocolVersion; others are a protocol error
  uint8_t Type = 0;  // a FrameType, kept raw so that an unknown one can be reported
  uint16_t Flags = 0;  // kFlag bits, combined
  uint32_t StreamId = 0;  // 0 for pings and go-aways: the session itself
  uint32_t Length = 0;  // payload bytes, window increase, ping value or go-away code, by Type

  bool operator==(const FrameHeader&) const = default;
};

inline FrameHeader MakeHeader(FrameType type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  return FrameHeader{kProtocolVersion, static_cast<uint8_t>(type), flags, stream_id, length};
}

inline void EncodeHeader(const FrameHeader& h, uint8_t* out) {
  out[0] = h.Version;
  out[1] = h.Type;
  out[2] = static_cast<uint8_t>(h.Flags >> 8);
  out[3] = static_cast<uint8_t>(h.Flags);
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(h.StreamId >> (24 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(h.Length >> (24 - 8 * i));
}

inline FrameHeader DecodeHeader(const uint8_t* in) {
  auto u32 = [](const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           static_cast<uint32_t>(p[3]);
  };
  return FrameHeader{in[0], in[1], static_cast<uint16_t>(in[2] << 8 | in[3]), u32(in + 4), u32(in + 8)};
}

}  // namespace brinmor::platform::yamux
