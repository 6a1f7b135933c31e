# Run at the end of an installation (cmake/KorvexInstall.cmake), DESTDIR empty: where the
# library went into one of the system loader's own folders (those of /etc/ld.so.conf, such as
# /usr/local/lib), the loader finds it through its cache, which only ldconfig renews. Run by
# root, the installation renews it, as a Debian package's trigger does after the package
# manager installed a library (a staged installation, DESTDIR, leaves it to its package);
# run by another user who may write there, it says that root must.
#   KORVEX_LIBRARY_FOLDER: the folder the library was installed to
find_program(KORVEX_LDCONFIG ldconfig PATHS /sbin /usr/sbin NO_CACHE)
if(NOT KORVEX_LDCONFIG)
  return()
endif()
# The folders the loader's cache is made of, one a line ("<folder>: (from <file>:<line>)"),
# their libraries on indented lines; nothing is changed (-N: no cache, -X: no links).
execute_process(COMMAND "${KORVEX_LDCONFIG}" -N -X -v OUTPUT_VARIABLE listing ERROR_QUIET RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  return()
endif()
file(REAL_PATH "${KORVEX_LIBRARY_FOLDER}" installed)
string(REPLACE "\n" ";" lines "${listing}")
set(loaders_folder FALSE)
foreach(line IN LISTS lines)
  if(line MATCHES "^(/[^:\t]*):")
    file(REAL_PATH "${CMAKE_MATCH_1}" folder)
    if(folder STREQUAL installed)
      set(loaders_folder TRUE)
    endif()
  endif()
endforeach()
if(NOT loaders_folder)
  return()
endif()
execute_process(COMMAND id -u OUTPUT_VARIABLE user OUTPUT_STRIP_TRAILING_WHITESPACE)
if(user STREQUAL "0")
  message(STATUS "Renewing the system loader's cache: ${KORVEX_LDCONFIG}")
  execute_process(COMMAND "${KORVEX_LDCONFIG}" RESULT_VARIABLE renewed)
  if(NOT renewed EQUAL 0)
    message(FATAL_ERROR "ldconfig failed (${renewed}): programs will not find ${KORVEX_LIBRARY_FOLDER}/libKorvex_Common.so")
  endif()
else()
  message(WARNING "The library was installed into ${KORVEX_LIBRARY_FOLDER}, whose libraries the system loader "
                  "finds through its cache: run ldconfig as root, or programs linked against it will not start.")
endif()
