// CUtils: pixel sizes of image files, read without decoding the pixels.

#include "CUtils.h"

#include <hpdf.h>
#include <hpdf_image.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <type_traits>

namespace
{
// The IHDR chunk's width and height follow the signature and the chunk head.
constexpr std::streamoff PngSizeOffset = 16;

int32_t ReadBigEndian32(const unsigned char* bytes)
{
    return static_cast<int32_t>(uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 |
                                uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]));
}

// libHaru reports errors through this handler. It only notes them: an exception thrown
// here would unwind through libHaru's C frames and leak its document.
struct HaruErrors
{
    bool failed = false;
};

void HPDF_STDCALL OnHaruError(HPDF_STATUS errorNo, HPDF_STATUS detailNo, void* userData)
{
    if (errorNo == HPDF_FILE_OPEN_ERROR)
        std::printf("PDF library ERROR: Cannot open a file (detail_no = %u)\n",
                    static_cast<unsigned>(detailNo));
    else
        std::printf("PDF library ERROR: error_no = %04X, detail_no = %u\n", static_cast<unsigned>(errorNo),
                    static_cast<unsigned>(detailNo));
    std::fflush(stdout);
    static_cast<HaruErrors*>(userData)->failed = true;
}

struct HaruDocFree
{
    void operator()(HPDF_Doc doc) const { HPDF_Free(doc); }
};
using HaruDoc = std::unique_ptr<std::remove_pointer_t<HPDF_Doc>, HaruDocFree>;
} // namespace

int CUtils::GetPNGSize(std::wstring path, int& width, int& height)
{
    width = 0;
    height = 0;
    if (!FileExists(path))
        return -1;
    std::ifstream in(ToNativePath(path), std::ios::binary);
    unsigned char size[8];
    if (!in || !in.seekg(PngSizeOffset) || !in.read(reinterpret_cast<char*>(size), sizeof size))
        return -1;
    width = ReadBigEndian32(size);
    height = ReadBigEndian32(size + 4);
    return 0;
}

int CUtils::GetJPGSize(std::wstring path, int& width, int& height)
{
    width = 0;
    height = 0;
    if (!FileExists(path))
        return -1;
    // libHaru opens the file with fopen: it takes the name as the system spells it.
    const std::string nativePath = ToNativePath(path);
    HaruErrors errors;
    HaruDoc doc(HPDF_New(OnHaruError, &errors));
    HPDF_Image image = doc ? HPDF_LoadJpegImageFromFile(doc.get(), nativePath.c_str()) : nullptr;
    const bool valid = image != nullptr && HPDF_Image_Validate(image) == HPDF_TRUE;
    if (errors.failed)
        throw std::runtime_error("PDF library error occurred");
    if (!valid)
        return -2;
    // The loader makes an image of a file that ends before its frame header (an empty file,
    // the start marker alone, a file cut short): without a size there is no image.
    const HPDF_UINT imageWidth = HPDF_Image_GetWidth(image);
    const HPDF_UINT imageHeight = HPDF_Image_GetHeight(image);
    if (imageWidth == 0 || imageHeight == 0)
        return -2;
    width = static_cast<int>(imageWidth);
    height = static_cast<int>(imageHeight);
    return 0;
}

int CUtils::GetImageSizeFromFile(std::wstring path, int& width, int& height)
{
    width = 0;
    height = 0;
    if (!FileExists(path))
        return -1;
    // The extension is looked for anywhere in the path, case-sensitively, as hosts rely on.
    if (path.find(L".png") != std::wstring::npos)
        return GetPNGSize(path, width, height);
    if (path.find(L".jpg") != std::wstring::npos || path.find(L".jpeg") != std::wstring::npos)
        return GetJPGSize(path, width, height);
    return -3;
}
