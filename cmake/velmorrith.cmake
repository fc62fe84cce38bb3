# Helpers that give every library the same shape: include/velmorrith/<lib>/ is public,
# src/ is private, and every tests/*_test.cpp becomes its own test program.
include(GoogleTest)

set(VELMORRITH_WARNINGS -Wall -Wextra -Wno-unused-parameter)
# The program, its helper and their libraries. CI builds with VELMORRITH_WERROR=ON, so a new
# warning in product code fails it; the tests keep their warnings as warnings.
option(VELMORRITH_WERROR "Treat warnings in product code as errors" OFF)
set(VELMORRITH_PRODUCT_WARNINGS ${VELMORRITH_WARNINGS})
if(VELMORRITH_WERROR)
  list(APPEND VELMORRITH_PRODUCT_WARNINGS -Werror)
endif()
set(VELMORRITH_TEST_WARNINGS ${VELMORRITH_WARNINGS})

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
set(VELMORRITH_TEST_HOMES "${CMAKE_BINARY_DIR}/test-homes")
function(velmorrith_discover_tests exe prefix)
  set_property(TARGET ${exe} PROPERTY CROSSCOMPILING_EMULATOR
               ${PROJECT_SOURCE_DIR}/cmake/test-home.sh ${VELMORRITH_TEST_HOMES})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${prefix}."
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# velmorrith_tests(<lib-target> [RECURSE] [DEPS <extra libs...>])
# Each tests/<name>_test.cpp is linked into <lib>_<name>_test; test cases are listed when ctest runs.
# With RECURSE the tests sit in folders under tests/ (their names stay unique across folders).
function(velmorrith_tests lib)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS" ${ARGN})
  if(ARG_RECURSE)
    file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  else()
    file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  endif()
  foreach(_t ${_tests})
    get_filename_component(_name ${_t} NAME_WE)
    set(_exe ${lib}_${_name})
    add_executable(${_exe} ${_t})
    if(VELMORRITH_TSAN)
      target_sources(${_exe} PRIVATE ${PROJECT_SOURCE_DIR}/libs/support/testing/src/tsan_thread_warmup.cpp)
    endif()
    target_include_directories(${_exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    # support_testing: the helpers every library's tests may use (the fuzz tests' generator, ...).
    target_link_libraries(${_exe} PRIVATE ${lib} ${ARG_DEPS} support_testing GTest::gmock GTest::gtest_main)
    target_compile_options(${_exe} PRIVATE ${VELMORRITH_TEST_WARNINGS})
    target_compile_definitions(${_exe} PRIVATE VELMORRITH_TEST_TMP="${CMAKE_BINARY_DIR}/test-tmp")
    velmorrith_discover_tests(${_exe} ${lib})
  endforeach()
endfunction()
