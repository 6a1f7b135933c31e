/*
 * Checks the PNG reader, writer and in-memory transforms, and the functions that read a picture's
 * size from its file. Generated images carry their own coordinates in the red and green bytes, so
 * a pixel found after a transform tells which source pixel it came from. Failing calls are
 * compared by exception text, through a helper that turns a throw into a string. The size
 * functions mostly report through status numbers, and set width and height to 0 when they fail.
 * Tests that create files work in a temporary folder of their own and take ready-made pictures
 * from the fixtures.
 */
#include "CUtils.h"
#include "TestSupport.h"
#include "ui/PNGImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace
{
using KorvexTest::W;
using Image = PNGImage::Image;
using KorvexTest::DataFile;
using KorvexTest::TempDir;

std::string ImageFixture(const std::string& name)
{
    return DataFile("images/" + name);
}

// An image whose every pixel tells where it came from: R = x, G = y, B = 7, A = 255.
Image Numbered(int width, int height, int channels = 4)
{
    Image image;
    image.width = width;
    image.height = height;
    image.channels = channels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
        {
            // The casts wrap at 256, so coordinates identify a pixel uniquely just in images up to
            // 256 pixels a side. The number of channels must not exceed 4, the length of this
            // array; with 3 the alpha byte is left off.
            const uint8_t pixel[4] = {uint8_t(x), uint8_t(y), 7, 255};
            image.data.insert(image.data.end(), pixel, pixel + channels);
        }
    return image;
}

// Rows are packed without padding, so in a 6 x 4 image of four channels the pixel (2, 1) starts at
// byte (1 * 6 + 2) * 4 = 32. Nothing checks the coordinates: they must lie inside the image, or
// the read runs past the buffer.
std::vector<uint8_t> PixelOf(const Image& image, int x, int y)
{
    const auto start = image.data.begin() + (y * image.width + x) * image.channels;
    return std::vector<uint8_t>(start, start + image.channels);
}

// Returns the text of a std::runtime_error, or "no exception", so a call that wrongly succeeds
// shows up as a text mismatch. An exception of another type passes through and fails the test by
// itself.
std::string MessageOf(const std::function<void()>& action)
{
    try
    {
        action();
    }
    catch (const std::runtime_error& e)
    {
        return e.what();
    }
    return "no exception";
}

TEST(PNGImage, PaletteWithTransparencyReadsAsRgbaWithThePaletteAlphas)
{
    const Image image = PNGImage::Read(W(ImageFixture("palette_with_trns_3x1.png")));
    // The sizes are asserted, not just expected, because the pixel reads below would leave the
    // buffer if they were wrong.
    ASSERT_EQ(image.width, 3);
    ASSERT_EQ(image.height, 1);
    ASSERT_EQ(image.channels, 4);
    EXPECT_EQ(PixelOf(image, 0, 0), (std::vector<uint8_t>{255, 0, 0, 0}));
    EXPECT_EQ(PixelOf(image, 1, 0), (std::vector<uint8_t>{0, 255, 0, 128}));
    EXPECT_EQ(PixelOf(image, 2, 0), (std::vector<uint8_t>{0, 0, 255, 255})); // no tRNS entry: opaque
}

TEST(PNGImage, SixteenBitGreyReadsAsEightBitRgbaWithEqualChannels)
{
    const Image image = PNGImage::Read(W(ImageFixture("grey16_2x1.png")));
    ASSERT_EQ(image.width, 2);
    ASSERT_EQ(image.channels, 4);
    // The grey level is repeated in red, green and blue, and an opaque alpha is added, so callers
    // get four channels from a grey file too.
    EXPECT_EQ(PixelOf(image, 0, 0), (std::vector<uint8_t>{0x12, 0x12, 0x12, 255}));
    EXPECT_EQ(PixelOf(image, 1, 0), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 255}));
}

