// What the system resolver asks of the system beyond getaddrinfo; one
// implementation per target (conf/linux, conf/windows).
#pragma once

namespace tavrio::conf {

// Makes the system's socket library usable (Windows: WSAStartup, once per
// process; Linux has nothing to start).
void StartSockets();
// Whether a default route (0.0.0.0/0 or ::/0, not on loopback) exists.
bool HasDefaultRoute();
// Whether getaddrinfo's code `rc` says the name has no address (as opposed
// to a temporary or other failure).
bool IsHostNotFoundCode(int rc);

}  // namespace tavrio::conf
