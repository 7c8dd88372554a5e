#include "base/os.h"

#include <string.h>
#include <windows.h>

#include <string>

#include "base/sys_error.h"

namespace tavrio {
namespace os {

namespace {

using QueryInterruptTimeFn = VOID(WINAPI*)(PULONGLONG);
using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// QueryInterruptTimePrecise lives in KernelBase from Windows 10 on; older
// systems (and Wine) lack it, and GetTickCount64 (milliseconds) stands in.
QueryInterruptTimeFn interruptTimeSource() {
  HMODULE kernelBase = GetModuleHandleW(L"kernelbase.dll");
  if (!kernelBase) return nullptr;
  return reinterpret_cast<QueryInterruptTimeFn>(
      reinterpret_cast<void*>(GetProcAddress(kernelBase, "QueryInterruptTimePrecise")));
}

// SetThreadDescription exists from Windows 10 1607 on.
SetThreadDescriptionFn threadDescriptionSetter() {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return nullptr;
  return reinterpret_cast<SetThreadDescriptionFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")));
}

}  // namespace

int64_t MonotonicNanos() {
  // Both sources count from boot with time asleep included; the interrupt
  // time in 100 ns units.
  static const QueryInterruptTimeFn precise = interruptTimeSource();
  if (precise) {
    ULONGLONG t = 0;
    precise(&t);
    return static_cast<int64_t>(t) * 100;
  }
  return static_cast<int64_t>(GetTickCount64()) * 1000000;
}

int64_t WallNanos() {
  FILETIME ft{};
  GetSystemTimePreciseAsFileTime(&ft);
  const int64_t since1601 = (int64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  constexpr int64_t k1601To1970 = 116444736000000000;  // in 100 ns units
  return (since1601 - k1601To1970) * 100;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_s(&tm, &t);
  return tm;
}

void NameThisThread(const char* name) {
  static const SetThreadDescriptionFn setter = threadDescriptionSetter();
  if (!setter) return;
  // Thread names are ASCII here; each byte widens as it is.
  std::wstring wide;
  for (const char* c = name; *c; ++c) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*c)));
  setter(GetCurrentThread(), wide.c_str());
}

}  // namespace os

std::string ErrnoText(int err) {
  char buf[256] = {};
  if (strerror_s(buf, sizeof buf, err) != 0) return "Unknown error";
  return buf;
}

}  // namespace tavrio
