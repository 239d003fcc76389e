# Package helpers: one static library per package directory, one test
# executable per package built from its *_test.cpp files.

# Adds every directory below `dir` (and `dir` itself) that has a CMakeLists.txt.
function(ruvak_add_packages dir)
  if(NOT IS_DIRECTORY "${dir}")
    return()
  endif()
  if(EXISTS "${dir}/CMakeLists.txt")
    add_subdirectory("${dir}")
  endif()
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY "${child}" AND NOT child MATCHES "/(testdata|fixtures)$")
      ruvak_add_packages("${child}")
    endif()
  endforeach()
endfunction()

# The target name of the package in the current directory: its path below the
# project root with "/" turned into "_" (internal/paths -> internal_paths).
function(ruvak_package_name out)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" name "${rel}")
  set(${out} "${name}" PARENT_SCOPE)
endfunction()

# Precompiled headers shared by every target: the heavy, stable headers (the
# standard library, nlohmann/json, fmt and, for tests, GoogleTest). Libraries
# and tests get one each, since the test one carries GoogleTest's definitions.
set(RUVAK_PCH_HEADERS <algorithm> <atomic> <chrono> <functional> <map> <memory> <mutex> <optional> <set>
    <string> <string_view> <thread> <unordered_map> <utility> <variant> <vector>
    <nlohmann/json.hpp> <fmt/core.h> <fmt/format.h>)

function(ruvak_pch_target kind)
  if(TARGET ruvak_pch_${kind})
    return()
  endif()
  file(WRITE "${PROJECT_BINARY_DIR}/ruvak_pch_${kind}.cpp" "// precompiled header anchor\n")
  add_library(ruvak_pch_${kind} OBJECT "${PROJECT_BINARY_DIR}/ruvak_pch_${kind}.cpp")
  target_link_libraries(ruvak_pch_${kind} PRIVATE nlohmann_json::nlohmann_json fmt::fmt Threads::Threads)
  set(headers ${RUVAK_PCH_HEADERS})
  if(kind STREQUAL "test")
    target_link_libraries(ruvak_pch_${kind} PRIVATE GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  target_precompile_headers(ruvak_pch_${kind} PRIVATE ${headers})
endfunction()

function(ruvak_use_pch target kind)
  if(RUVAK_PCH)
    ruvak_pch_target(${kind})
    target_precompile_headers(${target} REUSE_FROM ruvak_pch_${kind})
    # A precompiled header is used only with the definitions it was built
    # with (fmt's FMT_SHARED among them), so every user links what it links.
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json ruvak::fmt)
  endif()
endfunction()

# Unity builds: a target's sources are compiled a few at a time as one
# translation unit, so the headers and the templates they share (JSON, fmt,
# GoogleTest) are parsed and emitted once per batch instead of once per file.
function(ruvak_use_unity target)
  if(RUVAK_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${RUVAK_UNITY_BATCH})
    # A class of one source file with a member of that file's anonymous
    # namespace is fine; GCC warns only because the batch includes the file.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# ruvak_package(DEPS <targets...> [TEST_DEPS <targets...>] [NO_TESTS] [TEST_SHARDS <n>])
# Sources: every *.cpp in the directory except *_test.cpp and *_bench.cpp.
# TEST_SHARDS splits a long test binary into n CTest entries (GoogleTest's
# sharding), so they run side by side and each stays inside the time limit.
function(ruvak_package)
  cmake_parse_arguments(P "NO_TESTS" "TEST_SHARDS" "DEPS;TEST_DEPS" ${ARGN})
  ruvak_package_name(name)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    ruvak_use_pch(${name} lib)
    ruvak_use_unity(${name})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${P_DEPS} ruvak::fmt Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${P_DEPS} ruvak::fmt Threads::Threads)
  endif()

  if(RUVAK_TESTS AND NOT P_NO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    if(tests)
      add_executable(${name}_test ${tests})
      ruvak_use_pch(${name}_test test)
      ruvak_use_unity(${name}_test)
      target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
      set(test_env "RUVAK_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUVAK_BINARY_DIR=${PROJECT_BINARY_DIR}")
      if(P_TEST_SHARDS AND P_TEST_SHARDS GREATER 1)
        math(EXPR last "${P_TEST_SHARDS} - 1")
        foreach(i RANGE ${last})
          add_test(NAME ${name}_${i} COMMAND ${name}_test)
          set_tests_properties(${name}_${i} PROPERTIES
            TIMEOUT 600
            ENVIRONMENT "${test_env};GTEST_TOTAL_SHARDS=${P_TEST_SHARDS};GTEST_SHARD_INDEX=${i}")
        endforeach()
      else()
        add_test(NAME ${name} COMMAND ${name}_test)
        set_tests_properties(${name} PROPERTIES TIMEOUT 600 ENVIRONMENT "${test_env}")
      endif()
    endif()
  endif()
endfunction()
