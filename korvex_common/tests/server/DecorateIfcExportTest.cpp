// The add-on's decoration of a host's IFC export: the archive beside the source with the
// decorated file and the material report, read back by unzip; the
// source kept and nothing left behind when the run fails or the user cancels.

#include "AddonTestFixture.h"
#include "RecordingHostHandlers.h"
#include "ifc/IfcExport.h"
#include "ifc/IfcStepFile.h"
#include "model/IFCUserDataException.h"
#include "text/LocalizationManager.h"
#include "ui/NativeProgressWindow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>

namespace
{
using namespace ServerTest;
using KorvexTest::RecordingAttributeHandler;
using KorvexTest::RecordingElementHandler;

// Three data records: an owner history and two walls, and a later test counts on exactly three.
// The last argument of each wall, '101' or '102', is the key under which the fixture serves that
// wall's data, so renaming one here means renaming it in the handlers too.
const std::string kModel = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n"
                           "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                           "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W1',$,$,$,$,'101');\n"
                           "#21=IFCWALL('0aaaaaaaaaaaaaaaaaaaab',#6,'W2',$,$,$,$,'102');\n"
                           "ENDSEC;\nEND-ISO-10303-21;\n";

// The names in a folder, sorted.
std::vector<std::string> Entries(const std::string& folder)
{
    std::vector<std::string> names;
    // A folder that cannot be opened gives the same empty list as an empty one. Other names
    // starting with a dot are kept, so a hidden leftover file shows up in the comparisons.
    if (DIR* dir = ::opendir(folder.c_str()))
    {
        while (const dirent* entry = ::readdir(dir))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(dir);
    }
    // readdir gives no fixed order; sorted names can be compared with a literal list, which also
    // catches extra files.
    std::sort(names.begin(), names.end());
    return names;
}

// A member's bytes, as unzip reads them.
std::string Member(const std::string& archive, const std::string& name)
{
    // With -p unzip writes the bare member to its output, with no headings around it. A failed run
    // is recorded, but what came is still returned, so the caller's own checks run as well.
    const KorvexTest::CommandResult result = KorvexTest::RunCommand({"unzip", "-p", archive, name});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

class DecorateIfcExport : public AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        m_addon = MakeAddon();
        // The factories only run when the add-on asks for its handlers, so both are set before it
        // is served. The value test below reaches through m_elements right after SetUp, which
        // needs the element factory to have run by then.
        m_addon->elementHandler = [this]
        {
            m_elements = new RecordingElementHandler();
            m_elements->served = {ElementTypeWall};
            m_elements->listed[ElementTypeWall] = {"101", "102"};
            // Only wall 101 gets quantities: one layer of material 7 with volume 1.5 and surface
            // 2. Wall 102 is listed but stays without a filler, which is why the report has a
            // single row.
            m_elements->fillers["101"] = [](TElementInfo& info)
            {
                TLayerQuantity& layer = static_cast<TWallInfo&>(info).quantities.AddLayer();
                layer.building_material = 7;
                layer.volume = 1.5;
                layer.surface = 2;
            };
            return m_elements;
        };
        m_addon->attributeHandler = [this]
        {
            m_attributes = new RecordingAttributeHandler();
            // The key ends in the layer's material 7; the name given here heads the report's
            // columns, as in "vol Concrete" and "sur Concrete".
            m_attributes->names["14_7"] = "Concrete";
            return m_attributes;
        };
        Serve(*m_addon);
        // The source gets a folder of its own, so that a listing of it shows what the decoration
        // made or left, and no other files of the test.
        m_source = m_dir.File("scratch/house.ifc");
        ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("scratch")), false));
        KorvexTest::WriteFileBytes(m_source, kModel);
    }

    void TearDown() override
    {
        // The observer is not tied to this fixture or its add-on. It goes first, so that it
        // neither sees the add-on shut down nor cancels an operation of the next test.
        UserInterface::SetProgressObserver(nullptr);
        m_addon.reset();
        AddonTest::TearDown();
    }

    // Cancels the progress window at its first value once the decoration phase began.
    void CancelWhileDecorating()
    {
        const std::wstring decorating = LocalizationManager::GetW(LocalizedStringCode::extending_parameters);
        // The phase starts its bar at 0; the first step after that is the decoration's.
        auto begun = std::make_shared<bool>(false);
        // The observer outlives this method, so it holds the label by value and the flag through a
        // shared pointer; copies of the function then still share one flag.
        UserInterface::SetProgressObserver(
            [decorating, begun](const UserInterface::ProgressWindowState& state)
            {
                // Steps reported under another phase's label are passed over, so the cancel cannot
                // come before the decoration.
                if (state.label != decorating)
                    return;
                // With positions 0, 0, 3 the zeros set the flag and the 3 cancels. A nonzero
                // position seen before a zero, such as one left by the phase before, does nothing.
                if (state.position == 0)
                    *begun = true;
                else if (*begun)
                    const_cast<NativeProgressWindow*>(static_cast<const NativeProgressWindow*>(state.window))
                        ->SetResult(1);
            });
    }

    std::unique_ptr<TestAddon> m_addon;
    // Set by the factories in SetUp and null until they run. A factory called again makes a new
    // handler, and the pointer then follows that one.
    RecordingElementHandler* m_elements = nullptr;
    RecordingAttributeHandler* m_attributes = nullptr;
    std::string m_source;
};

