// Where remote content comes from: the base addresses of the three mirrors
// (maker's raw-file repository, a public object-storage bucket, the bucket of
// web configurations on a second object-storage service) and of the maker's
// download repository. These are settings: built-in defaults, replaceable
// for the whole process (tests and local stand-ins point them at loopback).
//
// Resolution order: SetMirrors() if called, else the environment variable
// "TAVRIO_MIRROR_BASES" (base addresses separated by commas) for the mirror
// list, else the built-in values (and the 5-second limit per mirror).
// Thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tavrio::config {

// How long one mirror may take for one document, request and body together.
inline constexpr std::chrono::seconds kSourceTimeout{5};

struct MirrorSettings {
  // Each base ends in "/"; a document's address is base + product + file.
  std::vector<std::string> bases;
  // Base of the download repository for the built-in update archives.
  std::string downloadBase;
  // The per-mirror limit (tests of unreachable mirrors shorten it).
  std::chrono::milliseconds sourceTimeout = kSourceTimeout;
};

MirrorSettings BuiltinMirrors();
MirrorSettings CurrentMirrors();
void SetMirrors(MirrorSettings settings);
// Back to the environment / built-in values.
void ResetMirrors();

// base + product + "/desktop/" + file, for every mirror in order.
std::vector<std::string> MirrorAddresses(const std::string& productName, const std::string& file);

}  // namespace tavrio::config
