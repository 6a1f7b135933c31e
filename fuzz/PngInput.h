#pragma once
// The checks of the PNG fuzz target, shared with the regression test that replays its
// findings. The input is a PNG file as PNGImage::Read decodes it (a host's or a page's
// picture).
//
// A file is refused with a std::runtime_error, or decoded to RGBA pixels of a size that
// fits the bound, written as a PNG and read again to the same pixels.

#include "CUtils.h"
#include "FuzzSupport.h"
#include "platform/FileSystem.h"
#include "ui/PNGImage.h"

#include <stdexcept>
#include <string>

namespace KorvexFuzz
{
inline std::string CheckPngInput(const std::string& input, const std::string& folder)
{
    const std::string path = folder + "/image.png";
    if (FileSystem::WriteFile(path, input, false) != 0)
        return "the scratch file cannot be written";
    PNGImage::Image image;
    try
    {
        image = PNGImage::Read(CUtils::StringUTF8ToWstring(path));
    }
    catch (const std::runtime_error&)
    {
        return "";
    }
    const int64_t pixels = static_cast<int64_t>(image.width) * image.height;
    if (image.width <= 0 || image.height <= 0 || image.channels != 4 || pixels > PNGImage::MaxPixels)
        return "a decoded image of no sound size";
    if (image.data.size() != static_cast<uint64_t>(pixels) * 4)
        return "a decoded image whose pixels do not fill its size";
    const std::wstring copy = CUtils::StringUTF8ToWstring(folder + "/copy.png");
    PNGImage::Write(copy, image);
    const PNGImage::Image again = PNGImage::Read(copy);
    if (again.width != image.width || again.height != image.height || again.data != image.data)
        return "a decoded image written and read again differs";
    return "";
}
} // namespace KorvexFuzz
