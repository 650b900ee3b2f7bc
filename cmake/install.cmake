# `cmake --install`: the mervik tool, the libraries and their headers, and a package
# config so that `find_package(mervik)` gives mervik::browser_service, mervik::cdp, ...
include(CMakePackageConfigHelpers)

set(MERVIK_INSTALL_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}/mervik")
set(MERVIK_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/mervik")

# The static libraries carry their private dependencies along, so those are exported too.
set(_mervik_libs boost_beast_impl os net automation amazon_rufus_domain browser_service cdp
                 ${MERVIK_WINDOWS_DEPENDENCY_TARGETS})
install(TARGETS ${_mervik_libs}
        EXPORT mervikTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        INCLUDES DESTINATION ${MERVIK_INSTALL_INCLUDEDIR})
install(TARGETS mervik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Headers keep their repository paths, so "automation/automation.hpp" works as in the tree.
foreach(_dir os automation net cdp amazon_rufus/domain amazon_rufus/services)
  get_filename_component(_parent "${_dir}" DIRECTORY)
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/${_dir}"
          DESTINATION "${MERVIK_INSTALL_INCLUDEDIR}/${_parent}"
          FILES_MATCHING PATTERN "*.hpp")
endforeach()

install(EXPORT mervikTargets NAMESPACE mervik:: DESTINATION ${MERVIK_INSTALL_CMAKEDIR})
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/mervikConfig.cmake.in"
                              "${PROJECT_BINARY_DIR}/mervikConfig.cmake"
                              INSTALL_DESTINATION ${MERVIK_INSTALL_CMAKEDIR})
write_basic_package_version_file("${PROJECT_BINARY_DIR}/mervikConfigVersion.cmake"
                                 COMPATIBILITY SameMinorVersion)
install(FILES "${PROJECT_BINARY_DIR}/mervikConfig.cmake"
              "${PROJECT_BINARY_DIR}/mervikConfigVersion.cmake"
        DESTINATION ${MERVIK_INSTALL_CMAKEDIR})
