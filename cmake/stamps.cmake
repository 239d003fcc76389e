# Writes the build stamps of the ruvak executable (version, commit, build
# time) into OUT. Run at every build, so the stamps never go stale; the file
# is replaced only when its text changes.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY "${SRC}"
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
else()
  execute_process(COMMAND git status --porcelain --untracked-files=no WORKING_DIRECTORY "${SRC}"
                  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(dirty)
    string(APPEND commit "-dirty")
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%dT%H:%M:%SZ" UTC)
file(WRITE "${OUT}.tmp"
     "// Generated at build time by cmake/stamps.cmake.\n"
     "extern const char* const kRuvakVersion = \"v${VERSION}\";\n"
     "extern const char* const kRuvakCommit = \"${commit}\";\n"
     "extern const char* const kRuvakBuilt = \"${built}\";\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUT}.tmp" "${OUT}")
file(REMOVE "${OUT}.tmp")
