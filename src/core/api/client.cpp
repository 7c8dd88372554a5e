/*
 * Talks to the backend's client API and keeps the addresses shown to the user. Request methods
 * build an address from the base URL and go through send, which adds the identifying headers and
 * turns a status other than 200 into an error; decodeBody then parses JSON answers, while a
 * downloaded configuration is returned as raw text. UpdateDisplayIPs separately extracts the
 * client and server addresses from such a configuration. The mutex guards the base URL and those
 * two addresses, and it is held only to copy or store them, not during a request.
 */
#include "core/api/client.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/log_text.h"
#include "base/strings.h"
#include "base/text_clip.h"
#include "core/models/json_io.h"
#include "platform/files.h"

namespace tavrio::api {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};

// A request whose address holds control characters or blanks cannot be built.
Status checkURL(const std::string& url) {
  // The characters are read as unsigned so that bytes from 0x80 up, as in UTF-8 text, pass; as
  // signed values they would compare below 0x20 and be refused.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return Error(fmt::format("parse {}: net/url: invalid control character in URL", gofmt::Quote(url)));
    }
  }
  return OK();
}

// Go's net.SplitHostPort host part; nullopt when the value has no port.
std::optional<std::string> splitHost(const std::string& hostport) {
  // A bracketed host must be followed directly by a colon, with no further bracket or colon after
  // it. In "[::1]:443" the closing bracket is at index 4, so substr(1, 3) returns "::1".
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string::npos) return std::nullopt;
    if (end + 1 >= hostport.size() || hostport[end + 1] != ':') return std::nullopt;
    if (hostport.find_first_of("[]", end + 1) != std::string::npos) return std::nullopt;
    if (hostport.find(':', end + 2) != std::string::npos) return std::nullopt;
    return hostport.substr(1, end - 1);
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = hostport.substr(0, colon);
  // An IPv6 address without brackets can't be told apart from a host with a port, so it counts as
  // having none.
  if (host.find(':') != std::string::npos) return std::nullopt;  // too many colons
  if (host.find_first_of("[]") != std::string::npos) return std::nullopt;
  return host;
}

// The first proxy's server of a VLESS envelope; nullopt when the envelope
// does not decode or names none.
std::optional<std::string> vlessServer(std::string_view text) {
  auto parsed = models::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const auto& root = *parsed;
  auto data = root.find("data");
  if (data == root.end() || data->is_null()) return std::nullopt;
  if (!data->is_object()) return std::nullopt;
  auto mc = data->find("mihomo_config");
  if (mc == data->end() || mc->is_null()) return std::nullopt;
  if (!mc->is_object()) return std::nullopt;
  auto proxies = mc->find("proxies");
  if (proxies == mc->end() || proxies->is_null()) return std::nullopt;
  if (!proxies->is_array()) return std::nullopt;
  // The whole list is checked before the first entry is used: an entry of the wrong type, or a
  // server that isn't a string, voids the envelope even if the first proxy is fine. Null entries
  // pass here, but a null in first place still yields nothing below.
  for (const auto& p : *proxies) {
    if (p.is_null()) continue;
    if (!p.is_object()) return std::nullopt;
    auto s = p.find("server");
    if (s != p.end() && !s->is_null() && !s->is_string()) return std::nullopt;
  }
  if (proxies->empty()) return std::nullopt;
  const auto& first = (*proxies)[0];
  if (!first.is_object()) return std::nullopt;
  auto s = first.find("server");
  if (s == first.end() || !s->is_string() || s->get<std::string>().empty()) return std::nullopt;
  return s->get<std::string>();
}

}  // namespace

