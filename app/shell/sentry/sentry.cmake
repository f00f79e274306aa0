# The crash-report SDK, built from the C sources that a crates.io package
# carries (see Cargo.toml beside this file; scripts/setup fetches it). Only the
# in-process crash backend and the libcurl transport are built, as a static
# library; crashpad and breakpad are not.

get_filename_component(_kivo_cargo_hint "$ENV{HOME}/.cargo/bin" ABSOLUTE)
find_program(KIVO_CARGO cargo HINTS "$ENV{CARGO_HOME}/bin" "${_kivo_cargo_hint}" REQUIRED)
find_package(CURL REQUIRED)

execute_process(
  COMMAND "${KIVO_CARGO}" metadata --locked --offline --format-version 1
          --manifest-path "${CMAKE_CURRENT_LIST_DIR}/Cargo.toml"
  OUTPUT_VARIABLE _kivo_crash_sdk_meta
  RESULT_VARIABLE _kivo_crash_sdk_rc
  ERROR_VARIABLE _kivo_crash_sdk_err)
if(NOT _kivo_crash_sdk_rc EQUAL 0)
  message(FATAL_ERROR "The crash-report SDK sources are not fetched (run scripts/setup): ${_kivo_crash_sdk_err}")
endif()
string(JSON _kivo_pkg_count LENGTH "${_kivo_crash_sdk_meta}" packages)
math(EXPR _kivo_pkg_last "${_kivo_pkg_count} - 1")
set(KIVO_CRASH_SDK_DIR "")
foreach(_i RANGE ${_kivo_pkg_last})
  string(JSON _kivo_pkg_name GET "${_kivo_crash_sdk_meta}" packages ${_i} name)
  if(_kivo_pkg_name STREQUAL "sentry-contrib-native-sys")
    string(JSON _kivo_pkg_manifest GET "${_kivo_crash_sdk_meta}" packages ${_i} manifest_path)
    get_filename_component(_kivo_pkg_dir "${_kivo_pkg_manifest}" DIRECTORY)
    set(KIVO_CRASH_SDK_DIR "${_kivo_pkg_dir}/sentry-native")
  endif()
endforeach()
if(NOT EXISTS "${KIVO_CRASH_SDK_DIR}/CMakeLists.txt")
  message(FATAL_ERROR "Crash-report SDK sources not found in ${KIVO_CRASH_SDK_DIR}")
endif()

set(SENTRY_BACKEND "inproc" CACHE STRING "" FORCE)
set(SENTRY_TRANSPORT "curl" CACHE STRING "" FORCE)
set(SENTRY_BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
set(SENTRY_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(SENTRY_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(SENTRY_ENABLE_INSTALL OFF CACHE BOOL "" FORCE)
set(SENTRY_INTEGRATION_QT OFF CACHE BOOL "" FORCE)
# Third-party C code: its own warnings are not ours to fix.
set(_kivo_saved_c_flags "${CMAKE_C_FLAGS}")
set(CMAKE_C_FLAGS "${CMAKE_C_FLAGS} -w")
add_subdirectory("${KIVO_CRASH_SDK_DIR}" "${CMAKE_BINARY_DIR}/_deps/crash-sdk" EXCLUDE_FROM_ALL SYSTEM)
set(CMAKE_C_FLAGS "${_kivo_saved_c_flags}")
if(KIVO_SANITIZE)
  # The SDK reads ELF headers at unaligned addresses (harmless on x86); keep
  # AddressSanitizer on it, but not UBSan's alignment checks.
  target_compile_options(sentry PRIVATE -fno-sanitize=undefined)
endif()
