# Helpers that give every library the same shape: include/velmorrith/<lib>/ is public,
# src/ is private, and every tests/*_test.cpp becomes its own test program (the desktop app's
# tests: one program per area folder).
include(GoogleTest)

set(VELMORRITH_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# The program, its helper and their libraries, the tests and the benchmarks. CI builds with
# VELMORRITH_WERROR=ON, so a new warning anywhere in the tree fails it: a fresh machine's build
# prints none.
option(VELMORRITH_WERROR "Treat warnings as errors" OFF)
set(VELMORRITH_PRODUCT_WARNINGS ${VELMORRITH_WARNINGS})
set(VELMORRITH_TEST_WARNINGS ${VELMORRITH_WARNINGS})
if(VELMORRITH_WERROR)
  list(APPEND VELMORRITH_PRODUCT_WARNINGS -Werror)
  list(APPEND VELMORRITH_TEST_WARNINGS -Werror)
endif()

# velmorrith_library(<target> [DEPS <libs...>] [PRIVATE_DEPS <libs...>])
function(velmorrith_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.c)
  if(_srcs)
    add_library(${target} STATIC ${_srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${VELMORRITH_PRODUCT_WARNINGS}>)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(velmorrith::${target} ALIAS ${target})
endfunction()

# velmorrith_discover_tests(<test-exe> <prefix>)
# Registers a test program's cases with CTest. Every case runs through test-home.sh, with a home,
# XDG folders and TMPDIR of its own under the build's test folder, removed when it ends.
# Beside them, "whole.<test-exe>" (label "whole") runs the program once whole, its cases in a
# random order (gtest prints the seed), in the same surroundings: so a case that leaves state in
# the process for the next one fails somewhere. `ctest -LE whole` leaves those runs out.
set(VELMORRITH_TEST_HOMES "${CMAKE_BINARY_DIR}/test-homes")
function(velmorrith_discover_tests exe prefix)
  set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR
               ${PROJECT_SOURCE_DIR}/cmake/test-home.sh ${VELMORRITH_TEST_HOMES})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}."
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  add_test(NAME whole.${exe}
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/test-home.sh ${VELMORRITH_TEST_HOMES} $<TARGET_FILE:${exe}>
                   --gtest_shuffle
           WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # A whole program runs longer than any one of its cases: its own limit, over ctest's default.
  # A parallel ctest starts the costliest first: the whole runs before the single cases, the
  # desktop's (which start programs and browsers, the longest) before the libraries', so the
  # longest does not start last.
  if(prefix STREQUAL "desktop")
    set(_cost 1000)
  else()
    set(_cost 100)
  endif()
  set_tests_properties(whole.${exe} PROPERTIES LABELS whole TIMEOUT 1800 COST ${_cost})
endfunction()

# velmorrith_drop_name_indexes(<exe>)
# With split DWARF, GCC also writes GNU name indexes (.debug_gnu_pubnames, .debug_gnu_pubtypes),
# which only a linker that builds a .gdb_index reads and which no option turns off; the default
# linker copies them whole into the program, where they are two thirds of a desktop test
# program. The debugger reads the .dwo files without them, so the test programs and the
# programs that link the desktop app drop them.
function(velmorrith_drop_name_indexes exe)
  if(VELMORRITH_SPLIT_DWARF_IN_USE)
    add_custom_command(TARGET ${exe} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.debug_gnu_pubnames --remove-section=.debug_gnu_pubtypes
              $<TARGET_FILE:${exe}>
      VERBATIM)
  endif()
endfunction()

# velmorrith_test_program(<exe> <lib> <sources> <deps>): one test program of <lib>'s tests.
function(velmorrith_test_program exe lib sources deps)
  add_executable(${exe} ${sources})
  if(VELMORRITH_TSAN)
    target_sources(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/libs/support/testing/src/tsan_thread_warmup.cpp)
  endif()
  target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # support_testing: the helpers every library's tests may use (the fuzz tests' generator, ...).
  target_link_libraries(${exe} PRIVATE ${lib} ${deps} support_testing GTest::gmock GTest::gtest_main)
  target_compile_options(${exe} PRIVATE ${VELMORRITH_TEST_WARNINGS})
  target_compile_definitions(${exe} PRIVATE VELMORRITH_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
  velmorrith_discover_tests(${exe} ${lib})
  velmorrith_drop_name_indexes(${exe})
endfunction()

# velmorrith_tests(<lib-target> [DEPS <extra libs...>])
# Each tests/<name>_test.cpp is linked into <lib>_<name>_test; test cases are listed when ctest runs.
function(velmorrith_tests lib)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    velmorrith_test_program(${lib}_${_name} ${lib} "${_t}" "${ARG_DEPS}")
  endforeach()
endfunction()

# velmorrith_area_tests(<lib-target> <out-var> [DEPS <extra libs...>])
# The tests sit in area folders under tests/; every tests/<area>/**/*_test.cpp is linked into one
# program, <lib>_<area>_tests, so an edit to the library relinks one program per area, not one per
# test file. A new folder becomes a program of its own at the next build. The files of an area
# share a program: each keeps its helpers in an anonymous namespace, and no two of them hold the
# same suite and case. <out-var> receives the programs' names.
function(velmorrith_area_tests lib out)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  set(_areas)
  foreach(_t ${_tests})
    file(RELATIVE_PATH _rel ${CMAKE_CURRENT_SOURCE_DIR}/tests ${_t})
    string(REGEX MATCH "^[^/]+/" _area "${_rel}")
    if(NOT _area)
      message(FATAL_ERROR "${_t}: a test of ${lib} belongs in an area folder under tests/")
    endif()
    string(REGEX REPLACE "/$" "" _area "${_area}")
    list(APPEND _areas ${_area})
    list(APPEND _sources_${_area} ${_t})
  endforeach()
  list(REMOVE_DUPLICATES _areas)
  set(_programs)
  foreach(_area ${_areas})
    velmorrith_test_program(${lib}_${_area}_tests ${lib} "${_sources_${_area}}" "${ARG_DEPS}")
    list(APPEND _programs ${lib}_${_area}_tests)
  endforeach()
  set(${out} ${_programs} PARENT_SCOPE)
endfunction()

# velmorrith_ship_runtime_libraries(<target> <dir>): copies the runtime libraries the program loads
# (the inference runtime, and the speech recognizer's library with the runtime it links, whose
# RPATH is $ORIGIN) into <dir>, where a program built there finds them from its own path; <target>
# is the custom target that makes the copies.
function(velmorrith_ship_runtime_libraries target dir)
  set(_shipped)
  if(VELMORRITH_RUNTIME_RESOURCE)
    set(_ort ${dir}/onnxruntime/libonnxruntime.so.1)
    add_custom_command(OUTPUT ${_ort}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}/onnxruntime
      COMMAND ${CMAKE_COMMAND} -E copy ${VELMORRITH_RUNTIME_RESOURCE} ${_ort}
      DEPENDS ${VELMORRITH_RUNTIME_RESOURCE}
      COMMENT "Copying the inference runtime into ${dir}"
      VERBATIM)
    list(APPEND _shipped ${_ort})
  endif()
  set(_sherpa ${dir}/sherpa-onnx)
  add_custom_command(OUTPUT ${_sherpa}/libsherpa-onnx-c-api.so ${_sherpa}/libonnxruntime.so
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_sherpa}
    COMMAND ${CMAKE_COMMAND} -E copy ${VELMORRITH_SHERPA_LIBRARY} ${VELMORRITH_SHERPA_DIR}/lib/libonnxruntime.so
            ${_sherpa}
    DEPENDS ${VELMORRITH_SHERPA_LIBRARY} ${VELMORRITH_SHERPA_DIR}/lib/libonnxruntime.so
    COMMENT "Copying the speech recognizer's libraries into ${dir}"
    VERBATIM)
  list(APPEND _shipped ${_sherpa}/libsherpa-onnx-c-api.so ${_sherpa}/libonnxruntime.so)
  add_custom_target(${target} DEPENDS ${_shipped})
endfunction()