TEST(PNGImage, ReadFailuresHaveTheirTexts)
{
    TempDir dir;
    KorvexTest::WriteFileBytes(dir.File("not.png"), "this is no PNG at all");
    KorvexTest::WriteFileBytes(dir.File("empty.png"), "");
    // Whatever libpng objects to while decoding comes out with the same text, be it a truncated
    // picture, foreign bytes or an empty file. A file that cannot be opened and a picture that is
    // too big have texts of their own.
    const struct
    {
        std::string path;
        std::string message;
    } cases[] = {
        {ImageFixture("truncated_rgba_32x32.png"), "Failed to set PNG jump buffer"},
        // Headers that claim more than 69 bytes of data can fill, refused before anything is
        // allocated for the pixels: by libpng's limits as it reads the header (no such data
        // fills 100000 rows), or as the rows are sized (1 GiB of them).
        {ImageFixture("header_claims_100000x100000.png"), "Failed to set PNG jump buffer"},
        {ImageFixture("header_claims_16384x16384.png"), "Image too large"},
        {dir.File("not.png"), "Failed to set PNG jump buffer"},
        {dir.File("empty.png"), "Failed to set PNG jump buffer"},
        {dir.File("missing.png"), "Failed to open file for reading"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MessageOf([&] { PNGImage::Read(W(c.path)); }), c.message) << c.path;
}

TEST(PNGImage, WriteThenReadGivesTheSamePixelsAtANonAsciiPath)
{
    TempDir dir;
    const std::string path = dir.File("obr\xC3\xA1zek.png");
    // Unequal sides reveal a swapped width and height, which a square image would hide.
    const Image image = Numbered(17, 5);
    PNGImage::Write(W(path), image);
    // The first byte of a PNG file is 0x89, so the readable letters begin at index 1.
    EXPECT_EQ(KorvexTest::ReadFileBytes(path).substr(1, 3), "PNG");
    const Image back = PNGImage::Read(W(path));
    EXPECT_EQ(back.width, 17);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.data, image.data);
    int width = 0, height = 0;
    EXPECT_EQ(CUtils::GetPNGSize(W(path), width, height), 0);
    EXPECT_EQ(width, 17);
    EXPECT_EQ(height, 5);
}

// An independent decoder: python3's zlib and the five PNG row filters; prints the size,
// the colour type and the pixels in hex.
const char* const PythonPngDecoder = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == b'\x89PNG\r\n\x1a\n'
pos, idat = 8, b''
while pos < len(data):
    length, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + length]
    assert zlib.crc32(kind + body) == struct.unpack('>I', data[pos + 8 + length:pos + 12 + length])[0]
    if kind == b'IHDR':
        width, height, depth, colour = struct.unpack('>IIBB', body[:10])
    elif kind == b'IDAT':
        idat += body
    pos += 12 + length
raw, bpp, stride = zlib.decompress(idat), 4, width * 4
out, prev = bytearray(), bytearray(stride)
for y in range(height):
    kind, row = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = row[i - bpp] if i >= bpp else 0
        b, c = prev[i], prev[i - bpp] if i >= bpp else 0
        p = a + b - c
        pred = [0, a, b, (a + b) // 2,
                a if abs(p - a) <= abs(p - b) and abs(p - a) <= abs(p - c) else b if abs(p - b) <= abs(p - c) else c][kind]
        row[i] = (row[i] + pred) & 255
    out += row
    prev = row
print(width, height, depth, colour, out.hex())
)";

