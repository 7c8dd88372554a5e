#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "base/gofmt.h"
#include "http/connection_pool.h"
#include "http/open_socket.h"
#include "platform/os_net.h"

namespace tavrio::http {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "GET" -> "Get", as request errors name their operation.
std::string opName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    op += static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(method[i]))
                                   : std::tolower(static_cast<unsigned char>(method[i])));
  }
  return op;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  const Request* req;
  const Transport* transport;
  Response resp;
  size_t received = 0;
  Error abortWith;  // set by a callback that stopped the transfer
  CURL* handle = nullptr;
  bool bodyStarted = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    if (t->req->onResponse) {
      long status = 0;
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
      if (auto st = t->req->onResponse(status, t->resp.headers); !st) {
        t->abortWith = st.error();
        return 0;
      }
    }
  }
  t->received += len;
  if (t->req->maxBodyBytes && t->received > t->req->maxBodyBytes) {
    t->abortWith = Error::WithPayload(
        fmt::format("response body exceeds {} bytes", t->req->maxBodyBytes), BodyTooLarge{t->req->maxBodyBytes});
    return 0;
  }
  if (t->req->bodySink) {
    if (auto st = t->req->bodySink(std::string_view(data, len)); !st) {
      t->abortWith = st.error();
      return 0;
    }
  } else {
    t->resp.body.append(data, len);
  }
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    t->resp.headers.clear();  // a new response (after a redirect or 100-continue)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->resp.headers.emplace_back(std::string(name), std::string(value));
  return size * n;
}

int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->req->progress && dlnow > 0) {
    t->req->progress(static_cast<uint64_t>(dlnow), static_cast<uint64_t>(dltotal));
  }
  return 0;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(user);
  return OpenSocket(*t->transport, purpose, *addr, &t->abortWith);
}

// The host and port a URL connects to; nullopt when it cannot be parsed.
std::optional<std::pair<std::string, std::string>> hostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* host = nullptr;
  char* port = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK ||
      curl_url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    curl_free(host);
    return std::nullopt;
  }
  std::pair<std::string, std::string> out{host, port};
  curl_free(host);
  curl_free(port);
  return out;
}

bool isAddressLiteral(const std::string& host) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  return host.size() > 2 && host.front() == '[' && host.back() == ']';
}

using EasyPtr = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return "";
}

std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<Response> Client::Do(const Context& ctx, const Request& req) const {
  globalInit();
  const Transport transport = own_ ? *own_ : DefaultTransport();
  const std::string what = opName(req.method) + " " + gofmt::Quote(req.url);
  if (auto err = ctx.Err()) return Error::Wrap(what, err);

  // Names resolved by the transport reach libcurl as fixed entries, so
  // libcurl's own resolver never runs for them.
  SlistPtr resolved(nullptr, curl_slist_free_all);
  if (transport.resolve) {
    auto hp = hostAndPort(req.url);
    if (!hp) return Error(what + ": invalid URL");
    if (!isAddressLiteral(hp->first)) {
      auto addrs = transport.resolve(ctx, hp->first);
      if (!addrs) return Error::Wrap(what, addrs.error());
      if (addrs->empty()) return Error::Wrap(what, Error("lookup " + hp->first + ": no such host"));
      std::string entry = hp->first + ":" + hp->second + ":";
      for (size_t i = 0; i < addrs->size(); ++i) entry += (i ? "," : "") + (*addrs)[i];
      resolved.reset(curl_slist_append(nullptr, entry.c_str()));
    }
  }

  EasyPtr easy(curl_easy_init(), curl_easy_cleanup);
  ConnectionPool* pool = transport.pool.get();
  auto release = [pool](CURLM* m) {
    if (pool) {
      pool->Give(m);
    } else if (m) {
      curl_multi_cleanup(m);
    }
  };
  std::unique_ptr<CURLM, decltype(release)> multi(pool ? static_cast<CURLM*>(pool->Take()) : curl_multi_init(),
                                                  release);
  if (!easy || !multi) return Error(what + ": cannot allocate a transfer");

  Transfer t{&req, &transport, {}, 0, {}, easy.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, transport.resolve ? 0L : 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, req.httpsOnly ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");  // gzip/deflate, decoded for us
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION,
                   transport.http1Only ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
  // Never pick a proxy up from the environment: only the transport decides.
  curl_easy_setopt(h, CURLOPT_PROXY, transport.proxy.c_str());
  if (!transport.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, transport.caFile.c_str());
  if (transport.ipv4Only) curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (transport.connectTimeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(transport.connectTimeout.count()));
  }
  if (transport.keepAlive.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(transport.keepAlive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(transport.keepAlive.count()));
  }
  if (pool) curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(pool->IdleTimeout().count()));
  if (resolved) curl_easy_setopt(h, CURLOPT_RESOLVE, resolved.get());
  if (req.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  SlistPtr headers(nullptr, curl_slist_free_all);
  bool hasExpect = false;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Expect")) hasExpect = true;
    std::string line = k;
    line.append(v.empty() ? ";" : ": ").append(v);
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  if (!hasExpect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  curl_multi_add_handle(multi.get(), h);
  CURLM* m = multi.get();
  uint64_t cbID = ctx.OnDone([m] { curl_multi_wakeup(m); });

  CURLcode result = CURLE_OK;
  bool finished = false;
  while (!finished) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) break;
    curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    if (ctx.Done()) break;
  }
  ctx.RemoveCallback(cbID);
  curl_multi_remove_handle(m, h);

  if (!finished) {
    return Error::Wrap(what, ctx.Err() ? ctx.Err() : Error("transfer failed"));
  }
  if (t.abortWith) return Error::Wrap(what, t.abortWith);
  if (result != CURLE_OK) {
    if (result == CURLE_OPERATION_TIMEDOUT) {
      return Error::Wrap(what, Error::Wrap("Client.Timeout exceeded", DeadlineExceededError()));
    }
    std::string cause = errbuf[0] ? errbuf : curl_easy_strerror(result);
    return Error::Wrap(what, Error(cause));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

}  // namespace tavrio::http
