/*
 * Keeps the set of admitted tunnels and decides whether another may join it. Admit and Record
 * store an entry under a new ID in a state shared by the table and the Admission objects it hands
 * out, and the destructor of an Admission erases its entry again. The mutex in that state guards
 * each access to the entries. Names are made canonical on the way in, so later checks compare
 * plain strings.
 */
#include "server/tunnels/admission.h"

#include <optional>

#include "platform/base/format.h"
#include "platform/base/strings.h"

namespace brinmor::server::tunnels {

// Owned jointly by the table and its Admissions, so an Admission that outlives the table can still
// release its entry.
struct Admission::Shared {
  mutable std::mutex Mu;
  std::map<uint64_t, Entry> Entries;
  uint64_t NextID = 1;

  void Release(uint64_t id) {
    std::lock_guard lock(Mu);
    Entries.erase(id);
  }
};

namespace {

// Server names arrive in lower case and without the trailing dot of a fully qualified name.
std::string Canonical(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return ToLower(name);
}

// Whether name is zone or lies below it; both canonical.
bool InZone(const std::string& name, const std::string& zone) {
  // An empty zone means none. Without this line two forward tunnels, both with an empty zone,
  // would match by the equality below.
  if (zone.empty()) return false;
  if (name == zone) return true;
  // The dot in front of the suffix is what makes it a parent: "myshop.t.example" ends in
  // "shop.t.example", but the character before that is "y", so it lies outside.
  return name.size() > zone.size() && name.compare(name.size() - zone.size(), zone.size(), zone) == 0 &&
         name[name.size() - zone.size() - 1] == '.';
}

// The first of the request's names (its zone first) that the entry holds.
std::optional<std::string> Conflict(const Admission::Entry& held, const Admission::Entry& wanted) {
  if (InZone(wanted.Zone, held.Zone)) return wanted.Zone;
  // A held zone covers everything below it, whereas a held name blocks only its exact equal.
  for (const std::string& name : wanted.Names) {
    if (InZone(name, held.Zone)) return name;
    for (const std::string& taken : held.Names)
      if (taken == name) return name;
  }
  return std::nullopt;
}

Admission::Entry EntryOf(const AdmissionRequest& request) {
  Admission::Entry entry;
  entry.Principal = request.Principal;
  entry.Zone = Canonical(request.Zone);
  entry.Names.reserve(request.Names.size());
  for (const std::string& name : request.Names) entry.Names.push_back(Canonical(name));
  return entry;
}

}  // namespace

Error AdmissionRefused::AtCapacity(std::string reason) {
  return Error::Make<AdmissionRefused>(std::move(reason), std::string());
}

Error AdmissionRefused::NameInUse(std::string name) {
  return Error::Make<AdmissionRefused>(std::string(), std::move(name));
}

// The two factories each fill one string and leave the other empty, so a capacity reason tells
// which refusal this is.
std::string AdmissionRefused::Message() const {
  if (!capacity_reason_.empty()) return Sprintf("tunnel capacity reached: %s", capacity_reason_);
  return Sprintf("endpoint domain %q is in use by another principal", name_);
}

// Release takes the mutex, which is not recursive, so the last pointer to an Admission must not be
// dropped while Mu is held.
Admission::~Admission() {
  if (shared_) shared_->Release(id_);
}

AdmissionTable::AdmissionTable() : shared_(std::make_shared<Admission::Shared>()) {}

Result<AdmissionPtr> AdmissionTable::Admit(const AdmissionRequest& request) {
  Admission::Entry wanted = EntryOf(request);
  std::lock_guard lock(shared_->Mu);
  // The new tunnel is not in the count yet, hence >=: with a cap of 2 and two entries held, the
  // third is refused.
  if (request.MaxTunnels > 0 && static_cast<int64_t>(shared_->Entries.size()) >= request.MaxTunnels)
    return AdmissionRefused::AtCapacity("max-tunnels");
  if (request.MaxTunnelsPerPrincipal >= 1 && !request.Principal.empty()) {
    int64_t mine = 0;
    for (const auto& [id, entry] : shared_->Entries)
      if (entry.Principal == request.Principal) ++mine;
    if (mine >= request.MaxTunnelsPerPrincipal) return AdmissionRefused::AtCapacity("max-tunnels-per-principal");
  }
  for (const auto& [id, entry] : shared_->Entries) {
    // A principal does not conflict with itself, so several of its tunnels may share a name.
    if (entry.Principal == request.Principal) continue;
    if (auto name = Conflict(entry, wanted)) return AdmissionRefused::NameInUse(*name);
  }
  // Reached only when the checks have passed, so a refusal leaves the table as it was.
  const uint64_t id = shared_->NextID++;
  shared_->Entries.emplace(id, std::move(wanted));
  return std::make_shared<const Admission>(shared_, id);
}

// May take the count past a cap or give one name to two principals; later Admit calls weigh the
// entry like any other.
AdmissionPtr AdmissionTable::Record(const AdmissionRequest& request) {
  Admission::Entry entry = EntryOf(request);
  std::lock_guard lock(shared_->Mu);
  const uint64_t id = shared_->NextID++;
  shared_->Entries.emplace(id, std::move(entry));
  return std::make_shared<const Admission>(shared_, id);
}

int64_t AdmissionTable::Count() const {
  std::lock_guard lock(shared_->Mu);
  return static_cast<int64_t>(shared_->Entries.size());
}

int64_t AdmissionTable::CountForPrincipal(std::string_view principal) const {
  std::lock_guard lock(shared_->Mu);
  int64_t n = 0;
  for (const auto& [id, entry] : shared_->Entries)
    if (entry.Principal == principal) ++n;
  return n;
}

// Gives one principal per matching entry, in order of ID, so a principal with two such tunnels
// appears twice.
std::vector<std::string> AdmissionTable::Holders(std::string_view name) const {
  const std::string wanted = Canonical(name);
  std::lock_guard lock(shared_->Mu);
  std::vector<std::string> out;
  for (const auto& [id, entry] : shared_->Entries) {
    bool holds = InZone(wanted, entry.Zone);
    for (const std::string& taken : entry.Names) holds = holds || taken == wanted;
    if (holds) out.push_back(entry.Principal);
  }
  return out;
}

}  // namespace brinmor::server::tunnels
