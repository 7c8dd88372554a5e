// The application version and version comparison.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrio::version {

// The version built into this program, e.g. "1.0.0.7". Set at build time
// with -DTAVRIO_APP_VERSION; a build without it reports the default below.
const std::string& AppVersion();
// AppVersion(), or "0.0.0-dev" when it is blank.
std::string LocalVersion();

// A development build (blank version, or containing "dev" or "snapshot" in
// any letter case) never self-installs or updates.
bool IsDevVersion();
bool isDevVersionText(std::string_view v);

// Numbers of a dotted version: "1.2-beta3" -> 1, 2, 3; "1..2" -> 1, 0, 2.
std::vector<long long> splitToInts(std::string_view text);
// -1, 0 or 1; missing positions count as 0, so "1.0" equals "1.0.0.0".
int compareVersions(std::string_view first, std::string_view second);

}  // namespace tavrio::version
