/*
 * Drives the device-flow sign-in through its HTTP handler, and checks the QR drawing, the wizard's
 * identity step and the choice of scopes. SignIn wires the resource to a loopback issuer, a fake
 * recoverer, a log capture and a movable clock; its Begin must succeed before Start or FlowStatus,
 * because it sets the handler they call. A started flow runs on as a task of its own, and PollGate
 * holds it at a poll so that its pending state can be looked at. Tests keep in step with the flow
 * by awaiting gate events and log messages, not by sleeping.
 */
#include "agent/management/identity_step.h"

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "agent/management/qr_png.h"
#include "agent/management/wizard.h"
#include "auth/oidc/token_file.h"
#include "platform/base/event.h"
#include "platform/base/task_group.h"
#include "platform/base/testing/assert.h"
#include "platform/base/testing/co_test.h"
#include "platform/base/testing/temp_dir.h"
#include "platform/http/recorder.h"
#include "platform/log/testing/capture_writer.h"
#include "test/fakes/issuer.h"

namespace brinmor::agent::management {
namespace BRINMOR_UNITY_ID {

namespace fs = std::filesystem;
namespace phttp = platform::http;
namespace log = platform::log;
using json = nlohmann::ordered_json;
using test::fakes::Issuer;

// Holds each device-flow poll (in order of arrival) until the test releases it, so the test
// sees a flow while the user "has not confirmed yet".
struct PollGate {
  // Polls past this number are not held, so a test that needs to hold more must raise it; the
  // event arrays and the bound in GateWait follow.
  static constexpr size_t kCalls = 4;
  // Counts waits across all flows of one SignIn, so a slot belongs to an arrival and not to a
  // flow: a second flow's first poll may take slot 1.
  std::atomic<size_t> calls{0};
  // Set by the flow and awaited by the test.
  Event reached[kCalls];
  // Set by the test and awaited by the flow.
  Event release[kCalls];
  // Set when the held poll ended by its context instead.
  Event cancelled[kCalls];
};

// Takes the place of the delay between polls. The requested duration is ignored, so the test alone
// decides when a poll goes ahead, and the gate comes in as a shared pointer so that the coroutine
// keeps it alive while suspended.
asio::awaitable<Status> GateWait(std::shared_ptr<PollGate> gate, Context ctx, Duration) {
  // The atomic post-increment gives each wait a slot of its own, starting at 0.
  const size_t call = gate->calls++;
  // Guards the arrays below: the fifth wait has index 4 and returns at once.
  if (call >= PollGate::kCalls) co_return Ok();
  // Has to come before the wait, since a test sets the release only after it has seen this event;
  // the other way round both sides would wait for ever.
  gate->reached[call].Set();
  Status released = co_await gate->release[call].Wait(ctx);
  // The failed status is also returned, so the flow learns that its wait was cut short.
  if (!released) gate->cancelled[call].Set();
  co_return released;
}

// Plays the tunnels by fixed sets. StartTunnel does not add to running, so what counts as running
// stays as the test set it.
class FakeRecoverer final : public TunnelRecoverer {
 public:
  bool IsTunnelRunning(const std::string& id) const override { return running.contains(id); }
  Status StartTunnel(const std::string& id) override {
    // Recorded before the refusal is decided, so started lists attempts and not successes.
    started.push_back(id);
    if (failing.contains(id)) return Error("port in use");
    return Ok();
  }
  std::vector<std::string> TunnelIDs() const override { return ids; }

