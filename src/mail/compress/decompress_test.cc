/*
 * Runs Decompress over tables of small archives built in memory and checks either the document
 * that comes out or the error message. The tables follow the order of its decisions: which
 * container the part is, which zip member to take, how many bytes may come out, and how damaged
 * input is reported. RunDecompressCases does the checking for these; the last test calls the
 * extension helper directly. Many messages are compared whole, including the causes that zlib
 * words itself, so a changed wording fails here.
 */
#include "mail/compress/decompress.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "mail/testing/archives.h"

namespace brinmor::mail::compress {
namespace BRINMOR_UNITY_ID {

using mail::testing::Gzip;
using mail::testing::GzipZeros;
using mail::testing::Zip;
using mail::testing::ZipMember;

constexpr std::string_view kDoc = "<feedback>report</feedback>";

// One row of a table. A row sets either Document or Error: when Document is set, Error is not
// looked at. An empty Document is still a success, which is why it is optional and not a plain
// string.
struct DecompressCase {
  const char* Name;
  std::string ContentType = {};
  std::string FileName = {};
  std::string Data = {};
  int64_t Limit = 1024;
  std::string Wanted = ".xml";
  std::optional<std::string> Document = std::nullopt;  // what comes out on success
  std::string Error = {};  // the whole message, or its start when ErrorPrefix
  bool ErrorPrefix = false;
};

// Checks each row in turn. An ASSERT that fails returns from this function, so the rows after it
// in the same table are not run.
void RunDecompressCases(const std::vector<DecompressCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    auto got = Decompress(c.ContentType, c.FileName, c.Data, c.Limit, c.Wanted);
    if (c.Document) {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, *c.Document);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << "unpacked to " << got->size() << " bytes";
    // Used where the cause comes from libzip: only our own prefix is fixed, but some cause must
    // follow it, so a message that is just "opening zip: " fails.
    if (c.ErrorPrefix) {
      EXPECT_TRUE(got.error().Message().starts_with(c.Error)) << got.error().Message();
      EXPECT_GT(got.error().Message().size(), c.Error.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(got.error().Message(), c.Error);
    }
  }
}

TEST(DecompressTest, ChoosesTheContainerByTypeNameThenMagic) {
  const std::string doc(kDoc);
  const std::string gz = Gzip(kDoc);
  const std::string zip = Zip({{.Name = "report.xml", .Data = doc}});
  // Type and name are tried before the bytes, and zip before gzip, so gzip data named report.zip
  // goes to the zip reader and fails there. "PK" with 0x03 is one byte short of the four-byte zip
  // magic and a lone 0x1f one short of gzip's two, so both pass through as documents. The type
  // with "; name=x" equals no known type and lacks the "+gzip" ending; with no file name and no
  // magic either, its data comes back as it is.
  RunDecompressCases({
      {.Name = "plain xml passes unchanged", .ContentType = "text/xml", .Data = doc, .Document = doc},
      {.Name = "octet-stream with gzip magic", .ContentType = "application/octet-stream", .Data = gz, .Document = doc},
      {.Name = "octet-stream with zip magic", .ContentType = "application/octet-stream", .Data = zip, .Document = doc},
      {.Name = "octet-stream with other bytes", .ContentType = "application/octet-stream", .Data = "PK\x03", .Document = "PK\x03"},
      {.Name = "a lone 0x1f byte", .ContentType = "application/octet-stream", .Data = "\x1f", .Document = "\x1f"},
      {.Name = "an empty part", .ContentType = "application/octet-stream", .Data = "", .Document = ""},
      {.Name = "gzip by type", .ContentType = "application/gzip", .Data = gz, .Document = doc},
      {.Name = "x-gzip by type", .ContentType = "application/x-gzip", .Data = gz, .Document = doc},
      {.Name = "+gzip suffix", .ContentType = "application/tlsrpt+gzip", .Data = gz, .Document = doc},
      {.Name = "type in capitals", .ContentType = "Application/GZIP", .Data = gz, .Document = doc},
      {.Name = "+json holding plain json", .ContentType = "application/tlsrpt+json", .Data = "{}", .Document = "{}"},
      {.Name = "zip by type", .ContentType = "application/zip", .Data = zip, .Document = doc},
      {.Name = "x-zip-compressed by type", .ContentType = "application/x-zip-compressed", .Data = zip, .Document = doc},
      {.Name = "+zip suffix", .ContentType = "application/report+zip", .Data = zip, .Document = doc},
      {.Name = ".ZIP name", .ContentType = "application/octet-stream", .FileName = "r.ZIP", .Data = zip, .Document = doc},
      {.Name = ".json.GZ name", .ContentType = "application/octet-stream", .FileName = "r.json.GZ", .Data = gz, .Document = doc},
      {.Name = ".gzip name", .ContentType = "text/plain", .FileName = "r.gzip", .Data = gz, .Document = doc},
      {.Name = "the zip test comes first",
       .ContentType = "application/x-gzip",
       .FileName = "report.zip",
       .Data = gz,
       .Error = "opening zip: ",
       .ErrorPrefix = true},
      {.Name = "a dot before the last slash is no extension",
       .ContentType = "text/plain",
       .FileName = "dir.gz/report",
       .Data = doc,
       .Document = doc},
      {.Name = "a type with parameters is not trimmed",
       .ContentType = "application/gzip; name=x",
       .Data = doc,
       .Document = doc},
  });
}

TEST(DecompressTest, TakesTheFirstMemberWithTheWantedExtension) {
  // The first match in directory order wins, even when a later name matches the letter case
  // exactly: report.JSON beats report.json. The member named "xml" has no dot and so no extension.
  // An archive with no entries opens normally and gives the same error as one without a match.
  RunDecompressCases({
      {.Name = "directory order, any letter case",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "notes.txt", .Data = "txt"},
                    {.Name = "report.JSON", .Data = "upper"},
                    {.Name = "report.json", .Data = "lower"}}),
       .Wanted = ".json",
       .Document = "upper"},
      {.Name = "a member inside folders",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "a/b/report.xml", .Data = "deep"}}),
       .Document = "deep"},
      {.Name = "a folder entry never matches",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "dir.xml/", .Data = "", .Deflate = false}, {.Name = "r.xml", .Data = "file"}}),
       .Document = "file"},
      {.Name = "a stored member",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "r.xml", .Data = "stored", .Deflate = false}}),
       .Document = "stored"},
      {.Name = "a name that climbs out is only a name",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "../../etc/report.xml", .Data = "kept in memory"}}),
       .Document = "kept in memory"},
      {.Name = "no member with the extension",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "notes.txt", .Data = "x"}, {.Name = "xml", .Data = "y"}}),
       .Error = "no .xml file found in zip archive"},
      {.Name = "an empty archive",
       .ContentType = "application/zip",
       .Data = Zip({}),
       .Error = "no .xml file found in zip archive"},
  });
}

