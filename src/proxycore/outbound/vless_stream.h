// One VLESS connection over a transport: a TCP stream (command 1) to a
// destination through the server. The request header goes out with the
// first bytes written (alone after kHeaderWait when the destination is
// expected to speak first); the response header is read and checked before
// any byte is handed on. Failures: "vless: server closed before answering",
// "vless: response from HOST:PORT: …", and the transport's own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/transport.h"
#include "proxycore/wire/vless_codec.h"

namespace tavrio::proxycore {

class VLESSStream final : public OutboundStream, private StreamHandler {
 public:
  // `header` is the encoded request header; `where` the server's HOST:PORT.
  VLESSStream(EventLoop& loop, std::vector<uint8_t> header, std::string where, StreamHandler& upper,
              const TransportFactory& transport);
  ~VLESSStream() override;

  bool Write(std::span<const uint8_t> data) override;
  void ShutdownWrite() override;
  void PauseReading(bool paused) override;

  // How long an open stream waits for its first bytes before the header
  // goes alone (protocols where the server speaks first).
  static constexpr std::chrono::milliseconds kHeaderWait{100};

 private:
  void OnOpen() override;
  void OnData(std::span<const uint8_t> data) override;
  void OnWritable() override;
  void OnEnd() override;
  void OnError(const Error& err) override;
  bool SendHeaderWith(std::span<const uint8_t> data);

  EventLoop& loop_;
  std::vector<uint8_t> header_;  // emptied once sent
  const std::string where_;
  StreamHandler& upper_;
  std::unique_ptr<OutboundStream> transport_;
  wire::VLESSResponseParser response_;
  EventLoop::TimerId headerTimer_ = 0;
  bool failed_ = false;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
