/*
 * Moves data between JSON text, ordered_json values and records. Reading runs the library's event
 * parser into JsonBuilder, which assembles the tree on a stack of open containers, and then passes
 * the finished value to DecodeValue in its JSON mode. Writing goes through internal::Encode with
 * JSON names and then dump. Parser events report failure only as false, so the builder keeps the
 * error text until ParseJson collects it; each parse uses a new builder.
 */
#include "platform/record/json.h"

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/format.h"
#include "platform/record/decode.h"
#include "platform/record/encode.h"

namespace brinmor::platform::record {

using nlohmann::ordered_json;

namespace {

// Builds the document from parser events, indexing each open object's members by key.
class JsonBuilder : public nlohmann::json_sax<ordered_json> {
 public:
  bool null() override { return Put(ordered_json(nullptr)); }
  bool boolean(bool v) override { return Put(ordered_json(v)); }
  bool number_integer(number_integer_t v) override { return Put(ordered_json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Put(ordered_json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Put(ordered_json(v)); }
  bool string(string_t& v) override { return Put(ordered_json(std::move(v))); }
  bool binary(binary_t& v) override { return Put(ordered_json::binary(std::move(v))); }

  bool start_object(std::size_t) override { return Open(ordered_json::object()); }
  // A new key is appended with a null placeholder, and its index is the object's size before the
  // append. A repeated key only points Slot back at its old place: for {"a":1,"b":2,"a":3} Slot
  // goes 0, 1, 0 and the result is {"a":3,"b":2}. The index takes a copy of k, so k can still be
  // moved into the object.
  bool key(string_t& k) override {
    Frame& top = stack_.back();
    auto& object = top.Value.get_ref<ordered_json::object_t&>();
    auto [it, added] = top.Index.emplace(k, object.size());
    if (added) object.ordered_json::object_t::Container::emplace_back(std::move(k), nullptr);
    top.Slot = it->second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(ordered_json::array()); }
  bool end_array() override { return Close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  const std::string& ErrorText() const { return error_; }
  ordered_json Take() { return std::move(root_); }

 private:
  // Slot is a position rather than a pointer because the member vector may move its elements as it
  // grows.
  struct Frame {
    ordered_json Value;
    std::unordered_map<std::string, size_t> Index;  // objects: member name to position
    size_t Slot = 0;                                // objects: the member the next value is for
  };

  // The check comes before the push, so 512 containers may be open and the 513th stops the parse.
  // The error is set here because the parser does not call parse_error when a handler returns
  // false.
  bool Open(ordered_json value) {
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = Sprintf("JSON nested deeper than %d levels", kMaxJsonDepth);
      return false;
    }
    Frame& frame = stack_.emplace_back();
    frame.Value = std::move(value);
    return true;
  }
  // The value must be moved out before pop_back destroys its frame. Put then sees the parent on
  // top, with its Slot still at the member this container belongs to.
  bool Close() {
    ordered_json value = std::move(stack_.back().Value);
    stack_.pop_back();
    return Put(std::move(value));
  }
  // With no container open, the value is the whole document. In an object, the vector base's
  // operator[] is named explicitly because it takes a position, where the map's own takes a key.
  bool Put(ordered_json value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return true;
    }
    Frame& top = stack_.back();
    if (top.Value.is_array()) {
      top.Value.get_ref<ordered_json::array_t&>().push_back(std::move(value));
    } else {
      auto& object = top.Value.get_ref<ordered_json::object_t&>();
      object.ordered_json::object_t::Container::operator[](top.Slot).second = std::move(value);
    }
    return true;
  }

  std::vector<Frame> stack_;
  ordered_json root_;
  std::string error_;
};

}  // namespace

Result<ordered_json> ParseJson(std::string_view text) {
  JsonBuilder builder;
  bool ok = false;
  try {
    ok = ordered_json::sax_parse(text, &builder);
  } catch (const ordered_json::exception& e) {
    return Error(e.what());
  }
  if (!ok) return Error(builder.ErrorText());
  return builder.Take();
}

ordered_json ToJsonValue(const TypeInfo& type, const void* value) {
  return internal::Encode(type, value, internal::EncodeMode{.Names = internal::Names::kJson});
}

std::string ToJsonText(const TypeInfo& type, const void* value, int indent) {
  // Invalid UTF-8 in a string is replaced rather than thrown.
  return ToJsonValue(type, value).dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

Status FromJsonValue(const ordered_json& input, const TypeInfo& type, void* out) {
  return DecodeValue(input, type, out, DecodeOptions{.Json = true});
}

Status FromJsonText(std::string_view text, const TypeInfo& type, void* out) {
  Result<ordered_json> parsed = ParseJson(text);
  // The prefix marks syntax errors only; decoding errors are returned with their own text.
  if (!parsed) return Errorf("invalid JSON: %s", parsed.error());
  return FromJsonValue(*parsed, type, out);
}

}  // namespace brinmor::platform::record
