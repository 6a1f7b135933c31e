#pragma once
// Marks what the library offers its hosts: exported classes and functions carry
// KX_EXPORT; everything else stays inside the library.

#if defined(_WIN32)
#  if defined(KORVEX_COMMON_BUILDING)
#    define KX_EXPORT __declspec(dllexport)
#  else
#    define KX_EXPORT __declspec(dllimport)
#  endif
#else
#  define KX_EXPORT __attribute__((visibility("default")))
#endif