TEST_F(DecorateIfcExport, WritesTheArchiveBesideTheSourceAndDeletesIt)
{
    // Setting up may already have completed a process, so the test compares with the count before
    // the call rather than with a fixed number.
    const int completedBefore = m_addon->processCompletedCalls;
    // The last argument asks for the source to be deleted after success; the tests that pass false
    // still find it. The answer is the bare file name, without its folder.
    EXPECT_EQ(m_addon->DecorateIfcExport(W(m_source), L"Export", true), L"house.zip");
    EXPECT_EQ(Entries(m_dir.File("scratch")), std::vector<std::string>{"house.zip"});
    EXPECT_EQ(m_addon->processCompletedCalls, completedBefore + 1);

    const std::string archive = m_dir.File("scratch/house.zip");
    const KorvexTest::CommandResult listing = KorvexTest::RunCommand({"unzip", "-l", archive});
    ASSERT_EQ(listing.exitCode, 0) << listing.output;
    // The space before and the line end after pin the whole name in unzip's listing. The two
    // positions then show the order of the members: the model first, the report second.
    const size_t ifc = listing.output.find(" house.ifc\n");
    const size_t report = listing.output.find(" mat_report.csv\n");
    ASSERT_NE(ifc, std::string::npos) << listing.output;
    ASSERT_NE(report, std::string::npos) << listing.output;
    EXPECT_LT(ifc, report);

    // The row begins with 20, the number of record #20, then its tag 101; the layer's 1.5 and 2
    // are written with six decimals. Lines end in CR LF, the last one too.
    EXPECT_EQ(Member(archive, "mat_report.csv"), "\"ifc element id\";\"element guid\";\"vol Concrete\";\"sur "
                                                 "Concrete\"\r\n20;\"101\";1.500000;2.000000\r\n");
    const std::string decorated = Member(archive, "house.ifc");
    // The source has no such text, so it must come from the decoration. The next two checks show
    // that the wall without quantities and the end of the file came through.
    EXPECT_NE(decorated.find("'Component Quantities'"), std::string::npos);
    EXPECT_NE(decorated.find("#21=IFCWALL("), std::string::npos);
    EXPECT_NE(decorated.find("END-ISO-10303-21;"), std::string::npos);
}

