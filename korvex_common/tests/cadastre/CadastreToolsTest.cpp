/*
 * Runs CadastreTools_ParseVfk on files in a temporary folder and judges it by its return value and
 * by the SVG it leaves beside the input. Copy puts a fixture there under a chosen name, Convert
 * calls the tool with its printing hidden, and the drawing is then searched as raw text for its
 * header values and through XPath for its layers. The folder is shared within a test, so a second
 * conversion of the same input overwrites the first drawing.
 */
#include "cadastre/CadastreTools.h"
#include "CadastreTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

using namespace CadastreTest;

namespace
{
// Each char becomes one UTF-16 unit, so a path with multi-byte UTF-8 letters would name another
// file. What the tool prints is captured and dropped.
bool Convert(const std::string& path, int32_t units, bool originAtCentre)
{
    const std::u16string wide(path.begin(), path.end()); // the tests' paths are ASCII
    testing::internal::CaptureStdout();
    const bool converted = CadastreTools_ParseVfk(wide.c_str(), units, originAtCentre);
    testing::internal::GetCapturedStdout();
    return converted;
}

class CadastreToolsTest : public testing::Test
{
protected:
    // A skip raised in SetUp keeps the test body from running, so no XPath check is reached
    // without xmllint.
    void SetUp() override { CADASTRE_REQUIRE_XMLLINT(); }

    // A copy of a VFK file under the given name in the test's folder.
    std::string Copy(const std::string& from, const std::string& name)
    {
        // The drawing is written next to its input, so converting a copy keeps drawings out of the
        // data folder.
        const std::string path = m_dir.File(name);
        KorvexTest::WriteFileBytes(path, KorvexTest::ReadFileBytes(from));
        return path;
    }

    KorvexTest::TempDir m_dir;
};
} // namespace

TEST_F(CadastreToolsTest, BylanyBecomesItsDrawing)
{
    const std::string vfk = Copy(BylanyPath, "bylany.vfk");
    ASSERT_TRUE(Convert(vfk, 1, false));
    const std::string svg = m_dir.File("bylany.svg");
    ASSERT_EQ(XmlLintComplaint(svg), "");
    const std::string text = KorvexTest::ReadFileBytes(svg);
    // Left, top, width and height of the points' bounding box: -651253.82 + 41.42 = -651212.40 is
    // the right edge and -1069564.22 + 48.54 = -1069515.68 the bottom.
    EXPECT_NE(text.find("viewBox=\"-651253.82 -1069564.22 41.42 48.54\""), std::string::npos);
    EXPECT_NE(text.find("units=\"1\" origin=\"0.00 0.00\""), std::string::npos);
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_hranice_parcel", "path") + ")"), "0")
        << "no OP rows: no parcel has a number";
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_hranice_budov", "path") + ")"), "1");
    EXPECT_EQ(XPath(svg, "string(" + LayerElements("KX_hranice_budov", "path") + "/@id)"), "288172306");
    // The outline is one closed ring of the 13 building points.
    const std::string d = XPath(svg, "string(" + LayerElements("KX_hranice_budov", "path") + "/@d)");
    EXPECT_EQ(d.rfind("M-651244.47,-1069564.22 ", 0), 0u) << d;
    // The 23 characters are a blank, 10 for x, a comma and 11 for y: the path ends on the point it
    // began with.
    EXPECT_EQ(d.substr(d.size() - 23), " -651244.47,-1069564.22") << d;
    // One comma per coordinate pair: 13 points and the first one repeated.
    EXPECT_EQ(std::count(d.begin(), d.end(), ','), 14);
    const std::string numbers = LayerElements("KX_cisla_budov", "text");
    EXPECT_EQ(XPath(svg, "count(" + numbers + ")"), "1");
    EXPECT_EQ(XPath(svg, "string(" + numbers + ")"), "č.p. 4");
    EXPECT_EQ(XPath(svg, "concat(" + numbers + "/@x, ' ', " + numbers + "/@y)"), "0.00 0.00");

    // With originAtCentre the origin is the middle of the viewBox: -651253.82 + 41.42 / 2 =
    // -651233.11 and -1069564.22 + 48.54 / 2 = -1069539.95.
    ASSERT_TRUE(Convert(vfk, 1, true));
    EXPECT_NE(KorvexTest::ReadFileBytes(svg).find("origin=\"-651233.11 -1069539.95\""), std::string::npos);
}

