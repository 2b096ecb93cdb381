#pragma once

// Taking a received message apart: the message is spooled to an unlinked file first, so its size
// on the heap stays that of its structure, never of its content.

#include <span>
#include <string_view>

#include "mail/handler/message_handler.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::mail::intake {

// The multipart and message bodies a message declares in its header lines, at any depth (an
// upper bound of what a parser would build).
int CountNestedBodies(std::string_view message);

// Parses the message held in the file `fd` (read from its start) and offers each top-level part,
// decoded from its transfer encoding, to the first of `handlers` that matches it. `envelope`
// gains the decoded subject. The file stays the caller's.
Status DispatchSpooled(Context ctx, handler::Envelope envelope, int fd,
                       std::span<const handler::MessageHandlerPtr> handlers);

}  // namespace brinmor::mail::intake
