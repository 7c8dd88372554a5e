# Third-party libraries, all from Debian packages (see scripts/deps/).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(CARES IMPORTED_TARGET libcares)
pkg_check_modules(LIBZIP IMPORTED_TARGET libzip)
pkg_check_modules(LIBNL IMPORTED_TARGET libnl-route-3.0)
pkg_check_modules(LIBMNL IMPORTED_TARGET libmnl)
pkg_check_modules(GTK IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR IMPORTED_TARGET ayatana-appindicator3-0.1)
# The headless bridge's HTTP server (one polling thread, parked connections).
pkg_check_modules(MHD REQUIRED IMPORTED_TARGET libmicrohttpd)
# cpp-httplib: Debian ships it compiled (libcpp-httplib.so) with OpenSSL, zlib
# and brotli support; the pkg-config module carries the matching defines.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(httplib_hdr INTERFACE)
target_link_libraries(httplib_hdr INTERFACE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
# The proxy core's YAML documents.
find_package(yaml-cpp REQUIRED)
# The TUN inbound's user-space TCP/IP stack.
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
