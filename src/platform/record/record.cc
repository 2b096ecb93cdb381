#include "platform/record/record.h"

#include <cctype>

namespace brinmor::platform::record {

const FieldInfo* RecordInfo::FieldByName(std::string_view name) const {
  for (const FieldInfo& f : Fields)
    if (f.Name == name) return &f;
  return nullptr;
}

namespace internal {

Builder::Builder(std::string type_name, std::shared_ptr<const void> defaults,
                 std::shared_ptr<void> (*make)())
    : info_(std::make_shared<RecordInfo>()) {
  info_->TypeName = std::move(type_name);
  info_->Defaults = std::move(defaults);
  info_->Make = make;
}

void Builder::AddField(std::string_view name, std::optional<std::string_view> key,
                       const TypeInfo* type, void* (*access)(void*)) {
  FieldInfo f;
  f.Name = name;
  f.KeyGiven = key.has_value();
  f.Key = key ? std::string(*key) : std::string(name);
  // Without a declared key the member name is the JSON name as well, exactly as written.
  // A field the decoder never sets ("-") still has its member name in JSON.
  f.Json = key && *key != "-" ? SnakeName(*key) : std::string(name);
  f.Type = type;
  f.Access = access;
  for (const FieldInfo& other : info_->Fields)
    BRINMOR_CHECK(other.Name != f.Name, "a record field is registered twice");
  info_->Fields.push_back(std::move(f));
}

FieldInfo& Builder::Last() {
  BRINMOR_CHECK(!info_->Fields.empty(), "a field modifier needs a field before it");
  return info_->Fields.back();
}

}  // namespace internal

namespace {

enum class CharClass { kLower, kUpper, kOther };

CharClass ClassOf(char c) {
  if (c >= 'a' && c <= 'z') return CharClass::kLower;
  if (c >= 'A' && c <= 'Z') return CharClass::kUpper;
  return CharClass::kOther;
}

}  // namespace

std::string FlagName(std::string_view member_name) {
  // Runs of one character class; a digit joins the run it follows.
  struct Run {
    std::string Text;
    CharClass Cls;
  };
  std::vector<Run> runs;
  for (char c : member_name) {
    bool digit = c >= '0' && c <= '9';
    if (digit && !runs.empty()) {
      runs.back().Text += c;
      continue;
    }
    CharClass cls = ClassOf(c);
    if (runs.empty() || runs.back().Cls != cls)
      runs.push_back(Run{std::string(1, c), cls});
    else
      runs.back().Text += c;
  }
  // A run of capitals followed by lower-case letters gives its last capital to the next word.
  for (size_t i = 0; i + 1 < runs.size(); ++i) {
    if (runs[i].Cls == CharClass::kUpper && runs[i + 1].Cls == CharClass::kLower) {
      std::string& upper = runs[i].Text;
      size_t last = upper.size() - 1;
      while (last > 0 && !(upper[last] >= 'A' && upper[last] <= 'Z')) --last;  // skip digits
      if (last + 1 != upper.size()) continue;  // digits end the run: the capital stays
      runs[i + 1].Text.insert(0, 1, upper.back());
      upper.pop_back();
    }
  }
  std::string out;
  for (const Run& r : runs) {
    if (r.Text.empty()) continue;
    if (!out.empty()) out += '-';
    for (char c : r.Text) out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string SnakeName(std::string_view key) {
  std::string out(key);
  for (char& c : out)
    if (c == '-' || c == '.') c = '_';
  return out;
}

}  // namespace brinmor::platform::record
