// The POSIX sh pieces the update and removal scripts share: waiting until no
// process of the user runs a given executable, found by scanning /proc (the
// link /proc/PID/exe names the executable file; the kernel appends
// " (deleted)" once it was replaced).
#pragma once

#include <string>

namespace tavrio::install {

// Defines `image_running PATTERN UID`: true while a process of that user id
// has an executable link matching PATTERN. Values reach it only as
// positional parameters, never as script text.
std::string ImageRunningShellFunction();

// The `find -lname` pattern for an executable file name: "*/" and the name
// with the pattern characters (\ * ? [) escaped, so it matches literally.
std::string ExeLinkPattern(const std::string& exeName);

}  // namespace tavrio::install
