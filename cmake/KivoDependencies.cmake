# Third-party dependencies, all from the distribution's packages (see
# scripts/packages/). Imported targets are global so every folder can use them.

find_package(Threads REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network WebSockets Svg LinguistTools Test)
find_package(SDL2 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)

pkg_check_modules(SDL2_TTF REQUIRED IMPORTED_TARGET GLOBAL SDL2_ttf)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET GLOBAL libavcodec libavutil libswscale)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET GLOBAL opus)
pkg_check_modules(PLACEBO REQUIRED IMPORTED_TARGET GLOBAL libplacebo)
pkg_check_modules(VULKAN REQUIRED IMPORTED_TARGET GLOBAL vulkan)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET GLOBAL libssh)
# Font discovery of the UI bridge's text rendering.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET GLOBAL fontconfig freetype2)
# The stream's key-state probe asks the X server, and window tests talk to
# their Xvfb server directly.
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET GLOBAL x11)
# Qt's event dispatcher keeps its sources in GLib's main context; the
# launcher watches them from its own loop.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET GLOBAL glib-2.0)
# libsoundio ships no pkg-config file.
find_path(SOUNDIO_INCLUDE_DIR soundio/soundio.h REQUIRED)
find_library(SOUNDIO_LIBRARY soundio REQUIRED)
add_library(Kivo::soundio UNKNOWN IMPORTED GLOBAL)
set_target_properties(Kivo::soundio PROPERTIES IMPORTED_LOCATION ${SOUNDIO_LIBRARY}
                      INTERFACE_INCLUDE_DIRECTORIES ${SOUNDIO_INCLUDE_DIR})

if(KIVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# Independent erasure-code implementations the core's Reed-Solomon code is
# checked against (Jerasure in the tests, ISA-L in the benchmarks). Jerasure
# also makes the host's parity in the video receive benchmark.
if(KIVO_BUILD_TESTS OR KIVO_BUILD_BENCHMARKS)
  find_path(JERASURE_INCLUDE_DIR jerasure.h REQUIRED)
  find_library(JERASURE_LIBRARY Jerasure REQUIRED)
  find_library(GF_COMPLETE_LIBRARY gf_complete REQUIRED)
  add_library(Kivo::jerasure INTERFACE IMPORTED GLOBAL)
  set_target_properties(Kivo::jerasure PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${JERASURE_INCLUDE_DIR};${JERASURE_INCLUDE_DIR}/jerasure"
    INTERFACE_LINK_LIBRARIES "${JERASURE_LIBRARY};${GF_COMPLETE_LIBRARY}")
endif()
# The base reliable-UDP library: an independent peer of the core's transport in
# the tests and benchmarks only.
if(KIVO_BUILD_TESTS OR KIVO_BUILD_BENCHMARKS)
  pkg_check_modules(ENET REQUIRED IMPORTED_TARGET GLOBAL libenet)
endif()
if(KIVO_BUILD_BENCHMARKS)
  pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET GLOBAL libisal)
endif()
