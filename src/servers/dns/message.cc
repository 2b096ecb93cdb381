/*
 * Wraps libldns packets and resource records in owning classes and converts them to and from wire
 * bytes and zone-file text. A query comes in through Parse, Reply builds a fresh packet from its
 * header and first question, the Add calls append answers, and Wire turns the result into bytes. A
 * Record holds one finished record, which AddAnswer clones into a message. Whatever is pushed into
 * a packet or a record belongs to it from then on and is freed with it. ErrorReplyToWire works on
 * raw bytes alone, for input that gave no packet.
 */
#include "servers/dns/message.h"

// libldns defines true and false as macros unless this header says they exist.
#include <stdbool.h>
#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "platform/base/format.h"

namespace brinmor::servers::dns {

namespace {

// A character-string rdata per 255 bytes of each value (an empty value is one empty string).
void PushStrings(ldns_rr* rr, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    size_t at = 0;
    // The test comes after the body so that an empty value still makes one rdata, holding just the
    // length byte 0.
    do {
      // A value of 600 bytes goes out as 255, 255 and 90; one of exactly 510 gives two pieces and
      // no empty third, because at then equals the size.
      size_t n = std::min<size_t>(255, value.size() - at);
      std::vector<uint8_t> data(n + 1);
      // A character-string on the wire starts with its length in one byte, which is why a piece
      // cannot exceed 255.
      data[0] = static_cast<uint8_t>(n);
      std::copy_n(value.data() + at, n, data.begin() + 1);
      // The library copies the bytes, so data may go out of scope; the new rdata belongs to rr.
      ldns_rr_push_rdf(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, data.size(), data.data()));
      at += n;
    } while (at < value.size());
  }
}

// An unknown status has no text, and a std::string must not be built from a null pointer.
std::string StatusText(ldns_status s) { return ldns_get_errorstr_by_id(s) ? ldns_get_errorstr_by_id(s) : "unknown"; }