std::shared_ptr<Client> Client::NewClient(const std::string& baseURL, std::string userAgent, std::string deviceID,
                                          std::string supportedAWGVersion, std::chrono::milliseconds timeout,
                                          const std::string& awgDownloadPath, std::shared_ptr<const HTTPClient> httpClient) {
  std::shared_ptr<Client> c(new Client());
  // Leading slashes go because the download address puts its own slash between the base URL and
  // this path.
  c->awgDownloadPath = strings::TrimLeft(awgDownloadPath, "/");
  if (c->awgDownloadPath.empty()) c->awgDownloadPath = "client-api/v1/download-awg-key";
  // The timeout argument matters only when no HTTP client is passed in; a supplied one keeps its
  // own. Zero or a negative value selects the 30-second default.
  if (!httpClient) {
    auto own = std::make_shared<HTTPClient>();
    own->timeout = timeout.count() > 0 ? timeout : std::chrono::milliseconds(kDefaultTimeout);
    httpClient = std::move(own);
  }
  c->httpClient = std::move(httpClient);
  // The request methods append paths that begin with a slash, so trailing ones are removed here
  // and in SetBaseURL to avoid doubling them.
  c->baseURL = strings::TrimRight(baseURL, "/");
  c->userAgent = std::move(userAgent);
  c->deviceID = std::move(deviceID);
  c->supportedAWGVersion = std::move(supportedAWGVersion);
  return c;
}

void Client::SetBaseURL(const std::string& url) {
  std::string v(strings::TrimRight(url, "/"));
  std::lock_guard lk(mu);
  baseURL = std::move(v);
}

// Returns a copy made under the lock, so a request keeps a consistent address even if SetBaseURL
// runs meanwhile.
std::string Client::BaseURL() const {
  std::lock_guard lk(mu);
  return baseURL;
}

std::string Client::LastClientIP() const {
  std::lock_guard lk(mu);
  return LastClientIP_;
}

std::string Client::LastServerIP() const {
  std::lock_guard lk(mu);
  return LastServerIP_;
}

// Prefers the backend's own error object, whose code callers can act on. A body that isn't a JSON
// object, has no "error" or holds one that doesn't decode falls through to the text form, the only
// one that mentions the HTTP status.
Error parseAPIError(long status, const std::string& body) {
  auto parsed = models::Parse(body);
  if (parsed.ok() && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end() && !it->is_null()) {
      auto e = models::APIError::FromJSON(*it);
      if (e.ok()) return e->ToError();
    }
  }
  // The body may be a whole error page: the text quotes its start and says
  // how long it was.
  std::string quoted = ClipText(body);
  if (body.size() > kQuotedBodyBytes) quoted += fmt::format(" ({} bytes)", body.size());
  return Error(fmt::format("API error (status {}): {}", status, quoted));
}

// Returns the body of a 200 answer unparsed. Other statuses, including the remaining 2xx ones, go
// to parseAPIError. A null body means the request carries no content and no Content-Type.
Result<std::string> Client::send(const Context& ctx, const std::string& method, const std::string& url,
                                 const models::OrderedJson* body) {
  http::Request req;
  req.method = method;
  req.url = url;
  if (body) req.body = models::Marshal(*body);
  // Query values are escaped by the callers, but the base URL and a download path are inserted as
  // they are, so a stray blank or line break is caught here before anything is sent.
  if (auto s = checkURL(url); !s.ok()) return Error::Wrap("failed to create request", s.error());
  req.headers = {
      {"User-Agent", userAgent},
      {"X-Device-Id", deviceID},
      {"X-Supported-Awg-Version", supportedAWGVersion},
  };
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.timeout = httpClient->timeout;

  auto resp = httpClient->client.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("failed to execute request", resp.error());
  if (resp->status != 200) return parseAPIError(resp->status, resp->body);
  return std::move(resp->body);
}

template <typename T>
static Result<T> decodeBody(Result<std::string> body) {
  // A failed request is passed on without a prefix, so the caller gets the same error that send
  // produced; only a parse failure is marked as a decoding problem.
  if (!body.ok()) return body.error();
  auto v = models::Decode<T>(*body);
  if (!v.ok()) return Error::Wrap("failed to decode response", v.error());
  return v;
}

Result<models::DefaultResponse> Client::GetRequest(const Context& ctx, const std::string& publicRequestID) {
  // The id is escaped because characters such as & or # would otherwise end the parameter early.
  const std::string url = BaseURL() + "/client-api/v1/get-request?public_request_id=" + http::QueryEscape(publicRequestID);
  return decodeBody<models::DefaultResponse>(send(ctx, "GET", url, nullptr));
}