TEST(PNGImage, WrittenFileDecodesWithAnIndependentDecoder)
{
    // The peer decoder needs nothing beyond Python's standard library, but the interpreter itself
    // may be absent; the test is then reported as skipped, not as passed.
    if (!KorvexTest::HaveProgram("python3"))
        GTEST_SKIP() << "python3 is not installed";
    TempDir dir;
    Image image = Numbered(9, 6);
    // The bytes wrap modulo 256. Byte 4, the red of the second pixel, was 1 and becomes 1 * 37 + 4
    // * 11 = 81. Alpha varies as well, so a writer that dropped or forced it would be noticed.
    for (size_t i = 0; i < image.data.size(); ++i)
        image.data[i] = static_cast<uint8_t>(image.data[i] * 37 + i * 11); // rows that need filters
    PNGImage::Write(W(dir.File("peer.png")), image);
    const auto result = KorvexTest::RunCommand({"python3", "-c", PythonPngDecoder, dir.File("peer.png")});
    // A failed assert in the script, such as a wrong chunk checksum, ends Python with a non-zero
    // code, and the captured output then says why.
    ASSERT_EQ(result.exitCode, 0) << result.output;
    std::string hex;
    // High half first and in lower case, to match what bytes.hex() prints.
    for (uint8_t byte : image.data)
    {
        const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    // The line starts with width 9, height 6, bit depth 8 and colour type 6, which is RGBA. The
    // script assumes four bytes per pixel, so another colour type would also spoil the hex text.
    EXPECT_EQ(result.output, "9 6 8 6 " + hex + "\n");
}

TEST(PNGImage, AFailedWriteKeepsTheOldFile)
{
    TempDir dir;
    const std::string path = dir.File("keep.png");
    KorvexTest::WriteFileBytes(path, "old content");
    Image empty;
    empty.channels = 4; // 0 x 0: libpng refuses to encode it
    // This refusal comes from the encoder, later than the plain argument checks, so it shows that
    // the target is not overwritten before encoding has succeeded.
    EXPECT_EQ(MessageOf([&] { PNGImage::Write(W(path), empty); }), "Failed to set PNG jump buffer");
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "old content");

    // Write takes four-channel images and refuses this one, although Scale accepts three channels.
    EXPECT_EQ(MessageOf([&] { PNGImage::Write(W(path), Numbered(2, 2, 3)); }), "Invalid image");
    // A 2 x 2 image needs 16 bytes; with 15 the writer would read past the end if it trusted the
    // stated size.
    Image shortData = Numbered(2, 2);
    shortData.data.pop_back();
    EXPECT_EQ(MessageOf([&] { PNGImage::Write(W(path), shortData); }), "Invalid image");
    EXPECT_EQ(KorvexTest::ReadFileBytes(path), "old content");

    // Parent folders are not created on demand, so the write fails when the file is opened.
    EXPECT_EQ(MessageOf([&] { PNGImage::Write(W(dir.File("no/such/folder/x.png")), Numbered(1, 1)); }),
              "Failed to open file for writing");
    // Nothing but the old file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), {}), 1);
}

TEST(PNGImage, CropTakesTheRectangleAndRefusesOneOutside)
{
    const Image image = Numbered(6, 4);
    const Image part = PNGImage::Crop(image, 2, 1, 3, 2);
    ASSERT_EQ(part.width, 3);
    ASSERT_EQ(part.height, 2);
    EXPECT_EQ(PixelOf(part, 0, 0), PixelOf(image, 2, 1));
    // Pixel (2, 1) of the part lies at (2 + 2, 1 + 1) = (4, 2) in the source, the last one the
    // rectangle covers.
    EXPECT_EQ(PixelOf(part, 2, 1), PixelOf(image, 4, 2));
    EXPECT_EQ(PNGImage::Crop(image, 0, 0, 6, 4).data, image.data);

    // One row for each way out of the 6 x 4 image: a negative corner, 5 + 2 past the width, 3 + 2
    // past the height, a negative width, and a width of 7. In the rows with 2147483647 the sum of
    // position and size overflows int, so a bounds check must not simply add the two.
    const int outside[][4] = {{-1, 0, 2, 2}, {0, -1, 2, 2}, {5, 0, 2, 1},          {0, 3, 1, 2},
                              {0, 0, -1, 1}, {0, 0, 7, 1},  {2147483647, 0, 1, 1}, {1, 1, 2147483647, 1}};
    for (const auto& r : outside)
        EXPECT_EQ(MessageOf([&] { PNGImage::Crop(image, r[0], r[1], r[2], r[3]); }), "Invalid crop rectangle")
            << r[0] << "," << r[1] << " " << r[2] << "x" << r[3];
}