// Takes a malloc'd C string.
std::string Take(char* text) {
  // A null pointer means the library could not write the text; callers get an empty string.
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

// A name in presentation form, as the library writes it (labels joined by dots, a final dot,
// the characters that mean something in zone files escaped with a backslash, other bytes as
// \DDD), without the library's printf per character: every handler asks for the name.
std::string NameText(const ldns_rdf* name) {
  // Anything that is not a domain name is left to the library's own writer, so the loop below can
  // rely on the label layout.
  if (name == nullptr || ldns_rdf_get_type(name) != LDNS_RDF_TYPE_DNAME) return Take(ldns_rdf2str(name));
  const uint8_t* data = ldns_rdf_data(name);
  const size_t size = ldns_rdf_size(name);
  std::string out;
  // Without escapes the text is one shorter than the wire form: "example.org" takes 13 bytes there
  // and gives the 12 characters "example.org.". Escapes can make the string grow past this.
  out.reserve(size + 1);
  size_t at = 0;
  // Each round reads one length byte and its label; the zero length of the root ends the name.
  while (at < size && data[at] != 0) {
    const size_t length = data[at++];
    // A label holds at most 63 bytes, and its bytes must lie inside the rdata. Otherwise the text
    // built so far is dropped and the library writes the whole name.
    if (length > 63 || at + length > size) return Take(ldns_rdf2str(name));  // not a plain label
    for (size_t i = 0; i < length; ++i) {
      const uint8_t c = data[at + i];
      if (c == '.' || c == ';' || c == '(' || c == ')' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7e) {
        out.push_back('\\');
        // The number has three digits even when it is small, so that a digit following it in the
        // label is not read as part of it: byte 9 becomes \009 and a space \032.
        out.push_back(static_cast<char>('0' + c / 100));
        out.push_back(static_cast<char>('0' + c / 10 % 10));
        out.push_back(static_cast<char>('0' + c % 10));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
    at += length;
  }
  // The root name has no labels, so the loop added nothing; its text is a lone dot.
  if (out.empty()) out = ".";
  return out;
}

}  // namespace

Message::Message() : pkt_(ldns_pkt_new()) {}
Message::~Message() {
  // The pointer is null after a move, when another message owns the packet.
  if (pkt_ != nullptr) ldns_pkt_free(pkt_);
}
// The source is left with null, so give it a new value before using it again; destroying it is
// fine.
Message::Message(Message&& other) noexcept : pkt_(std::exchange(other.pkt_, nullptr)) {}
Message& Message::operator=(Message&& other) noexcept {
  // Without this test, moving a message onto itself would free the packet it is meant to keep.
  if (this != &other) {
    if (pkt_ != nullptr) ldns_pkt_free(pkt_);
    pkt_ = std::exchange(other.pkt_, nullptr);
  }
  return *this;
}
// A deep copy: answers added to one message later do not show in the other.
Message::Message(const Message& other) : pkt_(ldns_pkt_clone(other.pkt_)) {}
Message& Message::operator=(const Message& other) {
  // The clone is made first as a temporary and then moved in, so the move assignment above does
  // the freeing and there is one place for it.
  if (this != &other) *this = Message(other);
  return *this;
}

Result<Message> Message::Parse(std::span<const uint8_t> wire) {
  ldns_pkt* pkt = nullptr;
  ldns_status s = ldns_wire2pkt(&pkt, wire.data(), wire.size());
  if (s != LDNS_STATUS_OK) {
    // Frees whatever the library may have handed back along with the failure; no Message exists
    // yet to own it.
    if (pkt != nullptr) ldns_pkt_free(pkt);
    return Errorf("malformed DNS message: %s", StatusText(s));
  }
  return Message(pkt);
}

Result<Message> Message::Query(std::string_view name, uint16_t type, uint16_t id) {
  ldns_rdf* owner = nullptr;
  // The library reads up to a terminating zero, which a string_view need not have.
  std::string text(name);
  if (ldns_str2rdf_dname(&owner, text.c_str()) != LDNS_STATUS_OK) return Errorf("invalid name %q", text);
  // The packet takes owner over without copying it, so owner must not be freed here once the query
  // is made.
  ldns_pkt* pkt = ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  if (pkt == nullptr) return Errorf("cannot make a query");
  ldns_pkt_set_id(pkt, id);
  return Message(pkt);
}

Result<std::vector<uint8_t>> Message::Wire() const {
  // A small buffer that grows as needed: the library's own writer starts every message with one
  // of the largest size, and a 64 KiB allocation and release per answer costs more than the rest.
  ldns_buffer* buf = ldns_buffer_new(512);
  if (buf == nullptr) return Errorf("cannot write DNS message: out of memory");
  ldns_status s = ldns_pkt2buffer_wire(buf, pkt_);
  if (s != LDNS_STATUS_OK) {
    ldns_buffer_free(buf);
    return Errorf("cannot write DNS message: %s", StatusText(s));
  }
  const uint8_t* begin = ldns_buffer_begin(buf);
  // The position after writing is the length of the message, while the capacity may be larger. The
  // bytes are copied out before the buffer is freed.
  std::vector<uint8_t> out(begin, begin + ldns_buffer_position(buf));
  ldns_buffer_free(buf);
  return out;
}

uint16_t Message::Id() const { return ldns_pkt_id(pkt_); }
bool Message::Response() const { return ldns_pkt_qr(pkt_); }
bool Message::Authoritative() const { return ldns_pkt_aa(pkt_); }
int Message::Opcode() const { return static_cast<int>(ldns_pkt_get_opcode(pkt_)); }
int Message::Rcode() const { return static_cast<int>(ldns_pkt_get_rcode(pkt_)); }
void Message::SetAuthoritative(bool aa) { ldns_pkt_set_aa(pkt_, aa); }
void Message::SetRcode(int rcode) { ldns_pkt_set_rcode(pkt_, static_cast<uint8_t>(rcode)); }

bool Message::HasQuestion() const {
  ldns_rr_list* q = ldns_pkt_question(pkt_);
  return q != nullptr && ldns_rr_list_rr_count(q) > 0;
}

std::string Message::QuestionName() const {
  // The library is asked for record 0 only after this check; a message with no question gives an
  // empty name, and the type and class below give 0.
  if (!HasQuestion()) return {};
  return NameText(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt_), 0)));
}

uint16_t Message::QuestionType() const {
  if (!HasQuestion()) return 0;
  return static_cast<uint16_t>(ldns_rr_get_type(ldns_rr_list_rr(ldns_pkt_question(pkt_), 0)));
}

uint16_t Message::QuestionClass() const {
  if (!HasQuestion()) return 0;
  return static_cast<uint16_t>(ldns_rr_get_class(ldns_rr_list_rr(ldns_pkt_question(pkt_), 0)));
}

Message Message::Reply() const {
  // Starts from a new packet rather than a copy of the query, so that none of the query's other
  // sections or flags carry over.
  Message reply;
  ldns_pkt* r = reply.pkt_;
  ldns_pkt_set_id(r, Id());
  ldns_pkt_set_opcode(r, ldns_pkt_get_opcode(pkt_));
  ldns_pkt_set_qr(r, true);
  if (ldns_pkt_get_opcode(pkt_) == LDNS_PACKET_QUERY) {
    ldns_pkt_set_rd(r, ldns_pkt_rd(pkt_));
    ldns_pkt_set_cd(r, ldns_pkt_cd(pkt_));
  }
  ldns_pkt_set_rcode(r, LDNS_RCODE_NOERROR);
  if (HasQuestion()) {
    // The reply frees its own records, so it needs a clone; sharing the query's record would have
    // it freed twice.
    ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(pkt_), 0)));
  }
  return reply;
}

