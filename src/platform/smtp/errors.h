#pragma once

#include <memory>
#include <string>

#include "platform/base/error.h"

namespace brinmor::platform::smtp {

// An enhanced status code: class, subject and detail, printed with dots between them.
struct EnhancedCode {
  int Class = 0;
  int Subject = 0;
  int Detail = 0;
  bool operator==(const EnhancedCode&) const = default;
};
// The writer derives the enhanced code from the reply code.
inline constexpr EnhancedCode EnhancedCodeUnset{0, 0, 0};
// No enhanced code is printed.
inline constexpr EnhancedCode EnhancedCodeNone{-1, -1, -1};

// An error that tells the engine which reply to send; any session operation may return one.
class SMTPError : public ErrorDetail {
 public:
  SMTPError(int code, EnhancedCode enhanced, std::string message)
      : Code(code), Enhanced(enhanced), Msg(std::move(message)) {}
  // "SMTP error %03d", then ": " and the message when there is one.
  std::string Message() const override;
  // Codes 400 to 499.
  bool Temporary() const { return Code >= 400 && Code <= 499; }

  int Code;
  EnhancedCode Enhanced;
  std::string Msg;
};

// An Error that carries an SMTPError.
Error MakeSMTPError(int code, EnhancedCode enhanced, std::string message);

// The engine's own replies for errors.
const Error& ErrAuthNotOffered();   // 504 5.7.4 "Unsupported authentication mechanism"
const Error& ErrMessageTooLarge();  // 552 5.3.4 "Maximum message size exceeded"
const Error& ErrInternal();         // 421 4.0.0 "Internal server error"

// A raw input line beyond the line limit.
inline constexpr Sentinel ErrSMTPLineTooLong{"smtp: too long a line in input stream"};
// The transaction was reset or the connection closed while the message was coming in.
inline constexpr Sentinel ErrTransferAborted{"smtp: message transmission aborted"};
// A message byte was offered after the session stopped reading.
inline constexpr Sentinel ErrPipeClosed{"smtp: write on closed data pipe"};

}  // namespace brinmor::platform::smtp
