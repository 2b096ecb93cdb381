#include "common/config/collector.h"

namespace brinmor::common::config {

Collector NewCollector() { return Collector("", std::make_shared<Collector::List>()); }

const std::shared_ptr<Collector::List>& Collector::shared() const {
  if (!list_) list_ = std::make_shared<List>();
  return list_;
}

Collector Collector::derive(std::string path) const { return Collector(std::move(path), shared()); }

Collector Collector::Field(std::string_view key) const { return derive(JoinPath(path_, key)); }

Collector Collector::Index(int index) const { return derive(path_ + "[" + std::to_string(index) + "]"); }

Collector Collector::Key(std::string_view key) const {
  std::string path = path_;
  path += '[';
  path += key;
  path += ']';
  return derive(std::move(path));
}

void Collector::append(std::string path, std::string message) const {
  const auto& list = shared();
  std::lock_guard lock(list->mu);
  list->findings.push_back(Finding{std::move(path), std::move(message)});
}

void Collector::Add(const brinmor::Error& err) const {
  if (!err) return;
  if (const Error* e = err.As<Error>()) {
    for (const Finding& f : e->Findings) append(JoinPath(path_, f.Path), f.Message);
    return;
  }
  append(path_, err.Message());
}

std::vector<Finding> Collector::Findings() const {
  const auto& list = shared();
  std::lock_guard lock(list->mu);
  return list->findings;
}

brinmor::Error Collector::Err() const {
  std::vector<Finding> findings = Findings();
  if (findings.empty()) return {};
  return NewError(std::move(findings));
}

}  // namespace brinmor::common::config
