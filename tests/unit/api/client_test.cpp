/*
 * Drives the backend client against a fake backend and checks both ends: what the backend recorded
 * and what the caller got back. The fixture starts a backend holding four subscriptions and points
 * a client at it; a test then calls an endpoint and compares targets, headers, result or error
 * text. Where a special answer is needed, Override replaces the reply for one path and stays in
 * force until the next Override of that path. The request log grows with each call, so tests that
 * read entry 0 or count entries call ClearRequests first. Path normalisation and the displayed
 * addresses are tested without a backend.
 */
#include "core/api/client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "fakes/fake_backend.h"
#include "fakes/test_tls.h"

namespace tavrio::api {
namespace {

using fakes::FakeBackend;
using fakes::RecordedRequest;
using fakes::Reply;
using namespace std::chrono_literals;

models::Request subscription(const std::string& id, const std::string& status) {
  models::Request r;
  r.PublicRequestID = id;
  r.SimplifiedStatus = status;
  r.KeyLimit = 2;
  r.User.Email = id + "@example.test";
  r.PaymentLink = "https://pay.example/" + id;
  return r;
}

// Each test gets a new fixture object, so overrides, recorded requests and a changed base address
// do not carry over. The environment does carry over, as it belongs to the process.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(backend.Start().ok());
    backend.PutRequest(subscription("paid-1", "paid"));
    backend.PutRequest(subscription("trial-1", "trial"));
    backend.PutRequest(subscription("gone-1", "deleted"));
    backend.PutRequest(subscription("expired-1", "expired"));
    // The extra slashes on the base are deliberate: the exact targets expected below start with a
    // single slash, so they hold only if the client trims the base and joins the path cleanly.
    client = Client::NewClient(backend.BaseURL() + "//", "tavrio-desktop/1.0.0.7", "dev-1", "2.1", 5s,
                               "/client-api/v1/download-awg-key");
    unsetenv("VLESS_DEV_CONFIG_PATH");
  }
  // Declared before the client, so it is destroyed after it: members go in reverse order.
  FakeBackend backend;
  std::shared_ptr<Client> client;
  Context ctx = Context::Background();
};

// Seven calls produce eight requests, because a download that is not forced looks the subscription
// up first.
TEST_F(ClientTest, EveryEndpointSendsItsRequestWithTheThreeHeaders) {
  ASSERT_TRUE(client->GetRequest(ctx, "paid-1").ok());
  ASSERT_TRUE(client->DownloadAWGKey(ctx, "paid-1", "", "DE", false).ok());
  ASSERT_TRUE(client->GetOTPCode(ctx, "a@b.c", "login", "").ok());
  ASSERT_TRUE(client->CheckOTPCode(ctx, "a@b.c", "123456").ok());
  ASSERT_TRUE(client->GetCountries(ctx).ok());
  ASSERT_TRUE(client->CheckChangeServer(ctx, "paid-1", "tavrio", "NL").ok());
  ASSERT_TRUE(client->ChangeServer(ctx, "paid-1", "", "").ok());

  struct Want {
    const char* method;
    const char* target;
    const char* body;  // nullptr: no body
  };
  // Rows follow the order of the calls. The second get-request row is the lookup made by
  // DownloadAWGKey, and the download row follows it. Empty arguments must be left out altogether,
  // not sent as empty values: ChangeServer with two empty strings posts public_request_id alone.
  const Want want[] = {
      {"GET", "/client-api/v1/get-request?public_request_id=paid-1", nullptr},
      {"GET", "/client-api/v1/get-request?public_request_id=paid-1", nullptr},
      {"GET", "/client-api/v1/download-awg-key?public_request_id=paid-1&iso_country_code=DE", nullptr},
      {"POST", "/client-api/v1/request-email-verification", R"({"email":"a@b.c","reason":"login"})"},
      {"POST", "/client-api/v1/check-email-otp", R"({"email":"a@b.c","otp_code":"123456"})"},
      {"GET", "/client-api/v1/countries", nullptr},
      {"GET", "/client-api/v1/check-change-server?public_request_id=paid-1&key_type=tavrio&iso_country_code=NL", nullptr},
      {"POST", "/client-api/v1/change-server", R"({"public_request_id":"paid-1"})"},
  };
  auto got = backend.Requests();
  // Must stop the test on a mismatch, since the loop indexes want by the number of recorded
  // requests.
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(want[i].target);
    EXPECT_EQ(got[i].method, want[i].method);
    EXPECT_EQ(got[i].target, want[i].target);
    EXPECT_EQ(got[i].Header("user-agent"), "tavrio-desktop/1.0.0.7");
    EXPECT_EQ(got[i].Header("x-device-id"), "dev-1");
    EXPECT_EQ(got[i].Header("x-supported-awg-version"), "2.1");
    if (want[i].body) {
      EXPECT_EQ(got[i].body, want[i].body);
      EXPECT_EQ(got[i].Header("content-type"), "application/json");
    } else {
      EXPECT_EQ(got[i].body, "");
      EXPECT_EQ(got[i].Header("content-type"), "");
    }
  }
}

