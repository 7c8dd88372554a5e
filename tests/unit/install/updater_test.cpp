/*
 * Tests the update path from download to the swapped executable, using archives built in memory
 * and served by a local HTTPS server. The fixture makes the default transport accept that server's
 * certificate, so Prepare() runs unchanged against it, and restores the transport afterwards. Most
 * checks look at two things: the returned result and whether a staging folder is left in the
 * profile's temporary directory. The last test goes further and lets a real script replace a
 * running program, which takes separate processes and waits on their log.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/install/install_paths.h"
#include "core/install/shortcut.h"
#include "core/updater/prepare.h"
#include "core/updater/replacement.h"
#include "fakes/test_tls.h"
#include "http/transport.h"
#include "install_app.h"
#include "support/wait_until.h"

namespace tavrio::updater {
namespace {

using namespace std::chrono_literals;
using testing::TestHome;

struct zipItem {
  std::string name;
  std::string content;
  mode_t mode = 0;  // Unix type and permissions; 0: none recorded
};

// Builds an archive on disk and returns its bytes, leaving no file behind. Entry names are passed
// on unchecked, so tests can produce archives with paths that climb out of the target folder.
std::string makeZip(const std::string& dir, const std::vector<zipItem>& items) {
  const std::string path = dir + "/made.zip";
  std::filesystem::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& it : items) {
    zip_int64_t idx;
    if (!it.name.empty() && it.name.back() == '/') {
      idx = zip_dir_add(z, it.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The source refers to the caller's buffer without copying it (the last argument 0 leaves
      // ownership there), and libzip reads it only in zip_close(). The items must therefore stay
      // alive until then.
      zip_source_t* src = zip_source_buffer(z, it.content.data(), it.content.size(), 0);
      idx = zip_file_add(z, it.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    if (it.mode) {
      // Zip keeps the Unix mode in the upper 16 bits of the external attributes: a regular file
      // with 0755 is 0x81ED, stored as 0x81ED0000.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(it.mode) << 16);
    } else {
      // Marks the entry as coming from DOS with no attributes, so a reader finds neither a file
      // type nor permissions in it.
      zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_DOS, 0);
    }
  }
  // Entries are only queued until here; the file is written by this call, so it has to come before
  // the read.
  zip_close(z);
  std::string bytes = testing::ReadAll(path);
  std::filesystem::remove(path);
  return bytes;
}

// An HTTPS server on loopback with a certificate made for this run:
// /a/NAME answers an archive with its length, /chunked/NAME without one.
class archiveServer {
 public:
  archiveServer() {
    auto c = fakes::TestCertificate::Make();
    if (!c) std::abort();
    cert_ = std::move(*c);
    server_ = std::make_unique<httplib::SSLServer>(cert_->cert(), cert_->key());
    server_->Get(R"(/a/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the lookup, so requests answered with 404 count as well. /redirect does not
      // count.
      ++requests;
      std::lock_guard lk(mu_);
      auto it = archives_.find(req.matches[1]);
      if (it == archives_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/zip");
    });
    server_->Get(R"(/chunked/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      std::string body;
      {
        std::lock_guard lk(mu_);
        // Copied under the lock because the provider below runs after this handler has returned,
        // when the map may be changing. An unknown name gives an empty body here, not a 404.
        body = archives_[req.matches[1]];
      }
      res.set_chunked_content_provider("application/zip", [body](size_t, httplib::DataSink& sink) {
        // Sends pieces of at most 10000 bytes: a body of 25000 goes out as 10000, 10000 and 5000.
        for (size_t off = 0; off < body.size(); off += 10000) sink.write(body.data() + off, std::min<size_t>(10000, body.size() - off));
        sink.done();
        return true;
      });
    });
    server_->Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu_);
      res.set_redirect(redirectTo);
    });
    // Binding first makes the port known before the thread starts. The loop below then waits until
    // the server accepts connections, so that no test connects too early.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~archiveServer() {
    // Makes listen_after_bind() return; without it the join would wait forever.
    server_->stop();
    thread_.join();
  }
  void Put(const std::string& name, std::string bytes) {
    std::lock_guard lk(mu_);
    archives_[name] = std::move(bytes);
  }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& certFile() const { return cert_->certFile(); }
  // Where /redirect sends the client.
  void RedirectTo(std::string url) {
    std::lock_guard lk(mu_);
    redirectTo = std::move(url);
  }
  // Handlers increment this on the server's threads while a test reads it.
  std::atomic<int> requests{0};

 private:
  std::string redirectTo;
  std::unique_ptr<fakes::TestCertificate> cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> archives_;
};

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = http::DefaultTransport();
    trust(true);
  }
  void TearDown() override { http::SetDefaultTransport(saved_); }
  void trust(bool yes) {
    // Starts from the saved transport each time, so switching trust on and off does not pile up
    // changes. SetUp() must therefore save it before the first call.
    http::Transport t = saved_;
    t.caFile = yes ? server_.certFile() : "";
    http::SetDefaultTransport(t);
  }
  std::vector<std::string> stagingFolders() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(home_.tempDir())) {
      if (e.path().filename().string().rfind("awg-update-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
  }
  Result<std::optional<PreparedUpdate>> prepare(const std::string& url, const std::string& sha = "",
                                                std::vector<std::pair<std::string, double>>* events = nullptr) {
    PrepareRequest req{"1.0.0.10", url, "1.0.0.7", "tv", sha, home_.tempDir()};
    return Prepare(Context::Background(), req, [events](const std::string& s, double p) {
      if (events) events->emplace_back(s, p);
    });
  }

  http::Transport saved_;
  TestHome home_;
  archiveServer server_;
};

TEST_F(UpdaterTest, PreparesOrRefusesArchives) {
  const std::string exe(70000, 'e');  // more than one 64 KiB chunk
  server_.Put("flat.zip", makeZip(home_.root(), {{"tv", exe, S_IFREG | 0755}, {"notes.txt", "n", S_IFREG | 0644}}));
  server_.Put("folder.zip", makeZip(home_.root(), {{"tv-1.0/", "", S_IFDIR | 0755},
                                                   {"tv-1.0/tv", exe, S_IFREG | 0755},
                                                   {"tv-1.0/lib/data.bin", "d", 0}}));
  server_.Put("dotdot.zip", makeZip(home_.root(), {{"ok.txt", "x", 0}, {"../../escape.txt", "x", 0}}));
  server_.Put("absolute.zip", makeZip(home_.root(), {{"/tmp/escape.txt", "x", 0}}));
  // A symbolic link is stored as an entry with the link type in its mode and the target path as
  // its content.
  server_.Put("symlink.zip", makeZip(home_.root(), {{"tv", "/etc/passwd", S_IFLNK | 0777}}));
  server_.Put("garbage.zip", "this is not a zip archive");
  const std::string flatSum = *fileSHA256([&] {
    std::string p = home_.root() + "/flat.bin";
    std::ofstream(p, std::ios::binary) << makeZip(home_.root(), {{"tv", exe, S_IFREG | 0755}, {"notes.txt", "n", S_IFREG | 0644}});
    return p;
  }());

  struct c {
    std::string name, url, sha, wantErr;  // wantErr "" means prepared
    std::string wantFile;                 // relative to the payload folder
  };
  // Expected errors are matched as substrings, since some texts go on with details that vary. The
  // upper-case checksum also has a leading space, so both letter case and surrounding blanks must
  // be tolerated.
  for (const auto& tc : std::vector<c>{
           {"flat", server_.URL("/a/flat.zip"), "", "", "tv"},
           {"one folder", server_.URL("/a/folder.zip"), "", "", "tv-1.0/lib/data.bin"},
           {"checksum matches", server_.URL("/a/flat.zip"), flatSum, "", "tv"},
           {"checksum upper case", server_.URL("/a/flat.zip"), " " + [&] {
              std::string u = flatSum;
              for (auto& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
              return u;
            }(), "", "tv"},
           {"checksum mismatch", server_.URL("/a/flat.zip"), std::string(64, '0'), "failed to verify update: sha256 mismatch", ""},
           {"dot-dot entry", server_.URL("/a/dotdot.zip"), "", "failed to unzip update: illegal file path: ", ""},
           {"absolute entry", server_.URL("/a/absolute.zip"), "", "failed to unzip update: illegal file path: /tmp/escape.txt", ""},
           {"symbolic link", server_.URL("/a/symlink.zip"), "", "failed to unzip update: symbolic link in update archive", ""},
           {"not an archive", server_.URL("/a/garbage.zip"), "", "failed to unzip update: open ", ""},
           {"missing", server_.URL("/a/none.zip"), "", "failed to download update: ", ""},
       }) {
    SCOPED_TRACE(tc.name);
    auto got = prepare(tc.url, tc.sha);
    if (!tc.wantErr.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.error().Text().find(tc.wantErr), std::string::npos) << got.error().Text();
      EXPECT_TRUE(stagingFolders().empty()) << "the staging folder is removed";
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ASSERT_TRUE(got->has_value());
    const auto& u = **got;
    EXPECT_EQ(u.RemoteVersion, "1.0.0.10");
    EXPECT_EQ(u.LocalVersion, "1.0.0.7");
    EXPECT_EQ(u.AppName, "tv");
    EXPECT_TRUE(testing::Exists(u.StagingDir + "/" + tc.wantFile));
    struct stat st {};
    // StagingDir is the payload folder; its parent is the staging folder itself, whose permissions
    // matter because it encloses everything downloaded.
    ASSERT_EQ(stat(install::dirName(u.StagingDir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the staging folder is private";
    // A successful Prepare() leaves its folder to the caller. Left here, the folder from "flat"
    // would make the empty check of "checksum mismatch" fail.
    std::filesystem::remove_all(install::dirName(u.StagingDir));
  }
  // The shared /tmp may hold a file of that name from elsewhere, so only one with this archive's
  // content counts as an escape.
  EXPECT_FALSE(testing::Exists("/tmp/escape.txt") && testing::ReadAll("/tmp/escape.txt") == "x");
  EXPECT_FALSE(testing::Exists(home_.root() + "/escape.txt"));
}

TEST_F(UpdaterTest, DownloadProgressWithAndWithoutALength) {
  // Bytes that do not compress, so the archive spans several chunks.
  std::string noise(400000, 0);
  // A xorshift generator with a fixed seed, so each run produces the same noise. The state must
  // not start at zero, because it would then stay zero.
  uint32_t x = 2463534242u;
  for (auto& ch : noise) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  server_.Put("big.zip", makeZip(home_.root(), {{"tv", noise, S_IFREG | 0755}}));
  std::vector<std::pair<std::string, double>> withLength, without;
  auto a = prepare(server_.URL("/a/big.zip"), "", &withLength);
  ASSERT_TRUE(a.ok()) << a.error().Text();
  auto b = prepare(server_.URL("/chunked/big.zip"), "", &without);
  ASSERT_TRUE(b.ok()) << b.error().Text();

  std::vector<std::pair<std::string, double>> downloads;
  for (const auto& e : without) {
    if (e.first == "download") downloads.push_back(e);
  }
  // With no length there is nothing to compute a percentage from, so only the start and the end
  // are reported.
  EXPECT_EQ(downloads, (std::vector<std::pair<std::string, double>>{{"download", 0}, {"download", 100}}));
  downloads.clear();
  for (const auto& e : withLength) {
    if (e.first == "download") downloads.push_back(e);
  }
  // With a length at least one report must fall between the two ends, and the second one has to
  // lie strictly between 0 and 100.
  ASSERT_GE(downloads.size(), 3u);
  EXPECT_EQ(downloads.front().second, 0);
  EXPECT_EQ(downloads.back().second, 100);
  EXPECT_GT(downloads[1].second, 0);
  EXPECT_LT(downloads[1].second, 100);
  EXPECT_EQ(withLength.back(), std::make_pair(std::string("extract"), 100.0));
}

TEST_F(UpdaterTest, OnlyVerifiedHTTPSAndOnlyNewerVersions) {
  server_.Put("flat.zip", makeZip(home_.root(), {{"tv", "x", S_IFREG | 0755}}));
  // The expected text is the refusal of the address, not a connection error, so the scheme must be
  // checked before anything is contacted.
  const std::string plain = "http://127.0.0.1:1/a/flat.zip";
  auto got = prepare(plain);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().Text().find("failed to download update: refusing to download from"), std::string::npos);

  // The same archive over plain HTTP, reached through a redirect.
  httplib::Server plainServer;
  plainServer.Get("/flat.zip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(makeZip(home_.root(), {{"tv", "x", S_IFREG | 0755}}), "application/zip");
  });
  const int plainPort = plainServer.bind_to_any_port("127.0.0.1");
  std::thread plainThread([&] { plainServer.listen_after_bind(); });
  while (!plainServer.is_running()) std::this_thread::sleep_for(5ms);
  server_.RedirectTo("http://127.0.0.1:" + std::to_string(plainPort) + "/flat.zip");
  got = prepare(server_.URL("/redirect"));
  // The server is stopped and its thread joined before the next ASSERT: a failed one returns from
  // the test, and destroying a thread that is still joinable ends the whole process.
  plainServer.stop();
  plainThread.join();
  ASSERT_FALSE(got.ok()) << "a redirect may not leave HTTPS";
  EXPECT_TRUE(stagingFolders().empty());

  int before = server_.requests;
  // The same version, a shorter one, none at all and an older one. Each must give success without
  // a value, since having nothing to update is not an error.
  for (const std::string remote : {"1.0.0.7", "1.0.0", "", "0.9"}) {
    PrepareRequest req{remote, server_.URL("/a/flat.zip"), "1.0.0.7", "tv", "", home_.tempDir()};
    auto none = Prepare(Context::Background(), req, nullptr);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << remote;
  }
  EXPECT_EQ(server_.requests, before) << "nothing is fetched when nothing is newer";

  // Comes last because the steps above need the server to be accepted; SetUp() turns trust on
  // again for the next test.
  trust(false);
  got = prepare(server_.URL("/a/flat.zip"));
  ASSERT_FALSE(got.ok()) << "a certificate the system does not trust is refused";
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(UpdaterTest, ChoosesTheExecutable) {
  const std::string dir = home_.root() + "/choose";
  auto file = [&](const std::string& rel, mode_t mode) {
    std::filesystem::create_directories(install::dirName(dir + "/" + rel));
    std::ofstream(dir + "/" + rel) << "x";
    // Set explicitly, because a newly created file gets no executable bit from the stream and the
    // umask would narrow its mode.
    chmod((dir + "/" + rel).c_str(), mode);
  };
  file("a/readme.txt", 0644);
  file("b/zz-other", 0755);
  file("b/tavrio-new", 0755);
  file("b/data", 0644);
  // Folder a has no executable, so the search must go on to b. There tavrio-new sorts before
  // zz-other, and data is passed over for lack of the executable bit.
  auto found = findExe(dir, "tavrio");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->dir, dir + "/b");
  EXPECT_EQ(found->name, "tavrio-new") << "the first executable in name order";
  file("b/tavrio", 0644);
  EXPECT_EQ(findExe(dir, "tavrio")->name, "tavrio") << "the running name wins, executable bit or not";
  // No file is called tavrio-dev, and tavrio has no executable bit, so choosing by that bit would
  // give tavrio-new. The plain name has to be tried before that.
  EXPECT_EQ(findExe(dir, "tavrio-dev")->name, "tavrio");
  auto none = findExe(dir + "/a", "tavrio");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Text(), "no executable found in update payload");
}

// The whole road: the script waits while the old program runs, then swaps
// the executable, recreates the shortcut and starts the new version.
TEST_F(UpdaterTest, ReplacementRunSwapsTheExecutableAfterTheOldOneExited) {
  const std::string product = TestHome::UniqueName("tvupd");
  const std::string installDir = install::InstallDir(home_.dataHome(), product);
  const std::string exe = installDir + "/" + product;
  // The trailers let the test tell by content which copy lies at a path, though all of them run
  // the same program.
  TestHome::CopyFakeProduct(exe, "\nOLD\n");
  TestHome::CopyFakeProduct(installDir + "/" + product + "-helper", "\nSTALE\n");
  std::ofstream(installDir + "/userdata.json") << "{}";
  const std::string fake = testing::ReadAll(FAKE_PRODUCT);
  server_.Put("new.zip", makeZip(home_.root(), {{product + "/", "", S_IFDIR | 0755},
                                                {product + "/" + product, fake + "\nNEW\n", S_IFREG | 0755},
                                                {product + "/assets/readme.txt", "new assets", S_IFREG | 0644}}));
  const auto env = home_.Env();
  const pid_t old = testing::Spawn({exe, "--sleep"}, env);
  ASSERT_GT(old, 0);
  ASSERT_TRUE(testing::WaitUntil([&] { return platform::ProcessesOfImage(product).size() == 1; }, 20s));

  config::AppConfig cfg;
  cfg.UpdateInfo.AvailableVersion = "1.0.0.10";
  cfg.UpdateInfo.DownloadURL = server_.URL("/a/new.zip");  // used when the optional address is empty
  auto app = std::make_shared<core::installApp>(product, home_, exe, cfg);
  // The new version is started by way of ApplyUpdate() in this process, not by Spawn() with its
  // own environment, so the log path must be set here for the wait below to see its line.
  setenv("FAKE_PRODUCT_LOG", home_.logFile().c_str(), 1);
  auto version = app->ApplyUpdate();
  ASSERT_TRUE(version.ok()) << version.error().Text();
  EXPECT_EQ(*version, "1.0.0.10");
  EXPECT_EQ(app->endings(), std::vector<std::chrono::milliseconds>{1s});
  const auto events = app->recorder->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "update_progress[\"apply\",100.0]");

  // The script is running and waiting: the old program is still in place.
  ASSERT_EQ(stagingFolders().size(), 1u);
  const std::string staging = stagingFolders()[0];
  EXPECT_TRUE(testing::Exists(staging + "/apply-update.sh"));
  EXPECT_NE(testing::ReadAll(exe).find("\nOLD\n"), std::string::npos);

  // The app object lives in the test process and the old program is a separate child, so the test
  // has to end it. WaitExit() also reaps it, as a zombie would keep its process id in use.
  kill(old, SIGTERM);
  EXPECT_EQ(testing::WaitExit(old), 0);
  // The new version starts without arguments once it is in place.
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        // Log lines have the form name, bar, details, so one that ends at the bar comes from a
        // start without arguments. The old copy was started with --sleep, so the file checks below
        // run only once the new one is up.
        auto lines = home_.LogLines();
        return !lines.empty() && lines.back() == product + "|";
      },
      30s));
  EXPECT_NE(testing::ReadAll(exe).find("\nNEW\n"), std::string::npos);
  EXPECT_EQ(testing::ReadAll(installDir + "/assets/readme.txt"), "new assets");
  EXPECT_EQ(testing::ReadAll(installDir + "/userdata.json"), "{}") << "the user's data stays";
  EXPECT_FALSE(testing::Exists(installDir + "/" + product + "-helper")) << "other executables go";
  EXPECT_FALSE(testing::Exists(exe + ".new"));
  // Also proves that the shortcut exists, because ReadAll() returns an empty string for a missing
  // file.
  EXPECT_NE(testing::ReadAll(install::ShortcutPath(home_.desktop(), product)).find(product), std::string::npos);
  // Cleaning up may go on after the new version has started, hence the wait.
  EXPECT_TRUE(testing::WaitUntil([&] { return stagingFolders().empty(); }, 30s)) << "staging and script removed";
  EXPECT_FALSE(testing::Exists("PWNED"));
  EXPECT_FALSE(testing::Exists(home_.root() + "/PWNED"));
}

}  // namespace
}  // namespace tavrio::updater
