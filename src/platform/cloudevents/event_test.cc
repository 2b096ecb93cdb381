/*
 * These tests encode events into HTTP requests, read them back with ReadRequest and compare the
 * result with what went in, in binary mode (attributes in headers) and in batched mode (a JSON
 * array). Structured mode is fed hand-written bodies, since it is only read here. The rest drives
 * the rules behind the encoders directly: validation, time text and content types. The tests share
 * the event built by Sample, which each one copies and alters.
 */
#include "platform/cloudevents/event.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/http/body.h"

namespace brinmor::platform::cloudevents {
namespace BRINMOR_UNITY_ID {

using namespace std::chrono;

// The cast truncates when the clock's tick is coarser than a nanosecond. The fractions used here
// are whole microseconds, so they also survive a microsecond clock.
TimePoint At(int64_t unix_seconds, int64_t nanos = 0) {
  return TimePoint(duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

std::string BodyOf(const http::Request& req) {
  // A null body or one of another kind casts to null and reads as the empty string, so the
  // comparison in the test fails instead of the test crashing.
  auto* body = dynamic_cast<const http::StringBody*>(req.Body.get());
  return body ? body->Data() : "";
}

constexpr char kData[] = R"({"Principal":"p1","Tags":null})";

// Builds a new, equal event on every call, so a test may change its copy and still compare against
// a fresh Sample(). The two extensions and the fractional second are there to exercise the less
// common parts of the encoding.
Event Sample() {
  Event e;
  e.ID = "5b8d4e2a-1f0c-4b7a-9d6e-3c2b1a0f9e8d";
  e.Source = "brinmor";
  e.Type = "TunnelConnected";
  e.Subject = "tunnel/1";
  e.Time = At(1714568645, 120000000);  // 2024-05-01T13:04:05.12Z
  e.Extensions = {{"region", "eu1"}, {"traceparent", "00-ab-cd-01"}};
  e.SetJSONData(kData);
  return e;
}

TEST(CloudEvents, BinaryModeCarriesEachAttributeInItsHeaderAndTheDataAsBody) {
  http::Request req;
  ASSERT_TRUE(WriteBinary(Sample(), req));
  struct Want {
    const char* Header;
    const char* Value;
  } wants[] = {
      {"ce-specversion", "1.0"},
      {"ce-id", "5b8d4e2a-1f0c-4b7a-9d6e-3c2b1a0f9e8d"},
      {"ce-source", "brinmor"},
      {"ce-type", "TunnelConnected"},
      {"ce-subject", "tunnel/1"},
      {"ce-time", "2024-05-01T13:04:05.12Z"},
      {"ce-region", "eu1"},
      {"ce-traceparent", "00-ab-cd-01"},
      {"Content-Type", "application/json"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.Header);
    EXPECT_EQ(req.Header.Get(w.Header), w.Value);
  }
  // The content type travels as the plain Content-Type header, so a ce- twin must not appear. The
  // schema is left unset in Sample, and an unset attribute gets no header at all.
  EXPECT_FALSE(req.Header.Has("ce-dataschema"));
  EXPECT_FALSE(req.Header.Has("ce-datacontenttype"));
  EXPECT_EQ(BodyOf(req), kData);
  EXPECT_EQ(req.ContentLength, static_cast<int64_t>(std::string(kData).size()));

  auto back = ReadRequest(req.Header, BodyOf(req));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 1u);
  // Whole-event equality also covers what the header table leaves out, such as an attribute
  // invented or lost while reading.
  EXPECT_EQ((*back)[0], Sample());
}

// Shows that the percent sign must be escaped along with spaces, quotes and non-ASCII bytes:
// "100%" becomes "100%25", or the reader would take the raw sign for the start of an escape. The
// two UTF-8 bytes of the accented letter are escaped one by one, giving %C3%A9.
TEST(CloudEvents, HeaderValuesOutsidePrintableASCIIArePercentEncoded) {
  Event e = Sample();
  e.Source = "my source \"x\" 100%";
  e.Subject = "caf\xc3\xa9";
  http::Request req;
  ASSERT_TRUE(WriteBinary(e, req));
  EXPECT_EQ(req.Header.Get("ce-source"), "my%20source%20%22x%22%20100%25");
  EXPECT_EQ(req.Header.Get("ce-subject"), "caf%C3%A9");
  auto back = ReadRequest(req.Header, BodyOf(req));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ((*back)[0].Source, e.Source);
  EXPECT_EQ((*back)[0].Subject, e.Subject);

  // Starts from headers that were just read successfully and spoils only the source: "%2" lacks
  // its second hex digit and "%zz" has none.
  http::Header bad = req.Header;
  bad.Set("ce-source", "100%2");
  EXPECT_FALSE(ReadRequest(bad, "{}"));
  bad.Set("ce-source", "100%zz");
  EXPECT_FALSE(ReadRequest(bad, "{}"));
}

TEST(CloudEvents, BatchedModeIsAnArrayOfStructuredEventsWithJSONDataInline) {
  Event a = Sample();
  Event b = Sample();
  b.ID = "2";
  // Clearing the subject checks that an empty optional attribute is left out of the JSON instead
  // of being written as an empty string.
  b.Subject.clear();
  b.Extensions.clear();
  b.Type = "TunnelUpdates";
  b.SetJSONData("[1,2]");
  Event events[] = {a, b};
  http::Request req;
  ASSERT_TRUE(WriteBatch(events, req));
  EXPECT_EQ(req.Header.Get("Content-Type"), "application/cloudevents-batch+json");
  auto json = nlohmann::ordered_json::parse(BodyOf(req));
  ASSERT_TRUE(json.is_array());
  // Checked before indexing, because nlohmann's non-const operator[] grows an array with nulls
  // when the index is past its end.
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["specversion"], "1.0");
  EXPECT_EQ(json[0]["time"], "2024-05-01T13:04:05.12Z");
  EXPECT_EQ(json[0]["region"], "eu1");
  EXPECT_EQ(json[0]["datacontenttype"], "application/json");
  // The data must be a JSON value nested in the event. A string holding the same JSON text would
  // not compare equal.
  EXPECT_EQ(json[0]["data"], nlohmann::ordered_json::parse(kData));
  EXPECT_FALSE(json[1].contains("subject"));
  EXPECT_EQ(json[1]["data"], nlohmann::ordered_json::parse("[1,2]"));

  auto back = ReadRequest(req.Header, BodyOf(req));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], a);
  EXPECT_EQ((*back)[1], b);
}

