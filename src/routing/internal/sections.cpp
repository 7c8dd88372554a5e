/*
 * Splits a text into sections, recognises headers and AllowedIPs lines, and writes new AllowedIPs
 * lines. The sections hold views into the text passed to splitSections, so that text must outlive
 * them.
 */
#include "routing/internal/sections.h"

#include "base/strings.h"

namespace tavrio::routing::internal {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::vector<section> splitSections(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  // A final line feed leaves an empty last piece, which is not a line: "a\n" gives one line,
  // "a\n\n" gives "a" and one empty line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();

  std::vector<section> out;
  section open;
  auto close = [&] {
    // A header without body lines is kept; what gets dropped is the empty section open before a
    // header on the first line.
    if (!open.header.empty() || !open.body.empty()) out.push_back(std::move(open));
    open = section{};
  };
  for (auto line : lines) {
    std::string_view t = strings::TrimSpace(line);
    // The minimum of three characters makes "[]" an ordinary body line.
    if (t.size() >= 3 && t.front() == '[' && t.back() == ']') {
      close();
      open.header = t;
    } else {
      open.body.push_back(line);
    }
  }
  close();
  return out;
}

bool sectionIs(std::string_view header, std::string_view name) {
  if (header.size() < 2 || header.front() != '[' || header.back() != ']') return false;
  return equalFold(strings::TrimSpace(header.substr(1, header.size() - 2)), name);
}

bool isAllowedIPsLine(std::string_view line) {
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (line.size() < 10 || !equalFold(line.substr(0, 10), "AllowedIPs")) return false;
  line.remove_prefix(10);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Requiring "=" here keeps longer names such as "AllowedIPsX = 1" from matching.
  return !line.empty() && line.front() == '=';
}

void writeAllowedIPs(std::string& out, const std::vector<Prefix>& prefixes, bool ipv6CatchAll, int chunk) {
  // A chunk of 0 would never advance the loop below.
  if (chunk <= 0) chunk = 200;
  // Lines are assembled in a local buffer and appended in large pieces; long
  // lists hold tens of thousands of prefixes.
  std::string line;
  line.reserve(4096);
  // One line per chunk: 450 prefixes with a chunk of 200 give lines of 200, 200 and 50. An empty
  // list writes no line here.
  for (size_t i = 0; i < prefixes.size(); i += static_cast<size_t>(chunk)) {
    line = "AllowedIPs = ";
    size_t end = std::min(prefixes.size(), i + static_cast<size_t>(chunk));
    for (size_t k = i; k < end; ++k) {
      if (k > i) line += ", ";
      prefixes[k].AppendTo(line);
    }
    line += '\n';
    out += line;
  }
  if (ipv6CatchAll) out += "AllowedIPs = ::/0\n";
}

}  // namespace tavrio::routing::internal