TEST(PNGImage, ScaleIsNearestNeighbour)
{
    const Image image = Numbered(5, 5);
    const Image half = PNGImage::Scale(image, 0.5, 0.5);
    // Half of 5 is 2.5, and the result has 2 pixels a side. Its pixel (1, 1) comes from (2, 2) in
    // the source, since 1 / 0.5 = 2.
    ASSERT_EQ(half.width, 2);
    ASSERT_EQ(half.height, 2);
    EXPECT_EQ(PixelOf(half, 1, 1), PixelOf(image, 2, 2));

    const Image wide = PNGImage::Scale(Numbered(2, 1), 2, 3);
    ASSERT_EQ(wide.width, 4);
    ASSERT_EQ(wide.height, 3);
    // Doubling the width repeats each source column twice. The red byte holds the source x, so it
    // can be compared with this table directly, and the three rows must agree because the source
    // has one.
    const int sourceX[] = {0, 0, 1, 1};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(PixelOf(wide, x, y)[0], sourceX[x]);

    // Three channels stay three.
    EXPECT_EQ(PNGImage::Scale(Numbered(4, 4, 3), 0.5, 1).channels, 3);

    // NaN compares false with everything, so a test for "zero or less" alone would let it through.
    for (double factor : {0.0, -1.0, double(NAN), double(INFINITY)})
        EXPECT_EQ(MessageOf([&] { PNGImage::Scale(image, factor, 1); }), "Invalid scale factor") << factor;
    // Each side would be 5,000,000 pixels, or 25,000,000,000,000 pixels in all, which no 32-bit
    // product can hold.
    EXPECT_EQ(MessageOf([&] { PNGImage::Scale(image, 1e6, 1e6); }), "Image too large");
}

TEST(PNGImage, RotateSwapsTheSidesAndFillsUncoveredPixelsWhite)
{
    const struct
    {
        int width, height;
        double degrees;
        int rotatedWidth, rotatedHeight;
    } cases[] = {{4, 2, 90, 2, 4}, {100, 50, 90, 50, 100}, {4, 2, 180, 4, 2}, {10, 10, 45, 14, 14}};
    // A quarter turn must swap the sides exactly. The cosine of 90 degrees is not quite 0 in
    // floating point, so sizes rounded up could gain a pixel. At 45 degrees a side of 10 becomes
    // 10 * 1.414 = 14.14, which gives 14.
    for (const auto& c : cases)
    {
        const Image rotated = PNGImage::Rotate(Numbered(c.width, c.height), c.degrees);
        EXPECT_EQ(rotated.width, c.rotatedWidth) << c.width << "x" << c.height << " by " << c.degrees;
        EXPECT_EQ(rotated.height, c.rotatedHeight) << c.width << "x" << c.height << " by " << c.degrees;
        EXPECT_EQ(rotated.data.size(), size_t(rotated.width * rotated.height * 4));
    }

    const Image image = Numbered(7, 3);
    EXPECT_EQ(PNGImage::Rotate(image, 0).data, image.data);

    const Image diamond = PNGImage::Rotate(Numbered(10, 10), 45);
    EXPECT_EQ(PixelOf(diamond, 0, 0),
              (std::vector<uint8_t>{255, 255, 255, 255})); // corner: outside the source
    // Blue is 7 throughout the source and 255 in the white fill, so this byte alone tells the two
    // apart.
    EXPECT_EQ(PixelOf(diamond, 7, 7)[2], 7);               // centre: from the source

    EXPECT_EQ(MessageOf([&] { PNGImage::Rotate(image, NAN); }), "Invalid rotation angle");
}

TEST(PNGImage, Combine2x2RepeatsTheImageInEachQuadrant)
{
    // Sides of 3 and 2 make a mix-up of the two remainders in the loop visible.
    const Image image = Numbered(3, 2);
    const Image tiled = PNGImage::Combine2x2(image);
    ASSERT_EQ(tiled.width, 6);
    ASSERT_EQ(tiled.height, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x)
            EXPECT_EQ(PixelOf(tiled, x, y), PixelOf(image, x % 3, y % 2)) << x << "," << y;
}

