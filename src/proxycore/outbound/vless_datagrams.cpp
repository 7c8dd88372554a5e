/*
 * Carries datagrams over a byte stream, framing them on the way out and cutting them from the
 * stream on the way in. The first Send puts the request header in front of its frame; incoming
 * bytes go through the response parser before they reach the deframer. A false result from the
 * transport's Write sets congested_, and Send then drops datagrams until OnWritable clears it.
 */
#include "proxycore/outbound/vless_datagrams.h"

namespace tavrio::proxycore {

VLESSDatagrams::VLESSDatagrams(std::vector<uint8_t> header, std::string dest, DatagramHandler& upper,
                               const TransportFactory& transport)
    : header_(std::move(header)), dest_(std::move(dest)), upper_(upper) {
  transport_ = transport(*this);
}

VLESSDatagrams::~VLESSDatagrams() = default;

void VLESSDatagrams::Send(std::span<const uint8_t> payload) {
  if (failed_ || congested_) return;
  auto framed = wire::FrameVLESSUDP(payload);
  if (!framed.ok()) return;  // too large for the framing: dropped like an oversize datagram
  if (!header_.empty()) {
    std::vector<uint8_t> first = std::move(header_);
    // A moved-from vector has no guaranteed content, and later calls take an empty header_ to mean
    // "sent".
    header_.clear();
    first.insert(first.end(), framed->begin(), framed->end());
    congested_ = !transport_->Write(first);
    return;
  }
  congested_ = !transport_->Write(*framed);
}

void VLESSDatagrams::Fail(const Error& err) {
  if (failed_) return;
  failed_ = true;
  transport_.reset();
  upper_.OnError(err);
}

void VLESSDatagrams::OnData(std::span<const uint8_t> data) {
  if (failed_) return;
  if (!response_.Done()) {
    auto used = response_.Feed(data);
    if (!used.ok()) {
      Fail(Error::Wrap("vless: response for udp to " + dest_, used.error()));
      return;
    }
    if (!response_.Done()) return;
    // One read can hold the response and the first frames: if 2 of 12 bytes were used, the other
    // 10 go to the deframer.
    data = data.subspan(*used);
    const auto alive = life_.Watch();
    upper_.OnAnswered();
    if (alive.expired() || failed_) return;
  }
  deframer_.Feed(data);
  const auto alive = life_.Watch();
  // One read may complete several datagrams. The upper layer may destroy the session in any
  // callback, so the watch is checked before deframer_ is used again.
  while (auto d = deframer_.Next()) {
    upper_.OnDatagram(*d);
    if (alive.expired() || failed_) return;
  }
}

void VLESSDatagrams::OnEnd() {
  if (!response_.Done()) {
    Fail(Error::WithPayload("vless: server closed before answering", ClosedBeforeAnswer{}));
  } else {
    Fail(Error("vless: udp to " + dest_ + " closed by the server"));
  }
}

void VLESSDatagrams::OnError(const Error& err) {
  if (failed_) return;
  // The transport itself reported this, so it is left in place rather than reset as in Fail.
  failed_ = true;
  upper_.OnError(err);
}

}  // namespace tavrio::proxycore
