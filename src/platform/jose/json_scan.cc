/*
 * Picks chosen top-level members out of a JSON object as the parser reports them, without building
 * a document tree. A key event selects the output slot, and the value event that follows fills it
 * and clears the selection. Strings directly inside a selected array are gathered too; deeper
 * content is parsed for syntax but not kept. The depth count tells these levels apart.
 */
#include "platform/jose/json_scan.h"

#include <nlohmann/json.hpp>

namespace brinmor::platform::jose::internal {

namespace {

using json = nlohmann::json;

class Scanner final : public nlohmann::json_sax<json> {
 public:
  // out runs parallel to keys and must be at least as long. A slot whose key never appears is left
  // as the caller passed it.
  Scanner(std::span<const std::string_view> keys, std::span<Member> out) : keys_(keys), out_(out) {}

  bool null() override { return Scalar(Member::kNull); }
  bool boolean(bool) override { return Scalar(Member::kBool); }
  // Integers are kept as double, so those beyond 2^53 in magnitude may be rounded.
  bool number_integer(number_integer_t v) override { return Number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Number(v); }
  bool string(string_t& v) override {
    // Depth 1 is directly inside the outer object. The slot is reset before it is filled, so when
    // a key repeats, the last value wins and nothing of the earlier one stays.
    if (depth_ == 1 && current_) {
      *current_ = Member{};
      current_->Kind = Member::kString;
      current_->Text = std::move(v);
      current_ = nullptr;
    } else if (depth_ == 2 && array_) {
      array_->Strings.push_back(std::move(v));
    }
    return true;
  }
  bool binary(binary_t&) override { return Scalar(Member::kNull); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) object_ = true;
    return Open(Member::kObject);
  }
  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    // Without this, the value of an unlisted key could land in an earlier slot.
    current_ = nullptr;
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == k) current_ = &out_[i];
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;  // the document must be an object
    return Open(Member::kArray);
  }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  // Needed beside the parse result: a document that is a lone string parses successfully without
  // ever opening an object.
  bool IsObject() const { return object_; }

 private:
  bool Scalar(Member::ValueKind kind) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && current_) {
      *current_ = Member{};
      current_->Kind = kind;
      current_ = nullptr;
    } else if (depth_ == 2 && array_) {
      array_->OnlyStrings = false;
    }
    return true;
  }
  bool Number(double v) {
    if (depth_ == 1 && current_) {
      *current_ = Member{};
      current_->Kind = Member::kNumber;
      current_->Number = v;
      current_ = nullptr;
      return true;
    }
    return Scalar(Member::kNumber);
  }
  bool Open(Member::ValueKind kind) {
    if (depth_ == 1 && current_) {
      *current_ = Member{};
      current_->Kind = kind;
      if (kind == Member::kArray) array_ = current_;
      current_ = nullptr;
    } else if (depth_ == 2 && array_) {
      // A nested container counts as a non-string element. For ["a",{"b":"c"},"d"], Strings ends
      // up as "a" and "d" with OnlyStrings false, since "c" lies at depth 3.
      array_->OnlyStrings = false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    --depth_;
    // Back at depth 1 the list itself has ended; a container closing inside it returns to depth 2,
    // and the list goes on.
    if (depth_ <= 1) array_ = nullptr;
    return true;
  }

  std::span<const std::string_view> keys_;
  std::span<Member> out_;
  int depth_ = 0;
  Member* current_ = nullptr;  // the member whose value comes next
  Member* array_ = nullptr;    // the member whose list is being read
  bool object_ = false;
};

}  // namespace

Status ScanObject(std::string_view text, std::span<const std::string_view> keys, std::span<Member> out) {
  Scanner scanner(keys, out);
  // The last argument makes the parser refuse text after the object. On failure, out may already
  // hold members read before the error.
  bool ok = json::sax_parse(text.begin(), text.end(), &scanner, json::input_format_t::json, true);
  if (!ok || !scanner.IsObject()) return Error("not a JSON object");
  return Ok();
}

}  // namespace brinmor::platform::jose::internal
