// The removal question as a GTK message dialog (warning icon, Yes and No,
// kept above other windows).
#pragma once

#include <memory>

#include "platform/confirm.h"

namespace tavrio::platform {

// A confirmer showing a modal dialog; nullptr when GTK cannot open the
// display. Must be created and used on the thread that called it first,
// with no other GTK main loop running in the process.
std::unique_ptr<Confirmer> NewDialogConfirmer();

}  // namespace tavrio::platform
