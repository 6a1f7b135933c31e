// The browser window's logic that needs no display: the icon file directory, the first
// start's size, the stored placement and its clamps, and the title without addresses.
#include "BrowserHandler.h"
#include "IconCache.h"
#include "IconFile.h"
#include "WindowPlacement.h"

#include "CUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
// Builds icon files byte by byte with Put16, Put32 and IconFileOf and reads back through Picked
// which image was chosen, so a test can also cut or patch a file at a known position. The
// placement and title tests run tables of inputs against worked results. The cache test fills one
// IconCache step by step, and its later checks rely on what the earlier steps left in it. The
// tests share no state, so their order does not matter.
struct Image
{
    int width; // 256 is written as 0
    int height;
    std::string bytes;
};

// Appends the low byte first, as icon files store their numbers, and drops what lies above 16
// bits: 0x0102 becomes the bytes 02 01.
void Put16(std::string& out, uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8 & 0xFF);
}

// The low half goes before the high half, so all four bytes run from low to high: an offset of 38
// becomes 26 00 00 00.
void Put32(std::string& out, uint32_t value)
{
    Put16(out, value & 0xFFFF);
    Put16(out, value >> 16);
}

// An icon file: the header, the directory, then each image's bytes in order.
std::string IconFileOf(const std::vector<Image>& images, uint16_t reserved = 0, uint16_t type = 1)
{
    std::string file;
    Put16(file, reserved);
    Put16(file, type);
    Put16(file, static_cast<uint32_t>(images.size()));
    // Image bytes begin behind the 6 bytes of header and 16 bytes of directory per image: with two
    // images the first starts at 6 + 32 = 38, and if it has 10 bytes the second starts at 48.
    uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
    for (const Image& image : images)
    {
        file += static_cast<char>(image.width == 256 ? 0 : image.width);
        file += static_cast<char>(image.height == 256 ? 0 : image.height);
        // Fills bytes 2 to 7 of the entry, which puts the size at its byte 8 and the offset at its
        // byte 12. The tests that patch a finished file count on these positions.
        file += std::string(6, '\0');
        Put32(file, static_cast<uint32_t>(image.bytes.size()));
        Put32(file, offset);
        offset += static_cast<uint32_t>(image.bytes.size());
    }
    for (const Image& image : images)
        file += image.bytes;
    return file;
}

// Which image FindIconImage picks: its bytes, or "none".
std::string Picked(const std::string& file, int width, int height)
{
    uint32_t size = 0;
    const char* image = FindIconImage(file, width, height, size);
    // The size counts only when an image was found. Pointer and length together keep zero bytes
    // inside an image, where a plain C string would end early.
    return image == nullptr ? "none" : std::string(image, size);
}

TEST(IconFile, HeaderAndCount)
{
    const std::vector<Image> one = {{16, 16, "a"}};
    EXPECT_TRUE(IsIconHeader(IconFileOf(one)));
    EXPECT_EQ(GetIconCount(IconFileOf(one)), 1);
    EXPECT_TRUE(IsIconHeader(IconFileOf(one, 0, 2))) << "cursor files pass";
    EXPECT_TRUE(IsIconHeader(IconFileOf(one, 0, 0xFFFF))) << "the type is read as a signed number";
    EXPECT_FALSE(IsIconHeader(IconFileOf(one, 0, 3)));
    EXPECT_FALSE(IsIconHeader(IconFileOf(one, 1)));
    EXPECT_FALSE(IsIconHeader(IconFileOf({})));
    // 63 images still make a valid header and 64 do not, while GetIconCount goes on reporting the
    // number as it is written.
    EXPECT_TRUE(IsIconHeader(IconFileOf(std::vector<Image>(63, Image{16, 16, "x"}))));
    EXPECT_FALSE(IsIconHeader(IconFileOf(std::vector<Image>(64, Image{16, 16, "x"}))));
    EXPECT_EQ(GetIconCount(IconFileOf(std::vector<Image>(64, Image{16, 16, "x"}))), 64);
    // The length is given because the text starts with a zero byte. Five bytes stop halfway
    // through the count field, so the count is 0 although its low byte says 1.
    EXPECT_FALSE(IsIconHeader(std::string("\0\0\1\0\1", 5)));
    EXPECT_EQ(GetIconCount(std::string("\0\0\1\0\1", 5)), 0);
}

