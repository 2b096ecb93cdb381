/*
 * Files attachments in a directory tree and finds them again by walking it. NewFileStore validates
 * the configuration once; after that Save, List and Get each pack their arguments into a closure,
 * run it on the blocking pool and there call SaveNow, ListNow or GetNow. Saving renders the path
 * template from the attachment's fields, then writes the data file and its record. Reading goes
 * through EachRecord, which looks for the record files, so data without a record stays invisible.
 * The store's members are const, so concurrent operations share no mutable state within the
 * object.
 */
#include "mail/attachment/file_store.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "common/util/path.h"
#include "platform/base/blocking_pool.h"
#include "platform/base/format.h"
#include "platform/fs/root.h"

namespace brinmor::mail::attachment {

namespace fs = platform::fs;
namespace log = platform::log;

namespace {

constexpr std::string_view kRecordName = "meta.json";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;
// A record holds a few short texts; anything far larger was not written by this store.
constexpr int64_t kMaxRecordBytes = 1 << 20;

// Every field a template may name, each empty: the table's and every pattern group's.
nlohmann::ordered_json EmptyFields(const std::vector<CompiledSubjectPattern>& patterns) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const std::string& name : PathFieldNames()) out[name] = "";
  for (const CompiledSubjectPattern& p : patterns)
    for (const auto& [index, name] : p.Groups) out[name] = "";
  return out;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Keeps the trailing slash so that a file name can be appended directly: "a/b/meta.json" gives
// "a/b/", and "meta.json" gives an empty string.
std::string FolderPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

Result<Record> ReadRecord(const fs::Root& root, const std::string& path) {
  auto text = root.ReadFile(path, kMaxRecordBytes);
  if (!text) return Errorf("reading attachment metadata %s: %w", path, text.error());
  auto record = DecodeRecord(*text);
  if (!record) return Errorf("decoding attachment metadata %s: %w", path, record.error());
  return record;
}

// Visits every readable record of the tree in the walk's order until visit says stop; unreadable
// ones are logged and skipped.
Status EachRecord(const fs::Root& root, const log::Logger& logger,
                  const std::function<fs::WalkStep(const std::string& path, Record record)>& visit) {
  return root.Walk(".", [&](const fs::WalkEntry& entry) {
    // Matching only the last path element finds records at any depth, as the template decides how
    // deep a folder lies. A folder that happens to be called meta.json is not taken for a record.
    if (entry.Type == fs::FileType::kFolder || BaseName(entry.Path) != kRecordName) return fs::WalkStep::kContinue;
    auto record = ReadRecord(root, entry.Path);
    if (!record) {
      logger.Warn().Str("path", entry.Path).Err(record.error()).Msg("skipping unreadable attachment metadata");
      // Continuing keeps one damaged record from failing the whole walk. For GetNow this means
      // that an attachment whose record cannot be read is reported as not found, with the warning
      // as the only trace.
      return fs::WalkStep::kContinue;
    }
    return visit(entry.Path, std::move(*record));
  });
}

// Accepts a name only if it denotes an entry directly in its folder: "a.pdf" passes, while "..",
// "x/a.pdf" and an empty name do not.
bool PlainElement(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

FileStoreOption WithSubjectPatterns(std::vector<SubjectPattern> patterns) {
  // The closure copies its list into the config instead of moving it, so the same option can be
  // applied to several stores. A later use of this option replaces an earlier list rather than
  // adding to it.
  return [patterns = std::move(patterns)](FileStoreConfig& c) { c.SubjectPatterns = patterns; };
}

FileStoreOption WithoutWellKnownSubjectPatterns() {
  return [](FileStoreConfig& c) { c.WithoutWellKnownSubject = true; };
}

FileStoreOption WithHookBetweenDataAndRecord(std::function<void()> hook) {
  return [hook = std::move(hook)](FileStoreConfig& c) { c.BetweenDataAndRecord = hook; };
}

FileStoreOption WithWalkedNames() {
  return [](FileStoreConfig& c) { c.RootOptions.Walk = true; };
}

FileStore::FileStore(std::string root_dir, platform::tmpl::Template path_tmpl,
                     std::vector<CompiledSubjectPattern> patterns, FileStoreConfig config)
    : root_dir_(std::move(root_dir)),
      path_tmpl_(std::move(path_tmpl)),
      patterns_(std::move(patterns)),
      between_data_and_record_(std::move(config.BetweenDataAndRecord)),
      root_options_(config.RootOptions) {}

Result<std::shared_ptr<FileStore>> NewFileStore(std::string root_dir, std::string path_template,
                                                std::vector<FileStoreOption> options) {
  FileStoreConfig config;
  // Options run in the order given, so the last one to set a field wins.
  for (const FileStoreOption& option : options) option(config);
  auto expanded = common::util::ExpandPath(root_dir);
  if (!expanded) return Errorf("expanding attachment root directory: %w", expanded.error());
  // The directory is created before the patterns and the template are checked, so a failure
  // further down can leave an empty root behind.
  if (Status made = fs::CreateFolders(*expanded, kFolderMode); !made)
    return Errorf("creating attachment root directory: %w", made.error());
  BRINMOR_TRY_ASSIGN(auto patterns, CompileSubjectPatterns(config.SubjectPatterns, config.WithoutWellKnownSubject));
  auto tmpl = platform::tmpl::Template::Parse("attachment-path", path_template);
  if (!tmpl) return Errorf("parsing attachment path-template: %w", tmpl.error());
  // A trial run with every known name present but empty. A misspelt field is therefore an error
  // here, at construction, and not on the first attachment to be saved.
  auto checked = tmpl->Execute(EmptyFields(patterns), {.MissingKeyError = true});
  if (!checked) return Errorf("invalid attachment path-template: %w", checked.error());
  // The store must be owned by a shared pointer, because the awaitable operations call
  // shared_from_this.
  return std::make_shared<FileStore>(std::move(*expanded), std::move(*tmpl), std::move(patterns), std::move(config));
}

Status FileStore::SaveNow(const log::Logger& logger, const Attachment& attachment) const {
  auto root = fs::Root::Open(root_dir_, root_options_);
  if (!root) return Errorf("opening attachment root directory: %w", root.error());

  // Every field present, so a group of a pattern that did not match renders empty.
  nlohmann::ordered_json fields = EmptyFields(patterns_);
  // Values are laid over one another in order: empty defaults, then the attachment's own fields,
  // then the groups of the matching subject pattern. A group with the same name as an attachment
  // field therefore replaces it in the path.
  for (auto& [name, value] : PathFields(attachment)) fields[name] = value;
  if (auto match = MatchSubject(patterns_, attachment.Subject)) {
    logger.Debug().Str("subject_pattern", match->Pattern).Msg("matched attachment subject-pattern");
    for (auto& [name, value] : match->Fields) fields[name] = value;
  }
  auto rendered = path_tmpl_.Execute(fields);
  if (!rendered) return Errorf("rendering attachment path-template: %w", rendered.error());

  const std::string folder = AttachmentFolder(*rendered, attachment.ID);
  if (Status made = root->MkdirAll(folder, kFolderMode); !made)
    return Errorf("creating attachment directory: %w", made.error());
  const std::string data_name = DataFileName(attachment.Filename);
  // Assigning the attachment to Meta copies only its metadata part, so the data bytes do not enter
  // the record. Encoding before the first write means that a record that cannot be encoded leaves
  // no data file behind.
  auto record = EncodeRecord(Record{.Meta = attachment, .DataFilename = data_name});
  if (!record) return Errorf("encoding attachment metadata: %w", record.error());

  // The data first: a record appears only once what it names is on disk.
  if (Status written = root->WriteFile(folder + "/" + data_name, attachment.Data, kFileMode); !written)
    return Errorf("writing attachment data: %w", written.error());
  if (between_data_and_record_) between_data_and_record_();
  if (Status written = root->WriteFile(folder + "/" + std::string(kRecordName), *record, kFileMode); !written)
    return Errorf("writing attachment metadata: %w", written.error());
  return Ok();
}

Result<std::vector<Meta>> FileStore::ListNow(const log::Logger& logger) const {
  auto root = fs::Root::Open(root_dir_, root_options_);
  if (!root) return Errorf("opening attachment root directory: %w", root.error());
  std::vector<Meta> out;
  Status walked = EachRecord(*root, logger, [&](const std::string&, Record record) {
    // The record is the visitor's own by value, so its metadata can be moved out.
    out.push_back(std::move(record.Meta));
    return fs::WalkStep::kContinue;
  });
  if (!walked) return Errorf("listing attachments: %w", walked.error());
  return out;
}

// Searches linearly, reading records until one has the identifier, so the cost grows with the size
// of the tree. If several records carry it, the first in the walk's order wins. A missing
// identifier yields a null pointer, not an error.
Result<AttachmentPtr> FileStore::GetNow(const log::Logger& logger, const std::string& id) const {
  auto root = fs::Root::Open(root_dir_, root_options_);
  if (!root) return Errorf("opening attachment root directory: %w", root.error());
  std::optional<Record> found;
  std::string found_path;
  Status walked = EachRecord(*root, logger, [&](const std::string& path, Record record) {
    if (record.Meta.ID != id) return fs::WalkStep::kContinue;
    found = std::move(record);
    // The record names its data file without a folder, so the path where it was found is needed to
    // build the full name.
    found_path = path;
    return fs::WalkStep::kStop;
  });
  if (!walked) return Errorf("looking up attachment: %w", walked.error());
  if (!found) return AttachmentPtr();
  // A record names a file beside it, never one elsewhere in the tree.
  if (!PlainElement(found->DataFilename)) {
    return Errorf("reading attachment data: %w", Errorf("invalid data file name %q", found->DataFilename));
  }
  // Unlike a record, the data has no size cap, and the whole file is read into memory.
  auto data = root->ReadFile(FolderPart(found_path) + found->DataFilename, std::numeric_limits<int64_t>::max());
  if (!data) return Errorf("reading attachment data: %w", data.error());
  auto out = std::make_shared<Attachment>();
  // Assigning through the base reference fills the metadata part only; Data is set separately from
  // the file just read.
  static_cast<Meta&>(*out) = std::move(found->Meta);
  out->Data = std::move(*data);
  return AttachmentPtr(std::move(out));
}

asio::awaitable<Status> FileStore::Save(Context ctx, AttachmentPtr attachment) {
  // The closure owns all it needs: self keeps the store alive while the work runs, even if the
  // caller drops its pointer, and the logger is taken from the context beforehand. The attachment
  // must not be null, since the work dereferences it unchecked.
  auto work = [self = shared_from_this(), logger = log::FromContext(ctx), attachment = std::move(attachment)]() {
    return self->SaveNow(logger, *attachment);
  };
  co_return co_await RunBlocking(ctx, std::move(work));
}

asio::awaitable<Result<std::vector<Meta>>> FileStore::List(Context ctx) {
  auto work = [self = shared_from_this(), logger = log::FromContext(ctx)]() { return self->ListNow(logger); };
  co_return co_await RunBlocking(ctx, std::move(work));
}

asio::awaitable<Result<AttachmentPtr>> FileStore::Get(Context ctx, std::string id) {
  // The identifier is moved into the closure, which GetNow then reads by reference for as long as
  // the work runs.
  auto work = [self = shared_from_this(), logger = log::FromContext(ctx), id = std::move(id)]() {
    return self->GetNow(logger, id);
  };
  co_return co_await RunBlocking(ctx, std::move(work));
}

}  // namespace brinmor::mail::attachment
