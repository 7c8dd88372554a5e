// The AmneziaWG settings of a device (junk, magic headers, paddings and
// special-packet templates). Configuration replaces the whole value; the
// send and receive paths read an immutable snapshot.
#pragma once

#include "device/obfs/junk.h"
#include "device/obfs/magic_header.h"
#include "device/obfs/padding.h"

namespace tavrio::device {

struct AwgSettings {
  obfs::Junk junk;
  obfs::Headers headers = obfs::DefaultHeaders();
  obfs::Paddings paddings{};
  obfs::IPackets ipackets;
};

}  // namespace tavrio::device