  std::vector<std::string> ids;
  std::set<std::string> running;
  std::set<std::string> failing;
  std::vector<std::string> started;
};

// Copied out of the recorder, so it stays valid after the request and recorder are gone.
struct Answer {
  int Code = 0;
  phttp::Header Header;
  std::string Body;
  // Parses without exceptions: a body that is not JSON gives a discarded value, for which
  // is_object() is false.
  json JSON() const { return json::parse(Body, nullptr, false); }
};

// Calls the handler directly, without a socket, and awaits it to the end before reading the
// recorder. The request and the recorder live in this coroutine's frame, which the handler refers
// to until it finishes.
asio::awaitable<Answer> Send(phttp::HandlerPtr handler, std::string method, std::string target,
                             std::string body = {}) {
  auto r = phttp::NewServerRequest(Background(), method, target, std::move(body));
  EXPECT_TRUE(r.has_value()) << target;
  // A gtest ASSERT would use a plain return, which a coroutine does not allow, so the failure is
  // recorded above and an Answer with code 0 is returned, which matches no expected status.
  if (!r.has_value()) co_return Answer{};
  phttp::ResponseRecorder w;
  co_await handler->ServeHTTP(w, *r);
  co_return Answer{w.Code(), w.ResultHeader(), w.Body()};
}

// A sign-in against a loopback issuer with a clock the test moves.
struct SignIn {
  // The file name matters: its extension decides whether a token can be saved there, as the
  // "unsavable" case shows with auth.txt.
  explicit SignIn(std::string token_name = "auth.json") : token_file(dir.File(token_name)) {}

  // Starts the issuer and makes the resource; ctx is the agent's lifetime.
  Status Begin(TaskGroup& tasks, Context ctx = Background()) {
    auto started = Issuer::Start(tasks);
    if (!started) return started.error();
    idp = std::move(*started);
    BRINMOR_TRY(idp->ServeOAuth2());
    // The 600 seconds added to the clock's 10:00:00.25 give the expiry of 10:10:00.25 that the
    // sign-in test expects.
    idp->SetDeviceAnswer(json{{"user_code", "WDJB-MJHT"},
                              {"verification_uri_complete", idp->URL() + "/activate?user_code=WDJB-MJHT"},
                              {"expires_in", 600}});
    DeviceFlowOptions options;
    options.Ctx = ctx;
    options.State = state;
    options.Scopes = {"openid", "microprofile-jwt"};
    options.Recoverer = recoverer;
    options.Logger = log::Logger(capture);
    options.ClientConfig.URL = idp->URL();
    options.ClientConfig.ClientID = "agent";
    options.ClientConfig.TokenFile = token_file;
    options.Client.HTTP = test::fakes::LoopbackClient();
    // Every poll delay of every flow of this resource goes through the one gate.
    options.Client.PollWait = std::bind_front(&GateWait, gate);
    // Captures the pointer and not the time, so moving *now in a test moves the clock the resource
    // reads.
    options.Now = [now = now] { return *now; };
    resource = NewDeviceFlowResource(std::move(options));
    handler = resource->Handler();
    return Ok();
  }

  // Checks that the answer carries the flow id and nothing else, then returns the id. The flow may
  // not have run at all by then, so callers wait for a gate event or a log message before they
  // expect progress.
  asio::awaitable<std::string> Start() {
    Answer got = co_await Send(handler, "POST", "/start");
    EXPECT_EQ(got.Code, 200);
    EXPECT_EQ(got.Header.Get("Content-Type"), "application/json");
    json body = got.JSON();
    EXPECT_TRUE(body.is_object() && body.size() == 1 && body.contains("flow")) << got.Body;
    co_return body.value("flow", "");
  }

  // Ids are made of base32 letters and digits, so they go into the query without escaping.
  asio::awaitable<Answer> FlowStatus(std::string id) { co_return co_await Send(handler, "GET", "/status?flow=" + id); }