// An exact size wins at once; otherwise the smallest image that is large enough, and failing that
// the last one. For 32 out of 64, 48 and 8, the 48 replaces the 64 as the closer fit and the 8 is
// too small. An image must be wide enough as well as high enough: 8 x 200 does not serve for 16.
TEST(IconFile, BestFittingImage)
{
    struct Case
    {
        const char* name;
        std::vector<Image> images;
        int wanted;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"exact sizes", {{16, 16, "s16"}, {32, 32, "s32"}}, 16, "s16"},
        {"exact second", {{16, 16, "s16"}, {32, 32, "s32"}}, 32, "s32"},
        {"smallest larger one", {{64, 64, "s64"}, {48, 48, "s48"}, {8, 8, "s8"}}, 32, "s48"},
        {"exact size ends the search", {{48, 48, "s48"}, {32, 32, "first"}, {32, 32, "second"}}, 32, "first"},
        {"earlier of equal fits", {{48, 48, "a"}, {48, 48, "b"}}, 32, "a"},
        {"none large enough: the last", {{8, 8, "s8"}, {4, 4, "s4"}, {12, 12, "s12"}}, 16, "s12"},
        {"0 stands for 256", {{256, 256, "s256"}, {8, 8, "s8"}}, 32, "s256"},
        {"narrower but larger counts as too small", {{8, 200, "tall"}, {20, 20, "s20"}}, 16, "s20"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Picked(IconFileOf(c.images), c.wanted, c.wanted), c.expected) << c.name;
}

TEST(IconFile, DataPastTheEndYieldsNoImage)
{
    // 58 bytes: 6 of header, 32 of directory, then the images at 38 and 48. Dropping the last byte
    // therefore harms the second image alone.
    const std::string file = IconFileOf({{16, 16, "0123456789"}, {32, 32, "abcdefghij"}});
    EXPECT_EQ(Picked(file, 32, 32), "abcdefghij");
    EXPECT_EQ(Picked(file.substr(0, file.size() - 1), 32, 32), "none") << "chosen image cut short";
    EXPECT_EQ(Picked(file.substr(0, file.size() - 1), 16, 16), "0123456789") << "the other image is whole";
    // These 30 bytes end in the middle of the second entry; the first entry is complete, but the
    // image bytes it points to at 38 are gone.
    EXPECT_EQ(Picked(file.substr(0, 6 + 16 + 8), 16, 16), "none") << "directory cut short";

    std::string lying = file;
    // The first image's offset near 4 GiB: offset + size wraps around in 32 bits.
    lying.replace(6 + 12, 4, std::string("\xF8\xFF\xFF\xFF", 4));
    // 0xFFFFFFF8 + 10 is 2 in 32 bits, which would pass for an end inside the 58 bytes, so the
    // bounds check must not add in that width.
    EXPECT_EQ(Picked(lying, 16, 16), "none");
    // Starts again from the untouched file, so the size of zero is the only thing wrong with it.
    // The answer must be no image, which Picked tells apart from an empty one.
    std::string empty = file;
    empty.replace(6 + 8, 4, std::string(4, '\0'));
    EXPECT_EQ(Picked(empty, 16, 16), "none") << "an image of no bytes";
}

// The height is 85% of the screen's and the top edge lies 5% down. The width is 1450 at 96 dpi and
// grows with the dpi, up to 85% of the screen, and is centred. At 144 dpi 2175 would be wanted,
// but 1920 allows 1632, which leaves (1920 - 1632) / 2 = 144 on the left.
TEST(WindowPlacement, FirstStartFollowsTheScreenAndItsDpi)
{
    struct Case
    {
        int dpi;
        int width;
        int height;
        WindowPlacement expected;
    };
    const Case cases[] = {
        {96, 1920, 1080, {235, 54, 1450, 918}},
        {144, 1920, 1080, {144, 54, 1632, 918}},
        {120, 2560, 1440, {374, 72, 1812, 1224}}, // 1812.5 wanted, truncated
        {96, 1280, 1024, {96, 51, 1088, 870}},   // the screen's share caps the width
    };
    for (const Case& c : cases)
    {
        const WindowPlacement placement = WindowPlacement::FirstStart(c.dpi, c.width, c.height);
        EXPECT_EQ(placement, c.expected) << c.dpi << " dpi " << c.width << "x" << c.height << ": " << placement.x
                                         << "," << placement.y << " " << placement.width << "x" << placement.height;
    }
}

