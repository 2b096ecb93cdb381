#pragma once

// The kinds of a tunnel: the service it carries, its direction and its visibility. Each is a text
// value: the server and the agent exchange them as text, and a value this build does not know
// is carried as it is (the tests below simply answer false for it). The records hold them in
// fields named ServiceType, DirectionType and VisibilityType; the types are named ...Kind so
// that no field is named like its type.

#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace brinmor::tunnel::model {

// A text value of its own type (Derived), so that a service type is never passed where a
// direction is expected. Read and written as its text by every record codec.
template <class Derived>
class TextKind {
 public:
  TextKind() = default;
  explicit TextKind(std::string_view text) : text_(text) {}

  static Result<Derived> Parse(std::string_view text) { return Derived(text); }
  const std::string& String() const { return text_; }
  bool IsZero() const { return text_.empty(); }

  friend bool operator==(const Derived& a, const Derived& b) { return a.text_ == b.text_; }
  friend bool operator==(const Derived& a, std::string_view b) { return a.text_ == b; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.text_ <=> b.text_; }

 private:
  std::string text_;
};

// The service a tunnel carries. The tests compare the whole text, case-sensitively.
class ServiceKind : public TextKind<ServiceKind> {
 public:
  using TextKind::TextKind;
  // "dns", "tls", "imap", "smtp", "https", "imaps" or "submission".
  bool IsPublic() const;
  // "socks5".
  bool IsInternal() const;
  bool IsSupported() const { return IsPublic() || IsInternal(); }
};

// Which way connections flow: "reverse" (public connections from the server to the agent) or
// "forward" (the agent opens streams to targets the server reaches).
class DirectionKind : public TextKind<DirectionKind> {
 public:
  using TextKind::TextKind;
};

// "public" or "private".
class VisibilityKind : public TextKind<VisibilityKind> {
 public:
  using TextKind::TextKind;
};

inline const ServiceKind kServiceTypeDNS{"dns"};
inline const ServiceKind kServiceTypeTLS{"tls"};
inline const ServiceKind kServiceTypeIMAP{"imap"};
inline const ServiceKind kServiceTypeSMTP{"smtp"};
inline const ServiceKind kServiceTypeHTTPS{"https"};
inline const ServiceKind kServiceTypeIMAPS{"imaps"};
inline const ServiceKind kServiceTypeSubmission{"submission"};
inline const ServiceKind kServiceTypeSOCKS5{"socks5"};

inline const DirectionKind kDirectionReverse{"reverse"};
inline const DirectionKind kDirectionForward{"forward"};

inline const VisibilityKind kVisibilityPublic{"public"};
inline const VisibilityKind kVisibilityPrivate{"private"};

}  // namespace brinmor::tunnel::model
