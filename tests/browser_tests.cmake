# Builds every tests/<label>/*_test.cpp as its own gtest binary, run whole by CTest.
function(mervik_browser_tests label)
  file(GLOB _tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  file(GLOB _helpers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  list(REMOVE_ITEM _helpers ${_tests})
  foreach(_t IN LISTS _tests)
    get_filename_component(_name "${_t}" NAME_WE)
    set(_exe "${label}_${_name}")
    add_executable(${_exe} ${_t} ${_helpers})
    target_link_libraries(${_exe} PRIVATE test_support cdp fixture_marketplace mervik_cli
                                           GTest::gtest_main)
    add_test(NAME ${_exe} COMMAND ${_exe})
    set_tests_properties(${_exe} PROPERTIES LABELS ${label} TIMEOUT 900
                         ENVIRONMENT "MERVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR};MERVIK_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endforeach()
endfunction()
