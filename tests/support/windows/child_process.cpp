/*
 * Starts a windowless cmd.exe that exits at once and keeps its process handle open until the
 * destructor has waited for it.
 */
#include "support/child_process.h"

#include <windows.h>

#include <string>

namespace tavrio::testing {

ChildProcess::ChildProcess() {
  // CreateProcessW may write to its command line, so the text has to be in a mutable string.
  std::wstring cmd = L"cmd.exe /c exit 0";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi)) {
    return;
  }
  CloseHandle(pi.hThread);
  handle_ = pi.hProcess;
  pid_ = static_cast<int>(pi.dwProcessId);
}

ChildProcess::~ChildProcess() {
  if (handle_) {
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
  }
}

int OwnPid() { return static_cast<int>(GetCurrentProcessId()); }

}  // namespace tavrio::testing
