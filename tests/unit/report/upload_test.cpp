#include "upload.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "http_stub.h"
#include "log_capture.h"

namespace {

const std::string kBody = R"({"nodes":[{"id":"0123456789AB","vs":[{"k":"PM_2_5","ts":1700000000,"v":12}]}]})";

class Upload : public ::testing::Test {
 protected:
  Upload() {
    settings_.server_url = stub_.Url();
    settings_.auth_token = "s3cr3t";
  }

  UploadResult Post(const std::string& key = "") { return ReportSensorData(settings_, kBody, key); }

  reporttest::HttpStub stub_;
  testsupport::LogCapture log_;
  ReportSettings settings_;
};

bool Has(const reporttest::Request& request, const std::string& line) {
  return std::find(request.headers.begin(), request.headers.end(), line) != request.headers.end();
}

TEST_F(Upload, PostsTheReportWithItsHeaders) {
  stub_.Respond(201, R"({"accepted":1})");
  const UploadResult result = Post("6f1c0a52-4d3e-4b8e-9a51-0c2b7d9e4f11");
  EXPECT_EQ(result.outcome, Outcome::kDelivered);
  EXPECT_TRUE(result.http);
  EXPECT_EQ(result.code, 201);
  const auto requests = stub_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/gateways/report");
  EXPECT_EQ(request.body, kBody);
  EXPECT_TRUE(Has(request, "cache-control: no-cache"));
  EXPECT_TRUE(Has(request, "Content-Type: application/json"));
  EXPECT_TRUE(Has(request, "Authorization: Bearer s3cr3t"));
  EXPECT_TRUE(Has(request, "Idempotency-Key: 6f1c0a52-4d3e-4b8e-9a51-0c2b7d9e4f11"));
  EXPECT_TRUE(Has(request, "Content-Length: " + std::to_string(kBody.size())));
  // Success: the answer only in a verbose record.
  EXPECT_EQ(log_.Count("VERB ", R"({"accepted":1})"), 1u);
  EXPECT_EQ(log_.Count("ERROR") + log_.Count("WARN "), 0u);
}

TEST_F(Upload, JudgesTheAnswer) {
  stub_.Respond(404, "no such endpoint");
  EXPECT_EQ(Post().outcome, Outcome::kFailed);
  EXPECT_EQ(log_.Count("ERROR", "Server Error ( 404 ) : no such endpoint"), 1u);

  // A redirect is not followed and not a delivery.
  stub_.Respond(302, "", {"Location: /elsewhere"});
  EXPECT_EQ(Post().outcome, Outcome::kFailed);
  EXPECT_EQ(stub_.Requests().size(), 2u);
  EXPECT_EQ(stub_.Requests().back().target, "/gateways/report");
  EXPECT_EQ(log_.Count("WARN ", "Report not confirmed : HTTP 302"), 1u);

  // Retry-After counts on 429 and 503 only.
  stub_.Respond(503, "later", {"Retry-After: 7"});
  UploadResult result = Post();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.failure, FailureClass::kHttp5xx);
  EXPECT_EQ(result.retry_after, 7);
  stub_.Respond(500, "later", {"Retry-After: 7"});
  EXPECT_EQ(Post().retry_after, -1);
  stub_.Respond(429, "", {"retry-after:   12  "});
  EXPECT_EQ(Post().retry_after, 12);

  // An empty token still sends the header; no key, no key header.
  settings_.auth_token.clear();
  stub_.Respond(200, "");
  EXPECT_EQ(Post().outcome, Outcome::kDelivered);
  const auto last = stub_.Requests().back();
  EXPECT_TRUE(Has(last, "Authorization: Bearer "));
  EXPECT_FALSE(std::any_of(last.headers.begin(), last.headers.end(),
                           [](const std::string& h) { return h.rfind("Idempotency-Key", 0) == 0; }));
}

TEST_F(Upload, ProxyVariablesAreIgnored) {
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  stub_.Respond(200, "");
  const Outcome outcome = Post().outcome;
  unsetenv("http_proxy");
  unsetenv("ALL_PROXY");
  EXPECT_EQ(outcome, Outcome::kDelivered);
  EXPECT_EQ(stub_.Requests().size(), 1u);
  EXPECT_EQ(log_.Count("WARN "), 0u);
}

