/*
 * Keeps the device id as a string value in the current user's registry, under a key named after
 * the product. Loading, saving and removing build the same key path, and text is converted between
 * UTF-8 and UTF-16 on the way in and out. Each call opens and closes its own key, so nothing is
 * held between calls.
 */
#include "platform/device_id_store.h"

#include <windows.h>

#include "platform/windows/utf16.h"
#include "platform/windows/win32_error.h"

namespace tavrio::platform {
namespace {

constexpr wchar_t kValueName[] = L"HWID";

Result<std::wstring> keyPath(const std::string& productName) {
  auto wide = win::Widen("SOFTWARE\\" + productName);
  if (!wide) return Error::Wrap("identity key of " + productName, wide.error());
  return *wide;
}

// The key as shown in error messages; the registry calls take keyPath with the root passed
// separately.
std::string keyName(const std::string& productName) { return "HKCU\\SOFTWARE\\" + productName; }

}  // namespace

Result<std::string> LoadDeviceId(const std::string& productName) {
  auto path = keyPath(productName);
  if (!path) return path.error();
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, path->c_str(), 0, KEY_QUERY_VALUE, &key);
  if (rc == ERROR_SUCCESS) {
    // The value may change between asking for its size and reading it.
    std::wstring value;
    for (int attempt = 0; attempt < 4; ++attempt) {
      DWORD bytes = 0;
      rc = RegGetValueW(key, nullptr, kValueName, RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
      if (rc != ERROR_SUCCESS) break;
      // The size is in bytes and counts the terminator: a 36-character id gives 74 bytes, so 38
      // characters are set aside, one more than needed.
      value.assign(bytes / sizeof(wchar_t) + 1, L'\0');
      bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
      rc = RegGetValueW(key, nullptr, kValueName, RRF_RT_REG_SZ, nullptr, value.data(), &bytes);
      // The value grew after its size was asked for, so ask again; after four such rounds the
      // error is returned.
      if (rc == ERROR_MORE_DATA) continue;
      // Cuts the terminator and the spare characters off.
      if (rc == ERROR_SUCCESS) value.resize(wcsnlen(value.c_str(), value.size()));
      break;
    }
    RegCloseKey(key);
    if (rc == ERROR_SUCCESS) return win::Narrow(value);
  }
  const Error err = win::Win32Error("HWID: read " + keyName(productName), static_cast<uint32_t>(rc));
  // Reached both when the key is missing and when the key is there without the value. The
  // DeviceIdNotFound payload marks this case apart from other read failures.
  if (rc == ERROR_FILE_NOT_FOUND)
    return Error::Wrap("HWID: not found", Error::WithPayload(err.Text(), DeviceIdNotFound{}));
  return err;
}

Status SaveDeviceId(const std::string& productName, const std::string& id) {
  auto path = keyPath(productName);
  if (!path) return path.error();
  auto value = win::Widen(id);
  if (!value) return Error::Wrap("HWID", value.error());
  HKEY key = nullptr;
  // Opens the key when it exists and creates it otherwise, so saving again replaces the earlier
  // id.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, path->c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return win::Win32Error("HWID: create " + keyName(productName), static_cast<uint32_t>(rc));
  // The length is in bytes and must include the terminator for REG_SZ.
  rc = RegSetValueExW(key, kValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()),
                      static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS)
    return win::Win32Error("HWID: write " + keyName(productName), static_cast<uint32_t>(rc));
  return OK();
}

Status RemoveDeviceIdKey(const std::string& productName) {
  auto path = keyPath(productName);
  if (!path) return path.error();
  // Deletes the key with all its values and subkeys, not only the id. A key that is already
  // missing counts as success, so the call can be repeated.
  const LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, path->c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return win::Win32Error("HWID: delete " + keyName(productName), static_cast<uint32_t>(rc));
  }
  return OK();
}

}  // namespace tavrio::platform
