include(CMakePackageConfigHelpers)

install(TARGETS Korvex_Common EXPORT KorvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(CODE "
  set(KORVEX_HEADERS_SOURCE \"${PROJECT_SOURCE_DIR}/korvex_common/src\")
  set(KORVEX_HEADERS_TARGET \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/korvex\")
  set(KORVEX_INTERNAL_HEADERS \"${KORVEX_INTERNAL_HEADERS}\")
  set(KORVEX_FORMER_HEADERS \"${KORVEX_FORMER_HEADERS}\")
  include(\"${PROJECT_SOURCE_DIR}/cmake/KorvexInstallHeaders.cmake\")")

install(EXPORT KorvexTargets NAMESPACE Korvex:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvex)

set(KORVEX_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/korvex)
configure_package_config_file(cmake/KorvexConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KorvexConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvex
  PATH_VARS KORVEX_INCLUDE_DIR)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KorvexConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KorvexConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KorvexConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Korvex)

# The .pc file names the prefix the installation goes to (known only when it is installed:
# `cmake --install --prefix` chooses it), so that it also serves through a link to it. The
# private dependencies are plain library names: their own .pc files would add their
# include folders to every compile of a host. A blank in the prefix is escaped with a
# backslash, which pkg-config keeps in what it writes, so that a shell's eval and CMake's
# FindPkgConfig read the folder as one word.
set(KORVEX_PC_PREFIX "@KORVEX_PC_PREFIX@")
configure_file(cmake/korvex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc.in @ONLY)
install(CODE "
  string(REPLACE \"\\\\\" \"\\\\\\\\\" KORVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  string(REPLACE \" \" \"\\\\ \" KORVEX_PC_PREFIX \"\${KORVEX_PC_PREFIX}\")
  set(KORVEX_PC_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig/korvex.pc\")
  message(STATUS \"Installing: \${KORVEX_PC_FILE}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/korvex.pc.in\" \"\${KORVEX_PC_FILE}\" @ONLY)")

# Last: the system loader's cache knows the library where it lies in one of the loader's own
# folders (see the script).
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    set(KORVEX_LIBRARY_FOLDER \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/KorvexInstallLoaderCache.cmake\")
  endif()")
