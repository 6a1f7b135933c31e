# Installs the public headers (run by `cmake --install`). A header in a subfolder that
# includes another header of the library by its path from the top folder gets that path
# relative to itself, so that a project's own header of the same name (its Exceptions.h,
# say) earlier on its include path is never taken for the library's.
#   KORVEX_HEADERS_SOURCE   the library's source folder
#   KORVEX_HEADERS_TARGET   include/korvex under the installation prefix
#   KORVEX_INTERNAL_HEADERS globs of the headers that stay inside (KorvexHeaders.cmake)
#   KORVEX_FORMER_HEADERS   the previous release's names of moved headers (KorvexHeaders.cmake)
file(GLOB_RECURSE headers RELATIVE "${KORVEX_HEADERS_SOURCE}" "${KORVEX_HEADERS_SOURCE}/*.h")
set(public)
foreach(header ${headers})
  set(internal FALSE)
  foreach(pattern ${KORVEX_INTERNAL_HEADERS})
    set(verdict TRUE)
    if(pattern MATCHES "^!")
      string(SUBSTRING "${pattern}" 1 -1 pattern)
      set(verdict FALSE)
    endif()
    string(REPLACE "." "\\." regex "${pattern}")
    string(REPLACE "*" ".*" regex "^${regex}$")
    if(header MATCHES "${regex}")
      set(internal ${verdict})
    endif()
  endforeach()
  if(NOT internal)
    list(APPEND public "${header}")
  endif()
endforeach()

# The previous release's names at the top folder of the headers that now lie in a folder of
# their concept (KORVEX_FORMER_HEADERS): each gets a small header that includes the new place,
# so that a host that includes "KXCrypt.h" still compiles; it replaces the old copy an
# installation of that release left there.
foreach(entry ${KORVEX_FORMER_HEADERS})
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 name)
  list(GET pair 1 header)
  list(FIND public "${header}" index)
  if(index LESS 0)
    message(FATAL_ERROR "The former header name ${name} leads to ${header}, which is not installed")
  endif()
  list(FIND public "${name}" index)
  if(index GREATER_EQUAL 0)
    message(FATAL_ERROR "The former header name ${name} is a header of its own again")
  endif()
  set(destination "${KORVEX_HEADERS_TARGET}/${name}")
  message(STATUS "Installing: ${destination} (leads to ${header})")
  file(WRITE "${destination}.new"
       "/* The name an earlier release gave this header: it lies at ${header} now. */\n"
       "#pragma once\n#include \"${header}\"\n")
  file(COPY_FILE "${destination}.new" "${destination}" ONLY_IF_DIFFERENT)
  file(REMOVE "${destination}.new")
endforeach()

# A public header includes the library's own headers, the standard library's, the system's
# and those of the dependencies the package declares (jsoncpp, TinyXML); the others are
# linked privately and an outside project need not have their headers.
set(private_dependency_headers "mbedtls/|psa/|sqlite3|zlib|zconf|png|hpdf|elfutils/|libdw|libpsl|libxml/|utf8")

foreach(header ${public})
  get_filename_component(folder "${header}" DIRECTORY)
  set(up "")
  if(folder)
    string(REGEX REPLACE "[^/]+" ".." up "${folder}")
    string(APPEND up "/")
  endif()
  file(READ "${KORVEX_HEADERS_SOURCE}/${header}" text)
  string(REGEX MATCH "#include <(${private_dependency_headers})[^>]*>" private_include "${text}")
  if(private_include)
    message(FATAL_ERROR "The public header ${header} has ${private_include}: a header of a dependency the "
                        "package links privately (make the header internal, or declare the dependency)")
  endif()
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  foreach(include ${includes})
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" named "${include}")
    if(EXISTS "${KORVEX_HEADERS_SOURCE}/${folder}/${named}" AND folder)
      set(target "${folder}/${named}") # beside the header: the compiler looks there first
    elseif(EXISTS "${KORVEX_HEADERS_SOURCE}/${named}")
      set(target "${named}")
      if(folder)
        string(REPLACE "${include}" "#include \"${up}${named}\"" text "${text}")
      endif()
    else()
      message(FATAL_ERROR "${header} includes \"${named}\", which is no header of the library")
    endif()
    list(FIND public "${target}" index)
    if(index LESS 0)
      message(FATAL_ERROR "The public header ${header} includes ${target}, which is not installed")
    endif()
  endforeach()
  set(destination "${KORVEX_HEADERS_TARGET}/${header}")
  message(STATUS "Installing: ${destination}")
  file(WRITE "${destination}.new" "${text}")
  file(COPY_FILE "${destination}.new" "${destination}" ONLY_IF_DIFFERENT)
  file(REMOVE "${destination}.new")
endforeach()
