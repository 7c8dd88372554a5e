/*
 * Looks up a product's native texts by exact key in a table built once, on the first call; the
 * returned reference points into static storage, so callers need not copy the row.
 */
#include "core/entry/native_strings.h"

#include <map>

namespace tavrio::core {

const nativeStrings& NativeStringsFor(const std::string& productName) {
  static const nativeStrings defaultRow{
      "Открыть", "Выйти",
      "Удалить %s?\n\nВсе данные приложения (профиль, настройки, ключи) будут удалены."};
  static const std::map<std::string, nativeStrings> table = {
      {"kavund",
       {"Aç", "Çıkış", "%s kaldırılsın mı?\n\nTüm uygulama verileri (profil, ayarlar, anahtarlar) silinecek."}},
  };
  auto it = table.find(productName);
  return it == table.end() ? defaultRow : it->second;
}

}  // namespace tavrio::core