TEST(DecompressTest, AcceptsTheLimitAndRefusesOneByteMore) {
  const std::string ten(10, 'a');
  const std::string eleven(11, 'a');
  // Reading stops at limit + 1 bytes, and that extra byte is what tells "full" from "too big".
  // With limit 10 the cap is 11: ten bytes end below it and pass, eleven reach it and are refused.
  // Limit 0 still reads up to one byte, enough to see that the stream ends empty; limit -1 makes
  // the cap 0, so nothing is read and the limit error follows. The bombs hold 64 MiB against a 1
  // MiB limit.
  RunDecompressCases({
      {.Name = "zip at the limit",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "r.xml", .Data = ten}}),
       .Limit = 10,
       .Document = ten},
      {.Name = "zip one byte over",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "r.xml", .Data = eleven}}),
       .Limit = 10,
       .Error = "zip entry r.xml exceeds 10 byte decompression limit"},
      {.Name = "gzip at the limit", .ContentType = "application/gzip", .Data = Gzip(ten), .Limit = 10, .Document = ten},
      {.Name = "gzip one byte over",
       .ContentType = "application/gzip",
       .Data = Gzip(eleven),
       .Limit = 10,
       .Error = "gzip content exceeds 10 byte decompression limit"},
      {.Name = "a limit of 0 takes an empty document",
       .ContentType = "application/gzip",
       .Data = Gzip(""),
       .Limit = 0,
       .Document = ""},
      {.Name = "a negative limit takes nothing",
       .ContentType = "application/gzip",
       .Data = Gzip(""),
       .Limit = -1,
       .Error = "gzip content exceeds -1 byte decompression limit"},
      {.Name = "a zip bomb",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "r.xml", .Zeros = 64u << 20}}),
       .Limit = 1 << 20,
       .Error = "zip entry r.xml exceeds 1048576 byte decompression limit"},
      {.Name = "a gzip bomb",
       .ContentType = "application/octet-stream",
       .Data = GzipZeros(64u << 20),
       .Limit = 1 << 20,
       .Error = "gzip content exceeds 1048576 byte decompression limit"},
      {.Name = "headers that claim a small size do not bound the read",
       .ContentType = "application/zip",
       .Data = Zip({{.Name = "r.xml", .Zeros = 4u << 20, .DeclaredSize = 100}}),
       .Limit = 1 << 20,
       .Error = "zip entry r.xml exceeds 1048576 byte decompression limit"},
  });
}

