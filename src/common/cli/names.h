#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"

namespace brinmor::common::cli {

// A step that derives a context, applied by Context().
using ContextOption = std::function<brinmor::Context(brinmor::Context)>;

// Store the organisation and the application name in a context. Every place on disk and every
// environment variable of the program is formed from the two.
ContextOption SetOrgName(std::string name);
ContextOption SetAppName(std::string name);

// Applies opts in order to parent (a fresh background context when there is none).
brinmor::Context Context(std::optional<brinmor::Context> parent, const std::vector<ContextOption>& opts = {});

// The stored names, or the empty string.
std::string OrgNameFromContext(brinmor::Context ctx);
std::string AppNameFromContext(brinmor::Context ctx);

// Checks that a name can be used as one folder name on every platform.
Status ValidateName(std::string_view name);
// The organisation name first ("invalid orgName: ..."), then the application name.
Status ValidateOrgAndAppName(std::string_view org, std::string_view app);

}  // namespace brinmor::common::cli
