# The public headers as an installation lays them out, into KORVEX_HEADERS_TARGET: what the
# binary interface's dump counts as the library's types (run with cmake -P).
#   cmake -DKORVEX_HEADERS_SOURCE=<korvex_common/src> -DKORVEX_HEADERS_TARGET=<folder> -P PublicHeaders.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KorvexHeaders.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KorvexInstallHeaders.cmake)
