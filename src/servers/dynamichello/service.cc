/*
 * Keeps the message behind a shared mutex: readers copy it out and setters replace it, while the
 * configured text and the template data stay as they were built.
 */
#include "servers/dynamichello/service.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/record/settings.h"
#include "platform/template/template.h"

namespace brinmor::servers::dynamichello {

// original_ is declared before custom_ and so is initialised first: it copies the message, which
// is then moved into custom_. In the other order it would copy a moved-from string.
Service::Service(std::string message, const tunnel::model::TunnelMetadata& metadata)
    : original_(message), metadata_(std::make_shared<const nlohmann::ordered_json>(platform::record::TemplateData(metadata))), custom_(std::move(message)) {}

std::string Service::GetCustomMessage() const {
  std::shared_lock lock(mu_);
  return custom_;
}

void Service::SetCustomMessage(std::string message) {
  std::unique_lock lock(mu_);
  custom_ = std::move(message);
}

void Service::ResetCustomMessgage() { SetCustomMessage(original_); }

Result<std::string> Service::RenderMessage() const {
  const std::string message = GetCustomMessage();
  auto parsed = platform::tmpl::Template::ParseHTML("hello", message);
  if (!parsed) return Errorf("failed to parse message template: %w", parsed.error());
  auto rendered = parsed->Execute(*metadata_);
  if (!rendered) return Errorf("failed to execute template: %w", rendered.error());
  return std::move(*rendered);
}

}  // namespace brinmor::servers::dynamichello
