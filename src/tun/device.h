// The local side of a tunnel: a layer-3 virtual interface that hands the
// engine the IP packets the system routes into it and takes the packets the
// engine delivers back to the system.
//
// Implementations: the Linux /dev/net/tun device (tun/linux_tun.h, created by
// tun::CreateTUN) and an in-memory device for tests (tun/memory_device.h).
//
// Thread-safety: Read, Write, NextEvent and Close may be called concurrently
// from different threads (one reader, any number of writers, one event
// reader). Close wakes a blocked Read and NextEvent, which then fail with an
// error carrying tun::ClosedError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace tavrio::tun {

// Event bits delivered by NextEvent (several may be set at once).
enum Event : uint32_t {
  EventUp = 1,         // the interface was raised (administratively up)
  EventDown = 2,       // the interface was brought down
  EventMTUUpdate = 4,  // the interface MTU changed; call MTU() for the value
};

// Payload of the error returned by every operation on a closed device.
struct ClosedError {};
// Payload of a Read error that dropped part of a multi-segment read (for
// offload-capable devices); the packets returned in the same call are valid.
struct TooManySegmentsError {};

// True when err (anywhere along its chain) reports a closed device.
bool IsClosed(const Error& err);
bool IsTooManySegments(const Error& err);

class Device {
 public:
  virtual ~Device() = default;

  // Blocks until at least one packet is available, then reads up to
  // min(bufs.size(), sizes.size(), BatchSize()) packets. Packet i is written
  // to bufs[i] starting at byte `offset` (the bytes before it are left
  // untouched, free for the caller's headers) and its length is stored in
  // sizes[i]. Returns the number of packets read (>= 1). A packet longer than
  // bufs[i].size() - offset is truncated to fit. Errors: ClosedError once
  // closed; TooManySegmentsError as described above; other I/O errors.
  [[nodiscard]] virtual Result<size_t> Read(std::span<const std::span<uint8_t>> bufs,
                                            std::span<size_t> sizes, size_t offset) = 0;

  // Writes every packet bufs[i][offset..] to the system. Returns the number
  // of packets written; stops at the first failure and returns its error.
  // bufs[i] may be modified in the `offset` bytes before the packet (room for
  // a virtio-net header once offloads are enabled).
  [[nodiscard]] virtual Result<size_t> Write(std::span<const std::span<uint8_t>> bufs,
                                             size_t offset) = 0;

  // True when Write sums the TCP checksums of the packets it is given (a
  // device that joins TCP segments checks each one first). A caller that
  // has just verified them (offload::Coalescer::TcpChecksumHolds), while the
  // packets were still in the processor's cache, then says so through
  // WriteChecked, and the device does not read them again.
  virtual bool SumsTcpChecksums() const { return false; }
  // Write, with checked[i] set for packets whose TCP checksum holds (the
  // list may be shorter than bufs).
  [[nodiscard]] virtual Result<size_t> WriteChecked(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                                    std::span<const uint8_t> checked) {
    (void)checked;
    return Write(bufs, offset);
  }

  // Current MTU of the interface (queried from the system each call).
  [[nodiscard]] virtual Result<int> MTU() = 0;

  // Interface name (e.g. "tavrio-tunnel").
  [[nodiscard]] virtual Result<std::string> Name() = 0;

  // System interface index; 0 when the device has none (in-memory devices
  // may return any stable non-zero value).
  virtual uint32_t Index() const = 0;

  // Blocks until the next event and returns its bits (Event). The first call
  // reports EventUp when the interface is already up. Fails with ClosedError
  // once the device is closed.
  [[nodiscard]] virtual Result<uint32_t> NextEvent() = 0;

  // Largest number of packets a single Read or Write handles.
  virtual size_t BatchSize() const = 0;

  // Releases the interface. Idempotent; unblocks Read and NextEvent.
  [[nodiscard]] virtual Status Close() = 0;
};

}  // namespace tavrio::tun
