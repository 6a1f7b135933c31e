include(CMakePackageConfigHelpers)

install(TARGETS Korvex_Common EXPORT KorvexTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Headers of the library's inside: the platform layer, test doubles and helpers that no
# public header needs. Every other header is installed, in the source folders' layout.
set(KORVEX_INTERNAL_HEADERS
  "platform/*" "Network/MockProxy.h" "Network/HTTPProcessor.h" "Network/PacInterpreter.h"
  "Network/ProxyTunnel.h" "Network/ProxyDiscovery.h" "ZipRecords.h" "Reader.h" "XMLNestingScanner.h"
  "model/IFCUserDataNodes.h" "model/ElementJson.h" "ReplacingFileOutputStream.h" "ifc/StepPackedArguments.h")
install(CODE "
  set(KORVEX_HEADERS_SOURCE \"${PROJECT_SOURCE_DIR}/korvex_common/src\")
  set(KORVEX_HEADERS_TARGET \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}/korvex\")
  set(KORVEX_INTERNAL_HEADERS \"${KORVEX_INTERNAL_HEADERS}\")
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

# The .pc file finds the prefix from its own place, so an installation can move.
file(RELATIVE_PATH KORVEX_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" KORVEX_PC_PREFIX "${KORVEX_PC_PREFIX}")
configure_file(cmake/korvex.pc.in ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/korvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