Status Message::AddTXTAnswer(uint32_t ttl, const std::vector<std::string>& values) {
  // The answer borrows its owner name from the question, so without one there is nothing to name
  // it after.
  if (!HasQuestion()) return Errorf("no question to answer");
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_type(rr, LDNS_RR_TYPE_TXT);
  // Cloned because the question keeps its own name, and each record frees the name it holds.
  ldns_rr_set_owner(rr, ldns_rdf_clone(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(pkt_), 0))));
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  PushStrings(rr, values);
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
  return Ok();
}

Status Message::AddAnswerText(std::string_view text) {
  ldns_rr* rr = nullptr;
  std::string line(text);
  // No origin and no previous owner are passed, so the line has to stand by itself and carry its
  // full owner name.
  ldns_status s = ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr);
  if (s != LDNS_STATUS_OK) return Errorf("invalid record %q: %s", line, StatusText(s));
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
  return Ok();
}

Status Message::AddAnswer(const Record& record) {
  // The packet will free what it is given, while the caller's record stays whole and can be added
  // to further messages.
  ldns_rr* rr = ldns_rr_clone(record.rr_);
  if (rr == nullptr) return Errorf("cannot copy a record: out of memory");
  ldns_pkt_push_rr(pkt_, LDNS_SECTION_ANSWER, rr);
  return Ok();
}

Result<Record> Record::Parse(std::string_view text) {
  ldns_rr* rr = nullptr;
  std::string line(text);
  ldns_status s = ldns_rr_new_frm_str(&rr, line.c_str(), 0, nullptr, nullptr);
  if (s != LDNS_STATUS_OK) return Errorf("invalid record %q: %s", line, StatusText(s));
  return Record(rr);
}

namespace {

// A new IN record of the type with its owner, or the name's error.
Result<ldns_rr*> NewRecord(ldns_rr_type type, std::string_view owner, uint32_t ttl) {
  ldns_rdf* name = nullptr;
  std::string text(owner);
  if (ldns_str2rdf_dname(&name, text.c_str()) != LDNS_STATUS_OK) return Errorf("invalid name %q", text);
  ldns_rr* rr = ldns_rr_new();
  ldns_rr_set_type(rr, type);
  ldns_rr_set_owner(rr, name);
  ldns_rr_set_class(rr, LDNS_RR_CLASS_IN);
  ldns_rr_set_ttl(rr, ttl);
  return rr;
}

// Appends a domain name rdata; frees the record on failure.
Status PushName(ldns_rr* rr, std::string_view target) {
  ldns_rdf* name = nullptr;
  std::string text(target);
  if (ldns_str2rdf_dname(&name, text.c_str()) != LDNS_STATUS_OK) {
    ldns_rr_free(rr);
    return Errorf("invalid name %q", text);
  }
  ldns_rr_push_rdf(rr, name);
  return Ok();
}

}  // namespace

Result<Record> Record::MX(std::string_view owner, uint32_t ttl, uint16_t preference, std::string_view exchange) {
  BRINMOR_TRY_ASSIGN(ldns_rr * rr, NewRecord(LDNS_RR_TYPE_MX, owner, ttl));
  // Rdata are written to the wire in the order they are pushed, and MX has the preference before
  // the exchange name.
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, preference));
  BRINMOR_TRY(PushName(rr, exchange));
  return Record(rr);
}

Result<Record> Record::TXT(std::string_view owner, uint32_t ttl, const std::vector<std::string>& values) {
  BRINMOR_TRY_ASSIGN(ldns_rr * rr, NewRecord(LDNS_RR_TYPE_TXT, owner, ttl));
  PushStrings(rr, values);
  return Record(rr);
}

Result<Record> Record::CNAME(std::string_view owner, uint32_t ttl, std::string_view target) {
  BRINMOR_TRY_ASSIGN(ldns_rr * rr, NewRecord(LDNS_RR_TYPE_CNAME, owner, ttl));
  BRINMOR_TRY(PushName(rr, target));
  return Record(rr);
}

