// Texts the program shows outside the web UI, per product.
#pragma once

#include <string>

namespace tavrio::core {

struct nativeStrings {
  std::string TrayShow;
  std::string TrayQuit;
  std::string UninstallPrompt;  // one "%s" for the product key
};

// The product's row, or the default row for a product without one.
const nativeStrings& NativeStringsFor(const std::string& productName);

}  // namespace tavrio::core
