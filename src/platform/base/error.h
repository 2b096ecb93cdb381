#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brinmor {

// A fixed error value compared by identity, declared once in the package that owns it:
//   inline constexpr Sentinel ErrNotFound{"not found"};
class Sentinel {
 public:
  explicit constexpr Sentinel(const char* text) : text_(text) {}
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  const char* text_;
};

// The base of typed errors. An error that says it is permanent, asks for a slow retry or carries
// configuration findings derives from it; Error::As<T>() finds it anywhere in a chain.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string Message() const = 0;
};

// An immutable, cheap-to-copy error handle: a message, the causes it wraps and an optional typed
// detail. The empty handle means "no error".
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(const Sentinel& sentinel);  // NOLINT: a sentinel is returned as an error directly
  explicit Error(std::string message);

  // An error with its own message that keeps `causes` findable by Is and As.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A typed error; the message is the detail's Message() unless one is given.
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail, std::vector<Error> causes = {});
  static Error FromDetail(std::shared_ptr<const ErrorDetail> detail, std::string message,
                          std::vector<Error> causes);
  template <class T, class... A>
  static Error Make(A&&... args) {
    return FromDetail(std::make_shared<const T>(std::forward<A>(args)...));
  }

  explicit operator bool() const { return impl_ != nullptr; }
  // The full text; empty for no error.
  const std::string& Message() const;
  // For formatting: %v and %s print the message.
  const std::string& String() const { return Message(); }
  std::span<const Error> Causes() const;
  const ErrorDetail* Detail() const;

  // True when this error, or any error it wraps, is `target`.
  bool Is(const Sentinel& target) const;
  bool Is(const Error& target) const;
  // The first detail of type T in the chain (depth first, this error first), or null.
  template <class T>
  const T* As() const {
    const T* found = nullptr;
    Walk([&found](const Error& e) {
      if (auto* d = dynamic_cast<const T*>(e.Detail())) found = d;
      return found != nullptr;
    });
    return found;
  }
  // Two handles are the same error when they share one value.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl;
  template <class F>
  bool Walk(F&& visit) const {
    if (!impl_) return false;
    if (visit(*this)) return true;
    for (const Error& c : Causes())
      if (c.Walk(visit)) return true;
    return false;
  }
  std::shared_ptr<const Impl> impl_;
};

inline bool Is(const Error& err, const Sentinel& target) { return err.Is(target); }
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
template <class T>
const T* As(const Error& err) {
  return err.template As<T>();
}

// Joins independent failures into one; empty entries are dropped, and no failure gives no error.
// The text is the texts of the failures, one a line.
Error Join(std::vector<Error> errors);

}  // namespace brinmor
