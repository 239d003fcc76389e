# Builds sorqel and its tests optimised, in a build directory of its own
# below the calling build, and runs them there: a multiply and an add fused
# into one rounding only happen when the compiler optimises, so the debug
# test build cannot show them.
#
#   cmake -DSOURCE_DIR=... -DBINARY_DIR=... -DOPT=-O3 -DPCH=ON [-DFP_OPTIONS=...] -P optimised_check.cmake
foreach(v SOURCE_DIR BINARY_DIR OPT PCH)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "optimised_check: ${v} not set")
  endif()
endforeach()

set(args -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=${OPT} -DNDEBUG" -DRUVAK_TESTS=ON
         -DRUVAK_SANITIZE=OFF -DRUVAK_WERROR=OFF -DRUVAK_BENCH=OFF -DRUVAK_FUZZ=OFF -DRUVAK_PCH=${PCH})
if(DEFINED FP_OPTIONS)
  list(APPEND args "-DSORQEL_FP_OPTIONS=${FP_OPTIONS}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${BINARY_DIR} -G Ninja ${args}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
  message(FATAL_ERROR "optimised_check: configuring ${BINARY_DIR} failed")
endif()

set(targets sorqel_test sorqel_internal_fp_test sorqel_internal_rotation_test sorqel_internal_quant_test
            sorqel_internal_score_test sorqel_internal_rng_test sorqel_internal_codec_test
            sorqel_internal_packing_test sorqel_internal_cpu_test)
find_program(NICE nice)
execute_process(COMMAND ${NICE} ${CMAKE_COMMAND} --build ${BINARY_DIR} -j 4 --target ${targets}
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "optimised_check: building the sorqel tests in ${BINARY_DIR} failed")
endif()

execute_process(COMMAND ${CMAKE_CTEST_COMMAND} --test-dir ${BINARY_DIR} -R "^sorqel" --output-on-failure
                RESULT_VARIABLE rc)
if(rc)
  message(FATAL_ERROR "optimised_check: sorqel tests failed in the ${OPT} build (precompiled header ${PCH})")
endif()