// Just the last extension of the file name gives way to ".svg". A name without one gets it
// appended, and so does ".vfk", where the leading dot starts the name and not an extension.
TEST_F(CadastreToolsTest, TheDrawingReplacesOnlyTheFileNamesOwnExtension)
{
    const std::string fixture = KorvexTest::DataFile("cadastre/two_parcels_and_a_house.vfk");
    const struct
    {
        const char* input;
        const char* drawing;
    } cases[] = {
        {"parcels.VFK.bak", "parcels.VFK.svg"},
        {"parcels.vfk", "parcels.svg"},
        {"noextension", "noextension.svg"},
        {"plots.2024/parcels", "plots.2024/parcels.svg"},
        {"plots.2024/.vfk", "plots.2024/.vfk.svg"},
    };
    // Copy writes straight into this folder, so it has to exist before the loop.
    ASSERT_EQ(mkdir(m_dir.File("plots.2024").c_str(), 0700), 0);
    // The user's own drawing one folder up, named as the dotted folder would give it.
    KorvexTest::WriteFileBytes(m_dir.File("plots.svg"), "the user's drawing");
    for (const auto& c : cases)
    {
        ASSERT_TRUE(Convert(Copy(fixture, c.input), 3, false)) << c.input;
        const std::string svg = m_dir.File(c.drawing);
        EXPECT_EQ(XmlLintComplaint(svg), "") << c.input;
        EXPECT_NE(KorvexTest::ReadFileBytes(svg).find("units=\"3\" origin=\"0.00 0.00\""), std::string::npos)
            << c.input;
    }
    // Cutting "plots.2024/parcels" at its last dot would give "plots.svg" and overwrite this file.
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("plots.svg")), "the user's drawing");
    // The drawing of the hand-made map holds every kind of its elements.
    const std::string svg = m_dir.File("parcels.svg");
    // parcels.svg comes from the "parcels.vfk" case of the loop above.
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_hranice_parcel", "path") + ")"), "2");
    EXPECT_EQ(XPath(svg, "string(" + LayerElements("KX_text_parcel", "text") + "[2])"), "12/2");
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_text_parcel", "use") + ")"), "1") << "the parcel arrow";
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_mapove_znacky", "use") + ")"), "2");
    EXPECT_EQ(XPath(svg, "count(" + LayerElements("KX_hranice_KU", "path") + ")"), "1");
    EXPECT_EQ(XPath(svg, "string(" + LayerElements("KX_cisla_budov", "text") + ")"), "č.p. 123");
    EXPECT_EQ(XPath(svg, "string(" + LayerElements("KX_prvky_mapy", "text") + ")"), "Bažina");
}

TEST_F(CadastreToolsTest, FailuresWriteNothingAndKeepTheOlderDrawing)
{
    // Called directly, because Convert builds a std::string and cannot pass a null path.
    EXPECT_FALSE(CadastreTools_ParseVfk(nullptr, 1, false));
    EXPECT_FALSE(Convert(m_dir.File("missing.vfk"), 1, false));
    struct stat info
    {
    };
    // A non-zero stat means that the failed run left no drawing behind.
    EXPECT_NE(stat(m_dir.File("missing.svg").c_str(), &info), 0);

    // A file the reader refuses leaves the drawing beside it as it was.
    KorvexTest::WriteFileBytes(m_dir.File("broken.vfk"), "&BSOBR;ID N30\n");
    // The definition lacks the coordinate columns, so reading fails before there is anything to
    // draw.
    KorvexTest::WriteFileBytes(m_dir.File("broken.svg"), "older");
    EXPECT_FALSE(Convert(m_dir.File("broken.vfk"), 1, false));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("broken.svg")), "older");

    // A drawing that cannot take the target's place: false, and the target untouched.
    const std::string vfk = Copy(BylanyPath, "taken.vfk");
    // A file cannot replace a folder of the same name, so the input is read well and the failure
    // comes at the last step. The file inside shows that the folder was not cleared to make room.
    ASSERT_EQ(mkdir(m_dir.File("taken.svg").c_str(), 0700), 0);
    KorvexTest::WriteFileBytes(m_dir.File("taken.svg/inside"), "older");
    EXPECT_FALSE(Convert(vfk, 1, false));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("taken.svg/inside")), "older");
}
