/*
 * Plays the backend over a real HTTP or HTTPS socket, with its state in memory. Each request is
 * copied into a RecordedRequest, answered by handle() and then passed through shape(), which may
 * delay the answer or replace it with a fault. The state lives in Impl under one mutex, shared by
 * the server's threads and the setters and getters that tests call, so settings can change while
 * the server runs. Stop() wakes waiting answers before it joins the listening thread.
 */
#include "fakes/fake_backend.h"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <random>

#include <fmt/format.h>

#include "core/models/json_io.h"
#include "fakes/test_tls.h"

namespace tavrio::fakes {
namespace {

using models::OrderedJson;

// The buffer length from libsodium includes the closing zero: 32 bytes become 44 characters plus
// one.
std::string keyBase64(const unsigned char* k) {
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k, 32, sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// A Curve25519 key pair in the tunnel configuration's base64 form.
std::pair<std::string, std::string> newKeyPair() {
  unsigned char priv[32], pub[32];
  randombytes_buf(priv, sizeof priv);
  // Puts the key in the usual clamped Curve25519 form: the low three bits and the top bit cleared,
  // the second highest bit set.
  priv[0] &= 248;
  priv[31] = (priv[31] & 127) | 64;
  crypto_scalarmult_base(pub, priv);
  return {keyBase64(priv), keyBase64(pub)};
}

// Gives an empty string unless the text is plain base64 of exactly 32 bytes. With no ignore list
// and no end pointer, libsodium also rejects spaces and trailing characters.
std::string publicOf(const std::string& privB64) {
  unsigned char priv[32], pub[32];
  size_t n = 0;
  if (sodium_base642bin(priv, sizeof priv, privB64.data(), privB64.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 || n != 32) {
    return "";
  }
  crypto_scalarmult_base(pub, priv);
  return keyBase64(pub);
}

Reply json(int status, const OrderedJson& j) { return Reply{status, models::Marshal(j)}; }

Reply apiError(int status, const std::string& code, const std::string& msg) {
  OrderedJson j;
  j["error"] = models::APIError{code, msg}.ToJSON();
  return json(status, j);
}

// The success form of the envelope: "error" is present as an explicit null, next to the data.
Reply requestReply(const models::Request& r) {
  OrderedJson j;
  j["data"] = models::DefaultResponseData{r}.ToJSON();
  j["error"] = nullptr;
  return json(200, j);
}

}  // namespace

// mu guards everything here but server and thread, which Start() and Stop() manage.
struct FakeBackend::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  std::map<std::string, models::Request> requests;
  std::map<std::string, std::vector<std::string>> devices;  // id -> device ids, oldest first
  std::map<std::string, int> clientIndex;                   // device id -> address suffix
  std::map<std::string, std::string> otps;                  // e-mail -> code
  std::vector<models::Country> countries = {{"🇩🇪 Германия", "DE"}, {"🇳🇱 Нидерланды", "NL"}};
  TunnelSettings tunnel;
  std::optional<OrderedJson> vlessDocument;
  std::string serverPrivateKey;
  std::string fixedOTP;
  std::string product = "tavrio";
  std::string newStatus = "trial";
  std::string newPaidUntil = "2099-01-01T00:00:00Z";
  std::function<void(const std::string&, const std::string&)> onOTP;
  std::map<std::string, Reply> documents;
  std::map<std::string, std::function<Reply(const RecordedRequest&)>> overrides;
  std::vector<RecordedRequest> log;
  std::string baseURL;
  Fault fault = Fault::kNone;
  // Stop() ends every stalled or delayed answer at once.
  std::condition_variable stopped;
  bool stopping = false;

  Reply handle(const RecordedRequest& rq);
  // The answer as the current fault shapes it; waits as the fault or the
  // reply's delay says, ending early at Stop().
  Reply shape(Reply r);
  // These four handlers lock mu themselves and must be called without it, as std::mutex is not
  // recursive. tunnelText() and configDocument() are the reverse: their callers already hold it.
  Reply getRequest(const RecordedRequest& rq);
  Reply download(const RecordedRequest& rq);
  Reply requestOTP(const RecordedRequest& rq);
  Reply checkOTP(const RecordedRequest& rq);
  std::string tunnelText(const std::string& deviceID);
  std::string configDocument() const;
};

// Built anew on each call, so it follows the current product and base URL. Before the first
// successful Start() the base URL is empty and the download link is only a path.
std::string FakeBackend::Impl::configDocument() const {
  OrderedJson c;
  c["product_name"] = product;
  c["api_base_url"] = baseURL;
  c["support_link"] = "https://t.me/" + product + "_support_bot";
  c["support_email"] = "support@" + product + ".example";
  c["is_change_server_enabled"] = true;
  c["is_invite_code_on_login_enabled"] = false;
  c["support_chat_url"] = "https://" + product + ".example/support";
  c["update_info"] = {{"available_version", "1.0.0.0"}, {"download_url", baseURL + "/downloads/" + product + ".zip"}};
  OrderedJson conn;
  conn["title"] = "Tavrio";
  conn["localized_title"] = {{"en", "Tavrio"}, {"ru", "Таврио"}};
  conn["relative_path"] = "client-api/v1/download-awg-key";
  conn["relative_path_vless"] = "vless-api/v1/download-vless-key";
  conn["key_type"] = product;
  conn["is_local_routing_available"] = true;
  conn["local_routing_link"] = nullptr;
  c["connections"] = OrderedJson::array({conn});
  OrderedJson setting;
  setting["key"] = "vpn_type";
  setting["type"] = "select";
  setting["title"] = "Протокол";
  setting["default_value"] = "awg";
  // array() is spelled out because nlohmann turns a braced list of pairs that begin with a string
  // into an object, which is what each inner option relies on.
  setting["select_options"] = OrderedJson::array({{{"label", "AmneziaWG"}, {"value", "awg"}},
                                                   {{"label", "VLESS"}, {"value", "vless"}}});
  c["settings"] = OrderedJson::array({setting});
  c["is_background_config_refresh_enabled"] = true;
  c["config_refresh_interval_minutes"] = 720;
  return models::MarshalIndent(c);
}

std::string FakeBackend::Impl::tunnelText(const std::string& deviceID) {
  // Caller holds mu.
  if (serverPrivateKey.empty() && tunnel.serverPublicKey.empty()) serverPrivateKey = newKeyPair().first;
  // A configured public key is used as it is. Otherwise the server key pair is made once and kept,
  // so successive downloads name the same peer.
  const std::string serverPub = tunnel.serverPublicKey.empty() ? publicOf(serverPrivateKey) : tunnel.serverPublicKey;
  // Without a configured client key every call makes a new one, even for the same device.
  const std::string clientPriv = tunnel.clientPrivateKey.empty() ? newKeyPair().first : tunnel.clientPrivateKey;
  // The suffix is counted from 2: the first device gets 2, the second 3. emplace leaves a known
  // device's entry alone, and entries are not removed here, so a device keeps its address even
  // after it was pushed out of a subscription.
  auto [it, fresh] = clientIndex.emplace(deviceID, static_cast<int>(clientIndex.size()) + 2);
  std::string t = "[Interface]\n";
  t += "PrivateKey = " + clientPriv + "\n";
  t += fmt::format("Address = {}{}/{}\n", tunnel.addressPrefix, it->second, tunnel.addressBits);
  if (!tunnel.dns.empty()) t += "DNS = " + tunnel.dns + "\n";
  t += tunnel.awgParams + "\n";
  t += "[Peer]\n";
  t += "PublicKey = " + serverPub + "\n";
  t += "AllowedIPs = " + tunnel.allowedIPs + "\n";
  t += "Endpoint = " + tunnel.endpoint + "\n";
  t += "PersistentKeepalive = 25\n";
  return t;
}

Reply FakeBackend::Impl::getRequest(const RecordedRequest& rq) {
  auto it = rq.params.find("public_request_id");
  std::lock_guard lk(mu);
  // A missing parameter and an unknown id get the same answer.
  if (it == rq.params.end() || !requests.count(it->second)) {
    return apiError(404, "request_not_found", "Подписка не найдена");
  }
  // A blocked user is never described by a status on the wire: the backend
  // answers with the error code, as it does for the download.
  if (requests[it->second].SimplifiedStatus == "blocked") {
    return apiError(403, "blocked", "Подписка заблокирована");
  }
  return requestReply(requests[it->second]);
}

Reply FakeBackend::Impl::download(const RecordedRequest& rq) {
  auto pid = rq.params.count("public_request_id") ? rq.params.at("public_request_id") : "";
  const bool force = rq.params.count("force_update_device") && rq.params.at("force_update_device") == "true";
  const std::string device = rq.Header("x-device-id");
  std::lock_guard lk(mu);
  auto it = requests.find(pid);
  if (it == requests.end()) return apiError(404, "request_not_found", "Подписка не найдена");
  // Both refusals come before the device list is touched, so a deleted or blocked subscription
  // binds no device.
  if (it->second.SimplifiedStatus == "deleted") return apiError(410, "request_deleted", "Подписка удалена");
  if (it->second.SimplifiedStatus == "blocked") return apiError(403, "blocked", "Подписка заблокирована");
  auto& devs = devices[pid];
  bool bound = std::find(devs.begin(), devs.end(), device) != devs.end();
  if (!bound) {
    // A limit of zero or less counts as one. With a limit of 3 and devices a, b, c bound, device d
    // gets 403; with force_update_device=true the oldest, a, is dropped, the list becomes b, c, d
    // and 3 - 3 = 0 keys stay available. A device that is already bound skips all this and changes
    // nothing.
    const auto limit = it->second.KeyLimit > 0 ? static_cast<size_t>(it->second.KeyLimit) : 1;
    if (devs.size() >= limit) {
      if (!force) return apiError(403, "key_limit_exceeded", "Достигнут лимит устройств");
      devs.erase(devs.begin());
    }
    devs.push_back(device);
    it->second.NumberOfAvailableKeys = static_cast<int64_t>(limit - devs.size());
  }
  if (rq.path.rfind("/vless-api/", 0) == 0) {
    OrderedJson env;
    // A document set by the test is sent untouched; otherwise a minimal one with a single proxy is
    // made up.
    if (vlessDocument) {
      env["data"]["mihomo_config"] = *vlessDocument;
      return json(200, env);
    }
    OrderedJson proxy;
    proxy["name"] = "dev";
    proxy["type"] = "vless";
    // Cuts at the last colon, so the colons inside a bracketed IPv6 host survive: "[::1]:51820"
    // gives "[::1]".
    proxy["server"] = tunnel.endpoint.substr(0, tunnel.endpoint.rfind(':'));
    proxy["port"] = 443;
    proxy["uuid"] = "00000000-0000-4000-8000-000000000000";
    env["data"]["mihomo_config"]["proxies"] = OrderedJson::array({proxy});
    return json(200, env);
  }
  return Reply{200, tunnelText(device), "text/plain"};
}

Reply FakeBackend::Impl::requestOTP(const RecordedRequest& rq) {
  auto body = models::Decode<models::GetOTPCodeRequest>(rq.body);
  if (!body.ok() || body->Email.empty()) return apiError(400, "invalid_email", "Некорректный адрес");
  std::string code;
  std::function<void(const std::string&, const std::string&)> cb;
  {
    std::lock_guard lk(mu);
    if (fixedOTP.empty()) {
      std::random_device rd;
      // Padded with zeros to four digits: 7 becomes "0007".
      code = fmt::format("{:04}", rd() % 10000);  // the sign-in screen takes four digits
    } else {
      code = fixedOTP;
    }
    // A new code replaces an earlier one for the same address.
    otps[body->Email] = code;
    cb = onOTP;
  }
  // Called on a copy and after the lock is released, so the callback may call back into the
  // backend without a deadlock. The code is stored by then and can be used at once.
  if (cb) cb(body->Email, code);
  return json(200, models::GetOTPCodeResponse{"ok", std::nullopt}.ToJSON());
}

Reply FakeBackend::Impl::checkOTP(const RecordedRequest& rq) {
  auto body = models::Decode<models::CheckOTPCodeRequest>(rq.body);
  if (!body.ok()) return apiError(400, "bad_request", "Некорректный запрос");
  std::lock_guard lk(mu);
  auto it = otps.find(body->Email);
  // A wrong code is answered with status 200 and an error in the body. The stored code stays
  // valid, so another try with the right one still works.
  if (it == otps.end() || it->second != body->OTPCode) {
    OrderedJson j;
    j["data"] = nullptr;
    j["error"] = models::APIError{"invalid_otp", "Неверный код"}.ToJSON();
    return json(200, j);
  }
  // A code works once.
  otps.erase(it);
  // A returning user gets the subscription already stored for that address; if there are several,
  // the one with the lowest id, as the map is sorted.
  for (const auto& [id, r] : requests) {
    if (r.User.Email == body->Email) return requestReply(r);
  }
  // First sign-in with this address: a new subscription is made and stored. Its id is "pr-" and 16
  // hex digits from 8 random bytes, two digits per byte, so 10 gives "0a".
  models::Request r;
  unsigned char rnd[8];
  randombytes_buf(rnd, sizeof rnd);
  r.PublicRequestID = "pr-";
  for (unsigned char b : rnd) r.PublicRequestID += fmt::format("{:02x}", b);
  r.SimplifiedStatus = newStatus;
  r.PaidUntil = newPaidUntil;
  r.PaymentLink = "https://pay.example/" + r.PublicRequestID;
  r.IsBrandNew = true;
  r.KeyLimit = 3;
  r.NumberOfAvailableKeys = 3;
  r.User.Email = body->Email;
  requests[r.PublicRequestID] = r;
  return requestReply(r);
}

// Answers in a fixed order of precedence: an override for the path, then a set document, then the
// configuration document, then the built-in routes, and 404 for the rest. The first three look at
// the path alone, whatever the method.
Reply FakeBackend::Impl::handle(const RecordedRequest& rq) {
  {
    std::lock_guard lk(mu);
    // Recorded before any answer is chosen, so requests that end in 404 or a fault are in the log
    // too.
    log.push_back(rq);
    if (auto it = overrides.find(rq.path); it != overrides.end()) {
      // The handler is copied because the override may be replaced while it runs. mu is released
      // around the call so that the handler can use the backend's own methods, and taken again
      // because the guard releases it on return.
      auto h = it->second;
      mu.unlock();
      Reply r = h(rq);
      mu.lock();
      return r;
    }
    if (auto it = documents.find(rq.path); it != documents.end()) return it->second;
    if (rq.path == "/" + product + "/desktop/config.json") return Reply{200, configDocument()};
  }
  // From here mu is free, as the handlers below take it themselves.
  const std::string& p = rq.path;
  if (rq.method == "GET" && p == "/client-api/v1/get-request") return getRequest(rq);
  if (rq.method == "GET" && (p == "/client-api/v1/download-awg-key" || p.rfind("/vless-api/", 0) == 0)) {
    return download(rq);
  }
  if (rq.method == "POST" && p == "/client-api/v1/request-email-verification") return requestOTP(rq);
  if (rq.method == "POST" && p == "/client-api/v1/check-email-otp") return checkOTP(rq);
  if (rq.method == "GET" && p == "/client-api/v1/countries") {
    std::lock_guard lk(mu);
    OrderedJson j;
    j["data"] = models::GetCountriesData{countries}.ToJSON();
    return json(200, j);
  }
  if (rq.method == "GET" && p == "/client-api/v1/check-change-server") {
    return json(200, models::CheckChangeServerResponse{models::CheckChangeServerData{true}, std::nullopt}.ToJSON());
  }
  if (rq.method == "POST" && p == "/client-api/v1/change-server") {
    return json(200, models::ChangeServerResponse{models::ChangeServerData{true}, std::nullopt}.ToJSON());
  }
  return Reply{404, "404 page not found", "text/plain"};
}

// Runs after handle(), so a fault changes only what the client sees: the request is already
// recorded, and a device bound or a code issued stays so.
Reply FakeBackend::Impl::shape(Reply r) {
  std::unique_lock lk(mu);
  switch (fault) {
    case Fault::kNone:
      break;
    case Fault::kStall:
      // Waiting releases mu, so other requests and the setters go on meanwhile. The predicate
      // makes an answer that comes after Stop() has begun return at once.
      stopped.wait(lk, [this] { return stopping; });
      return Reply{503, "stopped", "text/plain"};
    case Fault::kGarbage: {
      static constexpr char kGarbage[] = "\x00\xff\xfe<html>{[\x01\x02 not json, not a tunnel";
      // The length is given because the text starts with a zero byte, where a plain C string would
      // end; the -1 leaves out the closing zero.
      return Reply{200, std::string(kGarbage, sizeof kGarbage - 1), "application/octet-stream"};
    }
    case Fault::kErrorPage:
      // The body is a little over 1 MiB: 1 << 20 filler characters between the tags.
      return Reply{502, "<html><body>" + std::string(1 << 20, 'x') + "</body></html>", "text/html"};
  }
  // Reached only without a fault, so a reply's delay is not added to a fault answer.
  if (r.delayMs > 0) stopped.wait_for(lk, std::chrono::milliseconds(r.delayMs), [this] { return stopping; });
  return r;
}

FakeBackend::FakeBackend() : impl_(std::make_unique<Impl>()) {
  // sodium_init() returns 1 when the library is already initialised, so only a negative value is a
  // failure.
  if (sodium_init() < 0) std::abort();
}

FakeBackend::~FakeBackend() { Stop(); }

Status FakeBackend::Start(const std::string& host, int port) {
  {
    // Clears the flag left by an earlier Stop(); otherwise stalls and delays would end at once
    // after a restart. The stored subscriptions, settings and log carry over.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = false;
  }
  if (tls_) {
    impl_->server = std::make_unique<httplib::SSLServer>(tls_->cert(), tls_->key());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // The server's threads use Impl through this plain pointer. That holds because the destructor
  // calls Stop(), which joins the listening thread before Impl is released.
  auto* impl = impl_.get();
  auto serve = [impl](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rq;
    rq.method = req.method;
    rq.path = req.path;
    rq.target = req.target;
    // For a repeated query parameter the first value is kept; for a repeated header, below, the
    // last one is.
    for (const auto& [k, v] : req.params) rq.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) {
      std::string lk = k;
      // Header names are case-insensitive in HTTP. Storing them in lower case lets "x-device-id"
      // match however the client wrote it.
      for (auto& c : lk) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rq.headers[lk] = v;
    }
    rq.body = req.body;
    Reply r = impl->shape(impl->handle(rq));
    res.status = r.status;
    res.set_content(r.body, r.contentType.c_str());
  };
  impl_->server->Get(R"(.*)", serve);
  impl_->server->Post(R"(.*)", serve);
  impl_->server->Put(R"(.*)", serve);
  impl_->server->Delete(R"(.*)", serve);
  impl_->server->set_keep_alive_max_count(100);
  if (port == 0) {
    // Port 0 lets the system pick a free port. Both branches leave a value of zero or less on
    // failure, which the one check below covers.
    port_ = impl_->server->bind_to_any_port(host);
  } else {
    port_ = impl_->server->bind_to_port(host, port) ? port : -1;
  }
  if (port_ <= 0) return Error(fmt::format("fake backend: cannot listen on {}:{}", host, port));
  {
    std::lock_guard lk(impl_->mu);
    std::string shownHost = host == "0.0.0.0" ? "127.0.0.1" : host;
    impl_->baseURL = fmt::format("{}://{}:{}", tls_ ? "https" : "http", shownHost, port_);
  }
  // The socket is bound already, so early connections wait in its backlog.
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
  // httplib's stop() ends only a loop that already runs: a Stop right after
  // Start would otherwise leave the thread in accept() for good.
  for (int i = 0; !impl_->server->is_running(); ++i) {
    // Gives up after 10000 pauses of 1 ms, at least 10 s.
    if (i == 10000) return Error("fake backend: server loop did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return OK();
}

// May be called again, or without a Start(): each step checks whether there is anything to end.
void FakeBackend::Stop() {
  {
    std::lock_guard lk(impl_->mu);
    // Comes before the server is stopped: a stalled answer waits only for this flag, and the
    // server cannot finish while one of its handlers is still waiting.
    impl_->stopping = true;
  }
  impl_->stopped.notify_all();
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeBackend::BaseURL() const {
  std::lock_guard lk(impl_->mu);
  return impl_->baseURL;
}

void FakeBackend::PutRequest(const models::Request& r) {
  std::lock_guard lk(impl_->mu);
  impl_->requests[r.PublicRequestID] = r;
}

std::vector<std::string> FakeBackend::RequestIDs() const {
  std::lock_guard lk(impl_->mu);
  std::vector<std::string> ids;
  // The map is sorted, so the ids come out in ascending order.
  for (const auto& [id, r] : impl_->requests) ids.push_back(id);
  return ids;
}

std::optional<models::Request> FakeBackend::GetRequestRecord(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->requests.find(id);
  if (it == impl_->requests.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeBackend::Devices(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->devices.find(id);
  return it == impl_->devices.end() ? std::vector<std::string>{} : it->second;
}

void FakeBackend::SetCountries(std::vector<models::Country> countries) {
  std::lock_guard lk(impl_->mu);
  impl_->countries = std::move(countries);
}

void FakeBackend::SetTunnelSettings(TunnelSettings s) {
  std::lock_guard lk(impl_->mu);
  impl_->tunnel = std::move(s);
}

void FakeBackend::SetVLESSDocument(std::string documentJSON) {
  std::lock_guard lk(impl_->mu);
  // An empty text goes back to the made-up document. Invalid JSON makes parse() throw before the
  // assignment, so the document set earlier stays.
  if (documentJSON.empty()) {
    impl_->vlessDocument.reset();
  } else {
    impl_->vlessDocument = OrderedJson::parse(documentJSON);
  }
}

void FakeBackend::OnOTPIssued(std::function<void(const std::string&, const std::string&)> cb) {
  std::lock_guard lk(impl_->mu);
  impl_->onOTP = std::move(cb);
}

void FakeBackend::SetFixedOTP(std::string code) {
  std::lock_guard lk(impl_->mu);
  impl_->fixedOTP = std::move(code);
}

void FakeBackend::SetProduct(std::string product) {
  std::lock_guard lk(impl_->mu);
  impl_->product = std::move(product);
}

void FakeBackend::SetNewRequestTerms(std::string status, std::string paidUntil) {
  std::lock_guard lk(impl_->mu);
  impl_->newStatus = std::move(status);
  impl_->newPaidUntil = std::move(paidUntil);
}

void FakeBackend::SetDocument(const std::string& path, Reply reply) {
  std::lock_guard lk(impl_->mu);
  impl_->documents[path] = std::move(reply);
}

std::string FakeBackend::DefaultConfigDocument() const {
  std::lock_guard lk(impl_->mu);
  // configDocument() expects mu to be held.
  return impl_->configDocument();
}

void FakeBackend::SetFault(Fault fault) {
  std::lock_guard lk(impl_->mu);
  // Applies to answers shaped from now on. One that is already stalled stays so until Stop(), even
  // if the fault is cleared.
  impl_->fault = fault;
}

void FakeBackend::Override(const std::string& path, std::function<Reply(const RecordedRequest&)> handler) {
  std::lock_guard lk(impl_->mu);
  // An empty handler removes the override and brings the normal answer for that path back.
  if (handler) {
    impl_->overrides[path] = std::move(handler);
  } else {
    impl_->overrides.erase(path);
  }
}

std::vector<RecordedRequest> FakeBackend::Requests() const {
  std::lock_guard lk(impl_->mu);
  // Returns a copy, so the caller can go through it while new requests are being recorded.
  return impl_->log;
}

std::vector<RecordedRequest> FakeBackend::RequestsTo(const std::string& path) const {
  std::lock_guard lk(impl_->mu);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    // Compares the whole path; the query string is kept apart, in target and params.
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeBackend::ClearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->log.clear();
}

}  // namespace tavrio::fakes