TEST(PNGImage, TransformsRefuseABufferThatDoesNotMatchItsSize)
{
    Image broken = Numbered(4, 4);
    // The buffer holds 4 * 4 * 4 = 64 bytes while the image now claims 6400. The arguments below
    // are valid in themselves, so each refusal is about the buffer.
    broken.height = 400;
    EXPECT_EQ(MessageOf([&] { PNGImage::Crop(broken, 0, 0, 1, 1); }), "Invalid image");
    EXPECT_EQ(MessageOf([&] { PNGImage::Scale(broken, 1, 1); }), "Invalid image");
    EXPECT_EQ(MessageOf([&] { PNGImage::Rotate(broken, 1); }), "Invalid image");
    EXPECT_EQ(MessageOf([&] { PNGImage::Combine2x2(broken); }), "Invalid image");
}

TEST(ImageSizes, SizesByFileType)
{
    TempDir dir;
    const std::string png = ImageFixture("grey_300x200.png");
    const std::string jpg = ImageFixture("grey_300x200.jpg");
    std::filesystem::copy_file(png, dir.File("a.png.backup"));
    std::filesystem::copy_file(jpg, dir.File("photo.JPG"));
    std::filesystem::copy_file(jpg, dir.File("photo.jpeg"));
    KorvexTest::WriteFileBytes(dir.File("notes.txt"), "text");
    KorvexTest::WriteFileBytes(dir.File("short.png"), "\x89PNG\r\n\x1a\n");

    // Status 0 is success, -1 a file that is absent or too short, and -3 a name without a known
    // extension. The file is looked for before its extension is judged: missing.JPG gives -1,
    // while the existing photo.JPG gives -3.
    const struct
    {
        std::string path;
        int status, width, height;
    } cases[] = {
        {png, 0, 300, 200},
        {jpg, 0, 300, 200},
        {dir.File("photo.jpeg"), 0, 300, 200},
        {dir.File("a.png.backup"), 0, 300, 200}, // the extension is looked for anywhere
        {dir.File("photo.JPG"), -3, 0, 0},       // case-sensitive
        {dir.File("notes.txt"), -3, 0, 0},
        {dir.File("missing.png"), -1, 0, 0},
        {dir.File("missing.JPG"), -1, 0, 0},
        {dir.File("short.png"), -1, 0, 0}, // too short to hold a header
    };
    for (const auto& c : cases)
    {
        // Neither 99 is expected in any row, so the zeros of the failing rows prove that the
        // outputs are written on failure too.
        int width = 99, height = 99;
        EXPECT_EQ(CUtils::GetImageSizeFromFile(W(c.path), width, height), c.status) << c.path;
        EXPECT_EQ(width, c.width) << c.path;
        EXPECT_EQ(height, c.height) << c.path;
    }
}

// Both readers open the file by the name the system spells: UTF-8 here, whatever the
// user's code page can write.
TEST(ImageSizes, PicturesInFoldersNamedOutsideAscii)
{
    TempDir dir;
    for (const char* folder : {"V\u00fdkresy", "\u56fe\u7eb8 \u5e73\u9762", "\U0001F4F7 photos", "K\u00f6rvex main"})
    {
        // u8path reads the name as UTF-8 on every platform, where a plain path constructor would
        // use the system's narrow encoding.
        const std::filesystem::path place = std::filesystem::u8path(dir.File(folder));
        std::filesystem::create_directory(place);
        std::filesystem::copy_file(ImageFixture("grey_300x200.jpg"), place / "foto.jpg");
        std::filesystem::copy_file(ImageFixture("grey_300x200.png"), place / "foto.png");
        for (const char* name : {"foto.jpg", "foto.png"})
        {
            const std::string path = dir.File(folder) + "/" + name;
            int width = 0, height = 0;
            EXPECT_EQ(CUtils::GetImageSizeFromFile(W(path), width, height), 0) << path;
            EXPECT_EQ(width, 300) << path;
            EXPECT_EQ(height, 200) << path;
        }
        int width = 0, height = 0;
        EXPECT_EQ(CUtils::GetJPGSize(W(dir.File(folder) + "/foto.jpg"), width, height), 0) << folder;
        EXPECT_EQ(width, 300) << folder;
    }
}

