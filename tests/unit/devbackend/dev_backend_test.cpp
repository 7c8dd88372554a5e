// dev-backend started as the demo starts it, with --vless-document: a VLESS
// download answers with the envelope the program's VLESS manager takes, the
// document inside it as written (JSON or YAML), and a document it cannot
// serve stops it at start with the file named.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/spawn.h"
#include "unit/netcfg/temp_dir.h"
#include "vless/envelope.h"

namespace tavrio::testing {
namespace {

// dev-backend with the given options on a free loopback port and one paid
// subscription "s1"; stopped on destruction.
class DevBackend {
 public:
  explicit DevBackend(const std::vector<std::string>& options) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> args = {DEV_BACKEND, "--listen", "127.0.0.1:0", "--subscription", "s1:paid"};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = SpawnWith(args, {}, {{out[1], 1}, {err[1], 2}});
    close(out[1]);
    close(err[1]);
    FILE* f = fdopen(out[0], "r");
    char line[256] = {};
    unsigned port = 0;
    if (f && std::fgets(line, sizeof line, f) &&
        std::sscanf(line, "dev-backend: listening on http://127.0.0.1:%u", &port) == 1) {
      port_ = static_cast<int>(port);
    }
    if (f) std::fclose(f);
    if (port_ == 0) {
      // It stopped: what it said on its error output.
      char buf[512];
      ssize_t n = 0;
      while ((n = read(err[0], buf, sizeof buf)) > 0) errors_.append(buf, static_cast<size_t>(n));
      int st = 0;
      waitpid(pid_, &st, 0);
      exitCode_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid_ = -1;
    }
    close(err[0]);
  }
  ~DevBackend() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int Port() const { return port_; }
  int ExitCode() const { return exitCode_; }
  const std::string& Errors() const { return errors_; }

  // The body of a GET as the program sends it (its device id), or "" on
  // failure.
  std::string Get(const std::string& path) const {
    httplib::Client c("127.0.0.1", port_);
    auto res = c.Get(path, httplib::Headers{{"X-Device-Id", "device-1"}});
    return res && res->status == 200 ? res->body : "";
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int exitCode_ = 0;
  std::string errors_;
};

constexpr const char* kDownload = "/vless-api/v1/download-vless-key?public_request_id=s1";

TEST(DevBackendTest, ServesTheVLESSDocumentWrittenAsJSONOrYAML) {
  const nlohmann::json want = {
      {"proxies",
       {{{"name", "demo"},
         {"type", "vless"},
         {"server", "10.213.0.2"},
         {"port", 8443},
         {"uuid", "6ba85e2c-1f3d-4a1b-9c0e-7f215d4483a9"},
         {"tls", true},
         {"servername", "vless.demo"}}}},
      {"rules", {"MATCH,demo"}},
      {"tun", {{"stack", "system"}, {"auto-route", true}}},
  };
  const std::pair<std::string, std::string> files[] = {
      {"doc.json", want.dump(2)},
      {"doc.yaml",
       "proxies:\n"
       "  - name: demo\n"
       "    type: vless\n"
       "    server: 10.213.0.2\n"
       "    port: 8443\n"
       "    uuid: 6ba85e2c-1f3d-4a1b-9c0e-7f215d4483a9\n"
       "    tls: true\n"
       "    servername: vless.demo\n"
       "rules: [\"MATCH,demo\"]\n"
       "tun: {stack: system, auto-route: true}\n"},
  };
  TempDir dir;
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    std::ofstream(dir / name) << text;
    DevBackend backend({"--vless-document", dir / name});
    ASSERT_NE(backend.Port(), 0) << backend.Errors();

    // The program's VLESS manager takes the envelope and forces its TUN
    // members; everything else is the document as written.
    const std::string body = backend.Get(kDownload);
    auto doc = vless::prepareMihomoConfig(body, "tavrio-vless");
    ASSERT_TRUE(doc.ok()) << body << ": " << doc.error().Text();
    auto got = nlohmann::json::parse(*doc);
    EXPECT_EQ(got["tun"], (nlohmann::json{{"stack", "system"}, {"auto-route", true}, {"enable", true},
                                          {"device", "tavrio-vless"}}));
    got["tun"] = want["tun"];
    EXPECT_EQ(got, want);

    // The served configuration lets the program choose VLESS for its
    // connection: the connection's VLESS path and the protocol setting.
    auto config = nlohmann::json::parse(backend.Get("/tavrio/desktop/config.json"));
    EXPECT_EQ(config["connections"][0]["relative_path_vless"], "vless-api/v1/download-vless-key");
    EXPECT_EQ(config["settings"][0]["key"], "vpn_type");
    EXPECT_EQ(config["settings"][0]["select_options"][1]["value"], "vless");
  }
}

TEST(DevBackendTest, RefusesADocumentItCannotServe) {
  TempDir dir;
  const std::pair<std::string, std::string> files[] = {
      {"list.yaml", "- name: demo\n- name: other\n"},
      {"broken.json", "{\"proxies\": [\n"},
      {"scalar.yaml", "just words\n"},
  };
  for (const auto& [name, text] : files) {
    std::ofstream(dir / name) << text;
    DevBackend backend({"--vless-document", dir / name});
    EXPECT_EQ(backend.Port(), 0) << name;
    EXPECT_EQ(backend.ExitCode(), 1) << name;
    EXPECT_NE(backend.Errors().find("VLESS document " + (dir / name)), std::string::npos) << backend.Errors();
  }
  DevBackend missing({"--vless-document", dir / "absent.yaml"});
  EXPECT_EQ(missing.ExitCode(), 1);
  EXPECT_NE(missing.Errors().find("cannot read the VLESS document " + (dir / "absent.yaml")), std::string::npos)
      << missing.Errors();
}

}  // namespace
}  // namespace tavrio::testing