  // Must stay ahead of token_file: members are initialised in the order they are declared, and the
  // constructor asks dir for the path. It is also destroyed last, after whatever might still use
  // the directory.
  brinmor::testing::TempDir dir{"identity-step"};
  std::string token_file;
  // Null until Begin has started the issuer.
  std::unique_ptr<Issuer> idp;
  std::shared_ptr<IdentityState> state = std::make_shared<IdentityState>("");
  std::shared_ptr<FakeRecoverer> recoverer = std::make_shared<FakeRecoverer>();
  std::shared_ptr<log::testing::CaptureWriter> capture = std::make_shared<log::testing::CaptureWriter>();
  std::shared_ptr<PollGate> gate = std::make_shared<PollGate>();
  // Stands still unless a test moves it. The quarter second has to turn up again in the reported
  // expiry.
  std::shared_ptr<brinmor::auth::WallTime> now =
      std::make_shared<brinmor::auth::WallTime>(brinmor::auth::oidc::ParseRFC3339("2026-03-01T10:00:00.25Z").value());
  std::shared_ptr<DeviceFlowResource> resource;
  phttp::HandlerPtr handler;
};

// The width, height, bit depth and colour type of a PNG's header chunk, which must come first.
struct PNGHeader {
  uint32_t Width = 0;
  uint32_t Height = 0;
  int BitDepth = 0;
  // No PNG has the colour type -1, so a header that was never filled in cannot pass for greyscale,
  // which is 0.
  int ColorType = -1;
};

// Looks only at fixed offsets and does not verify the chunk's checksum; DecodeGrey is the real
// decoding.
std::optional<PNGHeader> ReadPNGHeader(const std::string& png) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // 33 bytes are the 8 of the signature plus the whole header chunk: 4 length, 4 type, 13 data, 4
  // checksum. That puts the type at 12, the width at 16, the height at 20, the bit depth at 24 and
  // the colour type at 25.
  if (png.size() < 33 || std::memcmp(png.data(), kSignature, 8) != 0 || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    // PNG numbers are big-endian: the bytes 00 00 01 08 become 1 * 256 + 8 = 264. The cast keeps
    // bytes from 0x80 up from being sign-extended and spoiling the higher bits.
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return PNGHeader{be32(16), be32(20), static_cast<unsigned char>(png[24]), static_cast<unsigned char>(png[25])};
}

// The image's grey pixels, row by row, as libpng reads them back.
std::vector<uint8_t> DecodeGrey(const std::string& png, uint32_t& side) {
  png_image image;
  // libpng's simplified interface wants the structure zeroed and the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // On failure side is left untouched. The caller starts it at 0, so its check of the side fails
  // before it indexes the empty pixels.
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return {};
  // Set between the two read calls, because it decides both the conversion and the size computed
  // next: one byte a pixel, so 264 x 264 needs 69696 bytes.
  image.format = PNG_FORMAT_GRAY;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without padding, which the y * side + x lookup in the test
  // relies on.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return {};
  side = image.width;
  return pixels;
}

TEST(QRPNGTest, DrawsEachModuleAsAnEightPixelBlockInsideAFourModuleMargin) {
  QRMatrix matrix(25, std::vector<bool>(25, false));
  matrix[0][0] = true;
  // Off the diagonal on purpose of the axes: with row and column swapped, the block would land at
  // x 224, y 56 and the checks below would fail.
  matrix[24][3] = true;
  Result<std::string> png = DrawQRPNG(matrix);
  ASSERT_TRUE(png.has_value()) << png.error().Message();
  std::optional<PNGHeader> header = ReadPNGHeader(*png);
  ASSERT_TRUE(header.has_value());
  // 25 modules and a margin of 4 on both sides make 33, times 8 pixels is 264.
  EXPECT_EQ(header->Width, 264u);
  EXPECT_EQ(header->Height, 264u);
  EXPECT_EQ(header->BitDepth, 8);
  EXPECT_EQ(header->ColorType, 0);  // greyscale

  uint32_t side = 0;
  std::vector<uint8_t> pixels = DecodeGrey(*png, side);
  // Has to be an ASSERT, since the lookups below index pixels by this side.
  ASSERT_EQ(side, 264u);
  auto at = [&](uint32_t x, uint32_t y) { return pixels[y * side + x]; };
  // The quiet zone is white up to the first module.
  EXPECT_EQ(at(0, 0), 255);
  // The margin is 4 * 8 = 32 pixels wide, so 31 is its last pixel.
  EXPECT_EQ(at(31, 31), 255);
  // Module (0,0) covers x, y 32..39; module (row 24, column 3) x 56..63, y 224..231.
  EXPECT_EQ(at(32, 32), 0);
  EXPECT_EQ(at(39, 39), 0);
  EXPECT_EQ(at(40, 32), 255);
  EXPECT_EQ(at(32, 40), 255);
  EXPECT_EQ(at(56, 224), 0);
  EXPECT_EQ(at(63, 231), 0);
  EXPECT_EQ(at(64, 231), 255);
  EXPECT_EQ(at(56, 232), 255);
  // Counting over the whole image finds stray black pixels that the sampled points would miss: two
  // modules of 8 x 8 make 128.
  size_t black = 0;
  for (uint8_t p : pixels) black += p == 0;
  EXPECT_EQ(black, 2u * 64u);

  Result<std::string> empty = DrawQRPNG({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "qr matrix is empty");
}

TEST(QRPNGTest, EncodesALinkAsASquareMatrixWithFinderPatterns) {
  Result<QRMatrix> matrix = EncodeQR("https://id.example/activate?user_code=WDJB-MJHT");
  ASSERT_TRUE(matrix.has_value());
  const size_t n = matrix->size();
  // Versions grow by 4 modules from 21.
  ASSERT_GE(n, 21u);
  // The size check above must come first, because n is unsigned and n - 21 would wrap for a
  // smaller matrix. A matrix of 29 gives 8, which is two steps.
  EXPECT_EQ((n - 21) % 4, 0u);
  for (const auto& row : *matrix) EXPECT_EQ(row.size(), n);
  // A finder pattern's ring in three corners: a dark 7 x 7 border with a light ring inside.
  for (auto [r0, c0] : {std::pair<size_t, size_t>{0, 0}, {0, n - 7}, {n - 7, 0}}) {
    // Samples the pattern along its diagonal: offsets 0 and 6 are corners of the dark border, 1
    // lies in the light ring and 3 is the dark centre.
    EXPECT_TRUE((*matrix)[r0][c0]);
    EXPECT_TRUE((*matrix)[r0 + 6][c0 + 6]);
    EXPECT_FALSE((*matrix)[r0 + 1][c0 + 1]);
    EXPECT_TRUE((*matrix)[r0 + 3][c0 + 3]);
  }
}

BRINMOR_CO_TEST(DeviceFlowTest, SignsInShowsTheCodeSavesTheTokenAndStartsTheTunnelsThatAreNotRunning) {
  // Declared before SignIn, so it is destroyed after the issuer that was started in it.
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  // "refuses" stands before "idle", so the start of "idle" proves that the loop went on after the
  // error.
  s.recoverer->ids = {"running", "failed-before", "refuses", "idle"};
  s.recoverer->running = {"running"};
  s.recoverer->failing = {"refuses"};
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
  s.idp->SetTokenAnswer(json{{"access_token", "the-token"}, {"expires_in", 3600}});
  // A state separate from the flow's own, sharing only the token path, so the "complete" seen
  // later reflects the saved file.
  IdentityStepHandler step(std::make_shared<IdentityState>(s.token_file));

  const std::string id = co_await s.Start();
  // 16 random bytes in base32 without padding.
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << id;
  // The flow's task has not run yet: no code, so no QR code either.
  Answer starting = co_await s.FlowStatus(id);
  EXPECT_EQ(starting.Code, 200);
  EXPECT_EQ(starting.Body, "{\"phase\":\"starting\"}\n");
  Answer no_qr = co_await Send(s.handler, "GET", "/qr.png?flow=" + id);
  EXPECT_EQ(no_qr.Code, 404);
  EXPECT_EQ(no_qr.Body, "404 page not found\n");

  // Once the first poll is held, the code has been obtained, and the flow stays pending until the
  // release below.
  BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[0].Wait(Background()));
  const std::string link = s.idp->URL() + "/activate?user_code=WDJB-MJHT";
  // Compared as text further down. ordered_json keeps insertion order, so the order of the fields
  // is checked too.
  const std::string pending_body = json{{"phase", "pending"},
                                        {"verification_uri", s.idp->URL() + "/activate"},
                                        {"verification_uri_complete", link},
                                        {"user_code", "WDJB-MJHT"},
                                        {"expiry", "2026-03-01T10:10:00.25Z"}}
                                       .dump();
  Answer pending = co_await s.FlowStatus(id);
  EXPECT_EQ(pending.Code, 200);
  EXPECT_EQ(pending.Body, pending_body + "\n");
  Result<StepStatus> before = co_await step.Status(Background());
  BRINMOR_CO_ASSERT_OK(before);
  EXPECT_EQ(*before, "pending");

  Answer qr = co_await Send(s.handler, "GET", "/qr.png?flow=" + id);
  EXPECT_EQ(qr.Code, 200);
  EXPECT_EQ(qr.Header.Get("Content-Type"), "image/png");
  EXPECT_EQ(qr.Header.Get("Cache-Control"), "no-store");
  std::optional<PNGHeader> header = ReadPNGHeader(qr.Body);
  BRINMOR_CO_ASSERT(header.has_value());
  // The code of the complete link, drawn with its margin.
  Result<QRMatrix> matrix = EncodeQR(link);
  BRINMOR_CO_ASSERT_OK(matrix);
  EXPECT_GT(header->Width, 0u);
  // Four margin modules on each side and 8 pixels a module: a matrix of 29 would be (29 + 8) * 8 =
  // 296 wide.
  EXPECT_EQ(header->Width, (matrix->size() + 8) * 8);
  // Equal bytes tie the picture to the complete link, where a matching width alone would also fit
  // another link of similar length.
  EXPECT_EQ(qr.Body, DrawQRPNG(*matrix).value());

  s.gate->release[0].Set();
  // The log message is the signal that the flow is done; the status, the token file and the
  // recoverer are read only after it.
  BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow completed"));
  Answer complete = co_await s.FlowStatus(id);
  // Completion changes the phase and keeps the other fields. Assigning to an existing key leaves
  // it in its place, so the text comparison still holds.
  json want = json::parse(pending_body);
  want["phase"] = "complete";
  EXPECT_EQ(complete.Body, want.dump() + "\n");

  Result<brinmor::auth::Token> saved = brinmor::auth::oidc::ResolveTokenFromFile(s.token_file);
  BRINMOR_CO_ASSERT_OK(saved);
  EXPECT_EQ(saved->AccessToken.UnmaskedString(), "the-token");
  Result<StepStatus> after = co_await step.Status(Background());
  BRINMOR_CO_ASSERT_OK(after);
  EXPECT_EQ(*after, "complete");
  // Every tunnel that was not running, in order, a refusal not ending the loop.
  EXPECT_EQ(s.recoverer->started, (std::vector<std::string>{"failed-before", "refuses", "idle"}));
  std::vector<json> refused = s.capture->WithMessage("failed to restart tunnel after device flow completed");
  BRINMOR_CO_ASSERT(refused.size() == 1u);
  EXPECT_EQ(refused[0].value("tunnel_id", ""), "refuses");
  EXPECT_EQ(refused[0].value("component", ""), "identity-wizard");
  // One start makes one device request; reading the status and the QR code in between added none.
  BRINMOR_CO_ASSERT(s.idp->DeviceRequests().size() == 1u);
  EXPECT_EQ(s.idp->DeviceRequests()[0].Get("scope"), "openid microprofile-jwt");
  co_await s.idp->Stop();
}

struct FailureCase {
  const char* Name;
  const char* TokenError;  // the provider's answer to the poll
  // The extension picks the outcome: a .json path gets as far as the provider's answer, a .txt
  // path fails at saving.
  const char* TokenFile;
  const char* ErrorPrefix;
};

std::vector<FailureCase> FailureCases() {
  return {
      {"refused", "access_denied", "auth.json", "error exchanging device code for access token: "},
      {"expired", "expired_token", "auth.json", "error exchanging device code for access token: "},
      {"unsavable", nullptr, "auth.txt", "unsupported file type: "},
  };
}

BRINMOR_CO_TEST(DeviceFlowTest, ARefusalAnExpiredCodeOrAFailedSaveEndTheFlowInError) {
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.Name);
    TaskGroup tasks(co_await asio::this_coro::executor);
    SignIn s(c.TokenFile);
    s.recoverer->ids = {"idle"};
    BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
    // Queued before the start so that the first poll meets it. With nothing queued the poll
    // succeeds and the save is what fails.
    if (c.TokenError) s.idp->QueueTokenErrors({c.TokenError});
    IdentityStepHandler step(std::make_shared<IdentityState>(s.token_file));

