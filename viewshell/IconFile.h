#pragma once
// Reading the directory of an icon file (ICO): the header, the image count and the image
// that best fits a wanted size. The directory and the chosen image are checked against
// the bytes at hand, so a short or lying file yields no image.

#include <cstddef>
#include <cstdint>
#include <string>

// A header of 6 bytes: reserved word 0, type at most 2 (signed), 1 to 63 images.
bool IsIconHeader(const std::string& bytes);
// The image count of the header (0 when the bytes are shorter than a header).
uint16_t GetIconCount(const std::string& bytes);
// The image of the directory that best fits width x height: the smallest one at least that
// large (the first of equal ones), else the last one of the directory. Null when the bytes
// are no icon file or the directory or that image reaches past their end; size receives
// the image's size in bytes.
const char* FindIconImage(const std::string& bytes, int width, int height, uint32_t& size);
