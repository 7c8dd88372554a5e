// UDP to one destination through a VLESS server: one connection with
// command 2, each datagram framed with its 2-byte length both ways. The
// request header goes out with the first datagram. Best effort, like UDP:
// while the transport is above its high mark, datagrams are dropped.
// The session fails when the connection does ("vless: server closed before
// answering", "vless: udp to HOST:PORT closed by the server", the
// transport's errors).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proxycore/outbound/life_token.h"
#include "proxycore/outbound/transport.h"
#include "proxycore/wire/vless_codec.h"

namespace tavrio::proxycore {

class VLESSDatagrams final : public OutboundDatagrams, private StreamHandler {
 public:
  // `header` is the encoded request header (command 2); `dest` names the
  // destination in errors.
  VLESSDatagrams(std::vector<uint8_t> header, std::string dest, DatagramHandler& upper,
                 const TransportFactory& transport);
  ~VLESSDatagrams() override;

  void Send(std::span<const uint8_t> payload) override;

 private:
  void OnOpen() override {}
  void OnData(std::span<const uint8_t> data) override;
  void OnWritable() override { congested_ = false; }
  void OnEnd() override;
  void OnError(const Error& err) override;
  void Fail(const Error& err);

  std::vector<uint8_t> header_;  // emptied once sent
  const std::string dest_;
  DatagramHandler& upper_;
  std::unique_ptr<OutboundStream> transport_;
  wire::VLESSResponseParser response_;
  wire::VLESSUDPDeframer deframer_;
  bool congested_ = false;
  bool failed_ = false;
  LifeToken life_;
};

}  // namespace tavrio::proxycore
