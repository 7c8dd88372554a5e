#include "shell/headless/bridge_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <thread>

#include "base/json_parse.h"
#include "base/unique_fd.h"
#include "shell/common/assets.h"
#include "shell/common/dispatch.h"
#include "shell/common/page_headers.h"
#include "shell/headless/connection_deadlines.h"
#include "shell/headless/request_guard.h"
#include "base/sys_error.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;
using clock = std::chrono::steady_clock;

// A method running on a thread of its own while its connection is parked.
// Whoever finishes it first (the method, or Stop with 503) stores the answer
// and resumes the connection; the other finds it finished and does nothing.
struct pendingCall {
  MHD_Connection* conn = nullptr;
  std::mutex mu;
  bool finished = false;
  unsigned status = 0;
  std::string body;

  // Stores the answer and resumes the connection unless already finished.
  void finish(unsigned st, std::string b) {
    std::lock_guard lk(mu);
    if (finished) return;
    finished = true;
    status = st;
    body = std::move(b);
    MHD_resume_connection(conn);
  }
};

// The calls running now. Shared with their threads, which may outlive the
// server by the time a slow method takes.
struct callRegistry {
  std::mutex mu;
  std::condition_variable idle;
  bool stopping = false;
  std::set<std::shared_ptr<pendingCall>> running;
};

// One event stream: bytes taken from the hub and not yet handed to the
// server. Touched only on the server's thread.
struct eventStream {
  EventHub* hub = nullptr;
  std::shared_ptr<EventHub::Subscription> sub;
  MHD_Connection* conn = nullptr;
  std::string out = ": connected\n\n";
  size_t sent = 0;
};

// Per-request state (MHD's con_cls).
struct request {
  enum class route { call, events, asset, other };
  route to = route::other;
  bool started = false;  // the body is complete and the method was started
  std::string path;      // of an asset
  std::string body;
  std::shared_ptr<pendingCall> call;
};

