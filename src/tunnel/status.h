// The tunnel status texts shared by every tunnel kind, the UI and the tray.
#pragma once

#include <string>

namespace tavrio::tunnel {

// One of the four texts below.
using Status = std::string;

inline constexpr const char* StatusDisconnected = "disconnected";  // also the initial value
inline constexpr const char* StatusConnecting = "connecting";
inline constexpr const char* StatusConnected = "connected";
inline constexpr const char* StatusError = "error";

// The same four states as a value managers keep in an atomic.
enum class State : int { Disconnected, Connecting, Connected, Error };

inline Status StatusText(State s) {
  switch (s) {
    case State::Connecting:
      return StatusConnecting;
    case State::Connected:
      return StatusConnected;
    case State::Error:
      return StatusError;
    case State::Disconnected:
      break;
  }
  return StatusDisconnected;
}

}  // namespace tavrio::tunnel
