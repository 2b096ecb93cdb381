/*
 * Checks the answers of Response from the outside: status, exact body text, content type and log
 * lines. Each table row holds a function that calls one status method; CheckAnswers runs it on a
 * fresh Answer, which supplies a recorder for the HTTP side and a Capture for the log side. The
 * request carries the capturing logger in its context, so NewResponseFromRequest is exercised on
 * the way. Two tables cover the status methods and the problem documents, and a separate test
 * looks at the error member of a log line.
 */
#include "common/httpserver/response.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/base/testing/run.h"
#include "platform/http/recorder.h"
#include "platform/record/record.h"

namespace brinmor::common::httpserver {
namespace BRINMOR_UNITY_ID {

namespace phttp = platform::http;
namespace plog = platform::log;
using nlohmann::ordered_json;

// Keeps log records as parsed JSON, so that tests compare members and not the logger's text
// layout. mu_ guards lines_ for writing and reading.
class Capture : public plog::Writer {
 public:
  Status Write(std::string_view record) override {
    std::lock_guard lock(mu_);
    // parse throws on a record that is not valid JSON, so a malformed log line cannot pass
    // unnoticed.
    lines_.push_back(ordered_json::parse(record));
    return Ok();
  }
  std::vector<ordered_json> Lines() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock; later records do not change what the caller holds.
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<ordered_json> lines_;
};

// A payload with fixed fields: it encodes to a JSON object, yet its type is not an open map, so a
// public message is dropped and not merged. The fields are declared as name, count, while the
// expected body has count first, which shows the sorting.
struct Item {
  std::string Name;
  int Count = 0;
  static const platform::record::Record<Item>& Fields() {
    // Built once, on the first call, and kept for the whole run, so the returned reference stays
    // valid.
    static const auto fields = platform::record::Record<Item>()
                                   .Field(BRINMOR_FIELD(Name), "name")
                                   .Field(BRINMOR_FIELD(Count), "count");
    return fields;
  }
};

// Runs one answer on a recorder, with a request whose context carries a capturing logger.
struct Answer {
  phttp::ResponseRecorder Rec;
  // Shared with the logger made in Run; the Answer keeps its own reference to read the lines
  // afterwards.
  std::shared_ptr<Capture> Log = std::make_shared<Capture>();

  template <class F>
  void Run(F&& answer) {
    auto req = phttp::NewServerRequest(plog::WithLogger(Background(), plog::Logger(Log)), "GET", "/x");
    // A fatal assertion leaves only the function it stands in and needs that function to return
    // void, as Run does.
    ASSERT_TRUE(req.has_value());
    Response resp = NewResponseFromRequest(Rec, *req);
    brinmor::testing::RunCoroutine(answer(resp));
  }
  // Joins the lines in the order they were logged, as in "warn:a;error:b;". No lines give an empty
  // text, so an empty log column in a row also proves that nothing was logged.
  std::string Levels() {
    std::string out;
    for (const auto& l : Log->Lines()) out += l.value("level", "") + ":" + l.value("message", "") + ";";
    return out;
  }
};

// A row of the answer tables: what the handler does, and the status, body and log lines it must
// give.
struct Case {
  std::string name;
  // The lambdas only return the awaitable of a status method and are not coroutines themselves, so
  // the awaitable does not depend on their captures.
  std::function<asio::awaitable<void>(Response&)> answer;
  int status;
  // Compared byte for byte, including the newline that Encode adds; empty when no body may be
  // written.
  std::string body;
  std::string log;  // "level:message;" per line
};

void CheckAnswers(const std::vector<Case>& cases, const std::string& content_type) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder and log for each row, so no row sees what an earlier one wrote.
    Answer a;
    a.Run(c.answer);
    EXPECT_EQ(a.Rec.Code(), c.status);
    EXPECT_EQ(a.Rec.Body(), c.body);
    // Holds for rows without a body too, because Write sets the type before it looks at the body.
    EXPECT_EQ(a.Rec.ResultHeader().Get("Content-Type"), content_type);
    EXPECT_EQ(a.Levels(), c.log);
  }
}