std::string jsonText(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errorBody(const std::string& text) { return jsonText(json{{"error", text}}); }

void addHeaders(MHD_Response* r) {
  for (const auto& [name, value] : PageHeaders()) {
    MHD_add_response_header(r, std::string(name).c_str(), std::string(value).c_str());
  }
}

// Queues a response owning a copy of `body`. `close` ends the connection
// after it (refusals: the client gets no second try on the same socket).
MHD_Result reply(MHD_Connection* c, unsigned status, const std::string& body, const char* type, bool close) {
  MHD_Response* r =
      MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (!r) return MHD_NO;
  addHeaders(r);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
  if (close) MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result ok = MHD_queue_response(c, status, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result replyJSON(MHD_Connection* c, unsigned status, const std::string& body, bool close = false) {
  return reply(c, status, body, "application/json", close);
}

std::optional<std::string> value(MHD_Connection* c, MHD_ValueKind kind, const char* key) {
  const char* v = MHD_lookup_connection_value(c, kind, key);
  if (!v) return std::nullopt;
  return std::string(v);
}

ssize_t readEvents(void* cls, uint64_t, char* buf, size_t max) {
  auto* s = static_cast<eventStream*>(cls);
  if (s->sent == s->out.size()) {
    s->out.clear();
    s->sent = 0;
    switch (s->sub->TakeOrPark(s->out, [s] { MHD_suspend_connection(s->conn); })) {
      case EventHub::Subscription::Took::Closed:
        return MHD_CONTENT_READER_END_OF_STREAM;
      case EventHub::Subscription::Took::Parked:
        return 0;
      case EventHub::Subscription::Took::Some:
        break;
    }
  }
  size_t n = std::min(max, s->out.size() - s->sent);
  std::memcpy(buf, s->out.data() + s->sent, n);  // NOLINT(bugprone-not-null-terminated-result): bytes of a stream
  s->sent += n;
  return static_cast<ssize_t>(n);
}

void freeEvents(void* cls) {
  auto* s = static_cast<eventStream*>(cls);
  s->hub->Unsubscribe(s->sub);
  delete s;
}

ConnectionDeadlines::entry* trackOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<ConnectionDeadlines::entry*>(info->socket_context) : nullptr;
}

}  // namespace

struct BridgeServer::impl {
  impl(core::Bindings b, const EmbeddedFS* a, EventHub& h, std::string t, Limits l)
      : bindings(std::make_shared<const core::Bindings>(std::move(b))),
        assets(a),
        hub(h),
        token(std::move(t)),
        limits(l),
        deadlines(l.requestDeadline),
        calls(std::make_shared<callRegistry>()) {}

  std::shared_ptr<const core::Bindings> bindings;
  const EmbeddedFS* assets;
  EventHub& hub;
  std::string token;
  Limits limits;
  std::unique_ptr<RequestGuard> guard;
  ConnectionDeadlines deadlines;
  std::shared_ptr<callRegistry> calls;
  MHD_Daemon* daemon = nullptr;

  std::mutex hkMu;
  std::condition_variable hkWake;
  bool hkStop = false;
  std::thread housekeeping;

  MHD_Result onRequest(MHD_Connection* c, const char* url, const char* method, const char* upload,
                       size_t* uploadSize, void** conCls);
  MHD_Result begin(MHD_Connection* c, const std::string& path, const std::string& method, request& req);
  MHD_Result startCall(MHD_Connection* c, request& req);
  MHD_Result openEvents(MHD_Connection* c);
  MHD_Result serveAsset(MHD_Connection* c, const std::string& path);
  void housekeep();
};

MHD_Result BridgeServer::impl::begin(MHD_Connection* c, const std::string& path, const std::string& method,
                                     request& req) {
  RequestGuard::TokenIn tokenIn = RequestGuard::TokenIn::None;
  if (path == "/api/call") {
    req.to = request::route::call;
    tokenIn = RequestGuard::TokenIn::Header;
  } else if (path == "/api/events") {
    req.to = request::route::events;
    tokenIn = RequestGuard::TokenIn::HeaderOrQuery;
  } else if (path.rfind("/api/", 0) == 0) {
    // Unknown API paths are refused like the known ones, without the token.
    tokenIn = RequestGuard::TokenIn::Header;
  } else {
    req.to = request::route::asset;
  }
  bridgeRequest br{value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST), value(c, MHD_HEADER_KIND, "Origin"),
                   value(c, MHD_HEADER_KIND, "X-Bridge-Token"), value(c, MHD_GET_ARGUMENT_KIND, "token")};
  if (guard->Check(br, tokenIn) != RequestGuard::Verdict::Allow) {
    return reply(c, MHD_HTTP_FORBIDDEN, "forbidden\n", "text/plain; charset=utf-8", true);
  }
  switch (req.to) {
    case request::route::call: {
      if (method != MHD_HTTP_METHOD_POST)
        return replyJSON(c, MHD_HTTP_METHOD_NOT_ALLOWED, errorBody("use POST"), true);
      // A declared length over the cap is refused before any of the body is
      // read; a chunked body is counted as it arrives.
      if (auto len = value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        unsigned long long n = 0;
        auto [p, ec] = std::from_chars(len->data(), len->data() + len->size(), n);
        if (ec != std::errc() || n > limits.maxBody) {
          return replyJSON(c, MHD_HTTP_CONTENT_TOO_LARGE, errorBody("request body over 1 MiB"), true);
        }
      }
      return MHD_YES;  // the body follows
    }
    case request::route::events:
      if (method != MHD_HTTP_METHOD_GET)
        return replyJSON(c, MHD_HTTP_METHOD_NOT_ALLOWED, errorBody("use GET"), true);
      return MHD_YES;  // answered once the request is complete, so the connection can be kept
    case request::route::asset:
      if (method != MHD_HTTP_METHOD_GET && method != MHD_HTTP_METHOD_HEAD) {
        return replyJSON(c, MHD_HTTP_METHOD_NOT_ALLOWED, errorBody("use GET"), true);
      }
      req.path = path;
      return MHD_YES;
    case request::route::other:
      break;
  }
  return replyJSON(c, MHD_HTTP_NOT_FOUND, errorBody("not found"), true);
}

MHD_Result BridgeServer::impl::serveAsset(MHD_Connection* c, const std::string& path) {
  std::optional<Asset> a;
  if (assets) a = LookupAsset(*assets, path);
  if (!a) return reply(c, MHD_HTTP_NOT_FOUND, "not found\n", "text/plain; charset=utf-8", false);
  // The embedded files live as long as the process.
  MHD_Response* r = MHD_create_response_from_buffer(a->body.size(), const_cast<char*>(a->body.data()),
                                                    MHD_RESPMEM_PERSISTENT);
  if (!r) return MHD_NO;
  addHeaders(r);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, a->contentType.c_str());
  MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result BridgeServer::impl::openEvents(MHD_Connection* c) {
  auto* s = new eventStream{&hub, nullptr, c};
  s->sub = hub.Subscribe(limits.maxEventStreams, [c] { MHD_resume_connection(c); });
  if (!s->sub) {
    delete s;
    return replyJSON(c, MHD_HTTP_SERVICE_UNAVAILABLE, errorBody("too many event streams"), true);
  }
  MHD_Response* r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, readEvents, s, freeEvents);
  if (!r) {
    freeEvents(s);
    return MHD_NO;
  }
  addHeaders(r);
  MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "text/event-stream");
  MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

