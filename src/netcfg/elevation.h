// Whether this process may change the network configuration: the effective
// capability set holds CAP_NET_ADMIN (root has it; so has a binary given the
// file capability).
#pragma once

namespace tavrio::netcfg {

// Any failure to ask the kernel gives false.
bool HasNetAdmin();

}  // namespace tavrio::netcfg