TEST(ResponseTest, StatusMethodsBodiesAndLogs) {
  // "message" stands before "id" here and already has a value, so one row can check both the
  // replacement and the key order.
  ordered_json with_message = {{"message", "old"}, {"id", 7}};
  // The expected status stays 200 even where encoding fails, because it is written before the body
  // is encoded.
  std::vector<Case> cases = {
      {"bad request default", [](Response& r) { return r.BadRequest(); }, 400, "{\"error\":\"bad request\"}\n", ""},
      {"bad request public message and error",
       [](Response& r) { return r.BadRequest(PublicMessage("name missing"), LogErr(Error("boom"))); }, 400,
       "{\"error\":\"name missing\"}\n", "error:bad request;"},
      {"log message names the log line",
       [](Response& r) { return r.InternalServerError(LogErr(Error("boom")), LogMessage("db failed")); }, 500,
       "{\"error\":\"internal server error\"}\n", "error:db failed;"},
      {"created default", [](Response& r) { return r.Created(); }, 201, "{\"message\":\"created\"}\n", ""},
      {"ok without options has no body", [](Response& r) { return r.OK(); }, 200, "", ""},
      {"ok with a list", [](Response& r) { return r.OK(Data(std::vector<std::string>{"a", "b"})); }, 200,
       "[\"a\",\"b\"]\n", ""},
      {"409 with message uses error", [](Response& r) { return r.WithStatus(409, PublicMessage("taken")); }, 409,
       "{\"error\":\"taken\"}\n", ""},
      {"399 with message uses message", [](Response& r) { return r.WithStatus(399, PublicMessage("almost")); },
       399, "{\"message\":\"almost\"}\n", ""},
      {"400 with message uses error", [](Response& r) { return r.WithStatus(400, PublicMessage("at")); }, 400,
       "{\"error\":\"at\"}\n", ""},
      {"202 with message", [](Response& r) { return r.WithStatus(202, PublicMessage("queued")); }, 202,
       "{\"message\":\"queued\"}\n", ""},
      {"open map merged with message, sorted",
       [with_message](Response& r) { return r.OK(Data(with_message), PublicMessage("hello")); }, 200,
       "{\"id\":7,\"message\":\"hello\"}\n", ""},
      {"record keeps its body and drops the message",
       [](Response& r) { return r.OK(Data(Item{"n", 2}), PublicMessage("hello")); }, 200,
       "{\"count\":2,\"name\":\"n\"}\n",
       "warn:public message dropped: the payload is not a string-keyed map of arbitrary values and cannot be "
       "merged with a message;"},
      {"fixed-value map is not merged",
       [](Response& r) {
         // The encoded form is an object, but the values are typed as strings, so the message must
         // be dropped with a warning.
         return r.OK(Data(std::map<std::string, std::string>{{"k", "v"}}), PublicMessage("hello"));
       },
       200, "{\"k\":\"v\"}\n",
       "warn:public message dropped: the payload is not a string-keyed map of arbitrary values and cannot be "
       "merged with a message;"},
      {"created with an empty open map",
       [](Response& r) { return r.Created(Data(std::map<std::string, ordered_json>{})); }, 201,
       "{\"message\":\"created\"}\n", ""},
      {"ok with an empty open map", [](Response& r) { return r.OK(Data(std::map<std::string, ordered_json>{})); },
       200, "{}\n", ""},
      {"no content drops the message",
       [](Response& r) { return r.NoContent(PublicMessage("gone")); }, 204, "",
       "warn:Data()/PublicMessage() is ignored on a 204 No Content response, which must not have a body;"},
      {"later option of a kind wins",
       [](Response& r) { return r.Forbidden(PublicMessage("a"), PublicMessage("b")); }, 403,
       "{\"error\":\"b\"}\n", ""},
      {"html characters escaped", [](Response& r) { return r.OK(Data("<a&b>")); }, 200,
       "\"\\u003ca\\u0026b\\u003e\"\n", ""},
      // Like the standard encoder: text that is not UTF-8 is written with replacement characters,
      // and a number JSON cannot hold is refused instead of being written as null.
      {"text that is not utf-8", [](Response& r) { return r.OK(Data(std::string("a\xff\xfe"))); }, 200,
       "\"a\xef\xbf\xbd\xef\xbf\xbd\"\n", ""},
      {"unencodable payload", [](Response& r) { return r.OK(Data(std::nan(""))); }, 200, "",
       "error:error encoding response;"},
      {"unencodable member", [](Response& r) {
         // The infinity sits inside an object, so it is found only if the check goes down into the
         // members.
         return r.OK(Data(ordered_json{{"ratio", std::numeric_limits<double>::infinity()}}));
       }, 200, "", "error:error encoding response;"},
  };
  CheckAnswers(cases, "application/json; charset=utf-8");
  EXPECT_EQ(with_message["message"], "old");  // the caller's map is not changed
}

