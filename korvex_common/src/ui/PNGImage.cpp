/*
 * Decodes PNG files into packed 8-bit RGBA, encodes such images back, and crops, scales, rotates
 * or tiles them in memory. Read loads the file whole and lets libpng write into the image's rows;
 * Write encodes to memory before it touches the target file. The transforms check their input
 * first, leave it unchanged and return a new image with the same bytes per pixel, so what Read
 * returns can pass through them to Write. A libpng error ends the decode or encode step with
 * false, which its caller turns into an exception.
 */
#include "ui/PNGImage.h"

#include "CUtils.h"
#include "platform/FileSystem.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace
{
// More bytes per pixel than any image of ours has (RGBA with 16-bit samples).
constexpr int MaxChannels = 8;
// The only layout Write produces.
constexpr int RgbaChannels = 4;
// Written in place of rows that a rotation leaves uncovered.
constexpr uint8_t FillByte = 0xFF;
// Slightly below pi, so a quarter turn has a cosine of about 2.7e-8 instead of 0. Rotate truncates
// coordinates, so another precision here can change which source pixel is picked.
constexpr double RotationPi = 3.1415926;
// The most bytes deflated data unpacks to per byte (a match of 258 bytes coded in about two
// bits): a PNG's pixel rows can be no larger than this many times its own size.
constexpr uint64_t MaxInflateRatio = 1032;
// libpng's largest width and height.
constexpr uint64_t MaxPngSide = 0x7FFFFFFF;
// What one ancillary chunk may unpack to in memory (an ICC profile, a text).
constexpr png_alloc_size_t MaxChunkBytes = 8 * 1024 * 1024;

using Image = PNGImage::Image;

// Rows lie back to back without padding, and channels counts bytes per pixel: 10 pixels of 4
// channels take 40 bytes.
size_t RowBytes(const Image& image)
{
    return static_cast<size_t>(image.width) * static_cast<size_t>(image.channels);
}

// The buffer must match the size fields, or every transform would read out of bounds.
void CheckImage(const Image& image)
{
    // The order matters: negative sizes are ruled out before RowBytes casts them to unsigned, and
    // the pixel count is taken in 64 bits.
    if (image.width < 0 || image.height < 0 || image.channels < 1 || image.channels > MaxChannels ||
        int64_t(image.width) * image.height > PNGImage::MaxPixels ||
        image.data.size() != RowBytes(image) * static_cast<size_t>(image.height))
        throw std::runtime_error("Invalid image");
}

Image MakeImage(double width, double height, int channels, uint8_t fill = 0)
{
    // Sizes come as doubles so that a scaled or doubled side cannot overflow an int before this
    // test. The first condition also refuses NaN, and each side has its own limit because a zero
    // side makes the product 0.
    if (!(width >= 0.0 && height >= 0.0) || width > PNGImage::MaxPixels || height > PNGImage::MaxPixels ||
        width * height > PNGImage::MaxPixels)
        throw std::runtime_error("Image too large");
    Image result;
    result.width = static_cast<int>(width);
    result.height = static_cast<int>(height);
    result.channels = channels;
    result.data.assign(RowBytes(result) * static_cast<size_t>(result.height), fill);
    return result;
}

// Does no range check; callers keep x and y inside. In an image 10 wide with 4 channels, pixel (2,
// 3) starts at 3 * 40 + 2 * 4 = byte 128.
const uint8_t* PixelAt(const Image& image, int x, int y)
{
    return image.data.data() + static_cast<size_t>(y) * RowBytes(image) +
           static_cast<size_t>(x) * static_cast<size_t>(image.channels);
}

uint8_t* PixelAt(Image& image, int x, int y)
{
    return const_cast<uint8_t*>(PixelAt(static_cast<const Image&>(image), x, y));
}

// ---- Decoding -----------------------------------------------------------------------

struct MemoryReader
{
    const uint8_t* data;
    size_t size;
    size_t offset;
};

void ReadFromMemory(png_structp png, png_bytep out, size_t length)
{
    auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
    // The offset never passes the size, so the subtraction cannot wrap, whereas offset + length
    // could. png_error does not return.
    if (length > reader->size - reader->offset)
        png_error(png, "Read beyond the end of the PNG data");
    std::memcpy(out, reader->data + reader->offset, length);
    reader->offset += length;
}

// Owns everything a decode allocates. It lives in Read's frame, so its destructor runs whether
// DecodePng returns false, succeeds or throws.
struct PngReadJob
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    MemoryReader reader{};
    Image image;
    std::vector<png_bytep> rows;
    // Set when the size check refuses the image, so that Read can tell this from a libpng error;
    // both return false.
    bool tooLarge = false;

    ~PngReadJob() { png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr); }
};

