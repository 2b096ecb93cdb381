/*
 * Formats errors that carry an SMTP reply and builds the engine's shared ones. Those are
 * function-local statics, built once on first use even with several threads, so callers can hold
 * the references.
 */
#include "platform/smtp/errors.h"

#include "platform/base/format.h"

namespace brinmor::platform::smtp {

std::string SMTPError::Message() const {
  // With code 421 and no message the text is just "SMTP error 421".
  std::string text = Sprintf("SMTP error %03d", Code);
  if (!Msg.empty()) text += ": " + Msg;
  return text;
}

Error MakeSMTPError(int code, EnhancedCode enhanced, std::string message) {
  return Error::Make<SMTPError>(code, enhanced, std::move(message));
}

const Error& ErrAuthNotOffered() {
  static const Error e = MakeSMTPError(504, {5, 7, 4}, "Unsupported authentication mechanism");
  return e;
}

const Error& ErrMessageTooLarge() {
  static const Error e = MakeSMTPError(552, {5, 3, 4}, "Maximum message size exceeded");
  return e;
}

const Error& ErrInternal() {
  static const Error e = MakeSMTPError(421, {4, 0, 0}, "Internal server error");
  return e;
}

}  // namespace brinmor::platform::smtp
