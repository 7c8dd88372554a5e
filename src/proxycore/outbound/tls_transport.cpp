/*
 * Runs an OpenSSL client over two memory BIOs, so OpenSSL itself touches no socket: bytes from the
 * lower layer go into one BIO, and records are drained from the other and written down. Arriving
 * data drives the handshake step by step. When it completes, the upper layer is opened, then early
 * writes, a wanted shutdown and decrypted data are released in that order. Callbacks to the upper
 * layer may destroy this object, so the life_ watch is checked before a member is used again.
 */
#include "proxycore/outbound/tls_transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>

#include "proxycore/outbound/endpoint.h"

namespace tavrio::proxycore {

TlsTransport::TlsTransport(EventLoop& loop, TlsOptions opts, StreamHandler& upper,
                           const TransportFactory& lower)
    : SetupLayer(loop, upper, opts.label, opts.where, opts.highMark), opts_(std::move(opts)) {
  ssl_ = SSL_new(opts_.context->Get());
  in_ = BIO_new(BIO_s_mem());
  out_ = BIO_new(BIO_s_mem());
  if (ssl_ && in_ && out_) {
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
    // An address as server name is matched against the certificate's IP entries and sends no SNI;
    // a name sends SNI and is matched against host names.
    const bool isAddress = ParseIP(opts_.serverName).has_value();
    if (!isAddress) SSL_set_tlsext_host_name(ssl_, opts_.serverName.c_str());
    if (opts_.context->Verify()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(param, opts_.serverName.c_str());
      } else {
        // A certificate for "f*.example.com" is refused by this flag, while "*.example.com" still
        // matches one whole label. The length 0 below makes OpenSSL measure the string itself.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, opts_.serverName.c_str(), 0);
      }
    }
  } else {
    // SSL_set_bio has not run on this path, so the BIOs still belong to this object and are freed
    // here; a null one is accepted.
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    failed_ = true;
    // Posted because the caller is still constructing this object; the watch drops the report if
    // the object is destroyed before the task runs.
    loop_.Post([this, alive = life_.Watch()] {
      if (!alive.expired()) upper_.OnError(Error(label_ + ": tls with " + where_ + ": out of memory"));
    });
  }
  // Made last: its events need the state above.
  lower_ = lower(*this);
}

TlsTransport::~TlsTransport() {
  // The lower layer goes first, so it can deliver no event that would use a freed ssl_.
  lower_.reset();
  SSL_free(ssl_);  // frees both BIOs
}

bool TlsTransport::FlushRecords() {
  bool ok = true;
  std::array<uint8_t, 16 * 1024> buf;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  for (;;) {
    const int n = BIO_read(out_, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) break;
    // Write stands left of &&, so later chunks are still written after one returned false; a
    // single false makes the whole result false.
    ok = lower_->Write({buf.data(), static_cast<size_t>(n)}) && ok;
  }
  return ok;
}

void TlsTransport::OnOpen() { Handshake(); }

void TlsTransport::Handshake() {
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // could turn a plain wait for data into a failure.
  ERR_clear_error();
  const int rc = SSL_do_handshake(ssl_);
  if (rc != 1) {
    const int err = SSL_get_error(ssl_, rc);
    // More server bytes are needed. The flush sends what this step produced, such as the
    // ClientHello, and the next OnData resumes the handshake.
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      (void)FlushRecords();
      return;
    }
    // For a rejected certificate the queued error is only general, so the verification text is
    // appended to name the cause.
    const long verify = SSL_get_verify_result(ssl_);
    std::string reason = TakeOpenSSLError();
    if (verify != X509_V_OK) reason += ": " + std::string(X509_verify_cert_error_string(verify));
    (void)FlushRecords();  // the alert, if any
    Fail("tls handshake", reason);
    return;
  }
  (void)FlushRecords();
  established_ = true;
  const auto alive = life_.Watch();
  upper_.OnOpen();
  if (alive.expired() || failed_) return;
  if (!early_.Empty()) {
    const auto pending = early_.Front();
    std::vector<uint8_t> copy(pending.begin(), pending.end());
    // Emptied before Write runs, which is why the bytes were copied out first.
    early_.Consume(early_.Size());
    (void)Write(copy);
    if (alive.expired() || failed_) return;
  }
  // Comes after the early bytes, so close_notify follows them; established_ is now set and
  // ShutdownWrite no longer defers.
  if (shutdownWanted_) {
    shutdownWanted_ = false;
    ShutdownWrite();
  }
  // Application data may have arrived together with the last handshake records, and no further
  // OnData need come to release it.
  if (!ReadUp()) return;
  if (wantWritable_) {
    wantWritable_ = false;
    upper_.OnWritable();
  }
}

bool TlsTransport::ReadUp() {
  const auto alive = life_.Watch();
  std::array<uint8_t, 16 * 1024> buf;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  // A pause made inside OnData stops the loop after the current chunk; the rest stays in ssl_ and
  // in_ until ReadUp runs again.
  while (!paused_ && !ended_) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf.data(), static_cast<int>(buf.size()));
    if (n > 0) {
      upper_.OnData({buf.data(), static_cast<size_t>(n)});
      if (alive.expired() || failed_) return false;
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      (void)FlushRecords();  // post-handshake messages may answer
      // Looked at only when no complete record is left, so the tail of the stream goes up before
      // OnEnd.
      if (lowerEnded_) {
        // The connection ended without close_notify: what arrived is all.
        ended_ = true;
        upper_.OnEnd();
        return !alive.expired() && !failed_;
      }
      return true;
    }
    // The server sent close_notify. Setting ended_ stops later reads and keeps OnEnd from being
    // repeated here.
    if (err == SSL_ERROR_ZERO_RETURN) {
      ended_ = true;
      upper_.OnEnd();
      return !alive.expired() && !failed_;
    }
    Fail("tls", TakeOpenSSLError());
    return false;
  }
  return true;
}

void TlsTransport::OnData(std::span<const uint8_t> data) {
  if (failed_) return;
  if (BIO_write(in_, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size())) {
    Fail(established_ ? "tls" : "tls handshake", "out of memory");
    return;
  }
  if (!established_) {
    Handshake();
    return;
  }
  (void)ReadUp();
}

void TlsTransport::OnEnd() { LowerEnded("tls handshake", "server closed the connection"); }

bool TlsTransport::Write(std::span<const uint8_t> data) {
  // True tells the caller that there is no congestion; the bytes are dropped.
  if (failed_) return true;
  if (!established_) return QueueEarly(data);
  // SSL_write has no defined behaviour for a length of 0.
  if (data.empty()) return true;
  ERR_clear_error();
  // Memory BIOs take everything: SSL_write completes at once.
  if (SSL_write(ssl_, data.data(), static_cast<int>(data.size())) <= 0) {
    const std::string reason = TakeOpenSSLError();
    // Posted so that the upper layer does not get OnError from inside its own Write call.
    loop_.Post([this, reason, alive = life_.Watch()] {
      if (!alive.expired()) Fail("tls", reason);
    });
    return true;
  }
  return FlushRecords();
}

void TlsTransport::ShutdownWrite() {
  if (failed_) return;
  if (!established_) {
    shutdownWanted_ = true;
    return;
  }
  (void)SSL_shutdown(ssl_);  // sends close_notify; reading goes on
  (void)FlushRecords();
  // Must follow the flush: close_notify has to go down before the lower layer's write side is
  // closed.
  lower_->ShutdownWrite();
}

}  // namespace tavrio::proxycore
