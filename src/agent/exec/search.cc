/*
 * Selects execs by turning each criterion that is set into a predicate and keeping the records
 * that pass them all. The values inside Names or Types are alternatives, while the tags and the
 * separate criteria narrow the result together. The predicates own copies of their values and read
 * only a record's Config, so they take no record lock.
 */
#include "agent/exec/search.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/httpserver/request_id.h"
#include "common/util/filter.h"
#include "platform/base/format.h"

namespace brinmor::agent::exec {

namespace {

nlohmann::ordered_json OptsJson(const SearchOpts& o) {
  return {{"type", o.Type}, {"types", o.Types}, {"name", o.Name}, {"names", o.Names}, {"tags", o.Tags}};
}

// Holds when at least one value matches. With no values it would reject every exec, so Filters
// calls it only for a list that is not empty.
ExecFilter AnyOf(const std::vector<std::string>& values, ExecFilter (*make)(std::string)) {
  std::vector<ExecFilter> each;
  for (const std::string& v : values) each.push_back(make(v));
  return [each = std::move(each)](const ExecRecordPtr& ex) {
    return std::any_of(each.begin(), each.end(), [&ex](const ExecFilter& f) { return f(ex); });
  };
}

}  // namespace

ExecFilter TagFilter(std::string tag) {
  return [tag = std::move(tag)](const ExecRecordPtr& ex) {
    const std::vector<std::string>& tags = ex->Config->Tags;
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  };
}

ExecFilter NameFilter(std::string name) {
  return [name = std::move(name)](const ExecRecordPtr& ex) { return ex->Config->Name == name; };
}

ExecFilter TypeFilter(std::string type) {
  return [type = std::move(type)](const ExecRecordPtr& ex) { return ex->Config->Type == type; };
}

// Singular and plural criteria combine: Type "a" with Types {"a", "b"} keeps only type "a", and
// Name "x" with Names {"y"} matches nothing.
std::vector<ExecFilter> SearchOpts::Filters() const {
  std::vector<ExecFilter> out;
  if (!Tags.empty()) {
    std::vector<ExecFilter> each;
    for (const std::string& tag : Tags) each.push_back(TagFilter(tag));
    out.push_back([each = std::move(each)](const ExecRecordPtr& ex) {
      return std::all_of(each.begin(), each.end(), [&ex](const ExecFilter& f) { return f(ex); });
    });
  }
  if (!Names.empty()) out.push_back(AnyOf(Names, NameFilter));
  if (!Name.empty()) out.push_back(NameFilter(Name));
  if (!Types.empty()) out.push_back(AnyOf(Types, TypeFilter));
  if (!Type.empty()) out.push_back(TypeFilter(Type));
  return out;
}

std::vector<SearchResponse> SearchService::Search(const SearchOpts& opts) const {
  const platform::log::Logger& logger = manager_.Logger();
  // The same id on both events ties the results to their request when searches overlap.
  const std::string search_id = common::httpserver::NewUUID();
  logger.Debug().Str("search_id", search_id).Any("search_opts", OptsJson(opts)).Msg("exec search");
  const std::vector<ExecFilter> filters = opts.Filters();
  std::vector<SearchResponse> out;
  std::vector<std::string> names;
  for (const ExecRecordPtr& ex : manager_.GetAll()) {
    // With no filters all_of is true, so every record is kept.
    if (!std::all_of(filters.begin(), filters.end(), [&ex](const ExecFilter& f) { return f(ex); })) continue;
    out.push_back({ex});
    names.push_back(ex->Config->Name);
  }
  logger.Debug()
      .Str("search_id", search_id)
      .Any("search_opts", OptsJson(opts))
      .Strs("search_results", names)
      .Msg("exec search results");
  return out;
}

Result<SearchResponse> SearchService::SearchOne(const SearchOpts& opts) const {
  std::vector<SearchResponse> found = Search(opts);
  auto one = common::util::OneOnly(found);
  if (!one) return Errorf("failed to find exactly one matching exec: %w", one.error());
  // The first star opens the result and the second follows what it holds. The caller gets a copy
  // of the response, which shares the live record.
  return **one;
}

}  // namespace brinmor::agent::exec
