# Runs cargo for the UI bridge (cmake -P, called by CMakeLists.txt).
#
# Input variables: CARGO (the program), MANIFEST (Cargo.toml), TARGET_DIR (this
# source tree's own target directory), SHARED_DIR (compiled dependencies
# shared by every source tree), OUTPUT (where the static library goes).
#
# The bridge's build script embeds the designs by absolute path, so each
# source tree keeps a target directory of its own. The crates it depends on
# come from the registry and compile to the same artefacts in every tree, so
# a new tree's directory starts as a copy of SHARED_DIR, which holds them
# without any of the bridge's own entries; after a build that compiled
# dependencies SHARED_DIR lacked, it is replaced by a copy of this tree's
# directory. Copies go to a temporary name first and are renamed into place,
# so a build running beside this one never sees half a directory; a copy that
# fails leaves the tree to compile its dependencies itself.

if(DEFINED COPY_FROM)
  # The copy step of _kivo_copy_without_bridge (below).
  file(COPY "${COPY_FROM}/" DESTINATION "${COPY_TO}"
       PATTERN "*kivo_ui_bridge*" EXCLUDE
       PATTERN ".cargo-lock" EXCLUDE)
  return()
endif()

foreach(_var CARGO MANIFEST TARGET_DIR SHARED_DIR OUTPUT)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "cargobuild.cmake: ${_var} is not set")
  endif()
endforeach()

# A name no other build uses at the same time, beside `path`.
function(_kivo_temporary_name path out)
  string(RANDOM LENGTH 12 _suffix)
  set(${out} "${path}.tmp-${_suffix}" PARENT_SCOPE)
endfunction()

# Copies `from` to `to` without the bridge's own entries (or cargo's lock),
# through a temporary name. Sets `ok` to whether the copy is in place. The
# copy runs in a CMake process of its own, so that a failure (a directory
# renamed away by another build mid-copy) does not end this build.
function(_kivo_copy_without_bridge from to ok)
  _kivo_temporary_name("${to}" _temporary)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -DCOPY_FROM=${from} -DCOPY_TO=${_temporary} -P "${CMAKE_CURRENT_LIST_FILE}"
    RESULT_VARIABLE _copy_result OUTPUT_QUIET ERROR_QUIET)
  set(_placed FALSE)
  if(_copy_result EQUAL 0)
    set(_failed "")
    if(EXISTS "${to}")
      _kivo_temporary_name("${to}" _old)
      file(RENAME "${to}" "${_old}" RESULT _failed)
    endif()
    if(NOT _failed)
      file(RENAME "${_temporary}" "${to}" RESULT _failed)
      if(NOT _failed)
        set(_placed TRUE)
      endif()
    endif()
    if(DEFINED _old)
      file(REMOVE_RECURSE "${_old}")
    endif()
  endif()
  if(NOT _placed)
    file(REMOVE_RECURSE "${_temporary}")
  endif()
  set(${ok} ${_placed} PARENT_SCOPE)
endfunction()

# The names of the compiled dependencies in a target directory.
function(_kivo_dependency_artefacts dir out)
  file(GLOB _names RELATIVE "${dir}/release/deps" "${dir}/release/deps/*")
  list(FILTER _names EXCLUDE REGEX "kivo_ui_bridge")
  set(${out} "${_names}" PARENT_SCOPE)
endfunction()

if(NOT EXISTS "${TARGET_DIR}" AND EXISTS "${SHARED_DIR}/release/deps")
  _kivo_copy_without_bridge("${SHARED_DIR}" "${TARGET_DIR}" _seeded)
  if(_seeded)
    message(STATUS "UI bridge: dependencies taken from ${SHARED_DIR}")
  endif()
endif()

execute_process(
  COMMAND "${CARGO}" build --release --locked --manifest-path "${MANIFEST}"
  RESULT_VARIABLE _cargo_result)
if(NOT _cargo_result EQUAL 0)
  message(FATAL_ERROR "cargo build of the UI bridge failed (${_cargo_result})")
endif()
file(COPY_FILE "${TARGET_DIR}/release/libkivo_ui_bridge.a" "${OUTPUT}")
# Newer than every input, whatever time the copy kept.
file(TOUCH_NOCREATE "${OUTPUT}")

_kivo_dependency_artefacts("${TARGET_DIR}" _ours)
set(_shared "")
if(EXISTS "${SHARED_DIR}/release/deps")
  _kivo_dependency_artefacts("${SHARED_DIR}" _shared)
endif()
list(REMOVE_ITEM _ours ${_shared})
if(_ours)
  _kivo_copy_without_bridge("${TARGET_DIR}" "${SHARED_DIR}" _refreshed)
  if(_refreshed)
    message(STATUS "UI bridge: compiled dependencies kept in ${SHARED_DIR}")
  endif()
endif()
