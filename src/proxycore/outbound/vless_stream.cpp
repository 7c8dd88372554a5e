/*
 * Puts the VLESS request header before the outgoing bytes and strips the response header from the
 * incoming ones. A non-empty header_ means the request is still unsent; the first Write, a
 * ShutdownWrite or the timer started in OnOpen sends it, whichever comes first. After that, data
 * passes through unchanged both ways. failed_ is set before OnError is called, which limits the
 * stream to one error report.
 */
#include "proxycore/outbound/vless_stream.h"

namespace tavrio::proxycore {

VLESSStream::VLESSStream(EventLoop& loop, std::vector<uint8_t> header, std::string where,
                         StreamHandler& upper, const TransportFactory& transport)
    : loop_(loop), header_(std::move(header)), where_(std::move(where)), upper_(upper) {
  transport_ = transport(*this);
}

VLESSStream::~VLESSStream() {
  // The timer's callback holds a bare `this` with no life check, so it must not outlive the
  // stream.
  if (headerTimer_) loop_.Cancel(headerTimer_);
}

bool VLESSStream::SendHeaderWith(std::span<const uint8_t> data) {
  if (headerTimer_) loop_.Cancel(headerTimer_);
  headerTimer_ = 0;
  std::vector<uint8_t> first = std::move(header_);
  header_.clear();
  // Joined in one buffer, so header and first bytes go down in a single Write whose result is the
  // caller's back-pressure signal.
  first.insert(first.end(), data.begin(), data.end());
  return transport_->Write(first);
}

bool VLESSStream::Write(std::span<const uint8_t> data) {
  if (failed_) return true;
  if (!header_.empty()) return SendHeaderWith(data);
  return transport_->Write(data);
}

void VLESSStream::ShutdownWrite() {
  if (failed_) return;
  // Nothing was written yet; without this the server would see the end of the stream but no
  // request.
  if (!header_.empty()) (void)SendHeaderWith({});
  transport_->ShutdownWrite();
}

void VLESSStream::PauseReading(bool paused) {
  if (!failed_) transport_->PauseReading(paused);
}

void VLESSStream::OnOpen() {
  // Already empty when a Write came before the transport opened; no timer is needed then.
  if (!header_.empty()) {
    headerTimer_ = loop_.After(kHeaderWait, [this] {
      headerTimer_ = 0;
      if (!header_.empty() && !failed_) (void)SendHeaderWith({});
    });
  }
  upper_.OnOpen();
}

void VLESSStream::OnData(std::span<const uint8_t> data) {
  if (failed_) return;
  if (!response_.Done()) {
    auto used = response_.Feed(data);
    if (!used.ok()) {
      failed_ = true;
      transport_.reset();
      upper_.OnError(Error::Wrap("vless: response from " + where_, used.error()));
      return;
    }
    if (!response_.Done()) return;
    // The response may be split over reads or share one with data: if 2 of 12 bytes were used, 10
    // go up.
    data = data.subspan(*used);
    if (data.empty()) return;
  }
  upper_.OnData(data);
}

void VLESSStream::OnWritable() { upper_.OnWritable(); }

void VLESSStream::OnEnd() {
  if (failed_) return;
  // Closing is a normal end only after the complete response; before it, it is an error.
  if (!response_.Done()) {
    failed_ = true;
    transport_.reset();
    upper_.OnError(Error::WithPayload("vless: server closed before answering", ClosedBeforeAnswer{}));
    return;
  }
  upper_.OnEnd();
}

void VLESSStream::OnError(const Error& err) {
  if (failed_) return;
  failed_ = true;
  upper_.OnError(err);
}

}  // namespace tavrio::proxycore
