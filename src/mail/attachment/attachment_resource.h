#pragma once

#include <memory>

#include "common/httpserver/resource.h"
#include "mail/attachment/store.h"
#include "platform/http/handler.h"

namespace brinmor::mail::attachment {

// Lists a route's filed attachments and hands them out, relative to where it is mounted:
//   GET /attachments       the metadata of every attachment as a JSON array ([] when none)
//   GET /attachments/{id}  the attachment's bytes as a download; 404 when there is none
class AttachmentResource final : public common::httpserver::Resource {
 public:
  explicit AttachmentResource(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  platform::http::HandlerPtr Handler() override;

 private:
  std::shared_ptr<Store> store_;
};

// The Content-Disposition value of a download: the name in double quotes, with backslash escapes
// for quotes and backslashes and \xNN for every byte that is not printable ASCII, so that no name
// can end the header or start another.
std::string ContentDisposition(std::string_view filename);

}  // namespace brinmor::mail::attachment
