# The dependencies of the Windows cross build. Debian ships no Windows libraries, so Boost's
# header-only parts and CLI11 come from the host's headers, Boost.JSON and Boost.URL are
# compiled into the tree, and GoogleTest is built from Debian's googletest sources. ICU is not
# used: text goes through the Windows NLS functions (os/windows/text.cpp).

set(MERVIK_HOST_INCLUDE /usr/include CACHE PATH "Where the host's Boost and CLI11 headers are")
# A directory that holds only those headers, so that the host's C library headers never come
# before the target's.
set(_headers "${PROJECT_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${_headers}")
foreach(_d boost CLI)
  if(NOT EXISTS "${MERVIK_HOST_INCLUDE}/${_d}")
    message(FATAL_ERROR "${MERVIK_HOST_INCLUDE}/${_d} missing (libboost1.81-dev, libcli11-dev)")
  endif()
  if(NOT EXISTS "${_headers}/${_d}")
    file(CREATE_LINK "${MERVIK_HOST_INCLUDE}/${_d}" "${_headers}/${_d}" SYMBOLIC)
  endif()
endforeach()

# Windows 10 is the oldest target; Winsock and bcrypt for Asio.
add_library(mervik_boost_headers INTERFACE)
target_include_directories(mervik_boost_headers SYSTEM INTERFACE $<BUILD_INTERFACE:${_headers}>)
target_compile_definitions(mervik_boost_headers INTERFACE _WIN32_WINNT=0x0A00 WINVER=0x0A00
                           NOMINMAX WIN32_LEAN_AND_MEAN BOOST_ALL_NO_LIB)
target_link_libraries(mervik_boost_headers INTERFACE ws2_32 mswsock bcrypt)
add_library(Boost::headers ALIAS mervik_boost_headers)

add_library(boost_json_impl STATIC "${PROJECT_SOURCE_DIR}/third_party_impl/windows/boost_json.cpp")
target_link_libraries(boost_json_impl PUBLIC mervik_boost_headers)
add_library(Boost::json ALIAS boost_json_impl)

add_library(boost_url_impl STATIC "${PROJECT_SOURCE_DIR}/third_party_impl/windows/boost_url.cpp")
target_link_libraries(boost_url_impl PUBLIC mervik_boost_headers)
add_library(Boost::url ALIAS boost_url_impl)

add_library(mervik_cli11 INTERFACE)
target_link_libraries(mervik_cli11 INTERFACE mervik_boost_headers)
add_library(CLI11::CLI11 ALIAS mervik_cli11)

set(MERVIK_WINDOWS_DEPENDENCY_TARGETS mervik_boost_headers boost_json_impl boost_url_impl)

if(MERVIK_BUILD_TESTS)
  set(MERVIK_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (googletest)")
  if(NOT EXISTS "${MERVIK_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "${MERVIK_GOOGLETEST_SOURCE} missing (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${MERVIK_GOOGLETEST_SOURCE}" "${PROJECT_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
  foreach(_t gtest gtest_main gmock gmock_main)
    target_compile_options(${_t} PRIVATE -Wno-error)
  endforeach()
endif()