// Only status 200 counts as success, so 201 and 204 are errors too. An error body with a filled
// error object yields a coded API error; any other body is quoted after the status number.
TEST_F(ClientTest, StatusMapping) {
  struct Case {
    const char* name;
    Reply reply;
    std::string wantText;  // empty: success
    // Empty when the error is expected to carry no API code.
    std::string wantCode;
  };
  // A 200 with an error object still succeeds here: GetRequest hands the object to the caller in
  // the result. With "error":null there is nothing to decode into a code, so the 404 row expects
  // the plain status text.
  const Case cases[] = {
      {"200 with an error object", {200, R"({"data":null,"error":{"code":"x","localized_message":"m"}})"}, "", ""},
      {"403 with an error envelope",
       {403, R"({"error":{"code":"key_limit_exceeded","localized_message":"Лимит"}})"},
       "API Error [key_limit_exceeded]: Лимит",
       "key_limit_exceeded"},
      {"502 with HTML", {502, "<html><body>Bad Gateway</body></html>", "text/html"},
       "API error (status 502): <html><body>Bad Gateway</body></html>", ""},
      {"204", {204, ""}, "API error (status 204): ", ""},
      {"201 counts as an error", {201, "{}"}, "API error (status 201): {}", ""},
      {"404 with a null error", {404, R"({"error":null})"}, R"(API error (status 404): {"error":null})", ""},
      {"200 with truncated JSON", {200, R"({"data":{"req)"}, "failed to decode response: unexpected end of JSON input", ""},
      {"200 with a wrong type", {200, R"({"data":{"request":{"key_limit":"2"}}})"}, "failed to decode response: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by value, so the handler owns its copy and does not depend on the loop
    // variable.
    backend.Override("/client-api/v1/get-request", [r = c.reply](const RecordedRequest&) { return r; });
    auto res = client->GetRequest(ctx, "paid-1");
    if (c.wantText.empty()) {
      ASSERT_TRUE(res.ok()) << res.error().Text();
      ASSERT_TRUE(res->Error.has_value());
      EXPECT_EQ(res->Error->Code, "x");
      continue;
    }
    ASSERT_FALSE(res.ok());
    // rfind with position 0 is a "starts with" test. It lets a row fix only the stable part of the
    // message, as the wrong-type row does by leaving out the decoder's detail.
    EXPECT_EQ(res.error().Text().rfind(c.wantText, 0), 0u) << res.error().Text();
    const auto* apiErr = models::AsAPIError(res.error());
    EXPECT_EQ(apiErr ? apiErr->Code : "", c.wantCode);
  }
}

TEST_F(ClientTest, HostileBodiesFailCleanly) {
  // 200,000 levels against a decoder limit of 64. The same text is also sent with status 500,
  // where it is only quoted.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // 4,194,304 letters plus 13 bytes of tags, 4,194,317 bytes in total; the quoted text further
  // down must state this size.
  const std::string big = "<html>" + std::string(4 << 20, 'x') + "</html>";
  // Large answers take a while on a loaded or instrumented build; the limit
  // here is not what is under test.
  auto patient = Client::NewClient(backend.BaseURL(), "ua", "dev", "2.1", 120s, "");
  struct Case {
    const char* name;
    Reply reply;
    std::string wantPrefix;
  };
  // The large JSON string is well formed and fails because data is a string where an object is
  // expected. The binary row passes its length, 4, explicitly: the text starts with a zero byte,
  // and without the length the string would be empty.
  const Case cases[] = {
      {"deeply nested", {200, deep}, "failed to decode response: JSON nested deeper than 64 levels"},
      {"deeply nested error body", {500, deep}, "API error (status 500): [[["},
      {"large HTML", {502, big, "text/html"}, "API error (status 502): <html>xxx"},
      {"large JSON string", {200, "{\"data\":\"" + std::string(4 << 20, 'y') + "\"}"}, "failed to decode response: "},
      {"binary", {200, std::string("\x00\xff\xfe{", 4)}, "failed to decode response: invalid character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.Override("/client-api/v1/get-request", [r = c.reply](const RecordedRequest&) { return r; });
    auto res = patient->GetRequest(ctx, "paid-1");
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text().rfind(c.wantPrefix, 0), 0u) << res.error().Text().substr(0, 120);
  }
  // A large body is quoted by its start and its length only, whether it is
  // a page or an error envelope with a huge message; the code stays whole
  // in the payload.
  struct Quoted {
    const char* name;
    Reply reply;
    std::string want;
  };
  const std::string cyrillic = [] {
    std::string s;
    // Each letter takes two bytes in UTF-8, so a cut at byte 200 falls exactly between the 100th
    // and the 101st.
    for (int i = 0; i < 150; ++i) s += "ж";  // 300 bytes
    return s;
  }();
  const std::string huge = std::string(1 << 20, 'm');
  // The quote keeps 200 bytes: for the page that is 6 bytes of "<html>" plus 194 letters. A cut
  // page or plain body is followed by its full length, a cut envelope message by the ellipsis
  // alone. The envelope row must stay last, because the checks after the loop rely on its override
  // still being active.
  const Quoted quoted[] = {
      {"large page", {502, big, "text/html"},
       "API error (status 502): <html>" + std::string(194, 'x') + "… (" + std::to_string(big.size()) + " bytes)"},
      {"cut between two-byte letters", {500, cyrillic, "text/plain"},
       "API error (status 500): " + cyrillic.substr(0, 200) + "… (300 bytes)"},
      {"short body stays whole", {503, "upstream down", "text/plain"}, "API error (status 503): upstream down"},
      {"huge message in an envelope", {403, R"({"error":{"code":"blocked","localized_message":")" + huge + R"("}})"},
       "API Error [blocked]: " + std::string(200, 'm') + "…"},
  };
  for (const auto& c : quoted) {
    SCOPED_TRACE(c.name);
    backend.Override("/client-api/v1/get-request", [r = c.reply](const RecordedRequest&) { return r; });
    auto res = patient->GetRequest(ctx, "paid-1");
    ASSERT_FALSE(res.ok());
    // Compares the whole text, unlike the prefix checks above, so anything added after the cut is
    // noticed.
    EXPECT_EQ(res.error().Text(), c.want);
  }
  // Shortening applies to the text only. The error object still carries the code and the full
  // message of 1,048,576 letters.
  ASSERT_TRUE(models::HasAPICode(patient->GetRequest(ctx, "paid-1").error(), "blocked"));
  EXPECT_EQ(models::AsAPIError(patient->GetRequest(ctx, "paid-1").error())->LocalizedMessage, huge);
}

// Unlike GetRequest, GetCountries turns an error object in a 200 answer into a failure. A data
// object without a list counts as an empty list, while an answer with neither data nor error is an
// error.
TEST_F(ClientTest, CountriesAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string wantErr;
    // Read only for rows that expect success.
    size_t wantCount;
  };
  const Case cases[] = {
      {"list", R"({"data":{"countries":[{"country_label":"DE","iso_country_code":"DE"}]}})", "", 1},
      {"empty list", R"({"data":{"countries":[]}})", "", 0},
      {"data without list", R"({"data":{}})", "", 0},
      {"error object", R"({"error":{"code":"c","localized_message":"m"}})", "API Error [c]: m", 0},
      {"neither", R"({})", "empty countries response", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.Override("/client-api/v1/countries", [b = c.body](const RecordedRequest&) { return Reply{200, b}; });
    auto res = client->GetCountries(ctx);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(res.ok());
      EXPECT_EQ(res.error().Text(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->size(), c.wantCount);
  }
}

// Without force, the subscription's status decides: trial passes, deleted and expired fail with
// different errors.
TEST_F(ClientTest, DownloadChecksTheSubscriptionUnlessForced) {
  auto ok = client->DownloadAWGKey(ctx, "trial-1", "", "", false);
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_NE(ok->RawConfig.find("[Interface]"), std::string::npos);

  auto gone = client->DownloadAWGKey(ctx, "gone-1", "", "", false);
  ASSERT_FALSE(gone.ok());
  // Nothing follows the colon because the message is empty; callers recognise this case by its
  // code, not by its text.
  EXPECT_EQ(gone.error().Text(), "API Error [request_deleted]: ");
  EXPECT_TRUE(models::HasAPICode(gone.error(), "request_deleted"));

  auto expired = client->DownloadAWGKey(ctx, "expired-1", "", "", false);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().Text(), "request is not a trial or paid");

  // The lookup's own failure is returned as it is.
  auto unknown = client->DownloadAWGKey(ctx, "nobody", "", "", false);
  ASSERT_FALSE(unknown.ok());
  EXPECT_TRUE(models::HasAPICode(unknown.error(), "request_not_found"));

  // Drops the requests of the earlier calls, so that exactly one entry proves the forced download
  // made no lookup. The expired subscription, refused above, now gets its key.
  backend.ClearRequests();
  auto forced = client->DownloadAWGKey(ctx, "expired-1", "", "", true);
  ASSERT_TRUE(forced.ok()) << forced.error().Text();
  auto reqs = backend.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/client-api/v1/download-awg-key?public_request_id=expired-1&force_update_device=true");
}

TEST_F(ClientTest, DownloadAddressesAndEncoding) {
  backend.Override("/custom/path", [](const RecordedRequest&) { return Reply{200, "RAW TEXT\n", "text/plain"}; });
  struct Case {
    std::string id, path, country;
    bool force;
    std::string wantTarget;
  };
  // In the query a space becomes "+", "&" becomes %26, "/" becomes %2F and "é" its two UTF-8
  // bytes, %C3%A9. A path that already has a query is continued with "&", otherwise "?" starts
  // one. Both paths lack the leading slash, which the client adds.
  const Case cases[] = {
      {"a b&c/é", "custom/path?x=1", "", true, "/custom/path?x=1&public_request_id=a+b%26c%2F%C3%A9&force_update_device=true"},
      {"id", "custom/path", "D E", true, "/custom/path?public_request_id=id&iso_country_code=D+E&force_update_device=true"},
  };
  for (const auto& c : cases) {
    backend.ClearRequests();
    auto res = client->DownloadAWGKey(ctx, c.id, c.path, c.country, c.force);
    ASSERT_TRUE(res.ok()) << res.error().Text();
    // An answer that is not JSON comes back untouched, including its final newline.
    EXPECT_EQ(res->RawConfig, "RAW TEXT\n");
    ASSERT_EQ(backend.Requests().size(), 1u);
    EXPECT_EQ(backend.Requests()[0].target, c.wantTarget);
  }
  backend.ClearRequests();
  (void)client->GetRequest(ctx, "x&y=z");
  // Unescaped, this id would split into the parameter x and a second parameter y=z.
  EXPECT_EQ(backend.Requests()[0].target, "/client-api/v1/get-request?public_request_id=x%26y%3Dz");

  // An address that cannot form a request.
  client->SetBaseURL(backend.BaseURL() + "/\n");
  // Kept at the end of the test, as the client's base address is unusable from here on.
  auto broken = client->GetRequest(ctx, "ok");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().rfind("failed to create request: ", 0), 0u);
}

// When the variable names a file, a download from a VLESS path returns that file's contents
// instead of asking the backend.
TEST_F(ClientTest, DevelopmentSubstituteForVLESSPaths) {
  char tmpl[] = "/tmp/tavrio-vless-XXXXXX";
  // mkstemp writes the final name into tmpl, which is why it is an array and not a pointer to a
  // literal. Only the name is needed, so the descriptor is closed at once.
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the client reads it.
  std::ofstream(tmpl) << R"({"data":{}})";
  // The blanks around the path check that the client trims the value.
  setenv("VLESS_DEV_CONFIG_PATH", (std::string("  ") + tmpl + " ").c_str(), 1);

  backend.ClearRequests();
  // An expired subscription without force would normally be refused, so success here, with no
  // request recorded, shows that the status lookup is skipped as well.
  auto res = client->DownloadAWGKey(ctx, "expired-1", "/vless-api/v1/key", "", false);
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->RawConfig, R"({"data":{}})");
  EXPECT_TRUE(backend.Requests().empty());

  // Not a VLESS path: the backend is asked as usual.
  (void)client->DownloadAWGKey(ctx, "paid-1", "vless-apix/", "", true);
  // The download was forced, so no lookup adds a second entry.
  ASSERT_EQ(backend.Requests().size(), 1u);
  EXPECT_EQ(backend.Requests()[0].path, "/vless-apix/");

  // The variable stays set while its file disappears. The client must then report the failed read,
  // with the trimmed path, and not fall back to the backend.
  unlink(tmpl);
  auto missing = client->DownloadAWGKey(ctx, "paid-1", "vless-api/", "", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(),
            std::string("read VLESS_DEV_CONFIG_PATH=") + tmpl + ": open " + tmpl + ": No such file or directory");
  // A failed ASSERT above returns before this line; SetUp clears the variable again for the next
  // test of the fixture.
  unsetenv("VLESS_DEV_CONFIG_PATH");
}