    const std::string id = co_await s.Start();
    BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[0].Wait(Background()));
    // Only the first poll is released. A flow that polled again instead of giving up would hang at
    // the second slot and never log the failure.
    s.gate->release[0].Set();
    BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow failed"));
    json status = (co_await s.FlowStatus(id)).JSON();
    EXPECT_EQ(status.value("phase", ""), "error");
    EXPECT_TRUE(status.value("error", "").starts_with(c.ErrorPrefix)) << status.dump();
    if (c.TokenError) {
      EXPECT_NE(status.value("error", "").find(c.TokenError), std::string::npos) << status.dump();
    }
    // What the user was shown stays readable.
    EXPECT_EQ(status.value("user_code", ""), "WDJB-MJHT");
    // Neither side effect of a success may show: no tunnel started and no file left behind, not
    // even by the failed save.
    EXPECT_TRUE(s.recoverer->started.empty());
    EXPECT_FALSE(fs::exists(s.token_file));
    Result<StepStatus> after = co_await step.Status(Background());
    BRINMOR_CO_ASSERT_OK(after);
    EXPECT_EQ(*after, "pending");
    co_await s.idp->Stop();
  }
}

BRINMOR_CO_TEST(DeviceFlowTest, AProviderThatCannotBeReachedEndsTheFlowBeforeAnyCode) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
  // Once stopped, discovery fails: the flow goes from "starting" straight to "error".
  co_await s.idp->Stop();
  const std::string id = co_await s.Start();
  // Waiting for the gate would hang here, since this flow ends before its first poll.
  BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow failed"));
  json status = (co_await s.FlowStatus(id)).JSON();
  EXPECT_EQ(status.value("phase", ""), "error");
  EXPECT_FALSE(status.contains("verification_uri"));
  EXPECT_TRUE(status.value("error", "").starts_with("error getting OAuth2 config: ")) << status.dump();
  EXPECT_EQ((co_await Send(s.handler, "GET", "/qr.png?flow=" + id)).Code, 404);
  // No wait was ever entered, so the failure came before polling.
  EXPECT_EQ(s.gate->calls.load(), 0u);
}