TEST(ImageSizes, JpegLoaderStatuses)
{
    TempDir dir;
    // Non-zero starting values show that a failed call resets both outputs.
    int width = 1, height = 1;
    EXPECT_EQ(CUtils::GetJPGSize(W(dir.File("missing.jpg")), width, height), -1);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);

    // Not a JPEG at all: the loader finds no image.
    KorvexTest::WriteFileBytes(dir.File("fake.jpg"), "GIF89a not a jpeg");
    EXPECT_EQ(CUtils::GetJPGSize(W(dir.File("fake.jpg")), width, height), -2);

    // A file that ends before its frame header says a size has no image; one cut after it
    // still says its size.
    const std::string whole = KorvexTest::ReadFileBytes(ImageFixture("grey_300x200.jpg"));
    const size_t frame = whole.find("\xFF\xC0");
    // Without this stop an absent marker would go unnoticed: npos + 5 wraps round to 4, and the
    // cuts below would be made at meaningless places.
    ASSERT_NE(frame, std::string::npos);
    struct Cut
    {
        const char* name;
        std::string bytes;
        int status;
    };
    // The marker, the length and the precision take 2 + 2 + 1 = 5 bytes, so the cut at frame + 5
    // falls just before the height. A header with three components is 19 bytes long, the marker's
    // 2 and 17 more, so the last cut leaves it whole.
    const Cut cuts[] = {
        {"empty", "", -2},
        {"the start marker alone", "\xFF\xD8", -2},
        {"cut before the frame header", whole.substr(0, frame), -2},
        {"cut inside the frame header", whole.substr(0, frame + 5), -2},
        {"cut after the frame header", whole.substr(0, frame + 19), 0},
    };
    for (const Cut& cut : cuts)
    {
        SCOPED_TRACE(cut.name);
        KorvexTest::WriteFileBytes(dir.File("cut.jpg"), cut.bytes);
        width = 1;
        height = 1;
        testing::internal::CaptureStdout();
        // No row expects 1, so if the call throws and never assigns a status, the comparison below
        // fails and prints the exception text and the captured output.
        int status = 1;
        const std::string message =
            MessageOf([&] { status = CUtils::GetJPGSize(W(dir.File("cut.jpg")), width, height); });
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(status, cut.status) << message << printed;
        EXPECT_EQ(width, cut.status == 0 ? 300 : 0);
        EXPECT_EQ(height, cut.status == 0 ? 200 : 0);
    }

    // Errors that libHaru reports are printed and come back as the library's exception.
    std::filesystem::create_directory(dir.File("folder.jpg"));
    // A folder exists under this name but cannot be read as a file, so the result is neither -1
    // nor -2 but an exception. Googletest allows one capture of stdout at a time, so each must be
    // collected before the next begins.
    testing::internal::CaptureStdout();
    EXPECT_EQ(MessageOf([&] { CUtils::GetJPGSize(W(dir.File("folder.jpg")), width, height); }),
              "PDF library error occurred");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PDF library ERROR: error_no = 1016, detail_no = 1\n");

    // A frame header with seven colour components.
    KorvexTest::WriteFileBytes(dir.File("seven.jpg"),
                               std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\xC8\x01\x2C\x07", 12));
    testing::internal::CaptureStdout();
    EXPECT_EQ(MessageOf([&] { CUtils::GetJPGSize(W(dir.File("seven.jpg")), width, height); }),
              "PDF library error occurred");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "PDF library ERROR: error_no = 1063, detail_no = 0\n");
    // The bytes 00 C8 and 01 2C do spell a height of 200 and a width of 300, yet both outputs are
    // 0 after the throw.
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 0);
}
} // namespace
