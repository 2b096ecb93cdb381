#pragma once

// The tunnels a host has admitted and not yet let go. The tunnel endpoint admits a tunnel before
// it answers 101, in one step under one lock: the capacity caps are checked against every admitted
// tunnel (not only those that have answered their first ping) and the names the tunnel will be
// routed by are taken, so two requests that arrive together cannot both pass.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace brinmor::server::tunnels {

struct AdmissionRequest {
  // Whose tunnel it is; counted per principal unless empty.
  std::string Principal;
  // The base domain the tunnel's names are made under; empty: none (a forward tunnel). No other
  // principal may take it, or any name below it, while the tunnel lives.
  std::string Zone{};
  // The names the tunnel will be routed by.
  std::vector<std::string> Names{};
  // Tunnels the host holds at once; 0 or less: no cap.
  int64_t MaxTunnels = 0;
  // Tunnels one principal holds at once; 0 or less: no cap.
  int64_t MaxTunnelsPerPrincipal = 0;
};

// Why an admission was refused: a cap reached, or a name held by another principal.
class AdmissionRefused final : public ErrorDetail {
 public:
  static Error AtCapacity(std::string reason);
  static Error NameInUse(std::string name);

  // "max-tunnels" or "max-tunnels-per-principal"; empty when a name is in use.
  const std::string& CapacityReason() const { return capacity_reason_; }
  // The name another principal holds; empty when a cap is reached.
  const std::string& Name() const { return name_; }
  std::string Message() const override;

  AdmissionRefused(std::string capacity_reason, std::string name)
      : capacity_reason_(std::move(capacity_reason)), name_(std::move(name)) {}

 private:
  std::string capacity_reason_;
  std::string name_;
};

class AdmissionTable;

// One admitted tunnel's slot and names; released when the last holder lets go.
class Admission {
 public:
  struct Entry {
    std::string Principal;           // as admitted
    std::string Zone;                // lower case, without a trailing "."
    std::vector<std::string> Names;  // lower case, without a trailing "."
  };
  struct Shared;
  Admission(std::shared_ptr<Shared> shared, uint64_t id) : shared_(std::move(shared)), id_(id) {}
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::shared_ptr<Shared> shared_;
  uint64_t id_;
};
using AdmissionPtr = std::shared_ptr<const Admission>;

class AdmissionTable {
 public:
  AdmissionTable();

  // Admits the tunnel when the caps leave room and no other principal holds its zone, one of its
  // names, or a zone one of its names lies in; otherwise an AdmissionRefused error.
  Result<AdmissionPtr> Admit(const AdmissionRequest& request);
  // Records a tunnel made without the endpoint's admission, so that it is counted and holds its
  // names all the same; nothing is checked.
  AdmissionPtr Record(const AdmissionRequest& request);

  int64_t Count() const;
  int64_t CountForPrincipal(std::string_view principal) const;
  // The principals of the admitted tunnels that hold the name, or the zone it lies in.
  std::vector<std::string> Holders(std::string_view name) const;

 private:
  std::shared_ptr<Admission::Shared> shared_;
};

}  // namespace brinmor::server::tunnels
