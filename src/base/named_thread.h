// A thread that names itself (os::NameThisThread) before it runs its body,
// so that profiles and `top -H` tell the program's threads apart.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "base/os.h"

namespace tavrio {

template <typename Body>
std::thread NamedThread(std::string name, Body body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    os::NameThisThread(name.c_str());
    body();
  });
}

}  // namespace tavrio