// Registers the conversions that bring the stored formats to four 8-bit channels. Needs the header
// already read, since the choice rests on colour type, bit depth and the transparency chunk.
void RequestRgba(png_structp png, png_infop info)
{
    const int colorType = png_get_color_type(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    if (bitDepth == 16)
        png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS) != 0)
        png_set_tRNS_to_alpha(png);
    // These types have no alpha channel of their own; 0xFF after the colour makes their pixels
    // opaque.
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_RGB ||
        colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    // Without this the row size libpng reports would still be that of the stored format, and the
    // check in DecodePng would compare the wrong number.
    png_read_update_info(png, info);
}

// False when libpng reported an error. libpng leaves by a long jump back into this
// frame, so everything that must be destroyed lives in the job, not here.
bool DecodePng(PngReadJob& job)
{
    // Must come before the libpng calls below: png_error jumps back here, and setjmp then returns
    // non-zero.
    if (setjmp(png_jmpbuf(job.png)) != 0)
        return false;
    png_set_read_fn(job.png, &job.reader, ReadFromMemory);
    // A header may claim any size: what is allocated is bounded by what the file's data can
    // fill. libpng refuses sides no data of this size fills (a row takes a byte at least, a
    // pixel a bit) as it reads the header, and ancillary chunks past their bound.
    const uint64_t fillable = uint64_t(job.reader.size) * MaxInflateRatio;
    // The width limit counts bits, the height limit bytes: a 100-byte file can fill 103200 bytes,
    // so at most 825600 pixels across and 103200 rows.
    png_set_user_limits(job.png, static_cast<png_uint_32>(std::min(fillable * 8, MaxPngSide)),
                        static_cast<png_uint_32>(std::min(fillable, MaxPngSide)));
    png_set_chunk_malloc_max(job.png, MaxChunkBytes);
    png_read_info(job.png, job.info);
    const uint32_t width = png_get_image_width(job.png, job.info);
    const uint32_t height = png_get_image_height(job.png, job.info);
    // The rows as stored, before any conversion.
    if (int64_t(width) * height > PNGImage::MaxPixels ||
        uint64_t(height) * png_get_rowbytes(job.png, job.info) > fillable)
    {
        job.tooLarge = true;
        return false;
    }
    RequestRgba(job.png, job.info);
    // libpng writes this many bytes through each row pointer, so any other size would run past the
    // row or leave gaps in it.
    if (png_get_rowbytes(job.png, job.info) != size_t(width) * RgbaChannels)
        return false;
    job.image = MakeImage(width, height, RgbaChannels);
    job.rows.resize(height);
    for (uint32_t i = 0; i < height; ++i)
        job.rows[i] = PixelAt(job.image, 0, static_cast<int>(i));
    // Takes the pointers to all rows at once, because an interlaced image is filled in several
    // passes over the same rows.
    png_read_image(job.png, job.rows.data());
    return true;
}

