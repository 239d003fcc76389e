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

# ruvak_package(DEPS <targets...> [TEST_DEPS <targets...>] [NO_TESTS])
# Sources: every *.cpp in the directory except *_test.cpp and *_bench.cpp.
function(ruvak_package)
  cmake_parse_arguments(P "NO_TESTS" "" "DEPS;TEST_DEPS" ${ARGN})
  ruvak_package_name(name)
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_(test|bench)\\.cpp$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} PUBLIC ${P_DEPS} Threads::Threads)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${PROJECT_SOURCE_DIR}")
    target_link_libraries(${name} INTERFACE ${P_DEPS} Threads::Threads)
  endif()

  if(RUVAK_TESTS AND NOT P_NO_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
    if(tests)
      add_executable(${name}_test ${tests})
      target_link_libraries(${name}_test PRIVATE ${name} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
      add_test(NAME ${name} COMMAND ${name}_test)
      set_tests_properties(${name} PROPERTIES
        TIMEOUT 600
        ENVIRONMENT "RUVAK_SOURCE_DIR=${PROJECT_SOURCE_DIR};RUVAK_BINARY_DIR=${PROJECT_BINARY_DIR}")
    endif()
  endif()
endfunction()
