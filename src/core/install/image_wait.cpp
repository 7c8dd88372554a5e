#include "core/install/image_wait.h"

namespace tavrio::install {

std::string ImageRunningShellFunction() {
  return R"SH(image_running() {
  found=$(find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -user "$2" \
    \( -lname "$1" -o -lname "$1 (deleted)" \) -print 2>/dev/null | head -n 1)
  [ -n "$found" ]
}
)SH";
}

std::string ExeLinkPattern(const std::string& exeName) {
  std::string out = "*/";
  for (char c : exeName) {
    if (c == '\\' || c == '*' || c == '?' || c == '[') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tavrio::install