// Levels() leaves out the "error" member, so the attached error is checked here on the parsed
// line.
TEST(ResponseTest, ErrorIsAttachedToTheLogLine) {
  Answer a;
  a.Run([](Response& r) { return r.Unauthorized(LogErr(Error("token expired"))); });
  auto lines = a.Log->Lines();
  // Fatal, because lines[0] below must exist.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["error"], "token expired");
  EXPECT_EQ(lines[0]["message"], "unauthorized");
  EXPECT_EQ(a.Rec.Body(), "{\"error\":\"unauthorized\"}\n");
}

TEST(ResponseTest, Problem) {
  ProblemDetails quota{.Title = "quota exceeded"};
  quota.Extensions["limit"] = 3;
  // Type is left empty, so this extension must lose even to the default "about:blank", while
  // "limit" stays in the document.
  quota.Extensions["type"] = "overridden";
  // Where a row drops data and logs an error, the warning is expected first, since Problem checks
  // for dropped options before it logs.
  std::vector<Case> cases = {
      {"title only", [](Response& r) { return r.Problem(403, ProblemDetails{.Title = "forbidden"}); }, 403,
       "{\"status\":403,\"title\":\"forbidden\",\"type\":\"about:blank\"}\n", ""},
      {"body status differs from the status line",
       [](Response& r) { return r.Problem(403, ProblemDetails{.Title = "slow down", .Status = 429}); }, 403,
       "{\"status\":429,\"title\":\"slow down\",\"type\":\"about:blank\"}\n", ""},
      {"standard members replace extensions", [quota](Response& r) { return r.Problem(403, quota); }, 403,
       "{\"limit\":3,\"status\":403,\"title\":\"quota exceeded\",\"type\":\"about:blank\"}\n", ""},
      {"all members",
       [](Response& r) {
         return r.Problem(404, ProblemDetails{.Type = "https://example.com/p", .Title = "t", .Detail = "d",
                                              .Instance = "/i"});
       },
       404,
       "{\"detail\":\"d\",\"instance\":\"/i\",\"status\":404,\"title\":\"t\",\"type\":\"https://example.com/p\"}\n",
       ""},
      {"error logged under the title, data dropped",
       [](Response& r) { return r.Problem(403, ProblemDetails{.Title = "quota"}, Data("x"), LogErr(Error("over"))); },
       403, "{\"status\":403,\"title\":\"quota\",\"type\":\"about:blank\"}\n",
       "warn:Data()/PublicMessage() do not apply to Problem() and were dropped;error:quota;"},
      {"error logged under the log message",
       [](Response& r) {
         // With both a title and a log message given, the log message names the line and the title
         // appears only in the document.
         return r.Problem(500, ProblemDetails{.Title = "t"}, LogErr(Error("x")), LogMessage("store failed"));
       },
       500, "{\"status\":500,\"title\":\"t\",\"type\":\"about:blank\"}\n", "error:store failed;"},
  };
  CheckAnswers(cases, "application/problem+json; charset=utf-8");
}

}  // namespace
}  // namespace brinmor::common::httpserver
