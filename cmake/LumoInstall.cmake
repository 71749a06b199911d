# Installs the headers, liblumo.so with its SONAME links, a CMake package
# (find_package(lumo CONFIG) -> lumo::lumo) and lumo.pc for pkg-config.
include(CMakePackageConfigHelpers)

install(TARGETS lumo_dll EXPORT lumoTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The installed headers: the public ones (every lumo/**/*.h except
# *_internal.h and those under internal/ or testing/) and the internal/
# headers that they include, directly or through one another. Private
# headers stay in the tree. A public header that includes an *_internal.h or
# testing/ header stops the configure: what a public header needs is
# installed, so it belongs under an internal/ folder.
file(GLOB_RECURSE lumo_all_headers RELATIVE ${PROJECT_SOURCE_DIR}
     CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/lumo/*.h)
set(lumo_header_queue)
foreach(header IN LISTS lumo_all_headers)
  if(NOT header MATCHES "(_internal\\.h$|/internal/|/testing/)")
    list(APPEND lumo_header_queue ${header})
  endif()
endforeach()
set(lumo_installed_headers)
while(lumo_header_queue)
  list(POP_FRONT lumo_header_queue header)
  if(header IN_LIST lumo_installed_headers)
    continue()
  endif()
  list(APPEND lumo_installed_headers ${header})
  file(STRINGS ${PROJECT_SOURCE_DIR}/${header} includes
       REGEX "^[ \t]*#[ \t]*include[ \t]+\"lumo/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE ".*\"(lumo/[^\"]+)\".*" "\\1" included "${line}")
    if(included MATCHES "(_internal\\.h$|/testing/)" OR
       NOT EXISTS ${PROJECT_SOURCE_DIR}/${included})
      message(FATAL_ERROR "${header} includes ${included}, which is "
              "private (or missing) and so not installed; a header that "
              "public headers need goes under an internal/ folder")
    endif()
    list(APPEND lumo_header_queue ${included})
  endforeach()
endwhile()
foreach(header IN LISTS lumo_installed_headers)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
endforeach()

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
