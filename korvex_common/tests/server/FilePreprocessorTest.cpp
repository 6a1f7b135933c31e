// Directory preprocessing: VFK files of a folder turned into drawings in the unit of the
// drawings already there and cropped to their clip box; and the host's processing of a
// folder, moved to the main thread when the add-on asks for it.
#include "Addon/FilePreprocessor.h"
#include "CUtils.h"
#include "DLLExport/AddonExports.h"

#include "AddonTestFixture.h"
#include "TestAddon.h"
#include "TestSupport.h"

#include <cctype>
#include <cstdio>
#include <chrono>
#include <future>
#include <memory>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using KorvexTest::N;
using KorvexTest::TestAddon;
using KorvexTest::W;
using KorvexTest::XPath;
using KorvexTest::XmlLintComplaint;

const std::string Fixture = "cadastre/two_parcels_and_a_house";

// An SVG drawing of the library's dialect whose root says units="VALUE" (no attribute
// for an empty value).
std::string DrawingWithUnits(const std::string& units)
{
    const std::string attribute = units.empty() ? "" : " units=\"" + units + "\"";
    return "<?xml version=\"1.0\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\"" + attribute +
           ">\n  <line x1=\"0\" y1=\"0\" x2=\"10\" y2=\"10\" stroke=\"black\"/>\n</svg>\n";
}

class FilePreprocessorTest : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!KorvexTest::HaveProgram("xmllint"))
            GTEST_SKIP() << "xmllint (libxml2-utils) is not installed; ./scripts/setup installs it";
        ASSERT_TRUE(CUtils::CreateDirectories(W(m_folder), false));
    }

    void Put(const std::string& name, const std::string& bytes) { KorvexTest::WriteFileBytes(File(name), bytes); }
    void PutFixture(const std::string& name, const std::string& extension)
    {
        Put(name, KorvexTest::ReadFileBytes(KorvexTest::DataFile(Fixture + extension)));
    }
    std::string File(const std::string& name) const { return m_folder + "/" + name; }
    bool Exists(const std::string& name) const { return CUtils::FileExists(W(File(name))); }

    bool Preprocess() { return FilePreprocessor::PreprocessFilesOfDirectory(W(m_folder)); }

    // Elements of the drawing that show something (not the symbol library).
    static std::string DrawnElements(const std::string& path)
    {
        return XPath(path, "count(//*[local-name()='g']/*[local-name()='path' or local-name()='text' or "
                           "local-name()='line'])");
    }

    KorvexTest::TempDir m_dir;
    std::string m_folder = m_dir.File("folder");
};

struct UnitCase
{
    const char* name;
    const char* units; // of the drawing already in the folder; null: no drawing there
    const char* expected;
};

void PrintTo(const UnitCase& c, std::ostream* out)
{
    *out << c.name;
}

class PreprocessedUnit : public FilePreprocessorTest, public testing::WithParamInterface<UnitCase>
{
};

