# The commit --version names, from each of its sources: the build's value, a checkout, a
# `git archive` substitution, and nothing (a tree unpacked inside another checkout included).
set(_script "${ROOT}/cmake/build_commit.cmake")
set(_work "${WORK}/build-commit-check")
file(REMOVE_RECURSE "${_work}")
set(_failures "")

function(expect name source configured want)
  set(_out "${_work}/${name}.hpp")
  execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${source}
                          "-DCONFIGURED_COMMIT=${configured}" -DOUT=${_out} -P "${_script}"
                  RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_QUIET)
  set(_text "")
  if(EXISTS "${_out}")
    file(READ "${_out}" _text)
  endif()
  if(NOT _rc EQUAL 0 OR NOT _text MATCHES "#define MERVIK_BUILD_COMMIT \"${want}\"\n")
    list(APPEND _failures "${name}: wanted \"${want}\", got rc ${_rc}: ${_text}")
    set(_failures "${_failures}" PARENT_SCOPE)
  endif()
endfunction()

# An unpacked archive whose file was not substituted, and one whose file was.
file(MAKE_DIRECTORY "${_work}/plain/cmake" "${_work}/archived/cmake")
file(WRITE "${_work}/plain/cmake/archive_commit.txt" "$Format:%H$\n")
file(WRITE "${_work}/archived/cmake/archive_commit.txt"
     "0123456789abcdef0123456789abcdef01234567\n")
expect(plain "${_work}/plain" "" "")
expect(configured "${_work}/plain" "1a2b3c4d5e6f" "1a2b3c4d5e6f")
expect(configured_wins "${_work}/archived" "v0.1.0-7-g1a2b3c4" "v0.1.0-7-g1a2b3c4")
expect(archived "${_work}/archived" "" "0123456789ab")
expect(not_a_name "${_work}/plain" "x\";evil" "")

find_package(Git QUIET)
if(GIT_FOUND)
  # A source tree unpacked inside someone else's checkout is not that checkout.
  set(_repo "${_work}/outer")
  file(MAKE_DIRECTORY "${_repo}/unpacked/cmake")
  file(WRITE "${_repo}/unpacked/cmake/archive_commit.txt" "$Format:%H$\n")
  execute_process(COMMAND "${GIT_EXECUTABLE}" init -q "${_repo}" OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_repo}" -c user.name=t -c user.email=t@t
                          commit -q --allow-empty -m outer OUTPUT_QUIET ERROR_QUIET)
  expect(inside_other_checkout "${_repo}/unpacked" "" "")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${_repo}" rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE _head OUTPUT_STRIP_TRAILING_WHITESPACE)
  expect(checkout "${_repo}" "" "${_head}")
endif()

file(REMOVE_RECURSE "${_work}")
if(_failures)
  string(REPLACE ";" "\n" _failures "${_failures}")
  message(FATAL_ERROR "${_failures}")
endif()
