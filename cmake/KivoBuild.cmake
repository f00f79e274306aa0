# Build conventions shared by every target of the project.

option(KIVO_BUILD_TESTS "Build the test suite" ON)
option(KIVO_BUILD_BENCHMARKS "Build the benchmarks" OFF)
option(KIVO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(KIVO_FUZZ "Build the fuzz targets as libFuzzer programs (clang)" OFF)
option(KIVO_TSAN "Build with ThreadSanitizer" OFF)

find_program(KIVO_CCACHE ccache)
if(KIVO_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KIVO_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KIVO_CCACHE})
endif()

if(KIVO_SANITIZE)
  set(KIVO_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer)
  add_compile_options(${KIVO_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIVO_FUZZ)
  # Everything is instrumented for coverage; only the fuzz programs link
  # libFuzzer's main (tests/fuzz). -O1 keeps the runs fast and the reports
  # readable; line tables (-g1) are all the reports need.
  set(KIVO_SANITIZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                           -fno-omit-frame-pointer -O1 -g1)
  add_compile_options(${KIVO_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

if(KIVO_TSAN)
  # Line tables (-g1) are all the reports need.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -O1 -g1)
  add_link_options(-fsanitize=thread)
endif()

set(KIVO_WARNING_FLAGS -Wall -Wextra)

# kivo_add_library(<name> [PLAIN] <sources...>): a static library of project
# code, warnings on, remembered in KIVO_APP_LIBRARIES so the executable links
# it. PLAIN: code that includes no Qt (the UI toolkit's layer and what the
# launcher's first stage runs before it loads Qt), compiled without the Qt
# precompiled header and linked to no Qt library, so that the programs and
# libraries built from it need none.
function(kivo_add_library name)
  cmake_parse_arguments(ARG "PLAIN" "" "" ${ARGN})
  add_library(${name} STATIC ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${KIVO_WARNING_FLAGS})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/app ${CMAKE_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY KIVO_APP_LIBRARIES ${name})
  if(KIVO_APP_PCH AND NOT ARG_PLAIN)
    # The application's shared precompiled header (app/CMakeLists.txt) is
    # made with Qt Core's flags and with _REENTRANT, which some libraries'
    # flags define (SDL's): a library's definitions must match.
    target_link_libraries(${name} PRIVATE Qt6::Core)
    target_compile_definitions(${name} PRIVATE _REENTRANT)
    target_precompile_headers(${name} REUSE_FROM ${KIVO_APP_PCH})
    # It is a C++ header: C sources go without.
    foreach(_source IN LISTS ARG_UNPARSED_ARGUMENTS)
      if(_source MATCHES "\\.c$")
        set_source_files_properties(${_source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endif()
    endforeach()
  endif()
endfunction()

# kivo_add_gtest(<name> <sources...> [LIBS <libs...>]): a GoogleTest binary
# registered with CTest, one CTest entry per test case.
function(kivo_add_gtest name)
  cmake_parse_arguments(ARG "" "" "LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(${name} PRIVATE ${KIVO_WARNING_FLAGS})
  # The precompiled header the test programs share (tests/CMakeLists.txt) is
  # made with Qt Core's flags and include folders, and with _REENTRANT, which
  # some libraries' flags define (SDL's): a program's definitions must match.
  target_link_libraries(${name} PRIVATE Qt6::Core)
  target_compile_definitions(${name} PRIVATE _REENTRANT)
  target_precompile_headers(${name} REUSE_FROM kivo_test_pch)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  # The thread-checking flavour runs the core and backend tests and the ones
  # tests/CMakeLists.txt names; the other programs are defined but not built.
  if(KIVO_TSAN AND NOT name IN_LIST KIVO_TSAN_TESTS
     AND NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/(core|backend)$")
    return()
  endif()
  if(KIVO_TSAN)
    # Project code's QReadWriteLock calls are told to the checker, its
    # queued calls are handed over visibly, and QProcess's child starts are
    # seen as forks (tests/support/tsan*.cpp).
    target_link_libraries(${name} PRIVATE kivo_tsan_qt)
  endif()
  kivo_discover_gtests(${name} PROPERTIES ${ARG_PROPERTIES})
endfunction()

# kivo_discover_gtests(<target> [PROPERTIES <properties...>]): one CTest entry
# per case of the GoogleTest program <target>, listed when CTest runs. CMake's
# discovery gives each entry SKIP_REGULAR_EXPRESSION "[  SKIPPED ]" (the line
# GoogleTest prints for a case that called GTEST_SKIP), so CTest reports such
# a case as skipped, not passed, and scripts/test lists it with its reason
# (tests/scripts/test_script_test.sh runs a planted skip through both).
function(kivo_discover_gtests name)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ${ARG_PROPERTIES})
endfunction()

# Adds every immediate sub-folder of the current source folder that has a
# CMakeLists.txt, so new subsystem folders need no edit of their parent.
macro(kivo_add_subfolders)
  file(GLOB _kivo_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _kivo_children)
  foreach(_child IN LISTS _kivo_children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()