// Leading slashes are ignored, but "vless-api/" must be the first segment and must include its
// closing slash.
TEST(IsVLESSPathTest, Cases) {
  EXPECT_TRUE(isVLESSPath("vless-api/"));
  EXPECT_TRUE(isVLESSPath("//vless-api/v1/x"));
  EXPECT_FALSE(isVLESSPath("vless-api"));
  EXPECT_FALSE(isVLESSPath("client-api/v1/vless-api/"));
  EXPECT_FALSE(isVLESSPath(""));
}

// The reply is held back long enough to outlast the three ways of giving up tried here: the
// client's own limit, a cancelled context and a context deadline.
TEST_F(ClientTest, TimeoutAndCancellation) {
  backend.Override("/client-api/v1/get-request", [](const RecordedRequest&) { return Reply{200, "{}", "application/json", 1500}; });
  auto shortClient = Client::NewClient(backend.BaseURL(), "ua", "dev", "2.1", 200ms, "");
  auto timedOut = shortClient->GetRequest(ctx, "paid-1");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_EQ(timedOut.error().Text().rfind("failed to execute request: Get \"" + backend.BaseURL(), 0), 0u)
      << timedOut.error().Text();
  EXPECT_TRUE(IsDeadlineExceeded(timedOut.error()));

  Context c = Context::WithCancel(ctx);
  // The thread uses c by reference and is joined before the next ASSERT; returning from the test
  // with a joinable thread would terminate the process.
  std::thread canceller([&] {
    std::this_thread::sleep_for(150ms);
    c.Cancel();
  });
  auto cancelled = client->GetRequest(c, "paid-1");
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  // Cancellation has to stay distinguishable from a timeout, which is why a different predicate is
  // used than for the limits.
  EXPECT_TRUE(IsCanceled(cancelled.error())) << cancelled.error().Text();

  // The context's 100 ms are shorter than the client's 5 s, so the earlier of the two ends the
  // call.
  auto deadline = client->GetRequest(Context::WithTimeout(ctx, 100ms), "paid-1");
  ASSERT_FALSE(deadline.ok());
  EXPECT_TRUE(IsDeadlineExceeded(deadline.error()));
}

