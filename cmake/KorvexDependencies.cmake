# Every dependency comes from the distribution's packages.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(jsoncpp CONFIG REQUIRED)
find_package(utf8cpp CONFIG REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
pkg_check_modules(TINYXML REQUIRED IMPORTED_TARGET tinyxml)
# elfutils: names, source files and lines of backtrace frames (libdw, with the libelf it
# builds on).
pkg_check_modules(LIBDW REQUIRED IMPORTED_TARGET libdw libelf)
# The public suffix list (cookie domains), as browsers and curl use it.
pkg_check_modules(PSL REQUIRED IMPORTED_TARGET libpsl)
# Whether outside XML is well-formed, judged as xmllint judges it.
pkg_check_modules(LIBXML2 REQUIRED IMPORTED_TARGET libxml-2.0)
# Unicode's grapheme clusters: a name cut to fit keeps each letter with its marks.
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

# mbedTLS 2.28 and libHaru ship neither a .pc nor a CMake config.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/ssl.h REQUIRED)
find_library(MBEDTLS_LIBRARY mbedtls REQUIRED)
find_library(MBEDX509_LIBRARY mbedx509 REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(Korvex_mbedtls INTERFACE)
target_include_directories(Korvex_mbedtls SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
target_link_libraries(Korvex_mbedtls INTERFACE ${MBEDTLS_LIBRARY} ${MBEDX509_LIBRARY} ${MBEDCRYPTO_LIBRARY})

find_path(HPDF_INCLUDE_DIR hpdf.h REQUIRED)
find_library(HPDF_LIBRARY hpdf REQUIRED)
add_library(Korvex_hpdf INTERFACE)
target_include_directories(Korvex_hpdf SYSTEM INTERFACE ${HPDF_INCLUDE_DIR})
target_link_libraries(Korvex_hpdf INTERFACE ${HPDF_LIBRARY})
