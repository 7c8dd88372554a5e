# Third-party libraries of the Windows target: static libraries that
# scripts/mingw-deps built from Debian's source packages into
# TAVRIO_MINGW_DEPS, and zlib from Debian's libz-mingw-w64-dev. The imported
# targets carry the names the Linux build gets from its packages, so the
# subsystem folders link the same names on both targets.
if(NOT TAVRIO_MINGW_DEPS)
  message(FATAL_ERROR "TAVRIO_MINGW_DEPS is not set: run scripts/mingw-deps (make windows does)")
endif()
set(_deps ${TAVRIO_MINGW_DEPS})
foreach(stamp headers libsodium openssl cares curl googletest httplib)
  if(NOT EXISTS ${_deps}/.stamp-${stamp})
    message(FATAL_ERROR "${stamp} is missing from ${_deps}: run scripts/mingw-deps")
  endif()
endforeach()

find_package(Threads REQUIRED)
set(GTest_DIR ${_deps}/lib/cmake/GTest)
find_package(GTest REQUIRED CONFIG)
include(GoogleTest)

# tavrio_static_import(TARGET LIB [DEFINES ...] [LINK ...])
function(tavrio_static_import target lib)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    IMPORTED_LOCATION ${_deps}/lib/${lib}
    INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
    INTERFACE_COMPILE_DEFINITIONS "${ARG_DEFINES}"
    INTERFACE_LINK_LIBRARIES "${ARG_LINK}")
endfunction()

add_library(ZLIB::ZLIB STATIC IMPORTED GLOBAL)
set_target_properties(ZLIB::ZLIB PROPERTIES
  IMPORTED_LOCATION /usr/${TAVRIO_MINGW_HOST}/lib/libz.a
  INTERFACE_INCLUDE_DIRECTORIES /usr/${TAVRIO_MINGW_HOST}/include)

tavrio_static_import(OpenSSL::Crypto libcrypto.a LINK ws2_32 crypt32 bcrypt)
tavrio_static_import(OpenSSL::SSL libssl.a LINK OpenSSL::Crypto)
tavrio_static_import(PkgConfig::SODIUM libsodium.a DEFINES SODIUM_STATIC=1 LINK advapi32)
tavrio_static_import(PkgConfig::CARES libcares.a DEFINES CARES_STATICLIB
                     LINK ws2_32 advapi32 iphlpapi)
tavrio_static_import(CURL::libcurl libcurl.a DEFINES CURL_STATICLIB
                     LINK ZLIB::ZLIB ws2_32 crypt32 secur32 bcrypt advapi32 iphlpapi)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY=1)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)

# The tests' loopback HTTP servers, TLS through OpenSSL's libssl (clients
# speak it through Schannel).
add_library(httplib_hdr INTERFACE)
target_include_directories(httplib_hdr INTERFACE ${_deps}/include)
target_compile_definitions(httplib_hdr INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(httplib_hdr INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 Threads::Threads)
