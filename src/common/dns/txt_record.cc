/*
 * Provides two kinds of TXT record that differ in where the text comes from. One expands its own
 * value in place; the other expands only a path and publishes the file's content as it stands,
 * through a fetch function given to content_. Both quote the text when it is handed out, so the
 * stored form stays unquoted.
 */
#include "common/dns/txt_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/dns/quote.h"
#include "common/dns/template.h"
#include "common/util/path.h"
#include "platform/base/format.h"

namespace brinmor::common::dns {

namespace record = platform::record;

namespace {

// The dot joins the label to the domain that follows: "mail" gives "mail.". An empty name must
// give no dot, or the owner would start with one.
std::string Prefix(const std::string& name) { return name.empty() ? std::string() : name + "."; }

// The most a TXT record's data can hold, with room for its line feed.
constexpr size_t kMaxFileBytes = 65536;

Result<std::string> ReadFile(const std::string& path) {
  BRINMOR_TRY_ASSIGN(common::util::File file, common::util::CleanOpen(path));
  std::string out;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, file.get())) > 0) {
    out.append(buf, n);
    // Checked after each chunk, so an oversized or endless file is given up after at most 8192
    // bytes beyond the limit. Exactly 65536 bytes still pass.
    if (out.size() > kMaxFileBytes) return Errorf("read %s: more than %d bytes", path, kMaxFileBytes);
  }
  // fread returns 0 both at the end of the file and on failure; only ferror tells them apart.
  if (std::ferror(file.get())) return Errorf("read %s: %s", path, std::string(std::strerror(errno)));
  // release gives up ownership first, so the file is not closed a second time when the handle goes
  // out of scope.
  if (std::fclose(file.release()) != 0) return Errorf("close %s: %s", path, std::string(std::strerror(errno)));
  return out;
}

// Just one line feed is removed: "a\n\n" yields "a\n", and a carriage return before it stays.
Result<std::string> FetchFile(const std::string& path_template, const nlohmann::ordered_json& data) {
  BRINMOR_TRY_ASSIGN(std::string path, ExpandRecordTemplate(path_template, data));
  BRINMOR_TRY_ASSIGN(std::string content, ReadFile(path));
  // A text file's final line feed ends its last line; it is not part of the value.
  if (content.ends_with('\n')) content.pop_back();
  return content;
}

}  // namespace

std::string TXTRecord::RecordPrefix() const { return Prefix(Name); }

std::string TXTRecord::RecordValue() const { return Quote(Value); }

brinmor::Status TXTRecord::Render(const nlohmann::ordered_json& data) {
  auto out = ExpandRecordTemplate(Value, data);
  if (!out) return Errorf("rendering TXT value: %w", out.error());
  // The template is lost here, so a second Render expands the earlier result and not the original
  // text. On failure Value is untouched.
  Value = std::move(*out);
  return Ok();
}

const record::Record<TXTRecord>& TXTRecord::Fields() {
  static const auto fields = record::Record<TXTRecord>()
      .Field(BRINMOR_FIELD(Name), "name").OmitEmpty().Doc("owner label in front of the domain; empty: the domain")
      .Field(BRINMOR_FIELD(Value), "value").Doc("template of the text, such as \"v=spf1 a:{{.Domain}} -all\"")
      .Field(BRINMOR_FIELD(TTL), "ttl").OmitEmpty().Doc("time to live in seconds; 0: 60");
  return fields;
}

std::string TemplatedFileTXTRecord::RecordPrefix() const { return Prefix(Name); }

std::string TemplatedFileTXTRecord::RecordValue() const { return Quote(content_.Value()); }

brinmor::Status TemplatedFileTXTRecord::Render(const nlohmann::ordered_json& data) {
  // The function owns copies of the path template and the data, so it does not depend on the
  // caller's objects when it runs later.
  auto fetch = [path_template = PathTemplate, data] { return FetchFile(path_template, data); };
  return content_.Render(fetch, AutoRefresh, AutoRefreshPeriodSeconds * Second);
}

const record::Record<TemplatedFileTXTRecord>& TemplatedFileTXTRecord::Fields() {
  static const auto fields = record::Record<TemplatedFileTXTRecord>()
      .Field(BRINMOR_FIELD(PathTemplate), "path-template").Doc("template of the path of the file that holds the text")
      .Field(BRINMOR_FIELD(Name), "name").Doc("owner label in front of the domain; empty: the domain")
      .Field(BRINMOR_FIELD(AutoRefresh), "auto-refresh").Doc("read the file again every period")
      .Field(BRINMOR_FIELD(AutoRefreshPeriodSeconds), "auto-refresh-period-seconds");
  return fields;
}

}  // namespace brinmor::common::dns
