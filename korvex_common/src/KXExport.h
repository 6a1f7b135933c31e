#pragma once
// Marks what the library offers its hosts: exported classes and functions carry
// KX_EXPORT; everything else stays inside the library.

#if defined(KORVEX_COMMON_STATIC)
// Programs that link the library's objects statically (its own tests) import nothing.
#  define KX_EXPORT
#elif defined(_WIN32)
#  if defined(KORVEX_COMMON_BUILDING)
#    define KX_EXPORT __declspec(dllexport)
#  else
#    define KX_EXPORT __declspec(dllimport)
#  endif
#else
#  define KX_EXPORT __attribute__((visibility("default")))
#endif