BRINMOR_CO_TEST(DeviceFlowTest, ASecondStartEndsThePendingFlowAndOnlyTheSecondCompletes) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  s.recoverer->ids = {"idle"};
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
  const std::string first = co_await s.Start();
  BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[0].Wait(Background()));
  // Started while the first flow is still held at its poll, which is what makes this a
  // replacement.
  const std::string second = co_await s.Start();
  EXPECT_NE(first, second);
  // The old id is unknown as soon as the second start has answered; the test need not wait for the
  // old task to wind down.
  Answer gone = co_await s.FlowStatus(first);
  EXPECT_EQ(gone.Code, 404);
  EXPECT_EQ(gone.Body, "404 page not found\n");
  // The first flow's wait ends with its context; its end touches nothing.
  BRINMOR_CO_ASSERT_OK(co_await s.gate->cancelled[0].Wait(Background()));
  // A replaced flow ends without a failure message, unlike one ended by the agent's own context,
  // which logs the failure and shows the error.
  EXPECT_TRUE(s.capture->WithMessage("device flow failed").empty());

  // Slot 1, because the first flow's poll used slot 0 of the shared counter.
  BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[1].Wait(Background()));
  s.gate->release[1].Set();
  BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow completed"));
  EXPECT_EQ((co_await s.FlowStatus(second)).JSON().value("phase", ""), "complete");
  EXPECT_EQ((co_await s.FlowStatus(first)).Code, 404);
  EXPECT_EQ(s.capture->WithMessage("device flow completed").size(), 1u);
  EXPECT_EQ(s.recoverer->started, (std::vector<std::string>{"idle"}));
  co_await s.idp->Stop();
}

