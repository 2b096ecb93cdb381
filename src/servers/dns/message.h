#pragma once

// A DNS message (RFC 1035) held by libldns behind a small owning wrapper: parsed from and
// written to the wire, with the few header, question and answer operations the server needs.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

struct ldns_struct_pkt;
struct ldns_struct_rr;

namespace brinmor::servers::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeMX = 15;
inline constexpr uint16_t kTypeTXT = 16;
inline constexpr uint16_t kTypeAAAA = 28;
inline constexpr uint16_t kTypeSRV = 33;
inline constexpr uint16_t kTypeANY = 255;
inline constexpr uint16_t kTypeCAA = 257;
inline constexpr uint16_t kClassIN = 1;

inline constexpr int kRcodeNoError = 0;
inline constexpr int kRcodeFormErr = 1;
inline constexpr int kRcodeServFail = 2;
inline constexpr int kRcodeNXDomain = 3;
inline constexpr int kRcodeNotImp = 4;
inline constexpr int kRcodeRefused = 5;

// The largest message read from a stream or an HTTP body.
inline constexpr size_t kMaxMessageSize = 65535;

// One resource record parsed once from zone-file form, for answers that do not change: copying
// it into a message costs far less than reading its text again.
class Record {
 public:
  static Result<Record> Parse(std::string_view text);
  // Records of class IN made from their parts, so that no value is ever read back as zone-file
  // text. Names are in presentation form and fully qualified; a name that is not valid fails.
  static Result<Record> MX(std::string_view owner, uint32_t ttl, uint16_t preference, std::string_view exchange);
  // Each value one character-string; values longer than 255 bytes are cut into several.
  static Result<Record> TXT(std::string_view owner, uint32_t ttl, const std::vector<std::string>& values);
  static Result<Record> CNAME(std::string_view owner, uint32_t ttl, std::string_view target);
  static Result<Record> SRV(std::string_view owner, uint32_t ttl, uint16_t priority, uint16_t weight, uint16_t port,
                            std::string_view target);
  ~Record();
  Record(Record&& other) noexcept;
  Record& operator=(Record&& other) noexcept;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  uint16_t Type() const;
  // The owner name in presentation form, as a question's name reads (final dot).
  std::string Owner() const;
  // Zone-file form (tests, logs).
  std::string Text() const;

 private:
  friend class Message;
  explicit Record(ldns_struct_rr* rr) : rr_(rr) {}
  ldns_struct_rr* rr_ = nullptr;
};

class Message {
 public:
  // An empty query with ID 0.
  Message();
  ~Message();
  Message(Message&&) noexcept;
  Message& operator=(Message&&) noexcept;
  Message(const Message& other);
  Message& operator=(const Message& other);

  // Fails on anything that is not one whole DNS message.
  static Result<Message> Parse(std::span<const uint8_t> wire);
  // A query for one name and type, recursion desired (clients and tests).
  static Result<Message> Query(std::string_view name, uint16_t type, uint16_t id = 0);

  Result<std::vector<uint8_t>> Wire() const;

  uint16_t Id() const;
  bool Response() const;
  bool Authoritative() const;
  int Opcode() const;
  int Rcode() const;
  void SetAuthoritative(bool aa);
  void SetRcode(int rcode);

  bool HasQuestion() const;
  // The first question's name as asked (letter case kept, final dot), type and class.
  std::string QuestionName() const;
  uint16_t QuestionType() const;
  uint16_t QuestionClass() const;

  // A reply to this query: same ID and opcode, response flag set, RD and CD copied for a
  // standard query, the first question only, NOERROR, nothing else.
  Message Reply() const;

  // Appends a TXT answer owned by the first question's name as asked; values longer than 255
  // bytes are cut into several character-strings.
  Status AddTXTAnswer(uint32_t ttl, const std::vector<std::string>& values);
  // Appends an answer written in zone-file form ("name ttl class type data").
  Status AddAnswerText(std::string_view rr);
  // Appends a copy of the record.
  Status AddAnswer(const Record& rr);

  size_t AnswerCount() const;
  // The answers in zone-file form, one per record (tests, logs).
  std::vector<std::string> AnswerTexts() const;
  // The character-strings of the i-th answer, when it is a TXT record.
  std::vector<std::string> AnswerTXTStrings(size_t i) const;

  ldns_struct_pkt* Native() const { return pkt_; }

 private:
  explicit Message(ldns_struct_pkt* pkt) : pkt_(pkt) {}
  ldns_struct_pkt* pkt_ = nullptr;
};

// The type's mnemonic ("TXT", "MX"), or "TYPE<n>".
std::string TypeName(uint16_t type);
// The type whose TypeName is exactly this text; none for a text that names no type.
std::optional<uint16_t> TypeNumber(std::string_view name);

// An answer with the rcode for a query that could not be parsed: its ID (when the first two
// bytes are there) and its opcode, response flag set, no sections. Empty when not even the ID
// could be read.
std::vector<uint8_t> ErrorReplyToWire(std::span<const uint8_t> wire, int rcode);

}  // namespace brinmor::servers::dns