// The converted drawing takes the unit of the drawing beside it; values that are no whole
// unit of 1 or more count as 1.
TEST_P(PreprocessedUnit, TheNewDrawingTakesTheUnitOfTheFolder)
{
    if (GetParam().units != nullptr)
        Put("a.svg", DrawingWithUnits(GetParam().units));
    PutFixture("x.vfk", ".vfk");

    EXPECT_TRUE(Preprocess());

    // Without a clip the drawing stays beside its VFK file.
    ASSERT_TRUE(Exists("x.svg"));
    EXPECT_TRUE(Exists("x.vfk"));
    EXPECT_FALSE(Exists("x_cropped.svg"));
    EXPECT_EQ(XmlLintComplaint(File("x.svg")), "");
    EXPECT_EQ(XPath(File("x.svg"), "string(/*/@units)"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, PreprocessedUnit,
    testing::Values(UnitCase{"NoDrawing", nullptr, "1"}, UnitCase{"NoUnitsAttribute", "", "1"},
                    UnitCase{"Zero", "0", "1"}, UnitCase{"One", "1", "1"}, UnitCase{"Thousand", "1000", "1000"},
                    UnitCase{"WholePartTaken", "250.75", "250"}, UnitCase{"Half", "0.5", "1"},
                    UnitCase{"Negative", "-1000", "1"}, UnitCase{"BeyondInt", "1e20", "1"},
                    UnitCase{"NotANumber", "nan", "1"}, UnitCase{"Infinite", "inf", "1"},
                    UnitCase{"LargestInt", "2147483647", "2147483647"}),
    [](const testing::TestParamInfo<UnitCase>& info) { return std::string(info.param.name); });

// A drawing in the folder whose entities would expand beyond their bound (as a page's
// POST /process hands the host a folder) is refused as the drawing reader refuses it: it
// gives the folder no unit, and the VFK file beside it is converted all the same; one whose
// entities stay within the bound gives its unit.
TEST_F(FilePreprocessorTest, ADrawingExpandingBeyondItsBoundGivesNoUnit)
{
    const std::string amplifying = KorvexTest::ReadFileBytes(
        KorvexTest::DataFile("fuzz/xml/entity_text_expanding_beyond_the_bound.xml"));
    const size_t root = amplifying.find("<r>");
    ASSERT_NE(root, std::string::npos);
    const std::string head = amplifying.substr(0, root) + "<svg units=\"1000\"><text>";
    const std::string within = head + "&a;</text></svg>";
    const std::string references = amplifying.substr(root + 3, amplifying.rfind("</r>") - root - 3);
    const std::string beyond = head + references + "</text></svg>";
    for (const auto& [drawing, unit] : {std::pair{beyond, "1"}, std::pair{within, "1000"}})
    {
        SCOPED_TRACE(unit);
        Put("a.svg", drawing);
        PutFixture("x.vfk", ".vfk");
        EXPECT_TRUE(Preprocess());
        ASSERT_TRUE(Exists("x.svg"));
        EXPECT_EQ(XmlLintComplaint(File("x.svg")), "");
        EXPECT_EQ(XPath(File("x.svg"), "string(/*/@units)"), unit);
        std::remove(File("x.svg").c_str());
    }
}

TEST(FilePreprocessorUnits, OnlyWholeUnitsInTheIntRangeCount)
{
    const struct
    {
        double units;
        int32_t unit;
    } cases[] = {{0.0, 1},        {0.999, 1},           {1.0, 1},        {7.9, 7},
                 {2147483647.9, 2147483647}, {2147483648.0, 1}, {-0.5, 1}, {1e300, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(FilePreprocessor::UnitFromUnitsValue(c.units), c.unit) << c.units;
}

// Only ".vfk" exactly is converted; a file that does not parse is skipped and the next
// one still converted.
TEST_F(FilePreprocessorTest, OnlyLowerCaseVfkFilesAreConvertedAndABadOneIsSkipped)
{
    Put("a_broken.vfk", "");
    PutFixture("A.VFK", ".vfk");
    PutFixture("x.vfk.bak", ".vfk");
    PutFixture("x.vfk", ".vfk");

    EXPECT_TRUE(Preprocess());

    EXPECT_TRUE(Exists("x.svg"));
    EXPECT_EQ(XmlLintComplaint(File("x.svg")), "");
    for (const char* name : {"a_broken.svg", "A.svg", "x.vfk.svg", "x.svg.bak"})
        EXPECT_FALSE(Exists(name)) << name;
    for (const char* name : {"a_broken.vfk", "A.VFK", "x.vfk.bak", "x.vfk"})
        EXPECT_TRUE(Exists(name)) << name;
}

TEST_F(FilePreprocessorTest, AClipCropsTheDrawingAndOnlyTheCroppedCopyRemains)
{
    // The whole drawing, for comparison.
    KorvexTest::TempDir whole;
    std::wstring wholeSvg;
    KorvexTest::WriteFileBytes(whole.File("x.vfk"), KorvexTest::ReadFileBytes(KorvexTest::DataFile(Fixture + ".vfk")));
    ASSERT_TRUE(FilePreprocessor::ConvertVfkToSvg(W(whole.File("x.vfk")), wholeSvg, 0.0, 0.0, 1));
    EXPECT_EQ(wholeSvg, W(whole.File("x.svg")));

    PutFixture("x.vfk", ".vfk");
    PutFixture("x.clip", ".clip");
    EXPECT_TRUE(Preprocess());

    ASSERT_TRUE(Exists("x_cropped.svg"));
    EXPECT_FALSE(Exists("x.vfk"));
    EXPECT_FALSE(Exists("x.svg"));
    EXPECT_TRUE(Exists("x.clip"));
    const std::string cropped = File("x_cropped.svg");
    EXPECT_EQ(XmlLintComplaint(cropped), "");
    EXPECT_LT(std::stoi(DrawnElements(cropped)), std::stoi(DrawnElements(N(wholeSvg))));
    // The clip holds the parcel 12/1 and the house on it, not the parcel 12/2 beside it
    // nor the arrow to its number (texts reach further and stay).
    EXPECT_EQ(XPath(cropped, "count(//*[local-name()='path'][@id='100'])"), "1");
    EXPECT_EQ(XPath(cropped, "count(//*[local-name()='path'][@id='B1'])"), "1");
    EXPECT_EQ(XPath(cropped, "count(//*[local-name()='path'][@id='200'])"), "0");
    EXPECT_EQ(XPath(cropped, "count(//*[local-name()='line'][@x1='-1015.00'])"), "0");
}

// A folder in the way of the cropped copy's name is left alone: the copy takes the next
// free name. A cropped copy that cannot be written at all (every name taken) leaves the
// VFK file and its drawing in place, and nothing of its own.
TEST_F(FilePreprocessorTest, NothingIsDeletedWhenTheCroppedCopyCannotBeWritten)
{
    PutFixture("x.vfk", ".vfk");
    PutFixture("x.clip", ".clip");
    ASSERT_TRUE(CUtils::CreateDirectories(W(File("x_cropped.svg")), false));
    EXPECT_TRUE(Preprocess());
    EXPECT_TRUE(CUtils::IsExistingDirectory(W(File("x_cropped.svg"))));
    EXPECT_EQ(XmlLintComplaint(File("x_cropped (2).svg")), "");
    EXPECT_FALSE(Exists("x.vfk"));

    PutFixture("x.vfk", ".vfk");
    for (int number = 3; number <= FilePreprocessor::MaxNameNumber; ++number)
        ASSERT_TRUE(CUtils::CreateDirectories(W(File("x_cropped (" + std::to_string(number) + ").svg")), false));
    EXPECT_TRUE(Preprocess());
    EXPECT_TRUE(Exists("x.vfk"));
    EXPECT_TRUE(Exists("x.svg"));
    EXPECT_EQ(XmlLintComplaint(File("x.svg")), "");
    EXPECT_EQ(XmlLintComplaint(File("x_cropped (2).svg")), "") << "the earlier copy stays";
}

// Files the run did not make are never replaced: a drawing whose name is taken by one of the
// user's own gets the next free name ("parcel (2).svg"), and so does the cropped copy; the
// user's files keep their bytes, and only what the run made is deleted after the crop.
struct OwnFilesCase
{
    const char* what;
    std::vector<std::string> usersFiles; // beside parcel.vfk, each a drawing of its own
    bool clip;
    std::vector<std::string> made;       // the run's files afterwards
    std::vector<std::string> gone;       // names that the run left free
};

void PrintTo(const OwnFilesCase& c, std::ostream* out)
{
    *out << c.what;
}

class UsersOwnFiles : public FilePreprocessorTest, public testing::WithParamInterface<OwnFilesCase>
{
};

TEST_P(UsersOwnFiles, AreNeverReplaced)
{
    const OwnFilesCase& c = GetParam();
    PutFixture("parcel.vfk", ".vfk");
    if (c.clip)
        PutFixture("parcel.clip", ".clip");
    for (const std::string& name : c.usersFiles)
        Put(name, DrawingWithUnits("1") + "<!-- the user's own " + name + " -->\n");

    EXPECT_TRUE(Preprocess());

    for (const std::string& name : c.usersFiles)
        EXPECT_EQ(KorvexTest::ReadFileBytes(File(name)), DrawingWithUnits("1") + "<!-- the user's own " + name + " -->\n")
            << name;
    for (const std::string& name : c.made)
    {
        EXPECT_EQ(XmlLintComplaint(File(name)), "") << name;
        EXPECT_NE(DrawnElements(File(name)), "0") << name;
    }
    for (const std::string& name : c.gone)
        EXPECT_FALSE(Exists(name)) << name;
    EXPECT_EQ(Exists("parcel.vfk"), !c.clip);
}

INSTANTIATE_TEST_SUITE_P(
    FilePreprocessorTest, UsersOwnFiles,
    testing::Values(OwnFilesCase{"the drawing's name taken", {"parcel.svg"}, false, {"parcel (2).svg"}, {"parcel (3).svg"}},
                    OwnFilesCase{"two names taken", {"parcel.svg", "parcel (2).svg"}, false, {"parcel (3).svg"}, {}},
                    OwnFilesCase{"both names of a crop taken",
                                 {"parcel.svg", "parcel_cropped.svg"},
                                 true,
                                 {"parcel_cropped (2).svg"},
                                 {"parcel (2).svg", "parcel_cropped (3).svg"}},
                    OwnFilesCase{"the crop's name free", {"parcel.svg"}, true, {"parcel_cropped.svg"}, {"parcel (2).svg"}}),
    [](const testing::TestParamInfo<OwnFilesCase>& info) {
        std::string name;
        for (const char* c = info.param.what; *c != '\0'; ++c)
        {
            if (std::isalnum(static_cast<unsigned char>(*c)))
                name += name.empty() || c[-1] != ' ' ? *c : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
        }
        return name;
    });

TEST_F(FilePreprocessorTest, AMissingFolderHasNothingToDo)
{
    EXPECT_TRUE(FilePreprocessor::PreprocessFilesOfDirectory(W(m_dir.File("missing"))));
    EXPECT_FALSE(CUtils::IsExistingDirectory(W(m_dir.File("missing"))));
}

// A managed host's add-on preprocesses the folder it names as the library's own does; no
// folder at all is refused without looking anywhere.
TEST_F(FilePreprocessorTest, AManagedHostsAddonPreprocessesTheFolderItNames)
{
    // The add-on's own folders lie in the test's folder, as in the add-on tests.
    struct Roots
    {
        explicit Roots(const KorvexTest::TempDir& dir) { CUtils::SetSystemProgramDataPath(W(dir.File("root"))); }
        ~Roots() { CUtils::SetSystemProgramDataPath(L""); }
    } roots(m_dir);
    PutFixture("x.vfk", ".vfk");
    const KXVersion version(1, 2, 3, "01.02.2026");
    const std::unique_ptr<AddonCS, void (*)(AddonCS*)> addon(
        AddonBase_Create(false, false, 0, &version, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr, nullptr),
        &AddonBase_Delete);
    ASSERT_NE(addon, nullptr);
    const std::u16string folder(m_folder.begin(), m_folder.end());
    EXPECT_FALSE(AddonBase_PreprocessDirectory(addon.get(), nullptr));
    EXPECT_FALSE(Exists("x.svg"));
    EXPECT_TRUE(AddonBase_PreprocessDirectory(addon.get(), folder.c_str()));
    EXPECT_TRUE(Exists("x.svg"));
    EXPECT_EQ(XmlLintComplaint(File("x.svg")), "");
    EXPECT_NE(DrawnElements(File("x.svg")), "0");
}

// ---- The host's processing of a folder -------------------------------------------------

class ProcessFilesTest : public ServerTest::AddonTest
{
protected:
    // On a worker thread while this (main) thread pumps the add-on's queue.
    template <typename Result, typename Call> Result OnWorker(TestAddon& addon, Call call)
    {
        auto result = std::async(std::launch::async, call);
        EXPECT_TRUE(PumpUntil(addon, [&]
                              { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return result.get();
    }
};

TEST_F(ProcessFilesTest, WithTheFileFlagTheHostProcessesOnTheMainThread)
{
    for (const bool verdict : {true, false})
    {
        auto addon = MakeAddon(true, "b1", true);
        std::thread::id ranOn;
        addon->processFiles = [&](const std::wstring& folder, std::wstring& text, MKXProgressListener*)
        {
            ranOn = std::this_thread::get_id();
            text = folder + L": " + (verdict ? L"imported" : L"Nothing imported");
            return verdict;
        };
        std::wstring text;
        const bool accepted =
            OnWorker<bool>(*addon, [&] { return addon->ProcessFilesOfDirectory(L"/some/folder", text, nullptr); });
        EXPECT_EQ(accepted, verdict);
        EXPECT_EQ(text, verdict ? L"/some/folder: imported" : L"/some/folder: Nothing imported");
        EXPECT_EQ(ranOn, std::this_thread::get_id());
    }
}

TEST_F(ProcessFilesTest, WithoutTheFileFlagTheHostProcessesOnTheCallersThread)
{
    auto addon = MakeAddon(true, "b1", false);
    std::thread::id ranOn;
    addon->processFiles = [&](const std::wstring&, std::wstring& text, MKXProgressListener*)
    {
        ranOn = std::this_thread::get_id();
        text = L"done";
        return true;
    };
    std::thread::id worker;
    std::wstring text;
    std::thread([&] {
        worker = std::this_thread::get_id();
        EXPECT_TRUE(addon->ProcessFilesOfDirectory(L"/some/folder", text, nullptr));
    }).join();
    EXPECT_EQ(ranOn, worker);
    EXPECT_EQ(text, L"done");
}

// The debug form returns at once; the host's run and then the end of the run follow on
// the main thread.
TEST_F(ProcessFilesTest, TheDebugFormQueuesTheRunAndItsEnd)
{
    auto addon = MakeAddon(true, "b1", true);
    std::vector<std::string> events;
    addon->processFiles = [&](const std::wstring& folder, std::wstring& text, MKXProgressListener*)
    {
        events.push_back("process " + N(folder) + " completed=" + std::to_string(addon->processCompletedCalls));
        text = L"kept by the add-on";
        return true;
    };
    std::wstring text = L"caller's";
    EXPECT_FALSE(addon->ProcessFilesOfDirectoryDebug(L"/some/folder", text, nullptr));
    EXPECT_TRUE(events.empty());
    ASSERT_TRUE(PumpUntil(*addon, [&] { return addon->processCompletedCalls == 1; }));
    EXPECT_EQ(events, std::vector<std::string>{"process /some/folder completed=0"});
    EXPECT_EQ(text, L"caller's");
}

TEST_F(ProcessFilesTest, TheExportFromAWorkerIsTheHostsMessage)
{
    struct Case
    {
        bool fileFlag;
        int answer; // of the host's custom message handling; 0: not handled
        bool expected;
        int directCalls;
    } cases[] = {{true, 0, false, 0}, {true, 1, true, 0}, {true, 2, false, 0}, {false, 0, true, 1}};
    for (const Case& c : cases)
    {
        auto addon = MakeAddon(true, "b1", c.fileFlag);
        if (c.answer != 0)
            addon->customMessage = [&](AddonBase::UserMessage code, int, void*)
            { return code == AddonBase::MessageExportRRFFile ? c.answer : AddonBase::ResultUnhandled; };
        EXPECT_EQ(OnWorker<bool>(*addon, [&] { return addon->RavelcourtExportRRFFile(); }), c.expected)
            << c.fileFlag << " " << c.answer;
        EXPECT_EQ(addon->exportRRFFileCalls, c.directCalls);
    }
}
} // namespace
