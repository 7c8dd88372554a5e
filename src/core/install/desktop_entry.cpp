/*
 * Encodes and decodes the values of desktop entry files. ExecValue quotes the arguments first and
 * then passes the whole line through EscapeValue, while ReadValue undoes only the string escapes
 * and leaves Exec quoting in place.
 */
#include "core/install/desktop_entry.h"

#include <sstream>

namespace tavrio::install {

std::string EscapeValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string ExecValue(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    if (!line.empty()) line += ' ';
    line += '"';
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') line += '\\';
      if (c == '%') line += '%';
      line += c;
    }
    line += '"';
  }
  // The second pass doubles the backslashes added above: an argument a$b is "a\$b" after quoting
  // and "a\\$b" in the file.
  return EscapeValue(line);
}

std::string ReadValue(const std::string& text, const std::string& key) {
  std::istringstream in(text);
  std::string line;
  bool inMain = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      inMain = line == "[Desktop Entry]";
      continue;
    }
    // The equals sign is part of the comparison, so the key Name does not match a line that starts
    // with NameX=.
    if (!inMain || line.compare(0, key.size() + 1, key + "=") != 0) continue;
    const std::string raw = line.substr(key.size() + 1);
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
      // A lone backslash at the end of the value has nothing to escape and is kept as it is.
      if (raw[i] != '\\' || i + 1 == raw.size()) {
        out += raw[i];
        continue;
      }
      switch (raw[++i]) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        default: out += raw[i];
      }
    }
    return out;
  }
  return "";
}

}  // namespace tavrio::install