MHD_Result BridgeServer::impl::startCall(MHD_Connection* c, request& req) {
  req.started = true;
  auto parsed = ParseJSON(req.body);
  // The body is not needed any more; the parsed tree is all that is kept.
  std::string().swap(req.body);
  if (!parsed)
    return replyJSON(c, MHD_HTTP_BAD_REQUEST, errorBody("request body: " + parsed.error().Text()), true);
  json& body = *parsed;
  auto m = body.is_object() ? body.find("method") : body.end();
  if (!body.is_object() || m == body.end() || !m->is_string()) {
    return replyJSON(c, MHD_HTTP_BAD_REQUEST,
                     errorBody("request body must be {\"method\": NAME, \"args\": [...]}"), true);
  }
  json args = json::array();
  if (auto a = body.find("args"); a != body.end() && !a->is_null()) args = std::move(*a);
  if (!args.is_array())
    return replyJSON(c, MHD_HTTP_BAD_REQUEST, errorBody("args must be a JSON array"), true);

  auto call = std::make_shared<pendingCall>();
  call->conn = c;
  {
    std::lock_guard lk(calls->mu);
    if (calls->stopping)
      return replyJSON(c, MHD_HTTP_SERVICE_UNAVAILABLE, errorBody("bridge is stopping"), true);
    if (calls->running.size() >= limits.maxCalls) {
      return replyJSON(c, MHD_HTTP_SERVICE_UNAVAILABLE, errorBody("too many calls in progress"));
    }
    calls->running.insert(call);
    // Parked until the method's answer is stored; the connection holds no
    // thread meanwhile and is not subject to timeouts. Parked under the
    // registry's lock, so Stop never resumes a call that is not parked yet.
    MHD_suspend_connection(c);
  }
  req.call = call;
  std::thread([bindings = bindings, registry = calls, call, method = m->get<std::string>(),
               args = std::move(args)]() mutable {
    auto r = Dispatch(*bindings, method, args);
    args = json();
    call->finish(MHD_HTTP_OK,
                 jsonText(r ? json{{"result", std::move(*r)}} : json{{"error", r.error().Text()}}));
    std::lock_guard lk(registry->mu);
    registry->running.erase(call);
    if (registry->running.empty()) registry->idle.notify_all();
  }).detach();
  return MHD_YES;
}

MHD_Result BridgeServer::impl::onRequest(MHD_Connection* c, const char* url, const char* method,
                                         const char* upload, size_t* uploadSize, void** conCls) {
  auto* req = static_cast<request*>(*conCls);
  if (!req) {
    req = new request();
    *conCls = req;
    return begin(c, url ? url : "", method ? method : "", *req);
  }
  if (*uploadSize > 0) {
    // A chunked body (or one longer than declared) over the cap ends the
    // connection at once; nothing more of it is read. So does a body on a
    // request that takes none.
    if (req->to != request::route::call || req->body.size() + *uploadSize > limits.maxBody) return MHD_NO;
    req->body.append(upload, *uploadSize);
    *uploadSize = 0;
    return MHD_YES;
  }
  // The whole request has arrived.
  if (req->to == request::route::events) {
    deadlines.Busy(trackOf(c));
    return openEvents(c);
  }
  if (req->to == request::route::asset) {
    deadlines.Busy(trackOf(c));
    return serveAsset(c, req->path);
  }
  if (!req->started) {
    deadlines.Busy(trackOf(c));
    return startCall(c, *req);
  }
  // Resumed: the method has finished (or the bridge is stopping).
  std::lock_guard lk(req->call->mu);
  return replyJSON(c, req->call->status, req->call->body);
}

void BridgeServer::impl::housekeep() {
  auto nextPing = clock::now() + limits.pingInterval;
  std::unique_lock lk(hkMu);
  while (!hkStop) {
    hkWake.wait_for(lk, std::chrono::milliseconds(200));
    if (hkStop) break;
    const auto now = clock::now();
    deadlines.Sweep(now);
    if (now >= nextPing) {
      hub.Ping();
      nextPing = now + limits.pingInterval;
    }
  }
}

