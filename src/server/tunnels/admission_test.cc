/*
 * Tests the admission table through its public calls. The first test fills a new table for each
 * case, asks for one more tunnel, and checks either that it is counted or that the refusal gives
 * the expected cap or name. The second follows one name from its first holder through release to
 * another principal. An entry lasts only as long as a pointer to its admission, so the tests must
 * keep the pointers whose tunnels should count.
 */
#include "server/tunnels/admission.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brinmor::server::tunnels {
namespace BRINMOR_UNITY_ID {

// A request without caps, as both limits keep their default of 0. With an empty zone and no names
// it can matter only for the counts.
AdmissionRequest Reverse(std::string principal, std::string zone, std::vector<std::string> names) {
  return AdmissionRequest{.Principal = std::move(principal), .Zone = std::move(zone), .Names = std::move(names)};
}

TEST(AdmissionTableTest, NamesAndCaps) {
  struct Case {
    std::string Name;
    std::vector<AdmissionRequest> Held;  // admitted first, all kept
    AdmissionRequest Wanted;
    std::string WantCapacity{};  // the refusal's reason; empty: no capacity refusal
    std::string WantName{};      // the name in use; empty: none
  };
  const AdmissionRequest alice_shop = Reverse("alice", "shop.t.example", {"shop.t.example", "api.shop.t.example"});
  // The expected names are in canonical form, so a request for "Shop.Example." is refused as
  // "shop.example".
  std::vector<Case> cases = {
      {.Name = "a free name", .Held = {alice_shop}, .Wanted = Reverse("bob", "b0b.t.example", {"b0b.t.example"})},
      {.Name = "the same principal shares its names", .Held = {alice_shop}, .Wanted = alice_shop},
      {.Name = "another principal's base domain", .Held = {alice_shop},
       .Wanted = Reverse("bob", "shop.t.example", {}), .WantName = "shop.t.example"},
      {.Name = "a name below it", .Held = {alice_shop},
       .Wanted = Reverse("bob", "b0b.t.example", {"b0b.t.example", "deep.www.shop.t.example"}),
       .WantName = "deep.www.shop.t.example"},
      {.Name = "a custom name it holds, in another case and fully qualified",
       .Held = {Reverse("alice", "a11.t.example", {"a11.t.example", "shop.example"})},
       .Wanted = Reverse("bob", "b0b.t.example", {"Shop.Example."}), .WantName = "shop.example"},
      {.Name = "a suffix that is no parent", .Held = {alice_shop},
       .Wanted = Reverse("bob", "myshop.t.example", {"myshop.t.example"})},
      {.Name = "max-tunnels counts every principal",
       .Held = {Reverse("alice", "", {}), Reverse("bob", "", {})},
       .Wanted = AdmissionRequest{.Principal = "carol", .MaxTunnels = 2}, .WantCapacity = "max-tunnels"},
      {.Name = "below max-tunnels", .Held = {Reverse("alice", "", {})},
       .Wanted = AdmissionRequest{.Principal = "carol", .MaxTunnels = 2}},
      {.Name = "the principal's cap", .Held = {Reverse("alice", "", {}), Reverse("bob", "", {})},
       .Wanted = AdmissionRequest{.Principal = "alice", .MaxTunnelsPerPrincipal = 1},
       .WantCapacity = "max-tunnels-per-principal"},
      {.Name = "another principal's tunnels are not its own", .Held = {Reverse("bob", "", {}), Reverse("bob", "", {})},
       .Wanted = AdmissionRequest{.Principal = "alice", .MaxTunnelsPerPrincipal = 1}},
      {.Name = "no principal, no per-principal cap", .Held = {Reverse("", "", {})},
       .Wanted = AdmissionRequest{.Principal = "", .MaxTunnelsPerPrincipal = 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    AdmissionTable table;
    std::vector<AdmissionPtr> held;
    for (const auto& h : c.Held) {
      // Held tunnels pass through Admit as well, so within a case they must not conflict with each
      // other. They carry no caps; only the wanted request does.
      auto admitted = table.Admit(h);
      ASSERT_TRUE(admitted.has_value()) << admitted.error().Message();
      // Without this copy the entry would be released at the end of each pass, and the table would
      // be empty when the wanted tunnel is tried.
      held.push_back(*admitted);
    }
    auto got = table.Admit(c.Wanted);
    if (c.WantCapacity.empty() && c.WantName.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().Message();
      // got still holds the new admission here, which accounts for the extra 1.
      EXPECT_EQ(table.Count(), static_cast<int64_t>(c.Held.size()) + 1);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    const auto* refused = got.error().As<AdmissionRefused>();
    ASSERT_NE(refused, nullptr) << got.error().Message();
    // Both fields are compared in each refusal, so a cap must leave the name empty, and a name in
    // use must leave the reason empty.
    EXPECT_EQ(refused->CapacityReason(), c.WantCapacity);
    EXPECT_EQ(refused->Name(), c.WantName);
    // A refused tunnel must not take up a slot.
    EXPECT_EQ(table.Count(), static_cast<int64_t>(c.Held.size()));
  }
}

TEST(AdmissionTableTest, ReleasedWithTheLastHolder) {
  AdmissionTable table;
  auto alice = table.Admit(Reverse("alice", "shop.t.example", {"shop.t.example"}));
  ASSERT_TRUE(alice.has_value());
  // A second pointer to the same admission, not a second admission, so the count below stays at 1.
  AdmissionPtr copy = *alice;
  // This name was not listed by alice; it is found because it lies below her zone.
  EXPECT_EQ(table.Holders("www.shop.t.example"), std::vector<std::string>{"alice"});
  EXPECT_EQ(table.CountForPrincipal("alice"), 1);
  EXPECT_FALSE(table.Admit(Reverse("bob", "shop.t.example", {"shop.t.example"})).has_value());

  alice->reset();
  EXPECT_EQ(table.Count(), 1);  // the copy still holds it
  copy.reset();
  EXPECT_EQ(table.Count(), 0);
  EXPECT_TRUE(table.Holders("shop.t.example").empty());
  // The request that was refused above passes now, because the last pointer to alice's admission
  // is gone.
  auto bob = table.Admit(Reverse("bob", "shop.t.example", {"shop.t.example"}));
  EXPECT_TRUE(bob.has_value());

  // Recorded without checks: it counts and holds names all the same.
  AdmissionPtr recorded = table.Record(Reverse("carol", "shop.t.example", {"shop.t.example"}));
  // bob's admission is still held by its variable, so carol's makes 2. Holders lists them in the
  // order in which they entered the table.
  EXPECT_EQ(table.Count(), 2);
  EXPECT_EQ(table.CountForPrincipal("carol"), 1);
  EXPECT_EQ(table.Holders("shop.t.example"), (std::vector<std::string>{"bob", "carol"}));
}

}  // namespace
}  // namespace brinmor::server::tunnels
