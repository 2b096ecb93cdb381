/*
 * Records findings under a path and hands out child collectors with longer paths. Deriving,
 * appending and reading all go through one accessor for the shared list, and the list's mutex
 * guards appends and copies.
 */
#include "common/config/collector.h"

namespace brinmor::common::config {

Collector NewCollector() { return Collector("", std::make_shared<Collector::List>()); }

const std::shared_ptr<Collector::List>& Collector::Shared() const {
  // This creation is not locked. A default-made collector copied before its first use has no list
  // to share, so the copy later makes its own.
  if (!list_) list_ = std::make_shared<List>();
  return list_;
}

Collector Collector::Derive(std::string path) const { return Collector(std::move(path), Shared()); }

Collector Collector::Field(std::string_view key) const { return Derive(JoinPath(path_, key)); }

Collector Collector::Index(int index) const { return Derive(path_ + "[" + std::to_string(index) + "]"); }

Collector Collector::Key(std::string_view key) const {
  std::string path = path_;
  path += '[';
  path += key;
  path += ']';
  return Derive(std::move(path));
}

void Collector::Append(std::string path, std::string message) const {
  const auto& list = Shared();
  std::lock_guard lock(list->Mu);
  list->Findings.push_back(Finding{std::move(path), std::move(message)});
}

void Collector::Add(const brinmor::Error& err) const {
  if (!err) return;
  if (const Error* e = err.As<Error>()) {
    // At path "listen", a finding for "port" is recorded as "listen.port", and one with an empty
    // path as "listen".
    for (const Finding& f : e->Findings) Append(JoinPath(path_, f.Path), f.Message);
    return;
  }
  Append(path_, err.Message());
}

std::vector<Finding> Collector::Findings() const {
  const auto& list = Shared();
  std::lock_guard lock(list->Mu);
  return list->Findings;
}

brinmor::Error Collector::Err() const {
  std::vector<Finding> findings = Findings();
  if (findings.empty()) return {};
  return NewError(std::move(findings));
}

}  // namespace brinmor::common::config