// A file already at the archive's name is never replaced, whoever made it (an earlier
// export, the user): the archive takes the first free numbered name and answers it.
TEST_F(DecorateIfcExport, AFileAtTheArchivesNameStaysAndTheNextFreeNameIsTaken)
{
    KorvexTest::WriteFileBytes(m_dir.File("scratch/house.zip"), "not an archive");
    KorvexTest::WriteFileBytes(m_dir.File("scratch/house (2).zip"), "the user's");
    // The first run finds house.zip taken and uses 1; the second finds 1 and 2 taken and uses 3;
    // the third uses 4. The source is kept, so the same call can be repeated.
    const std::wstring expected[] = {L"house (1).zip", L"house (3).zip", L"house (4).zip"};
    for (const std::wstring& name : expected)
        EXPECT_EQ(m_addon->DecorateIfcExport(W(m_source), L"Export", false), name);
    EXPECT_EQ(Entries(m_dir.File("scratch")),
              (std::vector<std::string>{"house (1).zip", "house (2).zip", "house (3).zip", "house (4).zip", "house.ifc",
                                        "house.zip"}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("scratch/house.zip")), "not an archive");
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("scratch/house (2).zip")), "the user's");
    const KorvexTest::CommandResult names =
        KorvexTest::RunCommand({"unzip", "-Z1", m_dir.File("scratch/house (4).zip")});
    // The number belongs to the archive's name alone: the member inside is still house.ifc.
    EXPECT_EQ(names.output, "house.ifc\nmat_report.csv\n");
}

// The archive is named after the source's own file name, its extension (of any length, or
// none) replaced, beside the source: nothing in the folder above is touched.
TEST_F(DecorateIfcExport, TheArchiveIsNamedAfterTheSourcesFileName)
{
    // Only the last extension goes, so a.b.ifc gives a.b.zip. A dot in the folder's name does not
    // count, as with v1.2/model, and neither does a leading dot, so .ifc keeps its whole name.
    const struct
    {
        const char* folder;
        const char* source;
        const char* archive;
    } cases[] = {
        {"arc/proj", "m.i", "m.zip"},
        {"arc/proj", "house.ifc", "house.zip"},
        {"arc/proj", "house.ifcx", "house.zip"},
        {"arc/proj", "model", "model.zip"},
        {"arc/v1.2", "model", "model.zip"},
        {"arc/proj", "a.b.ifc", "a.b.zip"},
        {"arc/proj", ".ifc", ".ifc.zip"},
        {"arc/proj", "x.zip", "x (1).zip"}, // the source itself has the name
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.folder) + "/" + c.source);
        const std::string folder = m_dir.File(c.folder);
        // Without a fresh folder the archive of house.ifc would still be there for house.ifcx,
        // which would then get "house (1).zip".
        std::filesystem::remove_all(m_dir.File("arc"));
        ASSERT_TRUE(CUtils::CreateDirectories(W(folder), false));
        // An unrelated archive in the folder above, where the old naming rule put one.
        KorvexTest::WriteFileBytes(m_dir.File("arc/proj.zip"), "unrelated");
        KorvexTest::WriteFileBytes(folder + "/" + c.source, kModel);
        EXPECT_EQ(m_addon->DecorateIfcExport(W(folder + "/" + c.source), L"Export", false), W(c.archive));
        EXPECT_EQ(KorvexTest::RunCommand({"unzip", "-tq", folder + "/" + c.archive}).exitCode, 0);
        EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("arc/proj.zip")), "unrelated");
        EXPECT_EQ(KorvexTest::ReadFileBytes(folder + "/" + c.source), kModel);
    }
}

