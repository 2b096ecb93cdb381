/*
 * Turns JSON configuration into a tree of predicates and tests a token's claims against it.
 * ParseClaimPredicates hands maps to FromMap and lists to FromList, which call each other for
 * nested "or" and "and" entries. The leaves are ClaimKey or Static nodes, and Combination nodes
 * join them. Validate then walks the tree with the claims and stops as soon as the outcome is
 * settled, while String walks it to give readable text. The nodes hold no mutable state, so
 * validating leaves the tree unchanged.
 */
#include "auth/jwt/predicate.h"

#include <nlohmann/json.hpp>

#include "platform/base/format.h"

namespace brinmor::auth::jwt {

using json = nlohmann::ordered_json;

namespace {

// %v of a JSON value: text verbatim, numbers in shortest form, lists in brackets with spaces.
std::string Text(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    // Kept apart from the signed case so that values above INT64_MAX do not print as negative.
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    case json::value_t::number_float: return Sprintf("%v", v.get<double>());
    case json::value_t::null: return "<nil>";
    case json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + Text(v[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        out += (first ? "" : " ") + k + ":" + Text(e);
        first = false;
      }
      return out + "]";
    }
    default: return v.dump();
  }
}

// Same kind and value; numbers by value whatever their representation.
bool Equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    // With a float on either side both are read as doubles, so 5 equals 5.0 and 5.5 does not equal
    // 5.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    // One or both signed: a negative never equals an unsigned value.
    auto as_signed = [](const json& n, int64_t& out) {
      if (n.is_number_unsigned()) {
        uint64_t u = n.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) return false;
        out = static_cast<int64_t>(u);
        return true;
      }
      out = n.get<int64_t>();
      return true;
    };
    // The mixed case is common: the parser stores 5 as unsigned, while a C++ int literal 5 is
    // stored as signed. Both become the int64 5 here and match. An unsigned value above INT64_MAX
    // fails the conversion and so matches no signed number.
    int64_t x = 0, y = 0;
    return as_signed(a, x) && as_signed(b, y) && x == y;
  }
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_boolean() && b.is_boolean()) return a.get<bool>() == b.get<bool>();
  return false;
}

class ClaimKey final : public ClaimPredicate {
 public:
  ClaimKey(std::string key, json value) : key_(std::move(key)), value_(std::move(value)) {}
  std::string String() const override { return key_ + " == " + Text(value_); }
  bool Validate(const ClaimsMap& claims) const override {
    if (!claims.is_object()) return false;
    auto it = claims.find(key_);
    if (it == claims.end()) return false;
    // A list claim matches through one of its elements: groups ["dev","admin"] satisfies "admin".
    // The elements are not searched further, since Equal is false for lists and maps.
    if (it->is_array()) {
      for (const auto& e : *it)
        if (Equal(e, value_)) return true;
      return false;
    }
    return Equal(*it, value_);
  }

 private:
  std::string key_;
  json value_;
};

class Combination final : public ClaimPredicate {
 public:
  Combination(std::vector<ClaimPredicatePtr> children, bool any) : children_(std::move(children)), any_(any) {}
  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < children_.size(); ++i) out += (i ? (any_ ? " OR " : " AND ") : "") + children_[i]->String();
    return out;
  }
  bool Validate(const ClaimsMap& claims) const override {
    // any_ is both the child result that ends the loop and the result then returned. For And (any_
    // false) with children true, false: the first differs from any_, the second equals it, so
    // false is returned. With no children the loop falls through to !any_, true for And and false
    // for Or.
    for (const auto& c : children_)
      if (c->Validate(claims) == any_) return any_;
    return !any_;
  }

 private:
  std::vector<ClaimPredicatePtr> children_;
  bool any_;
};

class Static final : public ClaimPredicate {
 public:
  explicit Static(bool result) : result_(result) {}
  std::string String() const override { return result_ ? "true" : "false"; }
  bool Validate(const ClaimsMap&) const override { return result_; }

 private:
  bool result_;
};

ClaimPredicatePtr FromMap(const json& map);

std::vector<ClaimPredicatePtr> FromList(const json& list) {
  std::vector<ClaimPredicatePtr> out;
  for (const auto& e : list)
    if (e.is_object()) out.push_back(FromMap(e));
  return out;
}

ClaimPredicatePtr FromMap(const json& map) {
  // A Static rather than an empty And, which would also hold but whose String would be empty
  // instead of "true".
  if (map.empty()) return std::make_unique<Static>(true);
  std::vector<ClaimPredicatePtr> parts;
  for (const auto& [key, value] : map.items()) {
    if (key == "or" || key == "and") {
      // A list without maps still adds a node: "or" over [1, "x"] becomes an Or with no children
      // and refuses every token. A value that is not a list adds nothing.
      if (value.is_array()) parts.push_back(key == "or" ? Or(FromList(value)) : And(FromList(value)));
      continue;
    }
    parts.push_back(NewClaimKey(key, value));
  }
  return And(std::move(parts));
}

}  // namespace

ClaimPredicatePtr NewClaimKey(std::string key, json value) {
  return std::make_unique<ClaimKey>(std::move(key), std::move(value));
}
ClaimPredicatePtr And(std::vector<ClaimPredicatePtr> children) {
  return std::make_unique<Combination>(std::move(children), false);
}
ClaimPredicatePtr Or(std::vector<ClaimPredicatePtr> children) {
  return std::make_unique<Combination>(std::move(children), true);
}

ClaimPredicatePtr ParseClaimPredicates(const json& value) {
  if (value.is_object()) return FromMap(value);
  if (value.is_array()) return And(FromList(value));
  return std::make_unique<Static>(true);
}

}  // namespace brinmor::auth::jwt
