#pragma once
// PNG files as 8-bit RGBA pixel buffers, and the few transforms host add-ons need on
// them. Every failure is a std::runtime_error with a fixed English text.

#include "KXExport.h"
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class KX_EXPORT PNGImage
{
public:
    struct Image
    {
        std::vector<uint8_t> data; // rows top to bottom, width * channels bytes each, no padding
        int width = 0;
        int height = 0;
        int channels = 0; // bytes per pixel; 4 (R G B A) for images made by Read
    };

    // Largest width * height that is decoded or produced, so that a hostile header or a
    // careless factor cannot make us allocate gigabytes (1 GiB of RGBA pixels).
    static constexpr int64_t MaxPixels = int64_t(1) << 28;

    PNGImage() = delete;

    static Image Read(const std::wstring& path);
    // Encodes first; the file is replaced only by a complete PNG (a failure keeps the old
    // file). The image must have 4 channels.
    static void Write(const std::wstring& path, const Image& image);

    // The rectangle must lie inside the image.
    static Image Crop(const Image& image, int x, int y, int width, int height);
    // Nearest neighbour; the factors must be positive.
    static Image Scale(const Image& image, double factorX, double factorY);
    // Around the centre; uncovered pixels are 0xFF bytes (opaque white for RGBA).
    static Image Rotate(const Image& image, double degrees);
    // The image repeated twice in each direction.
    static Image Combine2x2(const Image& image);
};