// A new archive gets the mode every new file of the user gets (the process's umask), as
// the host's export beside it did; one that was there keeps its own.
TEST_F(DecorateIfcExport, TheArchiveGetsTheModeOfTheUsersOtherFiles)
{
    // A new file commonly asks for 0666 and loses the umask's bits: 022 leaves 0644, 002 leaves
    // 0664 and 077 leaves 0600. In the last case 0644 beside an earlier 0640 shows that the mode
    // is not copied from the old archive.
    const struct
    {
        mode_t umask;
        mode_t earlierArchive; // 0: none
        mode_t expected;
    } cases[] = {
        {022, 0, 0644},
        {002, 0, 0664},
        {077, 0, 0600},
        {022, 0640, 0644}, // the earlier one stays as it is, beside the new one
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message()
                     << "umask " << std::oct << c.umask << ", earlier archive " << c.earlierArchive);
        // Both names are freed before each case, or an archive from the case before would move the
        // new one to another number.
        const std::string earlier = m_dir.File("scratch/house.zip");
        ::unlink(earlier.c_str());
        ::unlink(m_dir.File("scratch/house (1).zip").c_str());
        if (c.earlierArchive != 0)
        {
            KorvexTest::WriteFileBytes(earlier, "earlier archive");
            ASSERT_EQ(::chmod(earlier.c_str(), c.earlierArchive), 0);
        }
        const std::string archive = c.earlierArchive != 0 ? m_dir.File("scratch/house (1).zip") : earlier;
        // The umask belongs to the whole process. The call below is wrapped so that an exception
        // is recorded and the old umask is still put back.
        const mode_t previous = ::umask(c.umask);
        // Written under the same umask, this file shows the mode an ordinary new file gets. It
        // must not exist beforehand, since the umask acts only when a file is created.
        const std::string neighbour = m_dir.File("scratch/neighbour.txt");
        ::unlink(neighbour.c_str());
        KorvexTest::WriteFileBytes(neighbour, "a file of the user's");
        std::wstring name;
        EXPECT_NO_THROW(name = m_addon->DecorateIfcExport(W(m_source), L"Export", false));
        ::umask(previous);
        EXPECT_EQ(name, W(archive.substr(archive.rfind('/') + 1)));
        if (c.earlierArchive != 0)
        {
            struct stat kept = {};
            ASSERT_EQ(::stat(earlier.c_str(), &kept), 0);
            // The mask drops the file type, which st_mode holds beside the permission bits.
            EXPECT_EQ(kept.st_mode & 07777, c.earlierArchive);
            EXPECT_EQ(KorvexTest::ReadFileBytes(earlier), "earlier archive");
        }

        struct stat made = {};
        struct stat other = {};
        ASSERT_EQ(::stat(archive.c_str(), &made), 0);
        ASSERT_EQ(::stat(neighbour.c_str(), &other), 0);
        EXPECT_EQ(made.st_mode & 07777, c.expected);
        if (c.earlierArchive == 0)
        {
            EXPECT_EQ(made.st_mode & 07777, other.st_mode & 07777);
        }
        EXPECT_EQ(KorvexTest::RunCommand({"unzip", "-tq", archive}).exitCode, 0);
        ::unlink(neighbour.c_str());
    }
}

TEST_F(DecorateIfcExport, AShortRelativePathIsNamedAsAnyOther)
{
    KorvexTest::WriteFileBytes(m_dir.File("scratch/b.ifc"), kModel);
    // Given a null buffer, getcwd allocates the path with malloc, hence the free below. The
    // working directory is the process's, so it must be restored even when the decoration throws,
    // which the wrapped call ensures.
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(m_dir.File("scratch").c_str()), 0);
    std::wstring name;
    EXPECT_NO_THROW(name = m_addon->DecorateIfcExport(L"b.ifc", L"Export", false));
    EXPECT_EQ(::chdir(previous), 0);
    std::free(previous);
    EXPECT_EQ(name, L"b.zip");
    EXPECT_EQ(Entries(m_dir.File("scratch")), (std::vector<std::string>{"b.ifc", "b.zip", "house.ifc"}));
}