TEST_F(Upload, AnAnswerThatEchoesTheTokenIsLoggedWithoutIt) {
  stub_.Respond(401, "refused: Authorization: Bearer s3cr3t, s3cr3ts3cr3t");
  const UploadResult result = Post();
  EXPECT_EQ(result.failure, FailureClass::kHttp4xx);
  EXPECT_EQ(log_.Count("ERROR", "Server Error ( 401 ) : refused: Authorization: Bearer <access token>, "
                                "<access token><access token>"),
            1u);
  EXPECT_EQ(result.text.find("s3cr3t"), std::string::npos);
}

TEST(TokenRoute, OnlyTlsAndLoopbackLiteralsGoWithoutTheOption) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cloud.example.com", true},
      {"HTTPS://cloud.example.com:8443/x", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.255.0.9", true},
      {"HTTP://LOCALHOST:8080/base", true},
      {"http://localhost", true},
      {"http://[::1]:8080", true},
      {"http://[0:0:0:0:0:0:0:1]/", true},
      {"http://user:pw@127.0.0.1:8080/x", true},
      {"http://127.0.0.1:8080@cloud.example.com", false},  // user info, then the real host
      {"http://cloud.example.com/127.0.0.1", false},
      {"http://cloud.example.com?h=localhost", false},
      {"http://cloud.example.com#@127.0.0.1", false},
      {"http://a@cloud.example.com@127.0.0.1", false},    // two '@'
      {"http://cloud.example.com\\@127.0.0.1", false},
      {"http://127.0.0.1.evil.com", false},
      {"http://localhost.evil", false},
      {"http://x.localhost", false},
      {"http://localhost.", false},
      {"http://127.1", false},
      {"http://0x7f000001", false},
      {"http://0127.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://[::ffff:127.0.0.1]", false},
      {"http://[::1%25lo]", false},
      {"http://[::1]x", false},
      {"http://127.0.0.1:80x", false},
      {"http://127.0.0.1 :80", false},
      {"http://cloud.example.com", false},
      {"HTTP://cloud.example.com", false},
      {"ws://cloud.example.com", false},
      {"cloud.example.com", false},  // libcurl's guess: http
      {"127.0.0.1:8080", true},
      {"https:/cloud.example.com", false},  // not https:// as written
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RouteOf(c.url) != TokenRoute::kClearText, c.allowed) << c.url;
    ReportSettings settings;
    settings.server_url = c.url;
    EXPECT_EQ(TokenMayGo(settings), c.allowed) << c.url;
    settings.allow_http = true;
    EXPECT_TRUE(TokenMayGo(settings)) << c.url;
  }
  EXPECT_EQ(UrlHost("HTTP://gw:pw@Cloud.Test:8080/x"), "Cloud.Test");
  EXPECT_EQ(UrlHost("http://[fe80::1]:8080"), "fe80::1");
  EXPECT_EQ(UrlHost("cloud.test"), "cloud.test");
}

TEST_F(Upload, LongAnswerIsCutInTheRecord) {
  stub_.Respond(500, std::string(200000, 'x'));
  EXPECT_EQ(Post().outcome, Outcome::kFailed);
  EXPECT_EQ(log_.Count("ERROR", "Server Error ( 500 ) : " + std::string(65536, 'x')), 1u);
}

