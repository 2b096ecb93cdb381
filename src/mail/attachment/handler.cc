/*
 * Turns the named parts of a mail message into stored attachments and builds the objects that do
 * so from a route's settings. NewHandler picks a file store or a memory store and gives the same
 * one to the handler and the resource, which is how filed parts become visible for reading. For
 * each part, Handle reads the data up to a limit, adds the envelope's details, a new id and the
 * time, tags the message's logger and then saves.
 */
#include "mail/attachment/handler.h"

#include "common/httpserver/request_id.h"
#include "mail/attachment/file_store.h"
#include "platform/base/format.h"
#include "platform/log/logger.h"

namespace brinmor::mail::attachment {

namespace log = platform::log;

// Built once on first use and kept for the life of the program, so the returned reference stays
// valid. The quoted names are the keys that settings are decoded by; renaming one makes existing
// settings fail strict decoding.
const platform::record::Record<Config>& Config::Fields() {
  static const auto fields =
      platform::record::Record<Config>()
          .Field(BRINMOR_FIELD(MaxAttachmentBytes), "max-attachment-bytes")
          .Doc("largest part, in bytes after transfer decoding, that is filed")
          .Field(BRINMOR_FIELD(RootDirectory), "root-directory")
          .Doc("files go below this folder (~ and environment variables expanded); empty keeps them in memory")
          .Field(BRINMOR_FIELD(PathTemplate), "path-template")
          .Doc("folder layout below the root directory")
          .Field(BRINMOR_FIELD(SubjectPatterns), "subject-patterns")
          .Doc("subject patterns tried before the well-known ones")
          .Field(BRINMOR_FIELD(DisableWellKnownSubjectPatterns), "disable-well-known-subject-patterns")
          .Doc("leaves the well-known subject patterns out");
  return fields;
}

Handler::Handler(std::shared_ptr<Store> store, int64_t max_bytes, Clock now)
    : store_(std::move(store)),
      max_bytes_(max_bytes),
      now_(now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); })) {}

std::vector<std::string> Handler::ContentTypes() const { return {}; }

// Accepts even parts without a file name; Handle then passes over those with Ok, so they do not
// fail the message.
bool Handler::Matches(std::string_view, std::string_view) const { return true; }

asio::awaitable<Status> Handler::Handle(Context ctx, handler::Envelope envelope, std::string content_type,
                                        std::string file_name, handler::PartReader& reader) {
  // Decided before reading, so the content of an unnamed part is not consumed here.
  if (file_name.empty()) co_return Ok();
  auto data = co_await handler::ReadAtMost(reader, max_bytes_);
  if (!data) co_return Errorf("reading attachment part: %w", data.error());
  // The negative case is tested first because the cast would turn -1 into the largest uint64_t and
  // let everything through. With a limit of 5, five bytes are filed and six are refused.
  if (max_bytes_ < 0 || data->size() > static_cast<uint64_t>(max_bytes_))
    co_return Errorf("attachment exceeds %d byte limit", max_bytes_);

  auto attachment = std::make_shared<Attachment>();
  attachment->ID = common::httpserver::NewUUID();
  attachment->From = std::move(envelope.From);
  attachment->Recipients = std::move(envelope.To);
  attachment->Subject = std::move(envelope.Subject);
  attachment->Filename = std::move(file_name);
  attachment->ContentType = std::move(content_type);
  // Must come before the data is moved out below.
  attachment->Size = static_cast<int64_t>(data->size());
  attachment->ReceivedAt = now_();
  attachment->Data = std::move(*data);

  const std::string id = attachment->ID;
  const std::string filename = attachment->Filename;
  // Done before Save so that lines logged while saving carry the fields too. They also reach the
  // caller's later log lines for this message, although ctx is passed by value.
  log::UpdateContextLogger(ctx, [&](const log::Logger& current) {
    return current.With().Str("attachment_id", id).Str("attachment_filename", filename).Logger();
  });
  co_return co_await store_->Save(ctx, std::move(attachment));
}

Result<HandlerAndResource> NewHandler(Context ctx, const Config& config) {
  std::shared_ptr<Store> store;
  if (!config.RootDirectory.empty()) {
    std::vector<FileStoreOption> options = {WithSubjectPatterns(config.SubjectPatterns)};
    if (config.DisableWellKnownSubjectPatterns) options.push_back(WithoutWellKnownSubjectPatterns());
    auto file_store = NewFileStore(config.RootDirectory, config.PathTemplate, std::move(options));
    if (!file_store) return Errorf("creating attachment file store: %w", file_store.error());
    store = std::move(*file_store);
  } else {
    // Compares values, so a template explicitly set to the default text does not warn.
    if (config.PathTemplate != kDefaultPathTemplate || !config.SubjectPatterns.empty()) {
      log::FromContext(ctx).Warn().Msg(
          "attachment path-template/subject-patterns configured without root-directory: using in-memory store, "
          "both have no effect");
    }
    store = std::make_shared<Memory>();
  }
  return HandlerAndResource{
      .Handler = std::make_shared<Handler>(store, config.MaxAttachmentBytes),
      .Resource = std::make_shared<AttachmentResource>(store),
  };
}

}  // namespace brinmor::mail::attachment