BRINMOR_CO_TEST(DeviceFlowTest, EndedFlowsStayReadableForTenMinutesThenGoAtTheNextStart) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
  // One error for one flow: the later starts in this test do not depend on it.
  s.idp->QueueTokenErrors({"access_denied"});
  // The clock does not move until the test moves it, so the flow starts and ends at the same
  // instant and its age is exactly what is added below.
  const std::string ended = co_await s.Start();
  BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[0].Wait(Background()));
  s.gate->release[0].Set();
  BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow failed"));

  // An ended flow is not cancelled by a start, and exactly ten minutes is not yet too old.
  *s.now += std::chrono::minutes(10);
  (void)co_await s.Start();
  EXPECT_EQ((co_await s.FlowStatus(ended)).JSON().value("phase", ""), "error");
  *s.now += std::chrono::seconds(1);
  EXPECT_EQ((co_await s.FlowStatus(ended)).Code, 200);  // no timer: only a start evicts
  (void)co_await s.Start();
  // Now 601 seconds old, past the limit that 600 had only reached, and this last start removed it.
  EXPECT_EQ((co_await s.FlowStatus(ended)).Code, 404);
  co_await s.idp->Stop();
}

BRINMOR_CO_TEST(DeviceFlowTest, TheAgentsEndEndsAnActiveFlowInError) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  // Becomes the options' Ctx through Begin. The requests themselves run on Background(), so the
  // flow can end only through this context.
  auto [agent, stop_agent] = WithCancel(Background());
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks, agent));
  const std::string id = co_await s.Start();
  BRINMOR_CO_ASSERT_OK(co_await s.gate->reached[0].Wait(Background()));
  // The release is never set, so the held wait returns the context's error, which the flow reports
  // at the end of its own message.
  stop_agent();
  BRINMOR_CO_ASSERT_OK(co_await s.capture->WaitFor(Background(), "device flow failed"));
  json status = (co_await s.FlowStatus(id)).JSON();
  EXPECT_EQ(status.value("phase", ""), "error");
  EXPECT_TRUE(status.value("error", "").ends_with(": context canceled")) << status.dump();
  co_await s.idp->Stop();
}

