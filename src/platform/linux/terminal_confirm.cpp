/*
 * Asks a yes-or-no question over two file descriptors and takes anything but a clear yes as no.
 */
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/strings.h"
#include "base/sys_error.h"
#include "platform/confirm.h"
#include "platform/files.h"

namespace tavrio::platform {
namespace {

// Uses the descriptors it is given and does not close them.
class terminalConfirmer : public Confirmer {
 public:
  terminalConfirmer(int in, int out) : in_(in), out_(out) {}

  Result<bool> Confirm(const std::string& title, const std::string& question) override {
    if (int err = WriteFull(out_, title + "\n" + question + "\n[y/N] ")) return SysError("write question", err);
    std::string line;
    char c;
    for (;;) {
      // One byte at a time, so input after the newline stays unread for whoever reads next.
      ssize_t n = read(in_, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || c == '\n') break;
      if (line.size() < 64) line += c;
    }
    std::string answer(strings::TrimSpace(line));
    // tolower works on single bytes and leaves UTF-8 Cyrillic as it is, hence the separate
    // upper-case forms below.
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char ch) { return std::tolower(ch); });
    return answer == "y" || answer == "yes" || answer == "д" || answer == "Д" || answer == "да" ||
           answer == "Да" || answer == "ДА";
  }

 private:
  int in_, out_;
};

}  // namespace

std::unique_ptr<Confirmer> NewTerminalConfirmer(int inFd, int outFd) {
  return std::make_unique<terminalConfirmer>(inFd, outFd);
}

}  // namespace tavrio::platform
