# Writes OUT defining MERVIK_BUILD_COMMIT: the commit SOURCE_DIR is checked out at, with
# "-dirty" when it has changes, or "" outside a git checkout. The file is rewritten only
# when that changes, so that a build without new commits recompiles nothing.
set(_commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _rc ERROR_QUIET)
  if(NOT _rc EQUAL 0)
    set(_commit "")
  else()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" status --porcelain
                            --untracked-files=no
                    OUTPUT_VARIABLE _changes RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND NOT _changes STREQUAL "")
      string(APPEND _commit "-dirty")
    endif()
  endif()
endif()
file(WRITE "${OUT}.new" "#pragma once\n#define MERVIK_BUILD_COMMIT \"${_commit}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