TEST(DecompressTest, ConcatenatedGzipMembersReadAsOneStream) {
  // The limit covers the joined output: 5 + 3 = 8 bytes is over 7, though each member alone would
  // fit. Bytes after a member are parsed as another gzip header, so "trailing" is an error and not
  // skipped; it says "reading" because one member had already been finished.
  RunDecompressCases({
      {.Name = "two members", .ContentType = "application/gzip", .Data = Gzip("<a>") + Gzip("</a>"), .Document = "<a></a>"},
      {.Name = "their sum is limited",
       .ContentType = "application/gzip",
       .Data = Gzip("12345") + Gzip("678"),
       .Limit = 7,
       .Error = "gzip content exceeds 7 byte decompression limit"},
      {.Name = "garbage after a member is a broken member",
       .ContentType = "application/gzip",
       .Data = Gzip("<a/>") + "trailing",
       .Error = "reading gzip: ",
       .ErrorPrefix = true},
  });
}

TEST(DecompressTest, RefusesTruncatedAndCorruptInput) {
  const std::string gz = Gzip(std::string(kDoc) + std::string(kDoc));
  std::string bad_crc = gz;
  // The trailer is eight bytes, the CRC-32 and then the length, both little-endian, so this flips
  // bits in the lowest byte of the checksum.
  bad_crc[bad_crc.size() - 8] ^= 0x55;  // the trailer's CRC-32
  std::string bad_length = gz;
  // The lowest byte of the length: the document is 2 * 27 = 54 bytes, and 54 ^ 1 claims 55. The
  // checksum still holds, so only the length check can object.
  bad_length[bad_length.size() - 4] ^= 0x01;  // the trailer's length
  const std::string zip = Zip({{.Name = "r.xml", .Data = std::string(kDoc)}});
  std::string bad_zip_data = zip;
  // Index 37 is the third byte of the compressed body. The directory stays whole, so the archive
  // opens and the entry is found, and the damage shows only while reading.
  bad_zip_data[30 + 5 + 2] ^= 0x5a;  // inside the deflated body, after the 30-byte header and the name
  // An end record without a comment takes 22 bytes, so cutting 30 removes it and the last 8 bytes
  // of the directory before it.
  std::string no_directory = zip.substr(0, zip.size() - 30);
  // Gzip errors say "opening" until the first header is complete and "reading" afterwards: five
  // bytes are less than the ten-byte header, while the cuts of 12 and 8 bytes leave the header
  // whole. Without the trailer the text has already been unpacked, yet it is refused because
  // nothing confirms it. An empty part is an error here because its type says gzip; with a neutral
  // type it is an empty document.
  RunDecompressCases({
      {.Name = "gzip cut inside its header",
       .ContentType = "application/gzip",
       .Data = gz.substr(0, 5),
       .Error = "opening gzip: unexpected end of data"},
      {.Name = "an empty gzip part",
       .ContentType = "application/gzip",
       .Data = "",
       .Error = "opening gzip: unexpected end of data"},
      {.Name = "not gzip at all", .ContentType = "application/gzip", .Data = std::string(kDoc), .Error = "opening gzip: incorrect header check"},
      {.Name = "gzip cut inside its body",
       .ContentType = "application/gzip",
       .Data = gz.substr(0, gz.size() - 12),
       .Error = "reading gzip: unexpected end of data"},
      {.Name = "gzip without its trailer",
       .ContentType = "application/gzip",
       .Data = gz.substr(0, gz.size() - 8),
       .Error = "reading gzip: unexpected end of data"},
      {.Name = "a wrong checksum", .ContentType = "application/gzip", .Data = bad_crc, .Error = "reading gzip: incorrect data check"},
      {.Name = "a wrong length", .ContentType = "application/gzip", .Data = bad_length, .Error = "reading gzip: incorrect length check"},
      {.Name = "zip without its directory",
       .ContentType = "application/zip",
       .Data = no_directory,
       .Error = "opening zip: ",
       .ErrorPrefix = true},
      {.Name = "zip magic then nothing",
       .ContentType = "application/octet-stream",
       .Data = std::string("PK\x03\x04", 4),
       .Error = "opening zip: ",
       .ErrorPrefix = true},
      {.Name = "a damaged zip member",
       .ContentType = "application/zip",
       .Data = bad_zip_data,
       .Error = "reading zip entry r.xml: ",
       .ErrorPrefix = true},
  });
}

TEST(DecompressTest, ExtensionIsTakenAfterTheLastSlash) {
  struct Case {
    const char* Name;
    const char* FileName;
    const char* Extension;
  };
  // The search runs back from the end and stops at the first dot or slash. In "a.b/report" it
  // meets the slash first and finds nothing; ".gz" is all extension; "report." gives a bare ".",
  // which is not the same as having none.
  const Case cases[] = {
      {"plain", "report.xml", ".xml"},
      {"the last dot", "report.xml.gz", ".gz"},
      {"dot in a folder only", "a.b/report", ""},
      {"dot after the slash", "a/b.c", ".c"},
      {"only a dot name", ".gz", ".gz"},
      {"no dot", "report", ""},
      {"empty", "", ""},
      {"trailing dot", "report.", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(internal::Extension(c.FileName), c.Extension);
  }
}

}  // namespace
}  // namespace brinmor::mail::compress
