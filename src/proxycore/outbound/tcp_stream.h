// A stream over a non-blocking TCP connection served by the event loop: the
// DIRECT outbound's streams and the bottom layer under a proxy's transports.
//
// The destination's domain (when it has no address) is resolved through
// env.resolve and each address tried in turn until one connects; every
// socket goes through env.protect before connect. Bytes written before the
// connection is up are queued. Failures read "LABEL: connect to HOST:PORT:
// <errno text>" (and "LABEL: read from …", "LABEL: write to …"), keeping the
// errno as payload.
#pragma once

#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "base/byte_queue.h"
#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/outbound.h"

namespace tavrio::proxycore {

struct TcpStreamOptions {
  std::string label = "direct";  // first word of every error text
  // Write returns false once this many bytes wait; OnWritable follows when
  // fewer than lowMark wait.
  size_t highMark = 256 * 1024;
  size_t lowMark = 64 * 1024;
};

class TcpStream final : public OutboundStream {
 public:
  // Starts connecting on the loop (never calls `handler` from here).
  TcpStream(const OutboundEnv& env, Destination dest, StreamHandler& handler, TcpStreamOptions opts = {});
  ~TcpStream() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;
  void PauseReading(bool paused) override;

 private:
  enum class State { Resolving, Connecting, Open, Done };
  void Start();
  void TryNext();
  void OnEvents(uint32_t events);
  void OnConnected();
  void ReadOnce();
  // Sends what is queued; false when the stream failed.
  bool Flush();
  void UpdateInterest();
  void CloseSocket();
  void Fail(const Error& err);
  void FailLater(const Error& err);
  [[nodiscard]] std::string Where() const;

  const OutboundEnv env_;
  const Destination dest_;
  StreamHandler& handler_;
  const TcpStreamOptions opts_;
  State state_ = State::Resolving;
  OutboundEnv::Addresses addrs_;
  size_t next_ = 0;
  std::vector<uint8_t> current_;  // the address being tried or connected
  UniqueFd fd_;
  bool registered_ = false;
  uint32_t interest_ = 0;
  ByteQueue out_;
  bool paused_ = false;
  bool eof_ = false;             // the peer finished sending
  bool shutdownWanted_ = false;  // ShutdownWrite called
  bool shutdownDone_ = false;
  bool wantWritable_ = false;  // Write returned false; OnWritable owed
  Error lastErr_;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
