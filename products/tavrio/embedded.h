// The files compiled into the tavrio executable (generated at build time).
#pragma once

#include "base/embedded_fs.h"

namespace tavrio::product {

// The UI under "frontend/dist/".
const EmbeddedFS& EmbeddedUI();
// "icons/connected.ico" and "icons/disconnected.ico".
const EmbeddedFS& EmbeddedIcons();

}  // namespace tavrio::product