struct RouteCase {
  const char* Method;
  const char* Target;
  int Code;
  const char* Body;  // null: not checked
};

// A missing id is a 400 for the status but a 404 for the picture, while an unknown id is a 404 for
// both. A known path with the wrong method gives 405.
std::vector<RouteCase> RouteCases() {
  return {
      {"GET", "/status", 400, "missing flow parameter\n"},
      {"GET", "/status?flow=", 400, "missing flow parameter\n"},
      {"GET", "/status?flow=NOPE", 404, "404 page not found\n"},
      {"GET", "/qr.png?flow=NOPE", 404, "404 page not found\n"},
      {"GET", "/qr.png", 404, "404 page not found\n"},
      {"GET", "/start", 405, nullptr},
      {"POST", "/status?flow=X", 405, nullptr},
      {"GET", "/", 404, nullptr},
      {"GET", "/other", 404, nullptr},
  };
}

BRINMOR_CO_TEST(DeviceFlowTest, StatusAndQRNeedAKnownFlowAndOtherRoutesAreRefused) {
  TaskGroup tasks(co_await asio::this_coro::executor);
  SignIn s;
  BRINMOR_CO_ASSERT_OK(s.Begin(tasks));
  for (const RouteCase& c : RouteCases()) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Target);
    Answer got = co_await Send(s.handler, c.Method, c.Target);
    EXPECT_EQ(got.Code, c.Code);
    if (c.Body) {
      EXPECT_EQ(got.Body, c.Body);
    }
  }
  // None of the requests began a sign-in, the GET on /start included.
  EXPECT_TRUE(s.idp->DeviceRequests().empty());
  co_await s.idp->Stop();
}

struct SubmitCase {
  const char* Name;
  const char* Body;
  const char* Error;  // null: accepted; else the message, or its beginning when it ends in "..."
};

// An empty body is treated like an object without an action and gets the same message, whereas
// text that is not JSON or not an object is a payload error.
std::vector<SubmitCase> SubmitCases() {
  return {
      {"skip", R"({"action":"skip"})", nullptr},
      {"empty body", "",
       "unsupported action \"\": start the device flow via POST /api/identity/device-flow/start, not this endpoint"},
      {"other action", R"({"action":"start"})",
       "unsupported action \"start\": start the device flow via POST /api/identity/device-flow/start, not this "
       "endpoint"},
      {"no action", "{}",
       "unsupported action \"\": start the device flow via POST /api/identity/device-flow/start, not this endpoint"},
      {"not JSON", "skip", "invalid submit payload: ..."},
      {"not an object", R"(["skip"])", "invalid submit payload: ..."},
  };
}

