#include "shell/headless/bridge_server.h"

#include <httplib.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "shell/common/assets.h"
#include "shell/common/dispatch.h"
#include "shell/headless/request_guard.h"

namespace tavrio::shell {
namespace {

using json = nlohmann::json;

std::optional<std::string> header(const httplib::Request& req, const char* name) {
  if (!req.has_header(name)) return std::nullopt;
  return req.get_header_value(name);
}

void jsonReply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

BridgeServer::BridgeServer(core::Bindings bindings, const EmbeddedFS* assets, EventHub& hub, std::string token)
    : bindings_(std::move(bindings)), assets_(assets), hub_(hub), token_(std::move(token)),
      svr_(std::make_unique<httplib::Server>()) {}

BridgeServer::~BridgeServer() { Stop(); }

Result<int> BridgeServer::Listen(const std::string& host, int port) {
  // Method calls may wait on the network for a long time; a larger pool
  // keeps event streams and slow calls from starving the rest.
  svr_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  svr_->set_payload_max_length(1 << 20);
  int bound = port == 0 ? svr_->bind_to_any_port(host) : (svr_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Error("cannot listen on " + host + ":" + std::to_string(port));
  routes(host, bound);
  thread_ = std::thread([this] { svr_->listen_after_bind(); });
  return bound;
}

void BridgeServer::Stop() {
  hub_.Close();
  if (svr_) svr_->stop();
  if (thread_.joinable()) thread_.join();
}

void BridgeServer::routes(const std::string& host, int port) {
  auto guard = std::make_shared<RequestGuard>(token_, host, port);
  svr_->set_default_headers({
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
  });
  svr_->set_pre_routing_handler([guard, token = token_](const httplib::Request& req, httplib::Response& res) {
    bridgeRequest br{header(req, "Host"), header(req, "Origin"), header(req, "X-Bridge-Token"),
                     req.has_param("token") ? std::optional(req.get_param_value("token")) : std::nullopt,
                     header(req, "Cookie")};
    if (guard->Check(br) != RequestGuard::Verdict::Allow) {
      res.status = 403;
      res.set_content("forbidden\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Script and style files cannot carry the header: the cookie carries
    // the token for them once the page was opened with it.
    if (br.headerToken || br.queryToken) {
      res.set_header("Set-Cookie", std::string(bridgeTokenCookie) + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  svr_->Post("/api/call", [this](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (body.is_discarded() || !body.is_object() || !body.contains("method") || !body["method"].is_string()) {
      return jsonReply(res, 400, {{"error", "request body must be {\"method\": NAME, \"args\": [...]}"}});
    }
    json args = body.value("args", json::array());
    if (!args.is_array()) return jsonReply(res, 400, {{"error", "args must be a JSON array"}});
    auto r = Dispatch(bindings_, body["method"].get<std::string>(), args);
    if (!r) return jsonReply(res, 200, {{"error", r.error().Text()}});
    jsonReply(res, 200, {{"result", *r}});
  });

  svr_->Get("/api/events", [this](const httplib::Request&, httplib::Response& res) {
    auto sub = hub_.Subscribe(maxEventStreams);
    if (!sub) return jsonReply(res, 503, {{"error", "too many event streams"}});
    auto first = std::make_shared<bool>(true);
    res.set_chunked_content_provider(
        "text/event-stream",
        [sub, first](size_t, httplib::DataSink& sink) {
          if (*first) {
            *first = false;
            static constexpr std::string_view hello = ": connected\n\n";
            sink.write(hello.data(), hello.size());
            return true;
          }
          auto m = sub->Next(std::chrono::seconds(15));
          if (!sink.is_writable()) return false;
          if (m) {
            std::string out = "data: " + *m + "\n\n";
            sink.write(out.data(), out.size());
          } else if (sub->Closed()) {
            sink.done();
          } else {
            static constexpr std::string_view ping = ": ping\n\n";
            sink.write(ping.data(), ping.size());
          }
          return true;
        },
        [this, sub](bool) { hub_.Unsubscribe(sub); });
  });

  svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.path.rfind("/api/", 0) == 0 || !assets_) {
      res.status = 404;
      return;
    }
    auto a = LookupAsset(*assets_, req.path);
    if (!a) {
      res.status = 404;
      return;
    }
    res.set_content(a->body.data(), a->body.size(), a->contentType.c_str());
  });
}

}  // namespace tavrio::shell