// Ignores leading slashes and compares the 10 characters of "vless-api/". The final slash is part
// of the match, so "/vless-api/key" qualifies while "vless-api" and "vless-apiv2/key" do not.
bool isVLESSPath(const std::string& path) {
  std::string rest(strings::TrimLeft(path, "/"));
  return rest.size() >= 10 && rest.compare(0, 10, "vless-api/") == 0;
}

// Fetches a configuration in up to two requests: unless forceUpdate is set, the state of the
// request is looked up first and only a trial or paid one goes on to the download. An empty path
// selects the client's default download path. The result is the response body as received, without
// a check of its contents.
Result<models::AWGConfig> Client::DownloadAWGKey(const Context& ctx, const std::string& publicRequestID,
                                                 const std::string& path, const std::string& isoCountryCode,
                                                 bool forceUpdate) {
  const char* env = std::getenv("VLESS_DEV_CONFIG_PATH");
  // getenv returns null for an unset variable, which a string can't be built from. Unset, empty
  // and blank values all leave the override off.
  const std::string devPath(strings::TrimSpace(env ? env : ""));
  // The local file replaces the backend for VLESS paths only, and it does so before the state
  // lookup, so no request is made at all. A file that can't be read is an error and doesn't fall
  // back to the download.
  if (!devPath.empty() && isVLESSPath(path)) {
    auto read = platform::ReadFile(devPath);
    if (!read) return Error::Wrap(fmt::format("read VLESS_DEV_CONFIG_PATH={}", devPath), read.error());
    std::string content = std::move(*read);
    log::Logf("[api] DownloadAWGKey mocked from {} ({} bytes)", devPath, content.size());
    return models::AWGConfig{std::move(content)};
  }

  if (!forceUpdate) {
    auto r = GetRequest(ctx, publicRequestID);
    if (!r.ok()) return r.error();
    const models::Request* req = r->RequestOrNull();
    // Deletion is tested before the general state check so that the caller receives the distinct
    // code request_deleted instead of the plain text error below.
    if (req && req->SimplifiedStatus == models::kStatusDeleted) {
      return models::APIError{"request_deleted", ""}.ToError();
    }
    // An answer without a request but with the backend's error object is
    // reported as that error, so its code reaches the caller.
    if (!req && r->Error) return r->Error->ToError();
    if (!req || (req->SimplifiedStatus != models::kStatusTrial && req->SimplifiedStatus != models::kStatusPaid)) {
      return Error("request is not a trial or paid");
    }
  }

  const std::string p = path.empty() ? awgDownloadPath : path;
  // The public request id is a credential for the backend: the logged
  // address shows only its last characters.
  auto address = [&](const std::string& idText) {
    std::string u = BaseURL() + "/" + p;
    // The path may already carry a query. "key?x=1" continues with "&public_request_id=", while
    // "key" starts its query with "?public_request_id=".
    u += (p.find('?') == std::string::npos ? "?public_request_id=" : "&public_request_id=") + idText;
    if (!isoCountryCode.empty()) u += "&iso_country_code=" + http::QueryEscape(isoCountryCode);
    if (forceUpdate) u += "&force_update_device=true";
    return u;
  };
  const std::string url = address(http::QueryEscape(publicRequestID));

  log::Logf("[api] DownloadAWGKey url={}", address(log::Redacted(publicRequestID)));
  auto body = send(ctx, "GET", url, nullptr);
  if (!body.ok()) return body.error();
  return models::AWGConfig{std::move(body).value()};
}

// The payload is a named local because send takes a pointer to it; it has to live until the call
// returns.
Result<models::GetOTPCodeResponse> Client::GetOTPCode(const Context& ctx, const std::string& email,
                                                      const std::string& reason, const std::string& ReferralCode) {
  const auto payload = models::GetOTPCodeRequest{email, reason, ReferralCode}.ToJSON();
  return decodeBody<models::GetOTPCodeResponse>(
      send(ctx, "POST", BaseURL() + "/client-api/v1/request-email-verification", &payload));
}

Result<models::DefaultResponse> Client::CheckOTPCode(const Context& ctx, const std::string& email,
                                                     const std::string& otpCode) {
  const auto payload = models::CheckOTPCodeRequest{email, otpCode}.ToJSON();
  return decodeBody<models::DefaultResponse>(send(ctx, "POST", BaseURL() + "/client-api/v1/check-email-otp", &payload));
}

