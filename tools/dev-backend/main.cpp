// dev-backend: a local stand-in for the product backend and the remote
// content mirrors, for the demo and the end-to-end tests.
//
//   dev-backend [--listen ADDR] [--product KEY] [--otp CODE]
//               [--subscription ID[:STATUS[:EMAIL]]]...
//               [--endpoint HOST:PORT] [--server-public-key KEY]
//               [--client-private-key KEY] [--allowed-ips LIST] [--dns LIST]
//               [--address-prefix A.B.C.] [--address-bits N]
//
// The tunnel options shape the configurations it hands out, so they can
// point at a real AWG server (awg-tunnel in server role): its endpoint and
// public key, and the client key and address the server expects. Each
// device gets the address prefix followed by 2, 3, ... with N bits.
//
// Prints where it listens and the variables that point the program at it,
// then one line "otp: EMAIL CODE" for every one-time code it issues. Runs
// until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/models/json_io.h"
#include "fakes/fake_backend.h"

namespace {

using tavrio::fakes::FakeBackend;

int usage() {
  std::fprintf(stderr,
               "usage: dev-backend [--listen ADDR] [--product KEY] [--otp CODE] [--subscription ID[:STATUS[:EMAIL]]]...\n"
               "                   [--endpoint HOST:PORT] [--server-public-key KEY] [--client-private-key KEY]\n"
               "                   [--allowed-ips LIST] [--dns LIST] [--address-prefix A.B.C.] [--address-bits N]\n");
  return 2;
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
  tavrio::fakes::TunnelSettings tunnel;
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
    else if (a == "--address-bits") {
      std::string bits;
      ok = next(bits);
      tunnel.addressBits = std::atoi(bits.c_str());
      ok = ok && tunnel.addressBits >= 1 && tunnel.addressBits <= 32;
    }
    else return usage();
    if (!ok) return usage();
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return usage();
  const std::string host = listen.substr(0, colon);
  const int port = std::atoi(listen.substr(colon + 1).c_str());

  // Block the stop signals before any thread starts, so only sigwait sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  FakeBackend backend;
  backend.SetProduct(product);
  backend.SetTunnelSettings(tunnel);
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
    r.PaidUntil = "2099-01-01T00:00:00Z";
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
  std::printf("dev-backend: listening on %s\n", base.c_str());
  std::printf("AWG_CONFIG_URL=%s/%s/desktop/config.json\n", base.c_str(), product.c_str());
  std::printf("TAVRIO_MIRROR_BASES=%s/\n", base.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  backend.Stop();
  return 0;
}
