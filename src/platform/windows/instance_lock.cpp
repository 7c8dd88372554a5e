#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/windows/utf16.h"
#include "platform/windows/win32_error.h"

namespace tavrio::platform {
namespace {

class mutexLock : public InstanceLock {
 public:
  explicit mutexLock(HANDLE h) : h_(h) {}
  ~mutexLock() override {
    ReleaseMutex(h_);
    CloseHandle(h_);
  }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::unique_ptr<InstanceLock>> AcquireInstanceLock(const std::string& /*dir*/,
                                                          const std::string& name) {
  // "Local\" is the user's logon session: another user's instance is not
  // seen, and a name another user made cannot stand in the way.
  const std::string full = "Local\\" + name + ".instance";
  auto wide = win::Widen(full);
  if (!wide) return Error::Wrap("single-instance lock " + full, wide.error());
  HANDLE h = CreateMutexW(nullptr, TRUE, wide->c_str());
  if (!h) return win::Win32Error("single-instance lock " + full, GetLastError());
  // The mutex already existed: another holder keeps it alive.
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return std::unique_ptr<InstanceLock>();
  }
  return std::unique_ptr<InstanceLock>(new mutexLock(h));
}

}  // namespace tavrio::platform