TEST(ClientTLSTest, TrustsOnlyTheGivenCertificate) {
  // Created before the backend, which receives only a raw pointer to it, and therefore destroyed
  // after it.
  auto cert = fakes::TestCertificate::Make();
  ASSERT_TRUE(cert.ok()) << cert.error().Text();
  FakeBackend backend;
  backend.UseTLS(cert->get());
  ASSERT_TRUE(backend.Start().ok());
  models::Request r;
  r.PublicRequestID = "p";
  r.SimplifiedStatus = "paid";
  backend.PutRequest(r);
  const auto ctx = Context::Background();

  http::Transport transport;
  transport.caFile = (*cert)->certFile();
  // This client brings its own transport and its own 5 s limit, so NewClient is given 0 ms.
  auto trusting = std::make_shared<HTTPClient>(HTTPClient{http::Client{transport}, 5s});
  auto good = Client::NewClient(backend.BaseURL(), "ua", "dev", "2.1", 0ms, "", trusting);
  auto res = good->GetRequest(ctx, "p");
  ASSERT_TRUE(res.ok()) << res.error().Text();
  EXPECT_EQ(res->RequestOrNull()->SimplifiedStatus, "paid");

  // Same server, but without the certificate file: the handshake must fail, and it is reported
  // like any other failed connection.
  auto plain = Client::NewClient(backend.BaseURL(), "ua", "dev", "2.1", 5s, "");
  auto refused = plain->GetRequest(ctx, "p");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("failed to execute request: ", 0), 0u);
}

