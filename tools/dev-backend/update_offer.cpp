/*
 * Packs one executable into a ZIP in memory and serves it over HTTPS from a background thread.
 * Start builds the archive and certificate first, then registers the handler, binds, starts the
 * thread, and only then fills in the URL and hash. The handler and the hash both use the bytes
 * held in Impl, which must not change while the server runs, since the handler reads them without
 * a lock.
 */
#include "update_offer.h"

#include <httplib.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/test_tls.h"

namespace tavrio::devbackend {

struct UpdateOffer::Impl {
  std::unique_ptr<fakes::TestCertificate> cert;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  std::string archive;
};

namespace {

// A file that cannot be opened yields an empty string, which makeArchive reports as an error.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The archive: "<product>-<version>/" holding the executable (rwxr-xr-x).
Result<std::string> makeArchive(const UpdateOfferOptions& o) {
  std::string exe = o.exeFile.empty() ? "#!/bin/sh\necho \"" + o.product + " updated to " + o.version + "\"\n"
                                      : readAll(o.exeFile);
  if (exe.empty()) return Error("cannot read " + o.exeFile);
  char path[] = "/tmp/dev-backend-update-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return Error("mkstemp failed");
  close(fd);
  int err = 0;
  zip_t* z = zip_open(path, ZIP_TRUNCATE, &err);
  if (!z) {
    unlink(path);
    return Error("zip_open failed");
  }
  const std::string folder = o.product + "-" + o.version + "/";
  const std::string name = folder + (o.exeName.empty() ? o.product : o.exeName);
  zip_int64_t d = zip_dir_add(z, folder.c_str(), ZIP_FL_ENC_UTF_8);
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(d), 0, ZIP_OPSYS_UNIX, (040755u) << 16);
  // The final 0 leaves ownership of the buffer with exe, and libzip reads it only in zip_close, so
  // exe must outlive that call.
  zip_source_t* src = zip_source_buffer(z, exe.data(), exe.size(), 0);
  zip_int64_t f = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  // Unix modes sit in the upper 16 bits of the attributes; 0100755 marks a regular file that stays
  // executable once unpacked.
  zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(f), 0, ZIP_OPSYS_UNIX, (0100755u) << 16);
  if (zip_close(z) != 0) {
    // A failed zip_close leaves the handle open, so it must be discarded here.
    zip_discard(z);
    unlink(path);
    return Error("zip_close failed");
  }
  std::string bytes = readAll(path);
  unlink(path);
  return bytes;
}

std::string hexSHA256(const std::string& data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : sum) {
    // High half first: byte 0xaf gives index 10, then 15, hence "af".
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<UpdateOffer>> UpdateOffer::Start(const UpdateOfferOptions& options) {
  auto archive = makeArchive(options);
  if (!archive) return archive.error();
  auto cert = fakes::TestCertificate::Make();
  if (!cert) return cert.error();
  std::unique_ptr<UpdateOffer> offer(new UpdateOffer());
  offer->impl_ = std::make_unique<Impl>();
  auto& impl = *offer->impl_;
  impl.cert = std::move(*cert);
  impl.archive = std::move(*archive);
  impl.server = std::make_unique<httplib::SSLServer>(impl.cert->cert(), impl.cert->key());
  const std::string path = "/update/" + options.product + "-" + options.version + ".zip";
  // The reference stays valid after Start returns, because Impl is on the heap and only the
  // pointer to it moves.
  impl.server->Get(path, [&impl](const httplib::Request&, httplib::Response& res) {
    res.set_content(impl.archive, "application/zip");
  });
  const int port = impl.server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("cannot listen for the update archive");
  impl.thread = std::thread([s = impl.server.get()] { s->listen_after_bind(); });
  offer->url_ = "https://127.0.0.1:" + std::to_string(port) + path;
  offer->sha256_ = hexSHA256(impl.archive);
  return offer;
}

UpdateOffer::~UpdateOffer() {
  if (impl_ && impl_->server) {
    impl_->server->stop();
    // Destroying a joinable thread would terminate the process; there is none to join when binding
    // failed.
    if (impl_->thread.joinable()) impl_->thread.join();
  }
}

std::string UpdateOffer::CAFile() const { return impl_->cert->certFile(); }

}  // namespace tavrio::devbackend
