// Writing and reading the few parts of freedesktop.org desktop entries that
// the removal entry and the desktop shortcut need.
#pragma once

#include <string>
#include <vector>

namespace tavrio::install {

// A string value with the format's escapes (\\, \n, \t, \r, a leading \s),
// so any text stays one line and reads back unchanged.
std::string EscapeValue(const std::string& text);
// The value of an Exec-style key: every argument in double quotes (with ",
// `, $ and \ escaped inside), "%" doubled, then escaped as a string value.
std::string ExecValue(const std::vector<std::string>& args);
// The unescaped value of `key` in the [Desktop Entry] group of `text`, or
// "" when it is missing.
std::string ReadValue(const std::string& text, const std::string& key);

}  // namespace tavrio::install