// Trailing slashes are cut from the base while those after the scheme stay, and leading slashes
// are cut from the path. "///" leaves nothing, so the default download path applies.
TEST(ClientFieldsTest, NormalisesBaseAndPath) {
  auto c = Client::NewClient("https://api.example//", "ua", "d", "2.1", 0ms, "///");
  EXPECT_EQ(c->BaseURL(), "https://api.example");
  EXPECT_EQ(c->AWGDownloadPath(), "client-api/v1/download-awg-key");
  c->SetBaseURL("https://other.example/v2//");
  EXPECT_EQ(c->BaseURL(), "https://other.example/v2");
  auto d = Client::NewClient("b", "ua", "d", "2.1", 0ms, "//x/y");
  EXPECT_EQ(d->AWGDownloadPath(), "x/y");
}

TEST(UpdateDisplayIPsTest, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantClient, wantServer;
  };
  // The mask, the port and the IPv6 brackets are stripped, key names match in any case, and the
  // last matching line wins. A VLESS envelope supplies the first proxy's server and clears the
  // client address; if it has no usable server, both old values stay.
  const Case cases[] = {
      {"config", "[Interface]\nAddress = 10.8.0.2/32\n[Peer]\nEndpoint = 203.0.113.5:443\n", "10.8.0.2", "203.0.113.5"},
      {"bare host endpoint", "Endpoint = vpn.example.com\n", "old-c", "vpn.example.com"},
      {"ipv6 endpoint, CRLF, lower case", "address=fd00::2/128\r\nendpoint = [2001:db8::1]:51820\r\n", "fd00::2", "2001:db8::1"},
      {"last line wins", "Address = 10.0.0.1/32\nAddress = 10.0.0.9\nEndpoint = a:1\nEndpoint = b:2", "10.0.0.9", "b"},
      {"nothing known", "[Interface]\nPrivateKey = x\n", "old-c", "old-s"},
      {"lines without =", "Address 10.0.0.1\nEndpoint\n", "old-c", "old-s"},
      {"vless envelope", R"( {"data":{"mihomo_config":{"proxies":[{"server":"198.51.100.7"},{"server":"x"}]}}})", "", "198.51.100.7"},
      {"vless without proxies", R"({"data":{"mihomo_config":{"proxies":[]}}})", "old-c", "old-s"},
      {"vless without data", R"({"other":1})", "old-c", "old-s"},
      {"vless empty server", R"({"data":{"mihomo_config":{"proxies":[{"server":""}]}}})", "old-c", "old-s"},
      {"vless undecodable", R"({"data":{"mihomo_config":{"proxies":[{"server":5}]}}})", "old-c", "old-s"},
      {"broken json", "{not json", "old-c", "old-s"},
  };
  for (const auto& c : cases) {
    auto cl = Client::NewClient("b", "ua", "d", "2.1", 0ms, "");
    // Seeds known values through the same parser, "old-s:1" becoming old-s. Without them, a text
    // that changes nothing could not be told from one that clears the addresses.
    cl->UpdateDisplayIPs("Address = old-c\nEndpoint = old-s:1");
    cl->UpdateDisplayIPs(c.text);
    EXPECT_EQ(cl->LastClientIP(), c.wantClient) << c.name;
    EXPECT_EQ(cl->LastServerIP(), c.wantServer) << c.name;
  }
}

}  // namespace
}  // namespace tavrio::api