TEST_F(DecorateIfcExport, ACancelKeepsTheSourceAndLeavesNothingBehind)
{
    KorvexTest::WriteFileBytes(m_dir.File("scratch/house.zip"), "earlier archive");
    CancelWhileDecorating();
    try
    {
        // Deletion is asked for here, yet the source must survive: it may go only once the archive
        // is complete.
        m_addon->DecorateIfcExport(W(m_source), L"Export", true);
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), StepFile::kAbortedCode);
        EXPECT_STREQ(e.what(), "Aborted");
    }
    // house.zip is the earlier archive; a cancelled run must not leave a "house (1).zip" or a
    // temporary file beside it.
    EXPECT_EQ(Entries(m_dir.File("scratch")), (std::vector<std::string>{"house.ifc", "house.zip"}));
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_source), kModel);
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("scratch/house.zip")), "earlier archive");
    // The operation ended: the next one runs.
    UserInterface::SetProgressObserver(nullptr);
    // Takes back the cancel that the observer gave the window; with the observer gone as well,
    // nothing stops the run below.
    m_addon->GetCurrentProgressWindow()->SetResult(0);
    EXPECT_EQ(m_addon->DecorateIfcExport(W(m_source), L"Export", true), L"house (1).zip");
    EXPECT_EQ(KorvexTest::ReadFileBytes(m_dir.File("scratch/house.zip")), "earlier archive");
}

TEST_F(DecorateIfcExport, AFolderAtTheArchivesNameIsPassedBy)
{
    // The folder is not empty, so the last check can tell that it was neither replaced nor
    // cleared. For the numbering a folder takes a name just as a file does.
    ASSERT_TRUE(CUtils::CreateDirectories(W(m_dir.File("scratch/house.zip/inner")), false));
    EXPECT_EQ(m_addon->DecorateIfcExport(W(m_source), L"Export", true), L"house (1).zip");
    EXPECT_EQ(Entries(m_dir.File("scratch")), (std::vector<std::string>{"house (1).zip", "house.zip"}));
    EXPECT_EQ(Entries(m_dir.File("scratch/house.zip")), std::vector<std::string>{"inner"});
}