BRINMOR_CO_TEST(IdentityStepTest, OnlySkipIsTakenAndATokenWinsOverTheSkippedMark) {
  const brinmor::testing::TempDir dir("identity-step");
  const std::string file = dir.File("auth.yaml");
  for (const SubmitCase& c : SubmitCases()) {
    SCOPED_TRACE(c.Name);
    // A new state for each case, so the mark set by the "skip" case cannot reach the others. They
    // share the file path and still see "pending", so the mark is not kept in the file.
    auto state = std::make_shared<IdentityState>(file);
    WizardEngine wizard({std::make_shared<IdentityStepHandler>(state)});
    Status submitted = co_await wizard.Submit(Background(), "identity", c.Body);
    Result<std::vector<Step>> steps = co_await wizard.Steps(Background());
    BRINMOR_CO_ASSERT_OK(steps);
    BRINMOR_CO_ASSERT(steps->size() == 1u);
    if (!c.Error) {
      EXPECT_TRUE(submitted.has_value());
      EXPECT_EQ((*steps)[0].Status, "skipped");
      continue;
    }
    BRINMOR_CO_ASSERT(!submitted.has_value());
    std::string want = c.Error;
    if (want.ends_with("...")) {
      // Cuts the three dots, leaving "invalid submit payload: " as the beginning to match; the
      // parser's own wording after it is not pinned.
      want.resize(want.size() - 3);
      EXPECT_TRUE(submitted.error().Message().starts_with(want)) << submitted.error().Message();
    } else {
      EXPECT_EQ(submitted.error().Message(), want);
    }
    // A refused submission leaves the step as it was.
    EXPECT_EQ((*steps)[0].Status, "pending");
  }

  auto state = std::make_shared<IdentityState>(file);
  IdentityStepHandler step(state);
  // Compared as text, so the order of the keys counts as well as their values.
  EXPECT_EQ(step.Describe().ToJSON().dump(),
            R"({"id":"identity","title":"Brinmor agent identity","description":"Authorize this agent so its tunnels )"
            R"(can connect. You can do this later from the management UI.","kind":"device-flow","optional":true,)"
            R"("status":""})");
  state->Skip();
  // A file without a token is no sign-in.
  { std::ofstream(file) << "token-type: Bearer\n"; }
  // The file exists and parses but holds no token, so the skipped mark still decides.
  EXPECT_EQ((co_await step.Status(Background())).value(), "skipped");
  brinmor::auth::Token token;
  // A refresh token alone, without an access token, is enough to count as signed in.
  token.RefreshToken = common::util::NewMaskedString("rt");
  BRINMOR_CO_ASSERT_OK(brinmor::auth::oidc::SaveTokenToFile(token, file));
  // The mark from Skip is still set on this state; the token takes precedence over it.
  EXPECT_EQ((co_await step.Status(Background())).value(), "complete");
}

TEST(IdentityStepTest, OnlyInteractiveIdentitiesGetTheWizardAndGitHubItsOwnScopes) {
  brinmor::auth::oidc::ClientConfig config;
  // Without a URL there is no provider to sign in to.
  EXPECT_FALSE(IsInteractiveOIDCType(config));
  config.URL = "https://id.example";
  EXPECT_TRUE(IsInteractiveOIDCType(config));
  EXPECT_EQ(DeviceFlowScopes(config), (std::vector<std::string>{"openid", "microprofile-jwt"}));
  // The URL is still set here, so it is the type alone that rules these out.
  for (const char* machine : {"aws", "flyio", "githubactions"}) {
    config.Type = machine;
    EXPECT_FALSE(IsInteractiveOIDCType(config)) << machine;
  }
  config.Type = "github";
  EXPECT_TRUE(IsInteractiveOIDCType(config));
  EXPECT_EQ(DeviceFlowScopes(config), (std::vector<std::string>{"user:email", "read:user"}));
  // A type without scopes of its own gets the same default as no type.
  config.Type = "keycloak";
  EXPECT_EQ(DeviceFlowScopes(config), (std::vector<std::string>{"openid", "microprofile-jwt"}));
}

}  // namespace BRINMOR_UNITY_ID
}  // namespace brinmor::agent::management