Result<std::vector<models::Country>> Client::GetCountries(const Context& ctx) {
  auto resp = decodeBody<models::GetCountriesResponse>(send(ctx, "GET", BaseURL() + "/client-api/v1/countries", nullptr));
  if (!resp.ok()) return resp.error();
  // A 200 answer can still carry an error object, and that takes precedence over any data. An
  // answer with neither is reported as an error and not as an empty list.
  if (resp->Error) return resp->Error->ToError();
  if (resp->Data) return std::move(resp->Data->Countries);
  return Error("empty countries response");
}

Result<models::CheckChangeServerResponse> Client::CheckChangeServer(const Context& ctx,
                                                                    const std::string& publicRequestID,
                                                                    const std::string& keyType,
                                                                    const std::string& isoCountryCode) {
  std::string url = BaseURL() + "/client-api/v1/check-change-server?public_request_id=" + http::QueryEscape(publicRequestID);
  // Empty filters are left out of the query entirely, so the backend sees no parameter instead of
  // a blank one.
  if (!keyType.empty()) url += "&key_type=" + http::QueryEscape(keyType);
  if (!isoCountryCode.empty()) url += "&iso_country_code=" + http::QueryEscape(isoCountryCode);
  return decodeBody<models::CheckChangeServerResponse>(send(ctx, "GET", url, nullptr));
}

Result<models::ChangeServerResponse> Client::ChangeServer(const Context& ctx, const std::string& publicRequestID,
                                                          const std::string& keyType,
                                                          const std::string& isoCountryCode) {
  const auto payload = models::ChangeServerRequest{publicRequestID, keyType, isoCountryCode}.ToJSON();
  return decodeBody<models::ChangeServerResponse>(send(ctx, "POST", BaseURL() + "/client-api/v1/change-server", &payload));
}

// Accepts either a JSON envelope, recognised by a leading brace, or a text configuration with one
// "key = value" per line. Values that aren't found leave the stored addresses as they were, except
// that a server taken from an envelope also clears the client address.
void Client::UpdateDisplayIPs(std::string_view config) {
  const std::string trimmed(strings::TrimSpace(config));
  if (!trimmed.empty() && trimmed[0] == '{') {
    if (auto server = vlessServer(trimmed)) {
      std::lock_guard lk(mu);
      LastServerIP_ = *server;
      // Only a server is read from an envelope, so a client address kept from an earlier
      // configuration would no longer belong to it.
      LastClientIP_.clear();
    }
    // Text that starts with a brace is never tried as lines, even when no server could be read
    // from it.
    return;
  }

  std::string client, server;
  size_t start = 0;
  // The last line may lack a newline, so its end is marked by moving start past the size. For
  // "A=1\nB=2", 7 characters long, start goes 0, 4, 8 and the loop ends.
  while (start <= config.size()) {
    size_t nl = config.find('\n', start);
    std::string line(strings::TrimSpace(
        config.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start)));
    start = nl == std::string_view::npos ? config.size() + 1 : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string value(strings::TrimSpace(std::string_view(line).substr(eq + 1)));
    // Keys are compared without regard to case, but the value comes from the original line and
    // keeps its spelling. The cast to unsigned char is needed because tolower is undefined for
    // negative values other than EOF.
    std::string lower = line;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Matches by prefix, and a later matching line replaces an earlier one.
    if (lower.rfind("address", 0) == 0) {
      size_t slash = value.find('/');
      client = slash == std::string::npos ? value : value.substr(0, slash);
    } else if (lower.rfind("endpoint", 0) == 0) {
      // "host:443" gives "host"; a value that doesn't split into host and port is kept whole.
      server = splitHost(value).value_or(value);
    }
  }
  // Parsing works on local variables, so the lock is needed only for the final store and both
  // addresses change together for readers that take it.
  std::lock_guard lk(mu);
  if (!client.empty()) LastClientIP_ = client;
  if (!server.empty()) LastServerIP_ = server;
}

}  // namespace tavrio::api
