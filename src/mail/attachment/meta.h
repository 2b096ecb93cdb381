#pragma once

// A filed attachment: its metadata, which the attachment API lists, and its bytes.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace brinmor::mail::attachment {

using TimePoint = std::chrono::system_clock::time_point;

struct Meta {
  std::string ID = {};  // "id": a random version 4 UUID in canonical text form
  std::string From = {};  // "from": the envelope sender
  std::vector<std::string> Recipients = {};  // "recipients": the envelope recipients
  std::string Subject = {};  // "subject": the decoded message subject
  std::string Filename = {};  // "filename": the part's file name as the message gave it
  std::string ContentType = {};  // "content_type": the part's content type
  int64_t Size = 0;  // "size": the number of data bytes
  TimePoint ReceivedAt = {};  // "received_at": when it was filed, RFC 3339 in JSON
};

// The metadata with the bytes; never written to JSON as a whole.
struct Attachment : Meta {
  std::string Data = {};
};

using AttachmentPtr = std::shared_ptr<const Attachment>;

// RFC 3339 in UTC with as many fractional digits as needed, at most nine ("2024-03-05T10:00:00.5Z").
std::string FormatTime(TimePoint t);
// RFC 3339 with "Z" or a numeric offset and up to nine fractional digits.
Result<TimePoint> ParseTime(std::string_view text);

// The JSON array of the metadata, compact, in the given order ([] for none).
std::string EncodeMetaList(const std::vector<Meta>& list);

// The record file beside each filed attachment's data.
struct Record {
  attachment::Meta Meta;  // "meta"
  std::string DataFilename;  // "data_filename": the data file's name in the same folder
};

// One compact JSON object. Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
Result<std::string> EncodeRecord(const Record& record);
// Unknown keys are ignored; a missing key keeps its zero value; a key of the wrong type fails.
Result<Record> DecodeRecord(std::string_view text);

}  // namespace brinmor::mail::attachment
