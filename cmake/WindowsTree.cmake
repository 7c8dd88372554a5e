# What the Windows build contains: every subsystem without a Linux layer of
# its own, the platform layers written for Windows, and their unit tests. The
# tests run under Wine through CMAKE_CROSSCOMPILING_EMULATOR (`make
# test-windows`), in a Wine prefix of the build folder's own.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

if(CMAKE_CROSSCOMPILING AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run ${CMAKE_BINARY_DIR}/wineprefix)
endif()

set(TAVRIO_WINDOWS_DIRS
  src/base src/platform src/crypto src/conf src/routing src/replay src/ratelimiter src/tai64n
  src/tun src/conn src/ipc src/device src/http
  src/core/models src/core/api src/core/vpnkey src/core/config src/core/content src/core/storage
  src/core/version src/core/logger src/core/system
  tests/unit/base tests/unit/platform tests/unit/crypto tests/unit/conf tests/unit/routing
  tests/unit/replay tests/unit/ratelimiter tests/unit/tai64n tests/unit/tun tests/unit/conn
  tests/unit/device tests/unit/obfs tests/unit/http
  tests/unit/models tests/unit/api tests/unit/vpnkey tests/unit/config tests/unit/content
  tests/unit/system)
foreach(dir ${TAVRIO_WINDOWS_DIRS})
  add_subdirectory(${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_BINARY_DIR}/${dir})
endforeach()
