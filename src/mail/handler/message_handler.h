#pragma once

// What the mail intake hands to the handlers of its routes: one message part at a time, with the
// envelope of its message. Handlers are shared by every connection of an intake and must be safe
// for concurrent calls.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/net/conn.h"
#include "platform/record/record.h"

namespace brinmor::mail::handler {

namespace asio = boost::asio;

// The intake's message-size and recipient limits (also a configuration record).
struct Limits {
  // largest message accepted, in bytes; 0 or less: no limit
  int64_t MaxMessageBytes = 26'214'400;
  // most recipients accepted per message; 0 or less: no limit
  int MaxRecipients = 50;
  static const platform::record::Record<Limits>& Fields();
};

// What a handler learns of a message besides the part itself.
struct Envelope {
  std::string From = {};  // the reverse path of MAIL FROM; empty for the null path
  std::vector<std::string> To = {};  // every accepted recipient, in the order of the RCPT commands
  std::string Subject = {};  // the decoded Subject header
};

// One message part as a stream, its transfer encoding already undone.
class PartReader {
 public:
  virtual ~PartReader() = default;
  // Reads at least one byte into buf; net::ErrEOF at the end of the part.
  virtual asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) = 0;
};

// A part held in memory.
class StringPartReader final : public PartReader {
 public:
  explicit StringPartReader(std::string data) : data_(std::move(data)) {}
  asio::awaitable<Result<size_t>> Read(platform::net::MutableBytes buf) override;

 private:
  std::string data_;
  size_t offset_ = 0;
};

// Reads the part to its end or until more than `max` bytes have come, whichever is first: at
// most max + 1 bytes, so a caller tells "too large" by the size. A negative max reads nothing.
asio::awaitable<Result<std::string>> ReadAtMost(PartReader& reader, int64_t max);

// A mail handler: asked Matches for each part first, then given the parts it wants.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  // The content types the handler accepts (informative: the intake never asks).
  virtual std::vector<std::string> ContentTypes() const = 0;
  // Processes one part; a failure fails the whole message. The reader stays alive until the
  // returned awaitable completes.
  virtual asio::awaitable<Status> Handle(Context ctx, Envelope envelope, std::string content_type,
                                         std::string file_name, PartReader& reader) = 0;
  // Whether the handler wants a part of this content type and file name.
  virtual bool Matches(std::string_view content_type, std::string_view file_name) const = 0;
};

using MessageHandlerPtr = std::shared_ptr<MessageHandler>;

// A route: the recipient local parts it takes (compared without regard to case) and the handler
// its messages' parts are offered to. No recipients makes a catch-all route.
struct Route {
  std::vector<std::string> Recipients = {};  // local parts; empty: every recipient no other route takes
  MessageHandlerPtr Handler = {};  // never null on a registered route
  bool IsCatchAll() const { return Recipients.empty(); }
};

// The matching rule offered to handlers: true when `types` holds the content type (any letter
// case), or, failing that, when the file name's extension (".zip", ".gz" or ".xml", any letter
// case) stands for a content type that `types` holds.
bool MatchesContentType(std::span<const std::string> types, std::string_view content_type,
                        std::string_view file_name);

}  // namespace brinmor::mail::handler
