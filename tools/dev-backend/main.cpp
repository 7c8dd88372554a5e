// dev-backend: a local stand-in for the product backend and the remote
// content mirrors, for the demo and the end-to-end tests.
//
//   dev-backend [--listen ADDR] [--product KEY] [--otp CODE]
//               [--subscription ID[:STATUS[:EMAIL]]]... [--new-subscription STATUS[:DAYS]]
//               [--endpoint HOST:PORT] [--server-public-key KEY]
//               [--client-private-key KEY] [--allowed-ips LIST] [--dns LIST]
//               [--address-prefix A.B.C.] [--address-bits N] [--awg-params K=V,...]
//               [--refresh-minutes N] [--domestic-prefixes CIDR,...] [--vless-document FILE]
//               [--offer-update VERSION[:required]] [--update-exe FILE] [--update-exe-name NAME]
//   dev-backend --whoami [--listen ADDR]
//
// --offer-update makes the served configuration offer VERSION as an optional
// (or, with ":required", a forced) update: a ZIP archive holding one folder
// with the executable (--update-exe, default a small sh script that prints
// what it is; named --update-exe-name, default the product key), served with
// its SHA-256 on a loopback HTTPS listener whose certificate is made at
// start. The program trusts it when started with TAVRIO_CA_FILE set to the
// printed file.
//
// The tunnel options shape the configurations it hands out, so they can
// point at a real AWG server (awg-tunnel in server role): its endpoint and
// public key, the client key and address the server expects, and the
// obfuscation profile. Each device gets the address prefix followed by 2,
// 3, ... with N bits.
//
// Prints where it listens and the variables that point the program at it,
// then one line "otp: EMAIL CODE" for every one-time code it issues. Runs
// until SIGINT or SIGTERM.
//
// Switches for trying the background refresh (POST, loopback only; without
// "id" they act on every subscription):
//   /dev/block?id=ID     the backend answers with the error code "blocked"
//   /dev/unblock?id=ID   back to "paid"
//   /dev/delete?id=ID    the subscription becomes "deleted"
//   /dev/change-config   every later download serves a changed configuration
//
// --refresh-minutes sets the background refresh period of the served
// configuration (default 720); --domestic-prefixes serves that prefix list
// at /lists/domestic.txt and names it as the connection's local-routing
// list.
//
// --vless-document serves FILE (a proxy configuration in JSON or YAML) in
// every VLESS download's envelope, as "data"."mihomo_config" in JSON, so the
// program's VLESS connection reaches a real VLESS server. The served
// configuration's connection names the VLESS download path and offers the
// protocol setting ("vpn_type": AmneziaWG or VLESS) the program reads at
// connect.
//
// --whoami serves only a page that says which address the request came
// from (the demo runs it behind the tunnel).
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "core/models/json_io.h"
#include "fakes/fake_backend.h"
#include "update_offer.h"
#include "vless_document.h"

