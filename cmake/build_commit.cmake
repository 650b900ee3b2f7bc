# Writes OUT defining MERVIK_BUILD_COMMIT, the commit that --version names:
# 1. CONFIGURED_COMMIT when the build was given one (-DMERVIK_COMMIT=..., for a packager's
#    build from a source archive);
# 2. else the commit SOURCE_DIR is checked out at, with "-dirty" when it has changes, when
#    SOURCE_DIR is the top of its own checkout (not a tree unpacked inside another one);
# 3. else the commit that `git archive` wrote into cmake/archive_commit.txt;
# 4. else "" (the tool then says "unknown commit").
# The file is rewritten only when that changes, so that a build without new commits
# recompiles nothing.
set(_commit "${CONFIGURED_COMMIT}")
if(_commit STREQUAL "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE _top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" _source)
    if(_rc EQUAL 0 AND NOT _top STREQUAL "")
      file(REAL_PATH "${_top}" _top)
    endif()
    if(_rc EQUAL 0 AND _top STREQUAL _source)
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
  endif()
endif()
if(_commit STREQUAL "" AND EXISTS "${SOURCE_DIR}/cmake/archive_commit.txt")
  file(STRINGS "${SOURCE_DIR}/cmake/archive_commit.txt" _archived LIMIT_COUNT 1)
  # Unsubstituted outside an archive.
  if(_archived MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_archived}" 0 12 _commit)
  endif()
endif()
# Only what fits a C string literal and a version line.
if(NOT _commit MATCHES "^[A-Za-z0-9._+-]*$")
  message(WARNING "MERVIK_COMMIT '${_commit}' is not a commit name; --version says unknown commit")
  set(_commit "")
endif()
file(WRITE "${OUT}.new" "#pragma once\n#define MERVIK_BUILD_COMMIT \"${_commit}\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")