TEST(WindowPlacement, StoredTextAndClamps)
{
    struct Case
    {
        const char* text;
        WindowPlacement parsed;
        WindowPlacement clamped; // on 1920 x 1080
    };
    // R and B are the right and bottom edges, so the first width is 1400 - 120 = 1280. A number
    // that cannot be read or is too large counts as 0. Clamping pulls a far position back to 100
    // pixels before the screen's edge, 2500 to 1820, and replaces sizes that are too small: a
    // width of 160 becomes 500 while 300 stays.
    const Case cases[] = {
        {"X:120;Y:80;R:1400;B:900;", {120, 80, 1280, 820}, {120, 80, 1280, 820}},
        {"X:-32000;Y:-32000;R:-31840;B:-31972;", {-32000, -32000, 160, 28}, {0, 0, 500, 600}},
        {"X:2500;Y:100;R:3700;B:900;", {2500, 100, 1200, 800}, {1820, 100, 1200, 800}},
        {"X:10;Y:1500;R:900;B:2300;", {10, 1500, 890, 800}, {10, 980, 890, 800}},
        {"X:abc;Y:80;R:1400;B:900;", {0, 80, 1400, 820}, {0, 80, 1400, 820}},
        {"X:10;Y:10;R:310;B:20;", {10, 10, 300, 10}, {10, 10, 300, 600}},
        {"", {0, 0, 0, 0}, {0, 0, 500, 600}},
        {"X:99999999999999999999;Y:0;R:0;B:0;", {0, 0, 0, 0}, {0, 0, 500, 600}},
    };
    for (const Case& c : cases)
    {
        const WindowPlacement parsed = WindowPlacement::Parse(c.text);
        EXPECT_EQ(parsed, c.parsed) << c.text;
        EXPECT_EQ(parsed.Clamped(1920, 1080), c.clamped) << c.text;
    }
    EXPECT_EQ(WindowPlacement::Format(120, 80, 1400, 900), "X:120;Y:80;R:1400;B:900;");
    EXPECT_EQ(WindowPlacement::Format(-8, -8, 1928, 1048), "X:-8;Y:-8;R:1928;B:1048;");
    // Format takes edges and Parse gives sizes, 1928 - -8 = 1936, and a negative position survives
    // until Clamped. The parentheses keep the macro from splitting its arguments at the commas in
    // the braces.
    EXPECT_EQ(WindowPlacement::Parse(WindowPlacement::Format(-8, -8, 1928, 1048)), (WindowPlacement{-8, -8, 1936, 1056}));
}

TEST(WindowTitle, AddressesAndTheirSeparatorsGo)
{
    struct Case
    {
        const wchar_t* title;
        const wchar_t* shown;
    };
    // A word with :// in it goes whatever stands before it, and so do the dashes and bars left at
    // either end. Between two remaining words one space stays, and a title of nothing but
    // addresses becomes empty.
    const Case cases[] = {
        {L"client://setting/help - Index", L"Index"},
        {L"Index | client://setting/help", L"Index"},
        {L"client://setting/help", L""},
        {L"Plain title", L"Plain title"},
        {L"A http://x/y B", L"A B"},
        {L"-- Report | https://a/b | http://c/d --", L"Report"},
        {L"://", L""},
        {L"Weird://", L""},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BrowserHandler::TitleWithoutAddresses(c.title), c.shown) << CUtils::WstringToStringUTF8(c.title);
}
// The icons kept: an answer longer than an icon can be is kept as none; past the bounds on
// bytes and on addresses the oldest go first, and an icon a caller holds stays whole.
TEST(IconCache, KeepsIconsWithinItsBounds)
{
    IconCache cache;
    EXPECT_EQ(cache.Find(L"a"), nullptr);
    const std::string small(1000, 'i');
    EXPECT_EQ(*cache.Put(L"a", small), small);
    EXPECT_EQ(*cache.Find(L"a"), small);
    // One byte over the limit. Put still returns a string, an empty one, and Find then tells this
    // known address from an unknown one, which gives nullptr.
    EXPECT_EQ(*cache.Put(L"huge", std::string(IconCache::MaxIconBytes + 1, 'h')), "");
    EXPECT_EQ(*cache.Find(L"huge"), "");
    // The refused icon adds nothing to the total.
    EXPECT_EQ(cache.Bytes(), small.size());

    // Shared ownership keeps these bytes alive after the cache has dropped its own entry for the
    // address.
    const std::shared_ptr<const std::string> held = cache.Find(L"a");
    const size_t fit = IconCache::MaxBytes / IconCache::MaxIconBytes;
    // Runs fit + 1 times, so the largest icons alone exceed the byte bound by part of an icon or a
    // whole one. That pushes out the older small icon and big0 as well.
    for (size_t i = 0; i <= fit; ++i)
        cache.Put(L"big" + std::to_wstring(i), std::string(IconCache::MaxIconBytes, 'b'));
    EXPECT_LE(cache.Bytes(), IconCache::MaxBytes);
    EXPECT_EQ(cache.Find(L"a"), nullptr);
    EXPECT_EQ(cache.Find(L"big0"), nullptr);
    EXPECT_NE(cache.Find(L"big" + std::to_wstring(fit)), nullptr);
    EXPECT_EQ(*held, small);

    // One-byte icons bring the bound on addresses into play: ten more than fit are put in, so n0
    // must be gone and the last, MaxEntries + 9, must be there.
    for (size_t i = 0; i < IconCache::MaxEntries + 10; ++i)
        cache.Put(L"n" + std::to_wstring(i), "x");
    EXPECT_EQ(cache.Size(), IconCache::MaxEntries);
    EXPECT_EQ(cache.Find(L"n0"), nullptr);
    EXPECT_NE(cache.Find(L"n" + std::to_wstring(IconCache::MaxEntries + 9)), nullptr);
}

} // namespace