BridgeServer::BridgeServer(core::Bindings bindings, const EmbeddedFS* assets, EventHub& hub,
                           std::string token, Limits limits)
    : impl_(std::make_unique<impl>(std::move(bindings), assets, hub, std::move(token), limits)) {}

BridgeServer::~BridgeServer() { Stop(); }

namespace {

MHD_Result accessHandler(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                         const char* upload, size_t* uploadSize, void** conCls) {
  return static_cast<BridgeServer::impl*>(cls)->onRequest(c, url, method, upload, uploadSize, conCls);
}

void requestCompleted(void* cls, MHD_Connection* c, void** conCls, MHD_RequestTerminationCode) {
  delete static_cast<request*>(*conCls);
  *conCls = nullptr;
  static_cast<ConnectionDeadlines*>(cls)->Idle(trackOf(c), clock::now());
}

void connectionChanged(void* cls, MHD_Connection* c, void** socketContext,
                       MHD_ConnectionNotificationCode code) {
  auto* d = static_cast<ConnectionDeadlines*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socketContext = info ? d->Opened(info->connect_fd, clock::now()) : nullptr;
  } else {
    d->Closed(static_cast<ConnectionDeadlines::entry*>(*socketContext));
    *socketContext = nullptr;
  }
}

// A listening TCP socket on the loopback literal `host` at `port`.
Result<UniqueFd> listenOn(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return Error("bad address " + host);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return Error("bad address " + host);
    len = sizeof *a;
  }
  UniqueFd fd(socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error(std::string("socket: ") + ErrnoText(errno));
  int one = 1;
  setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd.Get(), 512) != 0) {
    return Error(ErrnoText(errno));
  }
  if (getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Error(std::string("getsockname: ") + ErrnoText(errno));
  }
  return fd;
}

int boundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

}  // namespace

Result<int> BridgeServer::Listen(const std::string& host, int port) {
  auto& s = *impl_;
  if (s.daemon) return Error("bridge is already listening");
  auto fd = listenOn(host, port);
  if (!fd) return Error::Wrap("cannot listen on " + host + ":" + std::to_string(port), fd.error());
  const int bound = boundPort(fd->Get());
  // The guard knows the port before the first connection can be accepted.
  s.guard = std::make_unique<RequestGuard>(s.token, host, bound);
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
  if (host.find(':') != std::string::npos) flags |= MHD_USE_IPv6;
  s.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, accessHandler, &s,                  //
                              MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd->Get()),   //
                              MHD_OPTION_CONNECTION_LIMIT, s.limits.maxConnections,           //
                              MHD_OPTION_PER_IP_CONNECTION_LIMIT, s.limits.maxConnections,    //
                              MHD_OPTION_CONNECTION_TIMEOUT, s.limits.idleTimeoutSeconds,     //
                              MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, &s.deadlines,    //
                              MHD_OPTION_NOTIFY_CONNECTION, connectionChanged, &s.deadlines,  //
                              MHD_OPTION_END);
  if (!s.daemon) {
    return Error("cannot start the bridge's HTTP server on " + host + ":" + std::to_string(bound));
  }
  (void)fd->Release();  // the daemon owns the listening socket now
  s.housekeeping = std::thread([&s] { s.housekeep(); });
  return bound;
}

void BridgeServer::Stop() {
  auto& s = *impl_;
  s.hub.Close();  // parked streams resume and end
  {
    std::lock_guard lk(s.calls->mu);
    s.calls->stopping = true;
  }
  if (s.housekeeping.joinable()) {
    {
      std::lock_guard lk(s.hkMu);
      s.hkStop = true;
    }
    s.hkWake.notify_all();
    s.housekeeping.join();
  }
  if (!s.daemon) return;
  // No connection may stay parked when the server stops: running calls are
  // answered now; their methods finish on their own threads.
  std::vector<std::shared_ptr<pendingCall>> running;
  {
    std::lock_guard lk(s.calls->mu);
    running.assign(s.calls->running.begin(), s.calls->running.end());
  }
  for (auto& c : running) c->finish(MHD_HTTP_SERVICE_UNAVAILABLE, errorBody("bridge is stopping"));
  MHD_stop_daemon(s.daemon);
  s.daemon = nullptr;
  std::unique_lock lk(s.calls->mu);
  s.calls->idle.wait_for(lk, std::chrono::seconds(5), [&] { return s.calls->running.empty(); });
}

}  // namespace tavrio::shell
