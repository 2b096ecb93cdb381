#pragma once

// The store that files attachments on disk: one folder per attachment below a root directory, at
// the rendered path template followed by the identifier, holding the data file and "meta.json".
// Every operation opens the root anew and stays inside it; nothing is kept in memory, so files
// added or removed by hand are seen by the next List or Get.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/attachment/layout.h"
#include "mail/attachment/store.h"
#include "platform/fs/root.h"
#include "platform/log/logger.h"
#include "platform/template/template.h"

namespace brinmor::mail::attachment {

// What the file-store options fill.
struct FileStoreConfig {
  std::vector<SubjectPattern> SubjectPatterns = {};  // tried before the well-known ones
  bool WithoutWellKnownSubject = false;  // leaves the well-known patterns out
  // Runs after an attachment's data file is in place and before its record is written; empty:
  // nothing. Tests use it to stop a filing between the two.
  std::function<void()> BetweenDataAndRecord = {};
  platform::fs::Root::Options RootOptions = {};  // how names below the root are resolved
};
using FileStoreOption = std::function<void(FileStoreConfig&)>;

FileStoreOption WithSubjectPatterns(std::vector<SubjectPattern> patterns);
FileStoreOption WithoutWellKnownSubjectPatterns();
FileStoreOption WithHookBetweenDataAndRecord(std::function<void()> hook);
// Names below the root are walked element by element, as where the kernel lacks openat2.
FileStoreOption WithWalkedNames();

class FileStore final : public Store, public std::enable_shared_from_this<FileStore> {
 public:
  // Use NewFileStore.
  FileStore(std::string root_dir, platform::tmpl::Template path_tmpl, std::vector<CompiledSubjectPattern> patterns,
            FileStoreConfig config);

  // The awaitable operations run the blocking ones below on the blocking pool.
  asio::awaitable<Result<AttachmentPtr>> Get(Context ctx, std::string id) override;
  asio::awaitable<Result<std::vector<Meta>>> List(Context ctx) override;
  // Writes the data file, then the record, each through a temporary file and a rename, so that no
  // record ever names data that is not there.
  asio::awaitable<Status> Save(Context ctx, AttachmentPtr attachment) override;

  Result<AttachmentPtr> GetNow(const platform::log::Logger& logger, const std::string& id) const;
  // In the walk's order: folders and names in lexical order.
  Result<std::vector<Meta>> ListNow(const platform::log::Logger& logger) const;
  Status SaveNow(const platform::log::Logger& logger, const Attachment& attachment) const;

  const std::string& RootDir() const { return root_dir_; }

 private:
  const std::string root_dir_;
  const platform::tmpl::Template path_tmpl_;
  const std::vector<CompiledSubjectPattern> patterns_;
  const std::function<void()> between_data_and_record_;
  const platform::fs::Root::Options root_options_;
};

// Expands the root directory ("~" and environment variables), creates it (mode 0700), compiles
// the subject patterns and parses and checks the path template. Failures: "expanding attachment
// root directory: %w", "creating attachment root directory: %w", "invalid attachment
// subject-patterns: %w", "parsing attachment path-template: %w", "invalid attachment
// path-template: %w".
Result<std::shared_ptr<FileStore>> NewFileStore(std::string root_dir, std::string path_template,
                                                std::vector<FileStoreOption> options = {});

}  // namespace brinmor::mail::attachment
