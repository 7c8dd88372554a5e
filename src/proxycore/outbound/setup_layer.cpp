/*
 * Holds the steps that set-up layers share around their handshake: queueing early writes, resuming
 * reads and reporting failure. Once failed_ is set, no further error goes up.
 */
#include "proxycore/outbound/setup_layer.h"

namespace tavrio::proxycore {

void SetupLayer::PauseReading(bool paused) {
  paused_ = paused;
  // Fail resets lower_, so it must not be used after a failure.
  if (failed_) return;
  lower_->PauseReading(paused);
  if (!paused && established_) {
    // The layer may fail or be destroyed before this runs, so both are tested again.
    loop_.Post([this, alive = life_.Watch()] {
      if (!alive.expired() && !failed_) (void)ReadUp();
    });
  }
}

void SetupLayer::OnWritable() {
  if (established_) upper_.OnWritable();
}

void SetupLayer::OnError(const Error& err) {
  if (failed_) return;
  failed_ = true;
  upper_.OnError(err);
}

void SetupLayer::LowerEnded(const std::string& stage, const std::string& reason) {
  lowerEnded_ = true;
  if (failed_) return;
  if (!established_) {
    Fail(stage, reason);
    return;
  }
  (void)ReadUp();
}

void SetupLayer::Fail(const std::string& stage, const std::string& reason) {
  if (failed_) return;
  failed_ = true;
  lower_.reset();
  // The handler may destroy this layer, so no member is touched after this call.
  upper_.OnError(Error::Wrap(label_ + ": " + stage + " with " + where_, Error(reason)));
}

bool SetupLayer::QueueEarly(std::span<const uint8_t> data) {
  early_.Append(data);
  if (early_.Size() >= highMark_) {
    wantWritable_ = true;
    return false;
  }
  return true;
}

}  // namespace tavrio::proxycore