TEST(CloudEvents, StructuredModeReadsNonStringExtensionsAndTextData) {
  // The charset parameter must not hide the structured media type. In the body, the number 3
  // becomes the extension text "3", text/plain data loses its JSON quotes, and 15:04:05+02:00 is
  // 13:04:05Z, the second 1714568645.
  http::Header h;
  h.Set("Content-Type", "application/cloudevents+json; charset=utf-8");
  auto got = ReadRequest(h, R"({"specversion":"1.0","id":"1","source":"s","type":"t","count":3,)"
                            R"("datacontenttype":"text/plain","data":"hello","time":"2024-05-01T15:04:05+02:00"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)[0].Extensions.at("count"), "3");
  EXPECT_EQ((*got)[0].Data, "hello");
  EXPECT_EQ((*got)[0].Time, At(1714568645));

  struct Case {
    const char* Name;
    const char* ContentType;
    const char* Body;
  } bad[] = {
      {"not JSON", "application/cloudevents-batch+json", "[{"},
      {"batch not an array", "application/cloudevents-batch+json", R"({"specversion":"1.0"})"},
      {"missing id", "application/cloudevents-batch+json", R"([{"specversion":"1.0","source":"s","type":"t"}])"},
      {"text data not a string", "application/cloudevents+json",
       R"({"specversion":"1.0","id":"1","source":"s","type":"t","datacontenttype":"text/plain","data":1})"},
      {"bad time", "application/cloudevents+json",
       R"({"specversion":"1.0","id":"1","source":"s","type":"t","time":"yesterday"})"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.Name);
    http::Header hb;
    hb.Set("Content-Type", c.ContentType);
    EXPECT_FALSE(ReadRequest(hb, c.Body));
  }
}

// Validate, WriteBinary and WriteBatch must agree on each case, so an event refused by one cannot
// slip out through another. Every change starts from a valid Sample. The two long names stand on
// either side of the limit, with 20 characters accepted and 21 refused, and "data" is refused
// because it would collide with the event's own member in JSON.
TEST(CloudEvents, ValidateRefusesWhatTheEncoderMayNotSend) {
  struct Case {
    const char* Name;
    void (*change)(Event&);
    bool Ok;
  } cases[] = {
      {"sample", [](Event&) {}, true},
      {"no id", [](Event& e) { e.ID.clear(); }, false},
      {"no source", [](Event& e) { e.Source.clear(); }, false},
      {"no type", [](Event& e) { e.Type.clear(); }, false},
      {"version 0.3", [](Event& e) { e.SpecVersion = "0.3"; }, false},
      {"upper-case extension", [](Event& e) { e.Extensions["Region"] = "x"; }, false},
      {"extension with a dash", [](Event& e) { e.Extensions["trace-id"] = "x"; }, false},
      {"extension of 20 characters", [](Event& e) { e.Extensions["abcdefghij0123456789"] = "x"; }, true},
      {"extension of 21 characters", [](Event& e) { e.Extensions["abcdefghij0123456789x"] = "x"; }, false},
      {"extension named like an attribute", [](Event& e) { e.Extensions["data"] = "x"; }, false},
      {"empty extension name", [](Event& e) { e.Extensions[""] = "x"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Event e = Sample();
    c.change(e);
    EXPECT_EQ(static_cast<bool>(e.Validate()), c.Ok);
    http::Request req;
    EXPECT_EQ(static_cast<bool>(WriteBinary(e, req)), c.Ok);
    Event list[] = {e};
    EXPECT_EQ(static_cast<bool>(WriteBatch(list, req)), c.Ok);
  }
}

// The first table goes both ways: trailing zeros are dropped, so 120000000 ns prints as ".12", and
// a whole second prints no fraction. The second table only parses.
TEST(CloudEvents, TimesAreRFC3339InUTCWithTheFractionNeeded) {
  struct Case {
    TimePoint T;
    const char* Text;
  } cases[] = {
      {At(0), "1970-01-01T00:00:00Z"},
      {At(1714568645), "2024-05-01T13:04:05Z"},
      {At(1714568645, 120000000), "2024-05-01T13:04:05.12Z"},
      {At(1714568645, 1000), "2024-05-01T13:04:05.000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(FormatTime(c.T), c.Text);
    auto back = ParseTime(c.Text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.T);
  }
  // Offsets are subtracted to reach UTC: 10:34:05.5-02:30 is 13:04:05.5Z. The refused rows each
  // break one thing, such as a missing zone, a dot without digits or an offset without its colon.
  struct Parse {
    const char* Text;
    std::optional<TimePoint> Want;
  } parses[] = {
      {"2024-05-01T15:04:05+02:00", At(1714568645)},
      {"2024-05-01T10:34:05.5-02:30", At(1714568645, 500000000)},
      {"2024-05-01t13:04:05z", At(1714568645)},
      {"2024-05-01T13:04:05", std::nullopt},
      {"2024-05-01 13:04:05Z", std::nullopt},
      {"2024-13-01T13:04:05Z", std::nullopt},
      {"2024-05-01T13:04:05.Z", std::nullopt},
      {"2024-05-01T13:04:05Zjunk", std::nullopt},
      {"2024-05-01T13:04:05+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.Text);
    auto got = ParseTime(p.Text);
    // Stops the test on a mismatch, since the next lines dereference both optionals.
    ASSERT_EQ(got.has_value(), p.Want.has_value());
    if (p.Want) {
      EXPECT_EQ(*got, *p.Want);
    }
  }
}

// An empty type counts as JSON. Case and parameters are ignored and a "+json" suffix is enough,
// but "application/jsonx" shows that a mere prefix match is not.
TEST(CloudEvents, JSONContentTypes) {
  struct Case {
    const char* Type;
    bool Json;
  } cases[] = {
      {"", true},
      {"application/json", true},
      {"Application/JSON; charset=utf-8", true},
      {"application/vnd.x+json", true},
      {"text/plain", false},
      {"application/jsonx", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Type);
    EXPECT_EQ(IsJSONContentType(c.Type), c.Json);
  }
}

}  // namespace
}  // namespace brinmor::platform::cloudevents
