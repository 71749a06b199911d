# Installs the headers, liblumo.so with its SONAME links, a CMake package
# (find_package(lumo CONFIG) -> lumo::lumo) and lumo.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS lumo_dll EXPORT lumoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/lumo
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h"
  PATTERN "testing" EXCLUDE)

set(LUMO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/lumo)
install(EXPORT lumoTargets NAMESPACE lumo:: DESTINATION ${LUMO_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lumoConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lumoConfig.cmake INSTALL_DESTINATION ${LUMO_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lumoConfig.cmake
              ${PROJECT_BINARY_DIR}/lumoConfigVersion.cmake
        DESTINATION ${LUMO_CMAKE_DIR})

# lumo.pc finds its prefix from its own location (${pcfiledir}), so the tree
# can be installed with `cmake --install --prefix` anywhere, or moved. Only
# an absolute libdir or includedir is written as given.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(LUMO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(LUMO_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  file(RELATIVE_PATH _lumo_pc_up "/_/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/_")
  string(REGEX REPLACE "/$" "" _lumo_pc_up "${_lumo_pc_up}")
  set(LUMO_PC_PREFIX "\${pcfiledir}/${_lumo_pc_up}")
  set(LUMO_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(LUMO_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(LUMO_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/lumo.pc.in
  ${PROJECT_BINARY_DIR}/lumo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lumo.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