namespace {

using tavrio::fakes::FakeBackend;

int usage() {
  std::fprintf(stderr,
               "usage: dev-backend [--listen ADDR] [--product KEY] [--otp CODE] [--subscription ID[:STATUS[:EMAIL]]]...\n"
               "                   [--new-subscription STATUS[:DAYS]] [--endpoint HOST:PORT] [--server-public-key KEY]\n"
               "                   [--client-private-key KEY] [--address-prefix A.B.C.] [--address-bits N]\n"
               "                   [--allowed-ips LIST] [--dns LIST] [--awg-params K=V,...] [--refresh-minutes N]\n"
               "                   [--domestic-prefixes CIDR,...] [--vless-document FILE] [--offer-update VERSION[:required]]\n"
               "                   [--update-exe FILE] [--update-exe-name NAME]\n"
               "       dev-backend --whoami [--listen ADDR]\n");
  return 2;
}

// RFC 3339 time `days` from now, in UTC.
std::string daysFromNow(int days) {
  std::time_t t = std::time(nullptr) + static_cast<std::time_t>(days) * 86400;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// "Jc=4,Jmin=40" -> "Jc = 4\nJmin = 40\n".
std::string awgLines(const std::string& list) {
  std::string out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    std::string item = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto eq = item.find('='); eq != std::string::npos) {
      out += item.substr(0, eq) + " = " + item.substr(eq + 1) + "\n";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool splitListen(const std::string& listen, std::string& host, int& port) {
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return false;
  host = listen.substr(0, colon);
  port = std::atoi(listen.substr(colon + 1).c_str());
  return true;
}

void blockStopSignals(sigset_t& stop) {
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int runWhoami(const std::string& listen) {
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) return usage();
  sigset_t stop;
  blockStopSignals(stop);
  httplib::Server svr;
  svr.Get("/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("tavrio demo server: your request came from " + req.remote_addr + "\n", "text/plain");
  });
  int bound = port == 0 ? svr.bind_to_any_port(host) : (svr.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    std::fprintf(stderr, "dev-backend: cannot listen on %s\n", listen.c_str());
    return 1;
  }
  std::thread t([&] { svr.listen_after_bind(); });
  std::printf("dev-backend: whoami page on http://%s:%d/\n", host.c_str(), bound);
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  svr.stop();
  t.join();
  return 0;
}

// The /dev/ switches: change a subscription's status, or the served
// configuration.
void addSwitches(FakeBackend& backend, tavrio::fakes::TunnelSettings tunnel) {
  auto setStatus = [&backend](const std::string& status) {
    return [&backend, status](const tavrio::fakes::RecordedRequest& rq) {
      if (rq.method != "POST") return tavrio::fakes::Reply{405, "POST only\n", "text/plain"};
      auto it = rq.params.find("id");
      std::vector<std::string> ids = it == rq.params.end() ? backend.RequestIDs() : std::vector{it->second};
      std::string done;
      for (const auto& id : ids) {
        auto r = backend.GetRequestRecord(id);
        if (!r) return tavrio::fakes::Reply{404, "no subscription " + id + "\n", "text/plain"};
        r->SimplifiedStatus = status;
        backend.PutRequest(*r);
        done += id + " is now " + status + "\n";
        std::printf("dev-backend: %s is now %s\n", id.c_str(), status.c_str());
      }
      std::fflush(stdout);
      return tavrio::fakes::Reply{200, done.empty() ? "no subscriptions yet\n" : done, "text/plain"};
    };
  };
  backend.Override("/dev/block", setStatus("blocked"));
  backend.Override("/dev/unblock", setStatus("paid"));
  backend.Override("/dev/delete", setStatus("deleted"));
  auto revision = std::make_shared<int>(0);
  backend.Override("/dev/change-config", [&backend, tunnel, revision](const tavrio::fakes::RecordedRequest& rq) {
    if (rq.method != "POST") return tavrio::fakes::Reply{405, "POST only\n", "text/plain"};
    auto changed = tunnel;
    changed.awgParams += fmt::format("# revision {}\n", ++*revision);
    backend.SetTunnelSettings(changed);
    std::printf("dev-backend: configuration revision %d served from now on\n", *revision);
    std::fflush(stdout);
    return tavrio::fakes::Reply{200, fmt::format("configuration revision {}\n", *revision), "text/plain"};
  });
}

std::string faqDocument() {
  tavrio::models::OrderedJson q;
  q["id"] = "connect";
  q["title"] = "Как подключиться?";
  q["type"] = "text";
  q["text"] = "Нажмите кнопку подключения на главном экране.";
  q["link"] = nullptr;
  tavrio::models::OrderedJson t;
  t["id"] = "start";
  t["title"] = "Начало работы";
  t["questions"] = tavrio::models::OrderedJson::array({q});
  tavrio::models::OrderedJson doc;
  doc["main_description"] = "Собрали ответы на самые частые вопросы. Если вы не нашли свой — напишите нам в службу поддержки.";
  doc["topics"] = tavrio::models::OrderedJson::array({t});
  return tavrio::models::MarshalIndent(doc);
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:8787";
  std::string product = "tavrio";
  std::string otp;
  std::vector<std::string> subs;
  std::string newSubscription = "paid:30";
  bool whoami = false;
  int refreshMinutes = 0;
  std::string domestic;
  std::string vlessDocumentFile;
  tavrio::fakes::TunnelSettings tunnel;
  tavrio::devbackend::UpdateOfferOptions offer;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (a == "--listen") ok = next(listen);
    else if (a == "--product") ok = next(product);
    else if (a == "--otp") ok = next(otp);
    else if (a == "--subscription") { std::string s; ok = next(s); subs.push_back(s); }
    else if (a == "--endpoint") ok = next(tunnel.endpoint);
    else if (a == "--server-public-key") ok = next(tunnel.serverPublicKey);
    else if (a == "--client-private-key") ok = next(tunnel.clientPrivateKey);
    else if (a == "--allowed-ips") ok = next(tunnel.allowedIPs);
    else if (a == "--dns") ok = next(tunnel.dns);
    else if (a == "--address-prefix") ok = next(tunnel.addressPrefix);
    else if (a == "--awg-params") { std::string p; ok = next(p); tunnel.awgParams = awgLines(p); }
    else if (a == "--new-subscription") ok = next(newSubscription);
    else if (a == "--whoami") whoami = true;
    else if (a == "--refresh-minutes") { std::string m; ok = next(m); refreshMinutes = std::atoi(m.c_str()); }
    else if (a == "--domestic-prefixes") ok = next(domestic);
    else if (a == "--vless-document") ok = next(vlessDocumentFile);
    else if (a == "--offer-update") {
      ok = next(offer.version);
      if (auto c = offer.version.find(':'); ok && c != std::string::npos) {
        ok = offer.version.substr(c + 1) == "required";
        offer.required = true;
        offer.version.resize(c);
      }
      ok = ok && !offer.version.empty();
    }
    else if (a == "--update-exe") ok = next(offer.exeFile);
    else if (a == "--update-exe-name") ok = next(offer.exeName);
    else if (a == "--address-bits") {
      std::string bits;
      ok = next(bits);
      tunnel.addressBits = std::atoi(bits.c_str());
      ok = ok && tunnel.addressBits >= 1 && tunnel.addressBits <= 32;
    }
    else return usage();
    if (!ok) return usage();
  }
  if (whoami) return runWhoami(listen);
  std::string host;
  int port = 0;
  if (!splitListen(listen, host, port)) return usage();
  const size_t termsColon = newSubscription.find(':');
  const std::string newStatus = newSubscription.substr(0, termsColon);
  const int newDays = termsColon == std::string::npos ? 30 : std::atoi(newSubscription.c_str() + termsColon + 1);
  if (newStatus.empty() || newDays <= 0) return usage();

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  blockStopSignals(stop);

  FakeBackend backend;
  backend.SetProduct(product);
  backend.SetTunnelSettings(tunnel);
  if (!vlessDocumentFile.empty()) {
    auto doc = tavrio::devbackend::ReadVLESSDocument(vlessDocumentFile);
    if (!doc) {
      std::fprintf(stderr, "dev-backend: %s\n", doc.error().Text().c_str());
      return 1;
    }
    backend.SetVLESSDocument(*doc);
  }
  backend.SetNewRequestTerms(newStatus, daysFromNow(newDays));
  addSwitches(backend, tunnel);
  if (!otp.empty()) backend.SetFixedOTP(otp);
  backend.OnOTPIssued([](const std::string& email, const std::string& code) {
    std::printf("otp: %s %s\n", email.c_str(), code.c_str());
    std::fflush(stdout);
  });
  for (const auto& s : subs) {
    // ID[:STATUS[:EMAIL]]
    tavrio::models::Request r;
    size_t a = s.find(':');
    r.PublicRequestID = s.substr(0, a);
    r.SimplifiedStatus = "paid";
    if (a != std::string::npos) {
      size_t b = s.find(':', a + 1);
      r.SimplifiedStatus = s.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
      if (b != std::string::npos) r.User.Email = s.substr(b + 1);
    }
    r.PaidUntil = daysFromNow(30);
    r.PaymentLink = "https://pay.example/" + r.PublicRequestID;
    r.KeyLimit = 3;
    r.NumberOfAvailableKeys = 3;
    backend.PutRequest(r);
  }
  if (auto st = backend.Start(host, port); !st.ok()) {
    std::fprintf(stderr, "dev-backend: %s\n", st.error().Text().c_str());
    return 1;
  }
  const std::string base = backend.BaseURL();
  backend.SetDocument("/" + product + "/desktop/help-config.json", {200, faqDocument()});
  backend.SetDocument("/" + product + "/desktop/country-list.json",
                      {200, R"({"countries":[{"country_label":"🇩🇪 Германия","iso_country_code":"DE"},)"
                            R"({"country_label":"🇳🇱 Нидерланды","iso_country_code":"NL"}]})"});
  std::unique_ptr<tavrio::devbackend::UpdateOffer> updateOffer;
  if (!offer.version.empty()) {
    offer.product = product;
    auto started = tavrio::devbackend::UpdateOffer::Start(offer);
    if (!started) {
      std::fprintf(stderr, "dev-backend: %s\n", started.error().Text().c_str());
      return 1;
    }
    updateOffer = std::move(*started);
  }
  if (refreshMinutes > 0 || !domestic.empty() || updateOffer) {
    auto doc = nlohmann::ordered_json::parse(backend.DefaultConfigDocument());
    if (updateOffer) {
      auto& info = doc["update_info"];
      const std::string kind = offer.required ? "required" : "available";
      info[kind + "_version"] = offer.version;
      info[kind + "_download_url"] = updateOffer->URL();
      info[kind + "_sha256"] = updateOffer->SHA256();
      info["download_url"] = updateOffer->URL();
    }
    if (refreshMinutes > 0) doc["config_refresh_interval_minutes"] = refreshMinutes;
    if (!domestic.empty()) {
      std::string list = domestic;
      for (auto& c : list) if (c == ',') c = '\n';
      backend.SetDocument("/lists/domestic.txt", {200, list + "\n", "text/plain"});
      for (auto& conn : doc["connections"]) conn["local_routing_link"] = base + "/lists/domestic.txt";
    }
    backend.SetDocument("/" + product + "/desktop/config.json", {200, tavrio::models::MarshalIndent(doc)});
  }
  std::printf("dev-backend: listening on %s\n", base.c_str());
  std::printf("AWG_CONFIG_URL=%s/%s/desktop/config.json\n", base.c_str(), product.c_str());
  std::printf("TAVRIO_MIRROR_BASES=%s/\n", base.c_str());
  if (updateOffer) std::printf("TAVRIO_CA_FILE=%s\n", updateOffer->CAFile().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  backend.Stop();
  return 0;
}