// Loading everything first gives DecodePng the file size on which its allocation limits rest.
std::vector<uint8_t> ReadWholeFile(const std::wstring& path)
{
    std::ifstream in(CUtils::ToNativePath(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("Failed to open file for reading");
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("Failed to open file for reading");
    return bytes;
}

// ---- Encoding -----------------------------------------------------------------------

void AppendToMemory(png_structp png, png_bytep data, size_t length)
{
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    // The error is raised only after the catch block has ended, because a long jump out of the
    // handler would skip the release of the exception.
    bool failed = false;
    try
    {
        out->append(reinterpret_cast<const char*>(data), length);
    }
    catch (const std::bad_alloc&)
    {
        failed = true;
    }
    // No C++ exception may cross libpng; its own error path unwinds to the encoder.
    if (failed)
        png_error(png, "Out of memory for the PNG data");
}

struct PngWriteJob
{
    png_structp png = nullptr;
    png_infop info = nullptr;
    // Borrowed from Write's caller; the row pointers lead into its pixels too, so it must stay
    // unchanged while encoding.
    const Image* image = nullptr;
    std::vector<png_bytep> rows;
    std::string output;

    ~PngWriteJob() { png_destroy_write_struct(&png, info != nullptr ? &info : nullptr); }
};

// False when libpng reported an error (see DecodePng for the frame rule).
bool EncodePng(PngWriteJob& job)
{
    if (setjmp(png_jmpbuf(job.png)) != 0)
        return false;
    png_set_write_fn(job.png, &job.output, AppendToMemory, nullptr);
    // Describes rows of 4 bytes per pixel, which Write has checked. libpng refuses a zero width or
    // height here, so an empty image ends in an exception.
    png_set_IHDR(job.png, job.info, static_cast<uint32_t>(job.image->width),
                 static_cast<uint32_t>(job.image->height), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(job.png, job.info);
    png_write_image(job.png, job.rows.data());
    png_write_end(job.png, nullptr);
    return true;
}
} // namespace

PNGImage::Image PNGImage::Read(const std::wstring& path)
{
    const std::vector<uint8_t> file = ReadWholeFile(path);
    PngReadJob job;
    job.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job.png == nullptr)
        throw std::runtime_error("Failed to create PNG read struct");
    job.info = png_create_info_struct(job.png);
    if (job.info == nullptr)
        throw std::runtime_error("Failed to create PNG info struct");
    // The reader only points into file, which is declared before the job and so outlives it.
    job.reader = MemoryReader{file.data(), file.size(), 0};
    if (!DecodePng(job))
    {
        if (job.tooLarge)
            throw std::runtime_error("Image too large");
        throw std::runtime_error("Failed to set PNG jump buffer");
    }
    return std::move(job.image);
}

void PNGImage::Write(const std::wstring& path, const Image& image)
{
    CheckImage(image);
    if (image.channels != RgbaChannels)
        throw std::runtime_error("Invalid image");
    PngWriteJob job;
    job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (job.png == nullptr)
        throw std::runtime_error("Failed to create PNG write struct");
    job.info = png_create_info_struct(job.png);
    if (job.info == nullptr)
        throw std::runtime_error("Failed to create PNG info struct");
    job.image = &image;
    job.rows.resize(static_cast<size_t>(image.height));
    // The cast only satisfies libpng's row pointer type; encoding does not change the pixels.
    for (int i = 0; i < image.height; ++i)
        job.rows[static_cast<size_t>(i)] = const_cast<png_bytep>(PixelAt(image, 0, i));
    if (!EncodePng(job))
        throw std::runtime_error("Failed to set PNG jump buffer");
    // Reached only with the complete PNG in memory, so a failed encode leaves an existing file as
    // it was.
    if (FileSystem::ReplaceFile(CUtils::ToNativePath(path), job.output, FileSystem::NewFile::Document) != 0)
        throw std::runtime_error("Failed to open file for writing");
}

PNGImage::Image PNGImage::Crop(const Image& image, int x, int y, int width, int height)
{
    CheckImage(image);
    // Subtracting avoids the overflow that x + width could cause. With x past the right edge the
    // difference is negative and every width is refused; x at the edge allows only width 0.
    if (x < 0 || y < 0 || width < 0 || height < 0 || width > image.width - x || height > image.height - y)
        throw std::runtime_error("Invalid crop rectangle");
    Image result = MakeImage(width, height, image.channels);
    const size_t rowBytes = RowBytes(result);
    // An empty image may have a null data pointer, which memcpy must not be given.
    if (rowBytes == 0)
        return result;
    for (int i = 0; i < height; ++i)
        std::memcpy(PixelAt(result, 0, i), PixelAt(image, x, y + i), rowBytes);
    return result;
}

PNGImage::Image PNGImage::Scale(const Image& image, double factorX, double factorY)
{
    CheckImage(image);
    if (!(factorX > 0.0 && factorY > 0.0 && std::isfinite(factorX) && std::isfinite(factorY)))
        throw std::runtime_error("Invalid scale factor");
    // Nearest-pixel scaling without blending: 5 columns at factor 0.5 become trunc(2.5) = 2, read
    // from source columns 0 and 2. A small factor can give an empty image.
    Image result =
        MakeImage(std::trunc(image.width * factorX), std::trunc(image.height * factorY), image.channels);
    const size_t pixelBytes = static_cast<size_t>(image.channels);
    for (int i = 0; i < result.height; ++i)
    {
        // Rounding of the division may land one past the last source pixel.
        const int sourceY = std::min(static_cast<int>(i / factorY), image.height - 1);
        for (int j = 0; j < result.width; ++j)
        {
            const int sourceX = std::min(static_cast<int>(j / factorX), image.width - 1);
            std::memcpy(PixelAt(result, j, i), PixelAt(image, sourceX, sourceY), pixelBytes);
        }
    }
    return result;
}

PNGImage::Image PNGImage::Rotate(const Image& image, double degrees)
{
    CheckImage(image);
    if (!std::isfinite(degrees))
        throw std::runtime_error("Invalid rotation angle");
    const double theta = degrees * RotationPi / 180.0;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    // The bounding box of the turned image: 4 by 2 at 90 degrees becomes 2 by 4. Corners that no
    // source pixel reaches keep the fill byte.
    Image result = MakeImage(std::trunc(std::fabs(image.width * c) + std::fabs(image.height * s)),
                             std::trunc(std::fabs(image.width * s) + std::fabs(image.height * c)),
                             image.channels, FillByte);
    const int cx = image.width / 2;
    const int cy = image.height / 2;
    const int centreX = result.width / 2;
    const int centreY = result.height / 2;
    const size_t pixelBytes = static_cast<size_t>(image.channels);
    for (int i = 0; i < result.height; ++i)
    {
        const double y = i - centreY;
        for (int m = 0; m < result.width; ++m)
        {
            const double x = m - centreX;
            // Works backwards from each target pixel to its source, so the turned image has no
            // holes. At 90 degrees a target one right of the centre reads about one above it,
            // which makes positive angles turn clockwise.
            const int sourceX = static_cast<int>(std::trunc(x * c + y * s + cx));
            const int sourceY = static_cast<int>(std::trunc(y * c - x * s + cy));
            if (sourceX >= 0 && sourceX < image.width && sourceY >= 0 && sourceY < image.height)
                std::memcpy(PixelAt(result, m, i), PixelAt(image, sourceX, sourceY), pixelBytes);
        }
    }
    return result;
}

PNGImage::Image PNGImage::Combine2x2(const Image& image)
{
    CheckImage(image);
    // The factor 2.0 makes this a double product, so doubling a large side cannot overflow before
    // MakeImage tests it.
    Image result = MakeImage(2.0 * image.width, 2.0 * image.height, image.channels);
    const size_t rowBytes = RowBytes(image);
    if (rowBytes == 0)
        return result;
    for (int i = 0; i < result.height; ++i)
    {
        // Rows wrap round to fill the lower half: with 3 source rows, row 4 copies row 1. A height
        // of 0 never gets here, so the remainder is defined.
        const uint8_t* source = PixelAt(image, 0, i % image.height);
        std::memcpy(PixelAt(result, 0, i), source, rowBytes);
        std::memcpy(PixelAt(result, image.width, i), source, rowBytes);
    }
    return result;
}