// The IFC type name of a user-data value becomes a type name in the file as it stands: one
// that no IFC property value can be, and a value its type cannot hold, fail the
// decoration with the reason and the property's name, and no archive is made. They would
// have added records of their own (a wall), made a file no reader takes, put a list where
// a typed value belongs, or written another number than the host holds. The source stays
// as the host wrote it.
TEST_F(DecorateIfcExport, AValueItsTypeCannotHoldFailsTheDecoration)
{
    const std::string notValueType = std::string(IfcExport::NotValueTypeMessage) + ": ";
    const std::string notOfType = std::string(IfcExport::ValueNotOfTypeMessage) + ": ";
    // An empty message marks the case that must succeed. 99999999999999999999 is beyond a 64-bit
    // integer and 1e400 beyond a double, whose largest value is about 1.8e308. A refused type name
    // is quoted as given, while a value's message has the type in capitals.
    const struct
    {
        const char* type;
        const char* primitive;
        const char* value;
        std::string message;
    } cases[] = {
        {"IfcLabel('x'),$);#999=IFCWALL('0aaaaaaaaaaaaaaaaaaaaz',#6,'W9',$,$,$,$,'999');"
         "#998=IFCPROPERTYSINGLEVALUE('y',$,IFCLABEL",
         "string", "x",
         notValueType + "IfcLabel('x'),$);#999=IFCWALL('0aaaaaaaaaaaaaaaaaaaaz',#6,'W9',$,$,$,$,"
                        "'999');#998=IFCPROPERTYSINGLEVALUE('y',$,IFCLABEL"},
        {"Ifc Label", "string", "x", notValueType + "Ifc Label"},
        {"", "string", "x", notValueType},
        {"IfcWall", "string", "x", notValueType + "IfcWall"},
        {"IfcInteger", "integer", "99999999999999999999", notOfType + "IFCINTEGER \"99999999999999999999\""},
        {"IfcReal", "real", "1e400", notOfType + "IFCREAL \"1e400\""},
        {"IfcLabel", "string", "x", ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.type);
        std::filesystem::remove(m_dir.File("scratch/house.zip"));
        // The strings go into the XML unescaped, so a new case must not hold "<" or "&".
        const std::string xml =
            std::string("<IFC><IFCPropertySet><Name>Pset_Host</Name><IFCProperty><Name>Label</Name>"
                        "<IFCValueType PrimitiveType=\"") +
            c.primitive + "\">" + c.type + "</IFCValueType><NominalValue>" + c.value +
            "</NominalValue></IFCProperty></IFCPropertySet></IFC>";
        // The filler runs later, during the decoration, so it keeps its own copy of the XML. It
        // puts the property on wall 102 and leaves the quantities of 101 alone.
        m_elements->fillers["102"] = [xml](TElementInfo& info) { ASSERT_EQ(info.ifc.Parse(xml.c_str()), 0); };
        std::string failure;
        try
        {
            EXPECT_EQ(m_addon->DecorateIfcExport(W(m_source), L"Export", true), L"house.zip");
        }
        catch (const IFCUserDataException& e)
        {
            failure = e.what();
        }
        if (c.message.empty())
        {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(Entries(m_dir.File("scratch")), std::vector<std::string>{"house.zip"});
            const std::string decorated = Member(m_dir.File("scratch/house.zip"), "house.ifc");
            // The successful run deleted the source, so its path is free to hold the decorated
            // text for the parser; the model is written back afterwards.
            KorvexTest::WriteFileBytes(m_source, decorated);
            IfcStepFile read(W(m_source));
            std::string written;
            // Argument 2 of the record, after name and description, is the typed value: its text
            // is the type and its first item the content, giving IFCLABEL(x). With several such
            // records the last one counts.
            for (const StepRecord& record : read.GetDataRecords())
                if (record.GetEntityName() == "IFCPROPERTYSINGLEVALUE")
                    written = record.GetArguments().at(2).GetText() + "(" +
                              record.GetArguments().at(2).GetItems().at(0).GetText() + ")";
            EXPECT_EQ(written, "IFCLABEL(x)");
            KorvexTest::WriteFileBytes(m_source, kModel);
            continue;
        }
        EXPECT_EQ(failure, c.message + " (property \"Label\")");
        EXPECT_EQ(Entries(m_dir.File("scratch")), std::vector<std::string>{"house.ifc"});
        EXPECT_EQ(KorvexTest::ReadFileBytes(m_source), kModel);
        IfcStepFile read(W(m_source));
        // The owner history and the two walls, and no record 999, which the first case's type name
        // spells out.
        EXPECT_EQ(read.GetDataRecords().size(), 3u);
        EXPECT_EQ(read.FindRecordByRef(999), nullptr);
    }
}

TEST_F(DecorateIfcExport, ASourceThatCannotBeReadFailsWithoutAnArchive)
{
    // Deletion is requested here too, and a failure to parse must leave the file in place with no
    // archive beside it.
    KorvexTest::WriteFileBytes(m_source, "not a STEP file");
    EXPECT_THROW(m_addon->DecorateIfcExport(W(m_source), L"Export", true), KXException);
    EXPECT_EQ(Entries(m_dir.File("scratch")), std::vector<std::string>{"house.ifc"});
}

// Runs on the plain fixture, because the one above installs both handlers. The file named is never
// created, so getting this message shows that the handlers are checked before the source is read.
TEST_F(AddonTest, DecoratingNeedsElementAndAttributeHandlers)
{
    auto addon = MakeAddon();
    Serve(*addon);
    try
    {
        addon->DecorateIfcExport(W(m_dir.File("missing.ifc")), L"Export", true);
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "IFC export decoration needs element and attribute handlers");
    }
}
} // namespace