Result<Record> Record::SRV(std::string_view owner, uint32_t ttl, uint16_t priority, uint16_t weight, uint16_t port,
                           std::string_view target) {
  BRINMOR_TRY_ASSIGN(ldns_rr * rr, NewRecord(LDNS_RR_TYPE_SRV, owner, ttl));
  // SRV data is priority, weight, port and target in that order. The three numbers look alike to
  // the library, so swapping two pushes would give a valid record with the wrong meaning.
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, priority));
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, weight));
  ldns_rr_push_rdf(rr, ldns_native2rdf_int16(LDNS_RDF_TYPE_INT16, port));
  BRINMOR_TRY(PushName(rr, target));
  return Record(rr);
}

uint16_t Record::Type() const { return static_cast<uint16_t>(ldns_rr_get_type(rr_)); }

std::string Record::Owner() const { return Take(ldns_rdf2str(ldns_rr_owner(rr_))); }

std::string Record::Text() const {
  // The library ends the record with a newline, which would break up log lines and comparisons, so
  // the loop below strips it.
  std::string line = Take(ldns_rr2str(rr_));
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

Record::~Record() {
  if (rr_ != nullptr) ldns_rr_free(rr_);
}

// As with Message, the source keeps null and its destructor then frees nothing.
Record::Record(Record&& other) noexcept : rr_(std::exchange(other.rr_, nullptr)) {}

Record& Record::operator=(Record&& other) noexcept {
  if (this != &other) {
    if (rr_ != nullptr) ldns_rr_free(rr_);
    rr_ = std::exchange(other.rr_, nullptr);
  }
  return *this;
}

size_t Message::AnswerCount() const {
  ldns_rr_list* a = ldns_pkt_answer(pkt_);
  // A packet without an answer list counts as zero answers, so the loops and range checks built on
  // this count need no null test.
  return a == nullptr ? 0 : ldns_rr_list_rr_count(a);
}

std::vector<std::string> Message::AnswerTexts() const {
  std::vector<std::string> out;
  for (size_t i = 0; i < AnswerCount(); ++i) {
    std::string line = Take(ldns_rr2str(ldns_rr_list_rr(ldns_pkt_answer(pkt_), i)));
    while (!line.empty() && (line.back() == '\n')) line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Message::AnswerTXTStrings(size_t i) const {
  std::vector<std::string> out;
  // An index past the end gives the same empty result as a record of another type; the caller
  // cannot tell the two apart.
  if (i >= AnswerCount()) return out;
  ldns_rr* rr = ldns_rr_list_rr(ldns_pkt_answer(pkt_), i);
  if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_TXT) return out;
  for (size_t k = 0; k < ldns_rr_rd_count(rr); ++k) {
    ldns_rdf* rdf = ldns_rr_rdf(rr, k);
    const uint8_t* data = ldns_rdf_data(rdf);
    size_t size = ldns_rdf_size(rdf);
    // There is no length byte to read here, and size - 1 below would wrap around to a huge number.
    if (size == 0) continue;
    // The first byte is the length and the text follows it. The smaller of the two sizes wins: a
    // length byte of 10 in an rdata of 6 bytes yields the 5 bytes that are there.
    out.emplace_back(reinterpret_cast<const char*>(data) + 1, std::min<size_t>(data[0], size - 1));
  }
  return out;
}

std::string TypeName(uint16_t type) { return Take(ldns_rr_type2str(static_cast<ldns_rr_type>(type))); }

std::optional<uint16_t> TypeNumber(std::string_view name) {
  const std::string text(name);
  const uint16_t type = static_cast<uint16_t>(ldns_get_rr_type_by_name(text.c_str()));
  // Turning the number back into text shows whether the name was the exact one. "txt" and "TYPE16"
  // both lead to type 16, but its name is "TXT", so both give none.
  if (TypeName(type) != text) return std::nullopt;
  return type;
}

std::vector<uint8_t> ErrorReplyToWire(std::span<const uint8_t> wire, int rcode) {
  if (wire.size() < 2) return {};
  // Twelve bytes are a whole DNS header; the zeros left in the last eight say that all four
  // sections are empty.
  std::vector<uint8_t> out(12, 0);
  out[0] = wire[0];
  out[1] = wire[1];
  // The mask keeps the four opcode bits where they are. A third byte of 0x29 (opcode 5, recursion
  // desired) leaves 0x28, and with the response bit the reply has 0xA8.
  uint8_t opcode = wire.size() > 2 ? (wire[2] & 0x78) : 0;
  out[2] = static_cast<uint8_t>(0x80 | opcode);
  // The header has four bits for the code; the mask keeps a larger value from spilling into the
  // flags above them.
  out[3] = static_cast<uint8_t>(rcode & 0x0f);
  return out;
}

}  // namespace brinmor::servers::dns
