#pragma once

// The mail handler types of the agent: "dmarc", "attachment" and "tls-rpt".

#include <string>

#include "platform/base/result.h"
#include "servers/mailrouter/handler_type.h"

namespace brinmor::servers::mailrouter {

HandlerTypePtr NewDmarcHandlerType(std::string name);
HandlerTypePtr NewAttachmentHandlerType(std::string name);
HandlerTypePtr NewTLSRPTHandlerType(std::string name);

// Registers the three, in that order; the failures are joined.
Status RegisterHandlerTypes(Registry& registry);

}  // namespace brinmor::servers::mailrouter