TEST_F(Upload, FailuresBeforeTheServer) {
  settings_.server_url = "http://127.0.0.1:1";
  UploadResult result = Post();
  EXPECT_EQ(result.outcome, Outcome::kUnsent);
  EXPECT_EQ(result.failure, FailureClass::kConnect);
  EXPECT_EQ(log_.Count("WARN ", "Failed to connect() to host."), 1u);

  // Plain http to another host: not even looked up, and no record (the
  // daemon writes one at start), unless allow_http is on.
  settings_.server_url = "http://no-such-host.invalid:8080";
  result = Post();
  EXPECT_EQ(result.outcome, Outcome::kUnsent);
  EXPECT_EQ(result.failure, FailureClass::kPlainHttp);
  EXPECT_EQ(result.text, PlainHttpRefusal(settings_.server_url));
  EXPECT_EQ(log_.Lines().size(), 1u);
  settings_.allow_http = true;
  result = Post();
  EXPECT_EQ(result.outcome, Outcome::kUnsent);
  EXPECT_EQ(result.failure, FailureClass::kResolve);
  EXPECT_EQ(log_.Count("WARN ", "Couldn't resolve host."), 1u);

  // TLS to a plain server: may have reached it, one warning with libcurl's text.
  settings_.server_url = "https" + stub_.Url().substr(4);
  result = Post();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.failure, FailureClass::kTls);
  EXPECT_FALSE(result.http);
  EXPECT_EQ(log_.CountContaining("WARN ", "Report not confirmed : "), 1u);

  // A time-out.
  settings_.server_url = stub_.Url();
  settings_.transfer_timeout_ms = 300;
  stub_.Respond(200, "", {}, std::chrono::seconds(3));
  result = Post();
  EXPECT_EQ(result.outcome, Outcome::kFailed);
  EXPECT_EQ(result.failure, FailureClass::kTimeout);
  EXPECT_EQ(log_.Count("WARN ", "Report not confirmed : Timeout was reached"), 1u);

  // Cancelled by the daemon: no record, nothing judged.
  settings_.transfer_timeout_ms = 30000;
  result = ReportSensorData(settings_, kBody, "", [] { return true; });
  EXPECT_EQ(result.failure, FailureClass::kNone);
  EXPECT_EQ(log_.Count("WARN "), 4u);
  EXPECT_EQ(log_.Count("ERROR"), 0u);
}

TEST(UploadJudgement, CodeTable) {
  testsupport::LogCapture log;
  struct Case {
    bool http;
    long code;
    Outcome outcome;
  } cases[] = {
      {true, 200, Outcome::kDelivered}, {true, 299, Outcome::kDelivered}, {true, 300, Outcome::kFailed},
      {true, 399, Outcome::kFailed},    {true, 400, Outcome::kRefused},   {true, 401, Outcome::kFailed},
      {true, 403, Outcome::kFailed},    {true, 404, Outcome::kFailed},    {true, 408, Outcome::kFailed},
      {true, 413, Outcome::kTooLarge},  {true, 415, Outcome::kRefused},   {true, 422, Outcome::kRefused},
      {true, 429, Outcome::kFailed},    {true, 500, Outcome::kFailed},    {true, 504, Outcome::kFailed},
      {false, 6, Outcome::kUnsent},     {false, 7, Outcome::kUnsent},     {false, 28, Outcome::kFailed},
      {false, 52, Outcome::kFailed},    {false, 56, Outcome::kFailed},    {false, 60, Outcome::kFailed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeResponse(c.http, c.code, "x").outcome, c.outcome) << c.code;
  }
  // HTTP 6 and 7 are not libcurl's codes.
  EXPECT_EQ(JudgeResponse(true, 7, "x").outcome, Outcome::kFailed);
  EXPECT_EQ(log.Count("VERB ", "x"), 2u);
  EXPECT_EQ(log.Count("ERROR", "Server Error ( 400 ) : x"), 1u);
  EXPECT_EQ(log.Count("WARN ", "Couldn't resolve host."), 1u);
  EXPECT_EQ(log.Count("WARN ", "Failed to connect() to host."), 1u);
  EXPECT_EQ(log.Lines().size(), std::size(cases) + 1);
}

TEST(UploadJudgement, RetryAfterInSecondsOrAsADate) {
  const long now = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  EXPECT_EQ(ParseRetryAfter("7", now), 7);
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), 0);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:14:20 GMT", now), 60);
  EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), 0);  // past
  EXPECT_GT(ParseRetryAfter("99999999999999", now), 3600);
  for (const char* bad : {"", "soon", "-5", "7s"}) EXPECT_EQ(ParseRetryAfter(bad, now), -1) << bad;
  // After 2038, where time_t has 64 bits and long may have 32 (musl on MIPS32).
  if (sizeof(time_t) >= 8) {
    const int64_t later = 4107542399;  // Sun, 28 Feb 2100 23:59:59 GMT
    EXPECT_EQ(ParseRetryAfter("Mon, 01 Mar 2100 00:00:59 GMT", later), 60);
    EXPECT_EQ(ParseRetryAfter("Tue, 14 Nov 2023 22:14:20 GMT", later), 0);
  }
}

}  // namespace
