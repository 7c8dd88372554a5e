# Adds every direct sub-folder of DIR that has a CMakeLists.txt.
function(tavrio_add_subdirs dir)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/${dir} ${CMAKE_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child ${children})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${child} ${CMAKE_BINARY_DIR}/${dir}/${child})
    endif()
  endforeach()
endfunction()

# tavrio_library(NAME SOURCES ... DEPS ...): a static library whose public
# include root is src/ (so headers are included as "core/logger/logger.h").
function(tavrio_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# tavrio_test(NAME SOURCES ... DEPS ... [LABELS label] [TIMEOUT s] [LINUX_ONLY pattern ...]):
# a GoogleTest binary registered with ctest. Label "root" marks tests that
# need CAP_NET_ADMIN (network namespaces); "slow" marks tests over a few
# seconds. LINUX_ONLY names GoogleTest patterns (Suite.Case, '*' allowed) of
# cases that need a Linux facility (file modes, /proc, fork): they get the
# label "linux-only", which `make test-windows` leaves out.
function(tavrio_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;LINUX_ONLY" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(WIN32)
    target_compile_options(${name} PRIVATE -include ${CMAKE_SOURCE_DIR}/tests/support/windows/posix_compat.h)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    # gtest_discover_tests keeps only the first of several labels.
    list(GET ARG_LABELS 0 label)
    list(APPEND props LABELS ${label})
  endif()
  if(ARG_LINUX_ONLY)
    list(JOIN ARG_LINUX_ONLY ":" only)
    gtest_discover_tests(${name} TEST_FILTER "${only}" PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS linux-only
                         DISCOVERY_TIMEOUT 60)
    gtest_discover_tests(${name} TEST_FILTER "-${only}" PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
