// The materials database: schema and upgrades, building materials with their free
// attributes, the dialog position and stored user data, read back with the sqlite3 CLI.

#include "BackgroundProcess.h"
#include "CUtils.h"
#include "TestSupport.h"
#include "documents/BuildingMaterialStructDefinition.h"
#include "documents/CDBAccess.h"
#include "documents/CompositeStructDefinition.h"
#include "documents/FreeAttributeDef.h"
#include "documents/MaterialXMLParser.h"
#include "model/KorvexUserData.h"
#include "platform/UserInterface.h"
#include "ui/MKXProgressListener.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using KorvexTest::RunCommand;
using KorvexTest::TempDir;
using KorvexTest::W;

namespace
{
struct RecordingListener : MDBAccessListener
{
    // Reports are kept in the order they arrive. Tests clear the list before a step so that counts
    // and front() or back() refer to that step alone.
    std::vector<std::pair<int, std::string>> reports;
    void OnResult(int code, const std::string& message) override { reports.emplace_back(code, message); }
};

// What the sqlite3 CLI prints for the statements (list mode, "|" between columns).
std::string Sql(const std::string& file, const std::string& statements)
{
    // The CLI is a separate process with its own connection, so it sees committed data only. A row
    // that a CDBAccess still had in an open transaction would not appear here.
    const KorvexTest::CommandResult result = RunCommand({"sqlite3", file, statements});
    EXPECT_EQ(0, result.exitCode) << result.output;
    std::string out = result.output;
    // Trailing line feeds are removed, including any that belong to the last value itself. Tests
    // comparing stored texts therefore avoid values that end in a line feed.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// The index is what a material's cutMaterial refers to; the other values are the same for each
// surface. The colour {1.0, 0.5, 0.0} is stored as 255, 127, 0, because 0.5 * 255 = 127.5 is cut
// to 127.
MaterialStruct Surface(int16_t index)
{
    MaterialStruct surface;
    surface.index = index;
    surface.textureName = "Brick.jpg";
    surface.fillIndex = 7;
    surface.xSize = 1.5;
    surface.imageAttributes.type = 2;
    surface.imageAttributes.surfaceColor = {1.0, 0.5, 0.0};
    surface.imageAttributes.shine = 4000;
    return surface;
}

// The cut material is 3, so an insert succeeds only when the surface list holds an entry with
// index 3. Each material carries the one attribute "Fire class", which makes attribute rows easy
// to count.
BuildingMaterialStruct Material(const std::string& name)
{
    BuildingMaterialStruct material;
    material.name = name;
    material.manufacturer = "Works";
    material.description = "Fired clay";
    material.cutMaterial = 3;
    material.cutFill = 12;
    material.cutFillPenColor = {0.5, 0.0, 1.0};
    material.cutFillOrientation = "global";
    material.thermalConductivity = 0.44;
    material.density = 1800;
    material.flags = 5;
    FreeAttributeValue attribute;
    attribute.name = L"Fire class";
    attribute.type = 2;
    attribute.archicadId = "AC-1";
    attribute.allplanId = "AP-1";
    attribute.value = L"A1";
    // Tests that change the attribute refer to it as attributes[0], so this must stay the first
    // entry.
    material.freeAttributes.attributes.push_back(attribute);
    return material;
}

class DBAccess : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A skip inside SetUp also keeps the test body from running, but it returns from this
        // function only. A derived SetUp has to check IsSkipped itself.
        if (!KorvexTest::HaveProgram("sqlite3"))
            GTEST_SKIP() << "the sqlite3 CLI is not installed (scripts/setup installs it)";
    }

    // Each call makes a new connection to the file that m_file names at that moment. Tests can
    // point m_file elsewhere first, and the listener is shared by the connections opened here.
    std::unique_ptr<CDBAccess> Open() { return std::make_unique<CDBAccess>(W(m_file), &m_listener); }

    // The material is taken by reference because the insert reports back through it: nameExists
    // tells the caller whether a row of that name was already there. Surfaces 1 and 3 are offered,
    // so the default cutMaterial 3 is found and 9 is not.
    int Insert(CDBAccess& db, BuildingMaterialStruct& material)
    {
        std::wstring surfaceFile = L"surfaces/brick.xml";
        return db.InsertBuildingMaterial(material, {Surface(1), Surface(3)}, surfaceFile);
    }

    std::string Query(const std::string& statements) { return Sql(m_file, statements); }

    // The folder is declared before the path that is built from it, since members are initialised
    // in order of declaration.
    TempDir m_dir;
    std::string m_file = m_dir.File("materials.db");
    RecordingListener m_listener;
};

// Declared early because tests use it above its definition further down, next to the other user
// data helpers.
KorvexUserData& WithValue(KorvexUserData& data, const char* value);

const char* const MaterialColumns =
    "id,korvex_id,name,manufacturer,description,cutfill,cutfillbackgroundpen,cutfillpen_rgb,cutfillpen_type,"
    "cutfillpen_thickness,heatcapacity,cutfillorientation,connpriority,thermalconductivity,cutmaterial,density,"
    "flags,embodiedenergy,showuncutlines,embodiedcarbon,collisiondetection,texturename,fillindex,textstatus,"
    "fillcolor,xsize,ysize,rotationangle,img_emissioncolor,img_surfacecolor,img_specularcolor,img_type,"
    "img_ambientreflection,img_diffusereflection,img_specularreflection,img_transparency,img_shine,"
    "img_transparencyattenuation,img_emissionattenuation,surf_file,cut_fill_type_allplan,"
    "cut_fill_pattern_allplan,cut_fill_style_allplan";

TEST_F(DBAccess, CreatesTheSchemaOnceAndReopensSilently)
{
    // Each temporary connection is destroyed at the end of its statement. The first creates the
    // file and its schema, and the second meets tables that exist and must neither fail nor report
    // anything.
    Open();
    Open();
    EXPECT_TRUE(m_listener.reports.empty());
    // SQLite creates sqlite_sequence on its own for AUTOINCREMENT columns, so it is left out of
    // the list. The remaining eight names are the count that later tests use to show no table was
    // dropped or added.
    EXPECT_EQ("attributes|b_m_attr_values|building_material|dialogs|layer|line_layer|sandwich|user_data",
              Query("SELECT group_concat(name, '|') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                    "AND name != 'sqlite_sequence' ORDER BY name)"));
    EXPECT_EQ(MaterialColumns, Query("SELECT group_concat(name) FROM pragma_table_info('building_material')"));
    EXPECT_EQ("id,sandwich,building_material,description,level,type,thickness,weight,rvt_function,allp_unit_id,"
              "allp_trade_id,allp_layer_id",
              Query("SELECT group_concat(name) FROM pragma_table_info('layer')"));
    EXPECT_EQ("1", Query("SELECT pk FROM pragma_table_info('user_data') WHERE name = 'id'"));
}

TEST_F(DBAccess, UpgradesAnOldFileKeepingItsRows)
{
    // The old tables hold just a few columns. The upgrade appends korvex_id and the three cut fill
    // columns to one and the three allp columns to the other, after the existing ones, and does
    // not add other columns such as manufacturer.
    Query("CREATE TABLE \"building_material\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"name\" TEXT "
          "NULL, \"density\" REAL NULL);"
          "INSERT INTO building_material (name, density) VALUES ('Old brick', 1700);"
          "CREATE TABLE \"layer\" (\"id\" integer NOT NULL PRIMARY KEY AUTOINCREMENT, \"sandwich\" integer NULL, "
          "\"rvt_function\" integer NOT NULL DEFAULT '0');"
          "INSERT INTO layer (sandwich) VALUES (4);");
    Open();
    EXPECT_TRUE(m_listener.reports.empty());
    EXPECT_EQ("id,name,density,korvex_id,cut_fill_type_allplan,cut_fill_pattern_allplan,cut_fill_style_allplan",
              Query("SELECT group_concat(name) FROM pragma_table_info('building_material')"));
    EXPECT_EQ("id,sandwich,rvt_function,allp_unit_id,allp_trade_id,allp_layer_id",
              Query("SELECT group_concat(name) FROM pragma_table_info('layer')"));
    // The row that existed before the upgrade reads 0 in the new layer columns, while its
    // korvex_id counterpart in the material table is null. Code reading upgraded files has to cope
    // with both.
    EXPECT_EQ("4|0|0|0", Query("SELECT sandwich, allp_unit_id, allp_trade_id, allp_layer_id FROM layer"));
    EXPECT_EQ("Old brick|null", Query("SELECT name, typeof(korvex_id) FROM building_material"));
}

// A connection that could not be made is tried again at each use: while the folder is
// missing every operation answers that failure, reported; once it is there the next one works.
TEST_F(DBAccess, MissingFolderIsReportedAndTheConnectionMadeOnceItIsThere)
{
    // SQLite creates a missing file but not a missing folder, so opening this path fails with
    // SQLITE_CANTOPEN.
    m_file = m_dir.File("missing/materials.db");
    auto db = Open();
    ASSERT_EQ(2u, m_listener.reports.size());
    for (const auto& report : m_listener.reports)
        EXPECT_EQ(CDBAccess::StatementFailed, report.first);

    m_listener.reports.clear();
    BuildingMaterialStruct brick = Material("brick");
    EXPECT_EQ(SQLITE_CANTOPEN, Insert(*db, brick));
    EXPECT_TRUE(db->GetBuildingMaterialIds().empty());
    EXPECT_EQ(SQLITE_CANTOPEN, db->GetReadResult());
    EXPECT_EQ("", db->GetBuildingMaterial(1).name);
    EXPECT_EQ(SQLITE_CANTOPEN, db->StoreSandwichDialogPosition(1, 2));
    int x = 5, y = 6;
    // The dialog position answers 1 for a failure, not the SQLite code as the store call does. The
    // caller's x stays at 5.
    EXPECT_EQ(1, db->LoadSandwichDialogPosition(x, y));
    EXPECT_EQ(5, x);
    KorvexUserData data;
    EXPECT_EQ(SQLITE_CANTOPEN, db->SetKXUserData(data, "doc"));
    EXPECT_EQ(SQLITE_CANTOPEN, db->GetKXUserData(data, "doc"));
    // Seven operations were called since the list was cleared: the insert, two material reads,
    // storing and loading the position, and writing and reading user data. Each must have reported
    // at least once.
    EXPECT_GE(m_listener.reports.size(), 7u);
    EXPECT_EQ("unable to open database file", m_listener.reports.front().second);

    // A connection without a listener must fail in the same way, leaving GetReadResult as the only
    // sign that the empty list is not a real answer.
    CDBAccess silent(W(m_dir.File("missing/other.db")), nullptr);
    EXPECT_TRUE(silent.GetFreeAttributes().empty());
    EXPECT_EQ(SQLITE_CANTOPEN, silent.GetReadResult());

    std::filesystem::create_directory(m_dir.File("missing"));
    m_listener.reports.clear();
    // The same CDBAccess object is used again without being reopened. Creating the folder is
    // enough for its next operation to connect, create the schema and insert.
    EXPECT_EQ(0, Insert(*db, brick));
    EXPECT_EQ(std::vector<int>{1}, db->GetBuildingMaterialIds());
    EXPECT_EQ(0, db->GetReadResult());
    EXPECT_TRUE(m_listener.reports.empty());
    EXPECT_EQ("brick", Query("SELECT name FROM building_material"));
}

TEST_F(DBAccess, StoresABuildingMaterialOnceWithItsCutSurfaceAndAttributes)
{
    auto db = Open();
    BuildingMaterialStruct brick = Material("Brick");
    // The value has seven significant digits and is stored with six, so 1234567 becomes 1234570.
    // The read further down expects the rounded number.
    brick.thermalConductivity = 1234567.0;
    EXPECT_EQ(0, Insert(*db, brick));
    EXPECT_FALSE(brick.nameExists);

    // The pen colour {0.5, 0.0, 1.0} gives 127 in the upper byte and 255 in the lower one. The
    // surface colour is 255 * 65536 + 127 * 256 + 0 = 16744192.
    EXPECT_EQ("1|Brick|127|255|real|1234570.0|16744192|Brick.jpg|surfaces/brick.xml",
              Query("SELECT id, name, cutfillpen_rgb >> 16, cutfillpen_rgb & 255, typeof(thermalconductivity), "
                    "thermalconductivity, img_surfacecolor, texturename, surf_file FROM building_material"));

    const BuildingMaterialStructDefinition read = db->GetBuildingMaterial(1);
    EXPECT_EQ(1, read.index);
    EXPECT_EQ("Brick", read.name);
    EXPECT_EQ("Works", read.manufacturer);
    EXPECT_EQ(12, read.cutFill);
    // The 0.5 that was given comes back as 127/255, about 0.498, because a colour channel is
    // stored as a whole number from 0 to 255.
    EXPECT_DOUBLE_EQ(127.0 / 255.0, read.cutFillPenColor.r);
    EXPECT_DOUBLE_EQ(1.0, read.cutFillPenColor.b);
    EXPECT_DOUBLE_EQ(1234570.0, read.thermalConductivity);
    EXPECT_DOUBLE_EQ(1800.0, read.density);
    EXPECT_EQ(3, read.cutMaterial);
    EXPECT_EQ(7, read.cutSurface.fillIndex);
    EXPECT_DOUBLE_EQ(1.5, read.cutSurface.xSize);
    EXPECT_EQ(4000, read.cutSurface.imageAttributes.shine);
    EXPECT_DOUBLE_EQ(127.0 / 255.0, read.cutSurface.imageAttributes.surfaceColor.g);
    EXPECT_EQ(L"surfaces/brick.xml", read.surfaceFile);
    EXPECT_FALSE(read.callerFlag);
    ASSERT_EQ(1u, read.freeAttributes.attributes.size());
    EXPECT_EQ(L"Fire class", read.freeAttributes.attributes[0].name);
    EXPECT_EQ(L"A1", read.freeAttributes.attributes[0].value);
    EXPECT_EQ("AP-1", read.freeAttributes.attributes[0].allplanId);

    // Again, with a changed value: the stored row and value stay.
    BuildingMaterialStruct again = Material("brick");
    again.freeAttributes.attributes[0].value = L"B2";
    EXPECT_EQ(0, Insert(*db, again));
    EXPECT_TRUE(again.nameExists);
    EXPECT_EQ("1|A1", Query("SELECT (SELECT count(*) FROM building_material), (SELECT group_concat(value) FROM b_m_attr_values)"));
    EXPECT_TRUE(m_listener.reports.empty());

    const std::vector<FreeAttributeDef> attributes = db->GetFreeAttributes();
    ASSERT_EQ(1u, attributes.size());
    EXPECT_EQ(2, attributes[0].type);
    EXPECT_EQ("AC-1", attributes[0].archicadId);
}

TEST_F(DBAccess, CutSurfaceMissingFromTheListWritesNothing)
{
    auto db = Open();
    BuildingMaterialStruct brick = Material("Brick");
    // Insert offers surfaces 1 and 3, so index 9 has no match. The answer is -1 with no report to
    // the listener, which means a caller has to look at the return value.
    brick.cutMaterial = 9;
    EXPECT_EQ(-1, Insert(*db, brick));
    std::wstring none;
    EXPECT_EQ(-1, db->InsertBuildingMaterial(brick, {}, none));
    EXPECT_EQ("0|0", Query("SELECT (SELECT count(*) FROM building_material), (SELECT count(*) FROM attributes)"));
    EXPECT_TRUE(m_listener.reports.empty());
}

// Wide texts keep every character, whether they hold UTF-16 pairs or whole characters as
// wide literals and the C library give them; a text with a lone surrogate has no stored
// form and refuses the whole material, nothing written.
TEST_F(DBAccess, WideTextsAreStoredWholeOrTheMaterialIsRefused)
{
    // U+1F9F1 lies above 0xFFFF. Less 0x10000 it is 0xF9F1, whose upper ten bits give 0xD83E and
    // whose lower ten bits give 0xDDF1, the pair used in the next line.
    const std::wstring emoji32(1, wchar_t(0x1F9F1)); // one element, as a 32-bit source holds it
    const std::wstring emoji16{wchar_t(0xD83E), wchar_t(0xDDF1)};
    // A low surrogate without a high one before it is no character, so it has no UTF-8 form. The
    // cases below put it in turn into the surface file, the attribute name and the attribute
    // value.
    const std::wstring lone = std::wstring(L"x") + wchar_t(0xDC00);
    const struct
    {
        std::wstring surfaceFile, name, value;
        std::string storedHex; // surf_file, name and value of the rows, as hexadecimal UTF-8
    } cases[] = {
        {L"s/" + emoji32 + L".xml", L"Colour " + emoji32, L"\u4E2D\u6587" + emoji16,
         "732FF09FA7B12E786D6C|436F6C6F757220F09FA7B1|E4B8ADE69687F09FA7B1"},
        {lone, L"Fire class", L"A1", ""},
        {L"s.xml", lone, L"A1", ""},
        {L"s.xml", L"Fire class", lone, ""},
    };
    for (const auto& c : cases)
    {
        auto db = Open();
        // The tables are emptied so that each case sees only its own rows. AUTOINCREMENT does not
        // hand out old ids again, so reading back id 1 works for the first case only, the one case
        // that is stored.
        Query("DELETE FROM b_m_attr_values; DELETE FROM attributes; DELETE FROM building_material;");
        m_listener.reports.clear();
        BuildingMaterialStruct brick = Material("Brick");
        brick.freeAttributes.attributes[0].name = c.name;
        brick.freeAttributes.attributes[0].value = c.value;
        std::wstring surfaceFile = c.surfaceFile;
        const int result = db->InsertBuildingMaterial(brick, {Surface(3)}, surfaceFile);
        const std::string stored = Query("SELECT hex(surf_file) || '|' || (SELECT hex(name) FROM attributes) || '|' || "
                                         "(SELECT hex(value) FROM b_m_attr_values) FROM building_material");
        // For a refused material the outer SELECT finds no row and prints nothing, which matches
        // the empty storedHex. A row left in building_material would show up as text here.
        EXPECT_EQ(c.storedHex, stored);
        if (c.storedHex.empty())
        {
            EXPECT_NE(0, result);
            EXPECT_FALSE(m_listener.reports.empty());
            continue;
        }
        EXPECT_EQ(0, result);
        const BuildingMaterialStructDefinition read = Open()->GetBuildingMaterial(1);
        // The surface file was given as one 32-bit element but reads back as a surrogate pair.
        // Either form may be handed in, and the pair is what comes out.
        EXPECT_EQ(L"s/" + emoji16 + L".xml", read.surfaceFile);
        ASSERT_EQ(1u, read.freeAttributes.attributes.size());
        EXPECT_EQ(L"Colour " + emoji16, read.freeAttributes.attributes[0].name);
        EXPECT_EQ(L"\u4E2D\u6587" + emoji16, read.freeAttributes.attributes[0].value);
    }
}

TEST_F(DBAccess, ListsMaterialsByNameBytes)
{
    auto db = Open();
    for (const char* name : {"brick", "Zinc", "concrete"})
    {
        BuildingMaterialStruct material = Material(name);
        ASSERT_EQ(0, Insert(*db, material));
    }
    // The ids follow the order of insertion: brick 1, Zinc 2, concrete 3. Sorted by bytes, the
    // capital Z (0x5A) comes before b (0x62) and c (0x63), hence 2, 1, 3.
    EXPECT_EQ((std::vector<int>{2, 1, 3}), db->GetBuildingMaterialIds());
    const auto all = db->GetBuildingMaterialStructDefs();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("Zinc", all[0].name);
    EXPECT_EQ("concrete", all[2].name);
}

TEST_F(DBAccess, NamesAndValuesRoundTripUnchanged)
{
    const std::vector<std::string> names = {"6\" brick", "O'Brien", "100%", "A_B", "x\"); DROP TABLE sandwich;--",
                                            "x'); DROP TABLE building_material;--"};
    for (size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE(names[i]);
        // Each name gets a database of its own, so the material has id 1 every time and damage
        // done by one name could not hide behind another.
        m_file = m_dir.File("names" + std::to_string(i) + ".db");
        auto db = Open();
        BuildingMaterialStruct material = Material(names[i]);
        material.freeAttributes.attributes[0].name = W(names[i]);
        material.freeAttributes.attributes[0].value = W(names[i]);
        ASSERT_EQ(0, Insert(*db, material));
        const BuildingMaterialStructDefinition read = db->GetBuildingMaterial(1);
        EXPECT_EQ(names[i], read.name);
        ASSERT_EQ(1u, read.freeAttributes.attributes.size());
        EXPECT_EQ(W(names[i]), read.freeAttributes.attributes[0].name);
        EXPECT_EQ(W(names[i]), read.freeAttributes.attributes[0].value);
        // The names contain quotes and whole statements. With the eight tables still there, the
        // text was stored as a value and did not run as SQL.
        EXPECT_EQ("8", Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"));
    }
    EXPECT_TRUE(m_listener.reports.empty());
}

// Names match whatever the case of their ASCII letters, as stored files rely on; "%" and
// "_" in a name are characters like any other, never wildcards that find another's row.
TEST_F(DBAccess, NameLookupsIgnoreCaseButTakeWildcardsLiterally)
{
    auto db = Open();
    BuildingMaterialStruct stored = Material("AxB");
    ASSERT_EQ(0, Insert(*db, stored));
    const struct
    {
        const char* name;
        bool exists;
    } cases[] = {
        {"axb", true}, {"AXB", true}, {"A_B", false},  {"A%", false},
        {"%", false},  {"a_b", true}, {"A\\B", false}, {"A\\b", true},
    };
    for (const auto& c : cases)
    {
        BuildingMaterialStruct material = Material(c.name);
        // The attribute name varies with the material name, so attribute lookups go through the
        // same cases as material lookups.
        material.freeAttributes.attributes[0].name = W(std::string("Fire ") + c.name);
        EXPECT_EQ(0, Insert(*db, material)) << c.name;
        EXPECT_EQ(c.exists, material.nameExists) << c.name;
    }
    EXPECT_EQ("AxB|A_B|A%|%|A\\B", Query("SELECT group_concat(name, '|') FROM building_material"));
    // Attribute names the same: one definition per name, one value per material and name.
    EXPECT_EQ("Fire class|Fire axb|Fire A_B|Fire A%|Fire %|Fire A\\B",
              Query("SELECT group_concat(name, '|') FROM attributes"));
    // "AXB" brings "Fire AXB", which matches the stored "Fire axb" and adds neither a definition
    // nor a second value. Material 1 therefore has two values, and the four materials stored later
    // have one each.
    EXPECT_EQ("1:Fire class|1:Fire axb|2:Fire A_B|3:Fire A%|4:Fire %|5:Fire A\\B",
              Query("SELECT group_concat(building_material_id || ':' || name, '|') FROM b_m_attr_values v "
                    "JOIN attributes a ON a.id = v.attr_id"));
    EXPECT_TRUE(m_listener.reports.empty());
}

// The user's own documents beside each other: one name never writes another's row.
TEST_F(DBAccess, UserDataNamesNeverMatchOtherDocuments)
{
    auto db = Open();
    const char* const stored[] = {"my_settings", "myXsettings", "other"};
    // The first two names differ in one character only, where one has "_". If "_" acted as a
    // wildcard, writing or reading my_settings could also hit myXsettings.
    for (const char* name : stored)
    {
        KorvexUserData data;
        ASSERT_EQ(0, db->SetKXUserData(WithValue(data, name), name));
    }
    const struct
    {
        const char* name;
        // Comparing names in id order shows whether a write added a row at the end or changed one
        // in place. "MY_SETTINGS" takes over the first position, so it updated that row and gave
        // it the new case.
        const char* rowsAfter; // names in row order, once written
    } cases[] = {
        {"%", "my_settings|myXsettings|other|%"},
        {"my%", "my_settings|myXsettings|other|%|my%"},
        {"my_settingsX", "my_settings|myXsettings|other|%|my%|my_settingsX"},
        {"", "my_settings|myXsettings|other|%|my%|my_settingsX|"},
        {"", "my_settings|myXsettings|other|%|my%|my_settingsX|"}, // the empty name again: the same row
        {"MY_SETTINGS", "MY_SETTINGS|myXsettings|other|%|my%|my_settingsX|"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string("name '") + c.name + "'");
        KorvexUserData data;
        ASSERT_EQ(0, db->SetKXUserData(WithValue(data, (std::string("new ") + c.name).c_str()), c.name));
        EXPECT_EQ(c.rowsAfter,
                  Query("SELECT group_concat(name, '|') FROM (SELECT name FROM user_data ORDER BY id)"));
    }
    // Read back by a fresh connection: each document holds its own value.
    auto fresh = Open();
    // The lookup "my_settings" returns the value written last under "MY_SETTINGS", while
    // myXsettings and other still hold what was stored at the start.
    const struct
    {
        const char* name;
        const char* value;
    } reads[] = {{"myXsettings", "myXsettings"},
                 {"other", "other"},
                 {"my_settings", "new MY_SETTINGS"},
                 {"%", "new %"},
                 {"", "new "},
                 {"my%", "new my%"}};
    for (const auto& r : reads)
    {
        KorvexUserData data;
        EXPECT_EQ(0, fresh->GetKXUserData(data, r.name)) << r.name;
        EXPECT_STREQ(r.value, data.GetData("Thermal").Attribute("u")) << r.name;
    }
    // "my_" would match stored names if it were taken as a pattern or a prefix. As a plain name it
    // matches nothing, and an unknown name answers 0 with the document left empty.
    KorvexUserData none;
    EXPECT_EQ(0, fresh->GetKXUserData(none, "my_"));
    EXPECT_FALSE(none.HasData("Thermal"));
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccess, LargeRowIdsReadFullWidth)
{
    Open();
    // 70000 - 65536 = 4464, so an id cut to 16 bits would pick the attribute value "wrong" planted
    // under 4464. Reading "red" shows that the id keeps its full width on the way to the attribute
    // table.
    Query("INSERT INTO building_material (id, name, cutfill) VALUES (70000, 'Far', 70000);"
          "INSERT INTO attributes (id, name, type) VALUES (5, 'Colour', '2');"
          "INSERT INTO b_m_attr_values (building_material_id, attr_id, value) VALUES (70000, 5, 'red'),"
          "(4464, 5, 'wrong')");
    auto db = Open();
    const BuildingMaterialStructDefinition read = db->GetBuildingMaterial(70000);
    EXPECT_EQ(70000, read.index);
    EXPECT_EQ(4464, read.cutFill); // a 16-bit field keeps 16 bits
    ASSERT_EQ(1u, read.freeAttributes.attributes.size());
    EXPECT_EQ(L"red", read.freeAttributes.attributes[0].value);
}

TEST_F(DBAccess, MissingMaterialReadsAsDefault)
{
    auto db = Open();
    const BuildingMaterialStructDefinition read = db->GetBuildingMaterial(42);
    // A missing row yields a default record whose index is 1, the same as the index of a real
    // first row. The empty name is what tells the two apart here, and the read result is for
    // failures.
    EXPECT_EQ(1, read.index);
    EXPECT_EQ("", read.name);
    EXPECT_EQ(1, read.collisionDetection);
    EXPECT_TRUE(read.freeAttributes.attributes.empty());
}

TEST_F(DBAccess, UpdateReplacesTheRowAndItsAttributeValues)
{
    auto db = Open();
    BuildingMaterialStruct brick = Material("Brick");
    ASSERT_EQ(0, Insert(*db, brick));
    // The update starts from the record as read, so fields not changed here go back with their
    // stored values. The index in it decides which row is replaced.
    BuildingMaterialStructDefinition changed = db->GetBuildingMaterial(1);
    changed.korvexId = "KX-7";
    changed.density = 1234567.0;
    changed.cutSurface.textureName = "new.png";
    changed.freeAttributes.attributes[0].value = L"say \"B2\"";
    EXPECT_EQ(0, db->UpdateBuildingMaterial(changed, true));
    EXPECT_EQ("1|KX-7|1234570.0|new.png|1", Query("SELECT id, korvex_id, density, texturename, count(*) FROM "
                                                  "building_material"));
    // The quotes in the value are stored as they are, and the count of 1 shows that the old value
    // was replaced, with no second one beside it.
    EXPECT_EQ("say \"B2\"|1", Query("SELECT value, count(*) FROM b_m_attr_values"));
    // With nameExists set and the second argument false, the update answers 1 and reports nothing.
    // The answer is a result of its own and not a statement that failed.
    changed.nameExists = true;
    EXPECT_EQ(1, db->UpdateBuildingMaterial(changed, false));
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccess, UpdateOfAnUnstoredIndexWritesOnlyAttributes)
{
    auto db = Open();
    BuildingMaterialStruct brick = Material("Brick");
    brick.freeAttributes.attributes.clear();
    ASSERT_EQ(0, Insert(*db, brick));

    BuildingMaterialStructDefinition other;
    // The cast assigns the base part only, so the fields that the definition type adds keep their
    // defaults until index is set below.
    static_cast<BuildingMaterialStruct&>(other) = Material("Brick");
    other.index = 99;
    other.density = 5;
    // No row has id 99, so the density of 5 is written nowhere. The attribute value goes to the
    // material found by name: "Brick" has id 1, and that is the id stored with it.
    EXPECT_EQ(0, db->UpdateBuildingMaterial(other, false));
    EXPECT_EQ("1|1800.0", Query("SELECT count(*), density FROM building_material"));
    EXPECT_EQ("1|1|A1", Query("SELECT building_material_id, attr_id, value FROM b_m_attr_values"));

    // A value whose material no stored row names is reported and skipped, never stored
    // under another material's id.
    other.name = "Nowhere";
    other.freeAttributes.attributes[0].name = L"Other";
    // The update still answers 0 although the value was skipped, so the listener's report is the
    // only sign of it.
    EXPECT_EQ(0, db->UpdateBuildingMaterial(other, false));
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ(CDBAccess::StatementFailed, m_listener.reports[0].first);
    EXPECT_EQ("1", Query("SELECT count(*) FROM b_m_attr_values"));
}

TEST_F(DBAccess, FailingStatementLeavesNothingHalfWritten)
{
    // The schema has to exist before the trigger can be created on one of its tables. The
    // connection used for the insert is made afterwards.
    Open();
    Query("CREATE TRIGGER refuse BEFORE INSERT ON b_m_attr_values BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    auto db = Open();
    BuildingMaterialStruct brick = Material("Brick");
    // The attribute value is written after the material row and the attribute definition. Its
    // failure must undo both of them, which the two zero counts below confirm.
    EXPECT_EQ(19, Insert(*db, brick)); // SQLITE_CONSTRAINT
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ("refused", m_listener.reports[0].second);
    EXPECT_EQ("0|0", Query("SELECT (SELECT count(*) FROM building_material), (SELECT count(*) FROM attributes)"));
}

TEST_F(DBAccess, ReadsMaterialsStoredByEarlierStatementTexts)
{
    // SQLite takes a double-quoted word that names no column as a text value. The numbers thus
    // arrive as texts, and the column types convert them where they can.
    Open();
    // Values quoted as text, as files written before binding hold them.
    Query("INSERT INTO \"building_material\" (\"name\", \"cutfill\", \"cutfillpen_rgb\", \"thermalconductivity\", "
          "\"cutmaterial\") VALUES (\"Clay\", \"4\", \"16777215\", \"1.23457e+06\", \"3\");"
          "INSERT INTO \"attributes\" (\"name\", \"type\", \"archicad_id\", \"allplan_id\") VALUES (\"Fire class\", "
          "\"2\", \"\", \"\");"
          "INSERT INTO \"b_m_attr_values\" (\"building_material_id\", \"attr_id\", \"value\") VALUES (\"1\", \"1\", "
          "\"A2\");");
    auto db = Open();
    const BuildingMaterialStructDefinition read = db->GetBuildingMaterial(1);
    EXPECT_EQ(4, read.cutFill);
    // 16777215 is 255 in each of the three channels, so green reads as 255/255 = 1.0.
    EXPECT_DOUBLE_EQ(1.0, read.cutFillPenColor.g);
    EXPECT_DOUBLE_EQ(1234570.0, read.thermalConductivity);
    ASSERT_EQ(1u, read.freeAttributes.attributes.size());
    EXPECT_EQ(L"A2", read.freeAttributes.attributes[0].value);

    // Inserting the same material again finds the stored value row and keeps it.
    BuildingMaterialStruct clay = Material("Clay");
    EXPECT_EQ(0, Insert(*db, clay));
    EXPECT_TRUE(clay.nameExists);
    EXPECT_EQ("A2", Query("SELECT group_concat(value) FROM b_m_attr_values"));
}

TEST_F(DBAccess, DialogPosition)
{
    auto db = Open();
    int x = -1, y = -2;
    // With no stored position the load answers 0 and leaves x and y alone, so callers set their
    // defaults before the call.
    EXPECT_EQ(0, db->LoadSandwichDialogPosition(x, y));
    EXPECT_EQ(-1, x);
    EXPECT_EQ(-2, y);
    EXPECT_EQ(0, db->StoreSandwichDialogPosition(100, 200));
    EXPECT_EQ(0, db->StoreSandwichDialogPosition(100, 200));
    // The same position was stored twice and there is one row, so a store replaces the dialog's
    // row and does not add to it.
    EXPECT_EQ("SANDWICH_MANAGER|100|200", Query("SELECT dialog, x, y FROM dialogs"));
    EXPECT_EQ(0, db->LoadSandwichDialogPosition(x, y));
    EXPECT_EQ(100, x);
    EXPECT_EQ(200, y);
    EXPECT_EQ(0, db->StoreSandwichDialogPosition(40000, 7));
    EXPECT_EQ("40000", Query("SELECT x FROM dialogs"));
    EXPECT_EQ(0, db->LoadSandwichDialogPosition(x, y));
    // The table keeps the full 40000, but the load passes it through 16 signed bits: 40000 - 65536
    // = -25536.
    EXPECT_EQ(-25536, x);
    EXPECT_TRUE(m_listener.reports.empty());
}

// Sets one attribute and returns the document it was given, so that a call can be written inside
// the argument list of SetKXUserData.
KorvexUserData& WithValue(KorvexUserData& data, const char* value)
{
    data.GetData("Thermal").SetAttribute("u", value);
    return data;
}

// Two documents are compared through their serialized text, which covers the whole content
// including the order of elements.
std::string Text(const KorvexUserData& data)
{
    std::string text;
    data.Serialize(text);
    return text;
}

TEST_F(DBAccess, StoresNamedUserData)
{
    auto db = Open();
    KorvexUserData one, twelve, read;
    // "Sandwich_1_UserData" and "Sandwich_12_UserData" are alike except for one digit. Writing the
    // first again must not touch the second, whose content is compared below.
    ASSERT_EQ(0, db->SetKXUserData(WithValue(one, "it's <1>"), "Sandwich_1_UserData"));
    ASSERT_EQ(0, db->SetKXUserData(WithValue(twelve, "12"), "Sandwich_12_UserData"));
    // Written again under Sandwich_1_UserData: Sandwich_12_UserData stays.
    KorvexUserData changed;
    ASSERT_EQ(0, db->SetKXUserData(WithValue(changed, "one"), "Sandwich_1_UserData"));
    EXPECT_EQ(0, db->GetKXUserData(read, "Sandwich_12_UserData"));
    EXPECT_EQ(Text(twelve), Text(read));
    EXPECT_EQ(0, db->GetKXUserData(read, "Sandwich_1_UserData"));
    EXPECT_EQ(Text(changed), Text(read));
    EXPECT_EQ(Text(changed), Query("SELECT value FROM user_data WHERE name = 'Sandwich_1_UserData'"));

    // A name differing in case updates the row and gives it the new case.
    ASSERT_EQ(0, db->SetKXUserData(one, "SANDWICH_1_USERDATA"));
    EXPECT_EQ("SANDWICH_1_USERDATA,Sandwich_12_UserData", Query("SELECT group_concat(name) FROM user_data"));

    // An unknown name leaves the document as it was.
    EXPECT_EQ(0, db->GetKXUserData(read, "Nothing"));
    EXPECT_EQ(Text(changed), Text(read));
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccess, StoredUserDataThatCannotBeReadIsReported)
{
    Open();
    // The first value is built from raw bytes, since CAST turns a blob into text without checking
    // it. The second is XML whose elements are never closed.
    Query("INSERT INTO user_data (name, value) VALUES ('bad', CAST(X'3CC3283E' AS TEXT)),"
          "('broken', '<KorvexUserData><Properties>')");
    auto db = Open();
    KorvexUserData data;
    WithValue(data, "kept");
    const std::string before = Text(data);
    EXPECT_EQ(KorvexUserData::ParseErrorBase + 1, db->GetKXUserData(data, "bad"));
    // A failed read must not leave the caller with a half-filled document, so the text from before
    // the call has to be unchanged.
    EXPECT_EQ(before, Text(data));
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ(CDBAccess::StatementFailed, m_listener.reports[0].first);
    // Parser failures are answered as the base plus the parser's own error number, which keeps
    // them apart from SQLite codes. Any value above the base is accepted here.
    EXPECT_GT(db->GetKXUserData(data, "broken"), KorvexUserData::ParseErrorBase);
}

// A document that would not read once stored (markup given to TinyXML directly, which the
// reader refuses) is not stored: the element's other user data, stored before, stays.
TEST_F(DBAccess, UserDataThatWouldNotReadIsNotStored)
{
    auto db = Open();
    KorvexUserData stored;
    stored.GetProperties().SetUniquePropertyValue("FireRating", std::string("REI 90"));
    ASSERT_EQ(0, db->SetKXUserData(stored, "W1"));
    const std::string before = Query("SELECT value FROM user_data WHERE name = 'W1'");
    for (const char* markup : {"<3DView/>", "<!DOCTYPE x>"})
    {
        KorvexUserData data;
        data.GetProperties().SetUniquePropertyValue("FireRating", std::string("REI 60"));
        // TinyXML writes the angle brackets around an unknown node itself, so the first and last
        // character of the markup are cut off before it is set. "<3DView/>" is passed as
        // "3DView/".
        data.GetData("Custom").LinkEndChild(new TiXmlUnknown())->SetValue(std::string(markup).substr(1, std::strlen(markup) - 2));
        EXPECT_EQ(-1, db->SetKXUserData(data, "W1")) << markup;
        // The refused document has a rating of REI 60. The stored text is still the one with REI
        // 90, so the refusal came before the row was written.
        EXPECT_EQ(before, Query("SELECT value FROM user_data WHERE name = 'W1'"));
    }
    ASSERT_EQ(2u, m_listener.reports.size());
    EXPECT_EQ(CDBAccess::SerializeFailed, m_listener.reports[0].first);
    KorvexUserData read;
    EXPECT_EQ(0, db->GetKXUserData(read, "W1"));
    EXPECT_EQ("REI 90", read.GetProperties().GetUniquePropertyValue("FireRating", std::string()));
}

// Library building materials with the indexes their skins refer to.
std::vector<BuildingMaterialStruct> LibraryMaterials()
{
    // The library indexes are 10, 11 and 12, while the database gives the rows ids 1, 2 and 3. The
    // difference shows whether a skin's index was translated to the stored id or copied.
    std::vector<BuildingMaterialStruct> materials{Material("Brick"), Material("Wool"), Material("Plaster")};
    for (size_t i = 0; i < materials.size(); ++i)
        materials[i].index = static_cast<int>(i) + 10;
    return materials;
}

// Three skins on the library materials 10 to 12 with thicknesses 0.3, 0.4 and 0.5, two equal
// lines, one thermal attribute and one anchor. The counts of a stored wall are therefore 1
// composite, 3 layers, 2 lines and 1 user data row.
CompositeStruct Wall()
{
    CompositeStruct wall;
    wall.name = "Wall";
    wall.korvexId = "K";
    wall.type = 1;
    for (int i = 0; i < 3; ++i)
    {
        SkinStruct skin;
        skin.buildingMaterialIndex = 10 + i;
        skin.fillThickness = 0.3f + 0.1f * static_cast<float>(i);
        skin.allpTrade = i;
        wall.skins.push_back(skin);
    }
    SkinLineStruct line;
    line.pen = 3;
    line.lineType = 2;
    line.color = {1.0, 0.0, 0.5};
    wall.skinLines = {line, line};
    wall.thermalProperties.attributes["u_value"] = L"0.25";
    SandwichAnchor anchor;
    anchor.name = L"Anchor A";
    anchor.rPanel = 1.5;
    wall.etics.usageCategory = L"B";
    wall.etics.anchors.push_back(anchor);
    return wall;
}

class DBAccessComposites : public DBAccess
{
protected:
    void SetUp() override
    {
        // The base class skips by returning from its own SetUp, and this function then continues.
        // Without the check below it would open a database although the test is to be skipped.
        DBAccess::SetUp();
        if (IsSkipped())
            return;
        m_db = Open();
        // The loop variable is a copy because Insert needs a record it can change. Later tests
        // rely on the ids that follow from this order: Brick 1, Wool 2, Plaster 3.
        for (BuildingMaterialStruct material : LibraryMaterials())
            ASSERT_EQ(0, Insert(*m_db, material));
        // The shown requests are kept outside the fixture, so they are cleared for tests that
        // check which messages appeared.
        UserInterface::Reset();
    }

    // The composite is taken by value, so the korvexId that InsertSandwich changes is lost on
    // return. Tests that check the caller's record call InsertSandwich directly.
    int Store(CompositeStruct composite, std::string* usedName = nullptr)
    {
        std::string name;
        const int rc = m_db->InsertSandwich(composite, LibraryMaterials(), name);
        if (usedName)
            *usedName = name;
        return rc;
    }

    std::string Counts()
    {
        // The result reads composites, layers, lines and user data, in that order. "0|0|0|0"
        // stands for a composite of which nothing was stored.
        return Query("SELECT (SELECT count(*) FROM sandwich), (SELECT count(*) FROM layer), "
                     "(SELECT count(*) FROM line_layer), (SELECT count(*) FROM user_data)");
    }

    std::unique_ptr<CDBAccess> m_db;
};

TEST_F(DBAccessComposites, StoresACompositeOnceAndNumbersADifferentOne)
{
    CompositeStruct wall = Wall();
    std::string used;
    EXPECT_EQ(0, m_db->InsertSandwich(wall, LibraryMaterials(), used));
    EXPECT_EQ("Wall", used);
    // The composite's name is appended to the given id with an underscore, and the caller's record
    // is changed to the stored form. Passing the same record again would therefore not start from
    // "K".
    EXPECT_EQ("K_Wall", wall.korvexId);
    EXPECT_EQ("1|K_Wall|Wall", Query("SELECT id, korvex_id, name FROM sandwich"));
    // The layers hold the database ids 1, 2, 3 and not the library's 10, 11, 12, with levels
    // counted from 1. The thickness 0.3f has no exact binary form, and written with 15 digits it
    // is 0.300000011920929.
    EXPECT_EQ("1,2,3|1,2,3|text|0.300000011920929",
              Query("SELECT group_concat(level), group_concat(building_material), typeof(type), "
                    "(SELECT thickness FROM layer WHERE level = 1) FROM layer"));
    // The line colour {1.0, 0.0, 0.5} is 255 * 65536 + 0 + 127 = 16711807.
    EXPECT_EQ("1,2|16711807", Query("SELECT group_concat(level), max(color) FROM line_layer"));
    EXPECT_EQ("Sandwich_1_UserData", Query("SELECT name FROM user_data"));

    // The answer 1 means that an identical composite is already there. The name handed back is the
    // stored one, and the counts stay as they were.
    EXPECT_EQ(1, Store(Wall(), &used));
    EXPECT_EQ("Wall", used);
    EXPECT_EQ("1|3|2|1", Counts());

    CompositeStruct thicker = Wall();
    // One thickness is enough to make it another composite. The name is taken, so it is stored as
    // "Wall_1", and its korvex id ends up carrying both the original and the numbered name.
    thicker.skins[1].fillThickness = 0.45f;
    EXPECT_EQ(0, Store(thicker, &used));
    EXPECT_EQ("Wall_1", used);
    EXPECT_EQ("2|6|4|2", Counts());
    EXPECT_EQ("K_Wall_Wall_1", Query("SELECT korvex_id FROM sandwich WHERE id = 2"));
    EXPECT_TRUE(UserInterface::GetShownRequests().empty());
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccessComposites, ReadsACompositeBackWithMaterialsLinesAndUserData)
{
    ASSERT_EQ(0, Store(Wall()));
    const CompositeStructDefinition read = m_db->GetSandwich(1);
    EXPECT_EQ(1, read.index);
    EXPECT_EQ("K_Wall", read.korvexId);
    EXPECT_EQ("Wall", read.name);
    ASSERT_EQ(3u, read.skins.size());
    ASSERT_EQ(3u, read.layerMaterials.size());
    EXPECT_EQ("Wool", read.layerMaterials[1].name);
    // After reading, the index is the id of the stored material, not the library index 11 it was
    // stored from. Storing the composite again needs the materials that were read along with it.
    EXPECT_EQ(2, read.skins[1].buildingMaterialIndex);
    EXPECT_FLOAT_EQ(0.4f, read.skins[1].fillThickness);
    EXPECT_EQ(2, read.skins[2].allpTrade);
    EXPECT_EQ(-1, read.skins[0].endFacePen);
    EXPECT_EQ(-1, read.skins[0].flagBits);
    ASSERT_EQ(2u, read.skinLines.size());
    EXPECT_EQ(3, read.skinLines[0].pen);
    EXPECT_EQ(2, read.skinLines[0].lineType);
    EXPECT_DOUBLE_EQ(127.0 / 255.0, read.skinLines[0].color.b);
    EXPECT_EQ(L"0.25", read.thermalProperties.attributes.at("u_value"));
    EXPECT_EQ(L"B", read.etics.usageCategory);
    ASSERT_EQ(1u, read.etics.anchors.size());
    EXPECT_EQ(L"Anchor A", read.etics.anchors[0].name);
    EXPECT_EQ("", read.ifcXml);
    EXPECT_EQ("", read.freeAttributes.psetsXml);

    // The lookup ignores case. It brings the skins but not the user data, so the thermal
    // attributes are empty although they are stored.
    const CompositeStructDefinition byKorvexId = m_db->GetSandwichByKorvexID(L"k_wall");
    EXPECT_EQ(1, byKorvexId.index);
    EXPECT_EQ(3u, byKorvexId.skins.size());
    EXPECT_TRUE(byKorvexId.thermalProperties.attributes.empty());

    // An unknown composite has index -1, unlike an unknown building material, whose default index
    // is 1.
    EXPECT_EQ(-1, m_db->GetSandwich(7).index);
    EXPECT_TRUE(m_db->GetSandwich(7).skins.empty());
    EXPECT_EQ(-1, m_db->GetSandwichByKorvexID(L"none").index);
    EXPECT_TRUE(m_listener.reports.empty());
}

// A composite is read back as it was stored, each part of its user data in the field it
// came from, so that stored again (here into another database) it is the same composite.
TEST_F(DBAccessComposites, ACompositeReadAndStoredAgainIsTheSame)
{
    CompositeStruct wall = Wall();
    // Each value below differs from the default and lives in a different part of the user data, so
    // a part that is lost or read into another field is noticed.
    wall.ifcXml = "<IFC><IFCProperties><Set Name=\"Pset_WallCommon\"><P>1</P></Set></IFCProperties></IFC>";
    wall.freeAttributes.psetsXml =
        "<Psets><Pset Guid=\"G1\"><Property Guid=\"FireRating\">EI 60</Property></Pset></Psets>";
    FreeAttributeValue colour;
    colour.name = L"Farbe";
    colour.value = L"Ziegelrot \u00b2";
    colour.type = 2;
    wall.freeAttributes.attributes.push_back(colour);
    wall.version = "2.1";
    wall.windLoad = true;
    wall.thermalProperties.interior.rhsicr = 0.8;
    wall.thermalProperties.interior.periods["Winter"] = {{"Ti", 20.5}, {"RHi", 50}};
    wall.thermalProperties.exterior.safetyRhMargin = 0.05;
    wall.etics.panelWidth = 0.5;
    ASSERT_EQ(0, Store(wall));

    const CompositeStructDefinition read = m_db->GetSandwich(1);
    EXPECT_EQ(wall.ifcXml, read.ifcXml);
    EXPECT_EQ(wall.freeAttributes.psetsXml, read.freeAttributes.psetsXml);
    ASSERT_EQ(1u, read.freeAttributes.attributes.size());
    EXPECT_EQ(colour.name, read.freeAttributes.attributes[0].name);
    EXPECT_EQ(colour.value, read.freeAttributes.attributes[0].value);
    EXPECT_EQ("2.1", read.version);
    EXPECT_TRUE(read.windLoad);
    EXPECT_EQ(wall.thermalProperties.attributes, read.thermalProperties.attributes);
    EXPECT_EQ(wall.thermalProperties.interior.periods, read.thermalProperties.interior.periods);
    EXPECT_EQ(0.8, read.thermalProperties.interior.rhsicr);
    EXPECT_EQ(0.05, read.thermalProperties.exterior.safetyRhMargin);
    EXPECT_EQ(0.5, read.etics.panelWidth);
    EXPECT_EQ(L"B", read.etics.usageCategory);
    EXPECT_EQ(wall.type, read.type);

    // Stored again as the library composite it was (its korvex id, its materials): into
    // the same database it is the identical composite, into another the same rows.
    const std::vector<BuildingMaterialStruct> materials(read.layerMaterials.begin(), read.layerMaterials.end());
    CompositeStruct same = read;
    // The id read back is already "K_Wall". Left as it is, the name would be appended again and
    // the composite would no longer equal the stored one, so the original "K" is restored.
    same.korvexId = wall.korvexId;
    std::string used;
    EXPECT_EQ(1, m_db->InsertSandwich(same, materials, used));
    EXPECT_EQ("Wall", used);
    // The second database gets the same materials in the same order, so its ids agree with the
    // first and the dumps of both can be compared as plain text.
    const std::string copyFile = m_dir.File("copy.db");
    CDBAccess copy(W(copyFile), &m_listener);
    for (BuildingMaterialStruct material : LibraryMaterials())
        ASSERT_EQ(0, Insert(copy, material));
    CompositeStruct again = read;
    again.korvexId = wall.korvexId;
    ASSERT_EQ(0, copy.InsertSandwich(again, materials, used));
    const char* const Stored =
        "SELECT korvex_id, name FROM sandwich; SELECT building_material, level, type, thickness, allp_trade_id "
        "FROM layer ORDER BY id; SELECT pen, color, line_type, level FROM line_layer ORDER BY id; "
        "SELECT name, value FROM user_data";
    EXPECT_EQ(Query(Stored), Sql(copyFile, Stored));
    EXPECT_NE(std::string::npos, Query(Stored).find("<Property Guid=\"FireRating\">EI 60</Property>"));
    EXPECT_TRUE(m_listener.reports.empty());
}

// A composite whose stored user data does not read is read without it, and the host is told
// so; storing the composite again under its name leaves that document as it was.
TEST_F(DBAccessComposites, UserDataThatDoesNotReadIsReportedAndKept)
{
    CompositeStruct wall = Wall();
    wall.freeAttributes.psetsXml = "<Psets><Pset Guid=\"G1\"><Property Guid=\"FireRating\">EI 60</Property></Pset></Psets>";
    ASSERT_EQ(0, Store(wall));
    const std::string cut = "<KorvexUserData><Data><Psets><Pset Guid=\"G1\">";
    // The update has no WHERE because the composite's document is the only row in the table.
    Sql(m_file, "UPDATE user_data SET value = '" + cut + "'");

    const CompositeStructDefinition read = m_db->GetSandwich(1);
    EXPECT_EQ(1, read.index);
    EXPECT_EQ("", read.freeAttributes.psetsXml);
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ(CDBAccess::StatementFailed, m_listener.reports[0].first);
    EXPECT_NE(std::string::npos, m_listener.reports[0].second.find("does not read")) << m_listener.reports[0].second;

    // The composite read without its user data still matches the stored rows. Storing it must not
    // replace the damaged document with the incomplete one, which the last check compares byte for
    // byte.
    const std::vector<BuildingMaterialStruct> materials(read.layerMaterials.begin(), read.layerMaterials.end());
    CompositeStruct same = read;
    same.korvexId = wall.korvexId;
    std::string used;
    m_db->InsertSandwich(same, materials, used);
    EXPECT_EQ(cut, Sql(m_file, "SELECT value FROM user_data"));
}

// A composite whose stored user data the previous release wrote in a German process (its
// ETICS anchors' numbers with a decimal comma) is read with the numbers as they were meant; one
// holding a number whose comma and point could each be the separator is read without its
// user data, and the host is told why.
TEST_F(DBAccessComposites, UserDataWrittenWithADecimalCommaReadAsMeant)
{
    ASSERT_EQ(0, Store(Wall()));
    const std::string written =
        KorvexTest::ReadFileBytes(KorvexTest::DataFile("earlier/composite_user_data_decimal_comma.xml"));
    // The document is placed between single quotes in an SQL statement, so one inside it would end
    // the literal early.
    ASSERT_EQ(written.find('\''), std::string::npos);
    Sql(m_file, "UPDATE user_data SET value = '" + written + "'");
    const CompositeStructDefinition read = m_db->GetSandwich(1);
    ASSERT_EQ(read.etics.anchors.size(), 2u);
    EXPECT_EQ(read.etics.anchors[0].rPanel, 0.3);
    EXPECT_EQ(read.etics.anchors[0].rJoint, 0.15);
    EXPECT_EQ(read.etics.anchors[0].inSituForce, 2.5);
    EXPECT_EQ(read.etics.anchors[1].rJoint, -0.25);
    EXPECT_EQ(read.thermalProperties.exterior.safetyRhMargin, 0.05);
    EXPECT_TRUE(m_listener.reports.empty());

    std::string untold = written;
    const std::string rjoint = "Rjoint=\"0,15\"";
    // In "0,15" the comma can only be the decimal separator. "1,5.3" has both signs and no certain
    // reading, so it is not guessed.
    untold.replace(untold.find(rjoint), rjoint.size(), "Rjoint=\"1,5.3\"");
    Sql(m_file, "UPDATE user_data SET value = '" + untold + "'");
    const CompositeStructDefinition without = m_db->GetSandwich(1);
    EXPECT_EQ(1, without.index);
    EXPECT_TRUE(without.etics.anchors.empty());
    // The margin is 0.0 although its own text in the document is fine. One unreadable number
    // discards the whole document, not the single anchor.
    EXPECT_EQ(without.thermalProperties.exterior.safetyRhMargin, 0.0);
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ(CDBAccess::StatementFailed, m_listener.reports[0].first);
    EXPECT_NE(std::string::npos,
              m_listener.reports[0].second.find("does not read (The ETICS anchor's Rjoint \"1,5.3\""))
        << m_listener.reports[0].second;
}

TEST_F(DBAccessComposites, SkinsWithoutStoredMaterialsAreLeftOutButKeepTheirLevels)
{
    CompositeStruct wall = Wall();
    wall.skins[0].buildingMaterialIndex = 99; // not in the library list
    std::vector<BuildingMaterialStruct> materials = LibraryMaterials();
    // The first skin fails because no library material has index 99, and the third because no
    // stored row is named "Unstored". The middle skin alone is written, and it keeps level 2.
    materials[2].name = "Unstored";
    std::string used;
    EXPECT_EQ(0, m_db->InsertSandwich(wall, materials, used));
    EXPECT_EQ("2", Query("SELECT group_concat(level) FROM layer"));
    EXPECT_EQ("1|1|2|1", Counts());
}

TEST_F(DBAccessComposites, IdenticalToACompositeStoredByEarlierStatementTexts)
{
    // The rows as files written before binding hold them: numbers bare, thickness with
    // 15 digits, the type in a text column.
    Query("INSERT INTO \"sandwich\" (\"name\", \"korvex_id\") VALUES(\"Wall\", \"K_Wall\");"
          "INSERT INTO \"layer\" (\"sandwich\", \"building_material\", \"level\", \"type\", \"thickness\", "
          "\"allp_unit_id\", \"allp_trade_id\", \"allp_layer_id\") VALUES(1, 1, 1, 1, 0.300000011920929, 0, 0, 0), "
          "(1, 2, 2, 1, 0.400000005960464, 0, 1, 0), (1, 3, 3, 1, 0.5, 0, 2, 0);"
          "INSERT INTO \"line_layer\" (\"sandwich\", \"pen\", \"color\", \"line_type\", \"level\") "
          "VALUES(1, 3, 16711807, 2, 1), (1, 3, 16711807, 2, 2);");
    std::string used;
    EXPECT_EQ(1, Store(Wall(), &used));
    EXPECT_EQ("Wall", used);
    // No user data row existed before and none is added, since an identical composite is not
    // written again.
    EXPECT_EQ("1|3|2|0", Counts());
}

TEST_F(DBAccessComposites, ATakenKorvexIdIsShownAndTheCompositeStored)
{
    // Another composite already holds the id that Wall() will be given. Its name differs, so the
    // lookup by name does not treat the two as the same.
    Query("INSERT INTO sandwich (name, korvex_id) VALUES ('Elsewhere', 'K_Wall')");
    EXPECT_EQ(0, Store(Wall()));
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(1u, shown.size());
    EXPECT_EQ(L"ERR", shown[0].title);
    EXPECT_EQ(L"KORVEXID already exists", shown[0].text);
    // The message is a notice and does not stop the store, so two rows share the id afterwards.
    // Code that looks composites up by korvex id has to expect that.
    EXPECT_EQ("2", Query("SELECT count(*) FROM sandwich WHERE korvex_id = 'K_Wall'"));
}

TEST_F(DBAccessComposites, UpdateRewritesOnlyItsOwnLayers)
{
    ASSERT_EQ(0, Store(Wall()));
    CompositeStruct other = Wall();
    other.name = "Other";
    ASSERT_EQ(0, Store(other));
    const std::string otherLayers = Query("SELECT group_concat(id || ':' || level) FROM layer WHERE sandwich = 2");

    CompositeStructDefinition before = m_db->GetSandwich(1);
    CompositeStructDefinition after = before;
    after.name = "Renamed";
    // The first composite owns the layer rows 1 to 3 and the other one rows 4 to 6. After the
    // erase, skins[1] is the former third skin.
    after.skins.erase(after.skins.begin() + 1);  // layer 2 goes
    after.skins[1].id = 4;                        // a layer row of the other composite
    after.skins[1].fillThickness = 0.123456789f; // 6 digits on update
    EXPECT_EQ(0, m_db->UpdateSandwich(before, after));
    EXPECT_EQ("Renamed", Query("SELECT name FROM sandwich WHERE id = 1"));
    // Row 4 belongs to the other composite, so the skin gets a new row 7 and does not overwrite
    // it. An update counts levels from 0, while an insert counts from 1.
    EXPECT_EQ("1:0|7:1", Query("SELECT group_concat(id || ':' || level, '|') FROM layer WHERE sandwich = 1"));
    // An insert keeps 15 digits of the thickness but an update keeps six, so 0.123456789 is stored
    // as 0.123457.
    EXPECT_EQ("0.123457", Query("SELECT thickness FROM layer WHERE id = 7"));
    EXPECT_EQ(otherLayers, Query("SELECT group_concat(id || ':' || level) FROM layer WHERE sandwich = 2"));

    // Stored again, the library composite no longer meets levels 1, 2, 3.
    std::string used;
    CompositeStruct renamed = Wall();
    renamed.name = "Renamed";
    EXPECT_EQ(0, Store(renamed, &used));
    EXPECT_EQ("Renamed_1", used);
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccessComposites, ListsCompositesPerLayerAndForgetsRemovedOnes)
{
    CompositeStruct wall = Wall();
    wall.skins[2].buildingMaterialIndex = 10; // brick twice
    wall.name = "x\"); DROP TABLE sandwich;--";
    ASSERT_EQ(0, Store(wall));
    CompositeStruct slab = Wall();
    slab.name = "Slab";
    slab.skins.resize(1);
    ASSERT_EQ(0, Store(slab));

    const std::vector<CompositeStructWrapper> all = m_db->GetSandwiches();
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ("x\"); DROP TABLE sandwich;--", all[0].name);
    EXPECT_EQ("K_Slab", all[1].korvexId);
    // There is one entry per layer, not per composite: brick appears twice in the first composite
    // and once in the slab, which makes three.
    EXPECT_EQ(3u, m_db->GetSandwichesByBuildingMaterialID(1).size());
    EXPECT_EQ(1u, m_db->GetSandwichesByBuildingMaterialID(2).size());

    // Once the composite is removed, its two brick layers no longer show up in the listing by
    // material, which leaves the slab alone.
    EXPECT_EQ(0, m_db->RemoveSandwich(1));
    const std::vector<CompositeStructWrapper> left = m_db->GetSandwichesByBuildingMaterialID(1);
    ASSERT_EQ(1u, left.size());
    EXPECT_EQ(2, left[0].id);
    EXPECT_EQ("Slab", left[0].name);
    EXPECT_EQ("8", Query("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"));
}

TEST_F(DBAccessComposites, AFailingLayerInsertLeavesNoComposite)
{
    const struct
    {
        const char* action;
        int code;
        const char* message;
    } cases[] = {
        {"SELECT RAISE(ABORT, 'third')", 19, "third"}, // SQLITE_CONSTRAINT
        // SQLITE_ERROR is 1, the answer "identical" too: the failure must still win.
        {"INSERT INTO missing VALUES (1)", 1, "no such table: main.missing"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.action);
        // The trigger fires on the third layer, when the composite and two layers have already
        // been written. The rollback therefore has something to undo. The missing table in the
        // second case is noticed when the trigger runs, not when it is created.
        Query(std::string("DROP TRIGGER IF EXISTS third; CREATE TRIGGER third BEFORE INSERT ON layer "
                          "WHEN NEW.level = 3 BEGIN ") +
              c.action + "; END;");
        m_db = Open();
        m_listener.reports.clear();
        // In the second case the answer is 1 as well for an identical composite, so the code alone
        // does not separate the two. The report and the empty tables do.
        EXPECT_EQ(c.code, Store(Wall()));
        ASSERT_EQ(1u, m_listener.reports.size());
        EXPECT_EQ(c.message, m_listener.reports[0].second);
        EXPECT_EQ("0|0|0|0", Counts());
    }
}

// Two composites whose korvex ids come out alike ("K" + "_A_B" and "K_A" + "_B") each read
// their own user data, and a name with "_" is not another composite's name.
TEST_F(DBAccessComposites, EachCompositeReadsItsOwnUserData)
{
    CompositeStruct first = Wall();
    first.name = "A_B";
    first.thermalProperties.attributes["u_value"] = L"1.11";
    CompositeStruct second = Wall();
    second.name = "B";
    second.korvexId = "K_A";
    second.thermalProperties.attributes["u_value"] = L"2.22";
    CompositeStruct third = Wall();
    third.name = "AxB";
    third.thermalProperties.attributes["u_value"] = L"3.33";
    std::string used;
    ASSERT_EQ(0, Store(first, &used));
    ASSERT_EQ(0, Store(second, &used));
    ASSERT_EQ(0, Store(third, &used));
    EXPECT_EQ("AxB", used); // not taken for "A_B" and numbered
    // The ids of the first two composites are the same, because "K" with "A_B" and "K_A" with "B"
    // both give "K_A_B". User data is therefore kept under the composite's row id.
    EXPECT_EQ("1|K_A_B|A_B,2|K_A_B|B,3|K_AxB|AxB",
              Query("SELECT group_concat(id || '|' || korvex_id || '|' || name) FROM sandwich"));

    // A new connection has nothing left over from the inserts, so the values must come from the
    // file.
    auto fresh = Open();
    const struct
    {
        int id;
        const wchar_t* uValue;
    } cases[] = {{1, L"1.11"}, {2, L"2.22"}, {3, L"3.33"}};
    for (const auto& c : cases)
    {
        const CompositeStructDefinition read = fresh->GetSandwich(c.id);
        EXPECT_EQ(c.id, read.index);
        EXPECT_EQ(c.uValue, read.thermalProperties.attributes.at("u_value")) << c.id;
    }
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccessComposites, ACompositeWhoseUserDataIsRefusedIsNotStored)
{
    Query("CREATE TRIGGER refuse BEFORE INSERT ON user_data BEGIN SELECT RAISE(ABORT, 'no user data'); END;");
    m_db = Open();
    CompositeStruct wall = Wall();
    std::string used = "before";
    EXPECT_EQ(19, m_db->InsertSandwich(wall, LibraryMaterials(), used)); // SQLITE_CONSTRAINT
    // The record and the name are changed only when the composite is stored. That is what allows
    // the same wall to be inserted again below and still end up as "K_Wall".
    EXPECT_EQ("K", wall.korvexId);
    EXPECT_EQ("before", used);
    ASSERT_EQ(1u, m_listener.reports.size());
    EXPECT_EQ("no user data", m_listener.reports[0].second);
    EXPECT_EQ("0|0|0|0", Counts());

    Query("DROP TRIGGER refuse");
    EXPECT_EQ(0, m_db->InsertSandwich(wall, LibraryMaterials(), used));
    EXPECT_EQ("K_Wall", wall.korvexId);
    EXPECT_EQ("1|3|2|1", Counts());
}

// A composite's IFC or property-set XML that the user data's reader would refuse
// ("<View><3DView/></View>", which TinyXML takes) refuses the composite: nothing is stored.
TEST_F(DBAccessComposites, ACompositeWhoseMarkupWouldNotReadIsNotStored)
{
    m_db = Open();
    // The same markup goes first into the IFC text and then into the property sets. The refusal
    // has to cover both fields, one report each.
    for (const bool ifc : {true, false})
    {
        CompositeStruct wall = Wall();
        (ifc ? wall.ifcXml : wall.freeAttributes.psetsXml) = "<View><3DView/></View>";
        std::string used;
        EXPECT_EQ(-1, m_db->InsertSandwich(wall, LibraryMaterials(), used)) << ifc;
        EXPECT_EQ("0|0|0|0", Counts());
    }
    EXPECT_EQ(2u, m_listener.reports.size());
}

// A composite's IFC and property-set XML as hosts and libraries hand them over is stored and
// reads back, to the library and to xmllint: taken as UTF-8 whatever an XML declaration names
// (a managed host's string writer declares "utf-16"), with blanks or a line break before it;
// property sets of several Properties elements (the library reader appends one for each
// Properties of a composite) all of them. What the user data's reader would refuse of their
// markup refuses the composite as before: nothing is stored.
TEST_F(DBAccessComposites, MarkupAsHostsAndLibrariesHandItOverIsStored)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    // The texts contain Czech letters as UTF-8 bytes. If a declared encoding such as windows-1250
    // were believed, they would be converted once more and come out changed.
    const std::string ifc =
        "<IFC><IFCProperties><Set Name=\"Pset_\xC5\xBDlu\xC5\xA5\"><P>\xC4\x8D</P></Set></IFCProperties></IFC>";
    const std::string first = "<Properties><Pset Guid=\"p-1\" Name=\"A\"><Property Guid=\"q-1\">52 \xC4\x8D</Property>"
                              "</Pset></Properties>";
    const std::string second =
        "<Properties Kind=\"b\"><Pset Guid=\"p-2\" Name=\"B\"><Property Guid=\"q-2\">2</Property></Pset></Properties>";
    const auto declared = [](const std::string& encoding)
    { return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?>"; };
    const struct
    {
        std::string name;
        std::string ifcXml;
        std::string psetsXml;
        std::string psets; // the names of the stored property sets
    } taken[] = {
        {"none declared", ifc, first, "A"},
        {"utf-16", declared("utf-16") + ifc, declared("utf-16") + first, "A"},
        {"utf8", declared("utf8") + ifc, "\r\n" + declared("utf8") + first, "A"},
        {"windows-1250", "\n" + declared("windows-1250") + ifc, "  " + declared("windows-1250") + first, "A"},
        {"iso-8859-1", declared("iso-8859-1") + ifc, declared("ISO-8859-1") + first, "A"},
        {"two property sets", ifc, first + second, "A B"},
        {"two property sets, declared", ifc, declared("utf-16") + "\n" + first + "\n<!-- c -->" + second, "A B"},
    };
    // The composites are inserted one after another into an empty table, so a plain counter gives
    // their ids, which are part of the document's name.
    int stored = 0;
    for (const auto& c : taken)
    {
        SCOPED_TRACE(c.name);
        CompositeStruct wall = Wall();
        wall.name = "Wall " + c.name;
        wall.ifcXml = c.ifcXml;
        wall.freeAttributes.psetsXml = c.psetsXml;
        std::string used;
        ASSERT_EQ(0, m_db->InsertSandwich(wall, LibraryMaterials(), used));
        const std::string file = m_dir.File("stored.xml");
        KorvexTest::WriteFileBytes(file, Query("SELECT value FROM user_data WHERE name = 'Sandwich_" +
                                               std::to_string(++stored) + "_UserData'"));
        EXPECT_EQ("", KorvexTest::XmlLintComplaint(file));
        // The first part checks that the letters survived, and the second joins the names of up to
        // two property sets. normalize-space removes the trailing blank when there is only one
        // set.
        EXPECT_EQ("Pset_\xC5\xBDlu\xC5\xA5 \xC4\x8D|" + c.psets,
                  KorvexTest::XPath(file, "concat(//IFC//Set/@Name, ' ', //IFC//P, '|', normalize-space("
                                          "concat(//Psets/Pset[1]/@Name, ' ', //Psets/Pset[2]/@Name)))"));
        KorvexUserData read;
        EXPECT_EQ(0, m_db->GetSandwichUserData(wall.korvexId, read));
        Json::Value json;
        read.ToJson(json);
        EXPECT_EQ("52 \xC4\x8D", json["psets"]["p-1"]["properties"]["q-1"]["Value"].asString());
    }
    EXPECT_TRUE(m_listener.reports.empty());

    // The cases are an element name starting with a digit, a Pset that is not closed, text between
    // two Properties elements, and a document type declaration before them.
    const std::string refused[] = {
        declared("utf-16") + "<Properties><3x/></Properties>",
        first + "<Properties><Pset></Properties>",
        first + "text" + second,
        declared("utf-16") + "<!DOCTYPE Properties>" + first,
    };
    for (const std::string& psets : refused)
    {
        // Composites from the accepted cases are already stored, so the counts are compared with
        // those from just before the call and not with zero.
        const std::string before = Counts();
        CompositeStruct wall = Wall();
        wall.name = "Refused";
        wall.freeAttributes.psetsXml = psets;
        EXPECT_EQ(-1, Store(wall)) << psets;
        EXPECT_EQ(before, Counts()) << psets;
    }
}

// The composites of a library are stored with their property sets: one whose composite holds
// two Properties elements (the reader appends both to one text) with the sets of both, an
// ordinary library with its one set; each stored document reads back, to the library and to
// xmllint.
TEST_F(DBAccessComposites, LibraryCompositesAreStoredWithAllTheirPropertySets)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    const struct
    {
        const char* library;
        const char* composite;
        const char* psets; // the stored property sets' names
    } libraries[] = {
        {"documents/composite_with_two_property_sets.xml", "Brick 300", "Acoustics Fire"},
        {"documents/material_library.xml", "ETICS wall 300", "Acoustics"},
    };
    for (const auto& c : libraries)
    {
        SCOPED_TRACE(c.library);
        CMaterialXMLParser parser;
        CKXDummyProgressListener listener;
        ASSERT_NE(nullptr, parser.Parse(W(KorvexTest::DataFile(c.library)), listener));
        ASSERT_FALSE(parser.GetComposites().empty());
        CompositeStruct composite = parser.GetComposites().front();
        ASSERT_EQ(c.composite, composite.name);
        // The library's name is added so that each stored composite is clearly its own. The row is
        // then looked up by the name that InsertSandwich handed back.
        composite.name += std::string(" of ") + c.library;
        std::string used;
        ASSERT_EQ(0, m_db->InsertSandwich(composite, parser.GetBuildingMaterials(), used));
        const std::string id = Query("SELECT id FROM sandwich WHERE name = '" + used + "'");
        const std::string file = m_dir.File("stored.xml");
        KorvexTest::WriteFileBytes(file,
                                   Query("SELECT value FROM user_data WHERE name = 'Sandwich_" + id + "_UserData'"));
        EXPECT_EQ("", KorvexTest::XmlLintComplaint(file));
        EXPECT_EQ(c.psets, KorvexTest::XPath(file, "normalize-space(concat(//Psets/Pset[1]/@Name, ' ', "
                                                   "//Psets/Pset[2]/@Name, ' ', //Psets/Pset[3]/@Name))"));
        KorvexUserData read;
        EXPECT_EQ(0, m_db->GetSandwichUserData(composite.korvexId, read));
        // The expected names are separated by blanks, so a blank in them means two property sets
        // and none means one.
        EXPECT_EQ(std::string(c.psets).find(' ') != std::string::npos ? 2 : 1,
                  KXXMLUtils::CountChildElementsByName(&read.GetData("Psets"), "Pset"));
    }
    EXPECT_TRUE(m_listener.reports.empty());
}

TEST_F(DBAccessComposites, NumbersThatAreNotFiniteAreRefused)
{
    // SQLite turns a NaN that is bound as a number into NULL without an error, so a missing check
    // would lose the value silently. The infinities cover both signs.
    const double values[] = {std::nan(""), HUGE_VAL, -HUGE_VAL};
    for (const double value : values)
    {
        SCOPED_TRACE(value);
        m_listener.reports.clear();
        BuildingMaterialStruct material = Material("Glass");
        material.thermalConductivity = value;
        EXPECT_EQ(20, Insert(*m_db, material)); // SQLITE_MISMATCH
        EXPECT_FALSE(material.nameExists);
        ASSERT_FALSE(m_listener.reports.empty());
        // The last report is checked and not the count, as more than one report is allowed for
        // this failure.
        EXPECT_EQ("Not a finite number", m_listener.reports.back().second);
        EXPECT_EQ("0", Query("SELECT count(*) FROM building_material WHERE name = 'Glass'"));

        BuildingMaterialStructDefinition stored = m_db->GetBuildingMaterial(1);
        stored.density = value;
        EXPECT_EQ(20, m_db->UpdateBuildingMaterial(stored, false));
        // The stored 1800.0 is unchanged, so the refused update did not leave a partly written
        // row.
        EXPECT_EQ("1800.0", Query("SELECT density FROM building_material WHERE id = 1"));

        CompositeStruct wall = Wall();
        // Converting to float keeps NaN and the infinities, so the composite's float field meets
        // the same check as the double fields.
        wall.skins[1].fillThickness = static_cast<float>(value);
        std::string used;
        EXPECT_EQ(20, m_db->InsertSandwich(wall, LibraryMaterials(), used));
        EXPECT_EQ("K", wall.korvexId);
        EXPECT_EQ("0|0|0|0", Counts());
    }
}

// Another connection on the same file, as a second program of the user's would hold it.
class OtherConnection
{
public:
    explicit OtherConnection(const std::string& file)
    {
        EXPECT_EQ(SQLITE_OK, sqlite3_open(file.c_str(), &m_db));
    }
    ~OtherConnection() { sqlite3_close(m_db); }
    // Copying is ruled out because each object closes its handle, and two copies would close the
    // same one twice.
    OtherConnection(const OtherConnection&) = delete;
    OtherConnection& operator=(const OtherConnection&) = delete;

    // Returns the SQLite code and does not check it, because some callers expect SQLITE_BUSY.
    int Exec(const std::string& sql) { return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr); }

private:
    sqlite3* m_db = nullptr;
};

const struct
{
    const char* what;
    const char* hold;
} Locks[] = {
    {"a read transaction", "BEGIN; SELECT count(*) FROM sandwich;"},
    {"the write lock", "BEGIN IMMEDIATE;"},
};

// The caller's records, kept across a failed and a repeated write.
struct CallerRecords
{
    // "Clay" is not among the stored materials, while "brick" matches the stored "Brick" by
    // ignoring case. That gives one insert that makes a new row and one that adds to an existing
    // one.
    CompositeStruct wall = Wall();
    BuildingMaterialStruct clay = Material("Clay");
    BuildingMaterialStruct brick = Material("brick");
    KorvexUserData document;
};

// One writing operation of a family, with what a new connection reads where it writes.
struct WriteFamily
{
    const char* name;
    // Runs before the lock is taken and stores what the operation needs, such as the composite
    // that an update or a removal works on.
    std::function<void(CDBAccess&)> prepare;
    std::function<int(CDBAccess&, CallerRecords&)> write; // its answer
    // Called once after the failed write and once after the repeated one. The flag says which, so
    // that fields the write sets, such as nameExists or korvexId, can be expected unchanged first
    // and set later.
    std::function<void(const CallerRecords&, bool written)> expectCaller;
    // The query runs through the CLI before the lock, after the failed write and after the
    // successful one. It must give "before" the first two times and "after" at the end.
    const char* query;
    const char* before;
    const char* after;
};

void StoreWall(CDBAccess& db)
{
    std::string used;
    CompositeStruct wall = Wall();
    ASSERT_EQ(0, db.InsertSandwich(wall, LibraryMaterials(), used));
}

// In the queries, group_concat over no rows gives NULL, and joining NULL to a text gives NULL
// again. The ifnull calls turn that into an empty text, as in the expected "0:".
const WriteFamily WriteFamilies[] = {
    {"SetKXUserData", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords& r)
     { return db.SetKXUserData(WithValue(r.document, "stored"), "Mine"); },
     [](const CallerRecords&, bool) {},
     "SELECT count(*) FROM user_data WHERE name = 'Mine' AND value LIKE '%stored%'", "0", "1"},
    {"StoreSandwichDialogPosition", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords&) { return db.StoreSandwichDialogPosition(10, 20); },
     [](const CallerRecords&, bool) {},
     "SELECT count(*) || ':' || ifnull(group_concat(x || ',' || y), '') FROM dialogs", "0:", "1:10,20"},
    {"InsertBuildingMaterial", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords& r)
     {
         std::wstring surfaceFile = L"clay.xml";
         return db.InsertBuildingMaterial(r.clay, {Surface(3)}, surfaceFile);
     },
     [](const CallerRecords& r, bool) { EXPECT_FALSE(r.clay.nameExists); },
     "SELECT count(*) FROM building_material WHERE name = 'Clay'", "0", "1"},
    {"InsertBuildingMaterial of a stored name with a new attribute", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords& r)
     {
         // "Colour" is an attribute the stored material does not have, so this insert adds a value
         // to the row it finds. Setting the same name again in the repeated call changes nothing.
         r.brick.freeAttributes.attributes[0].name = L"Colour";
         std::wstring surfaceFile;
         return db.InsertBuildingMaterial(r.brick, {Surface(3)}, surfaceFile);
     },
     [](const CallerRecords& r, bool written) { EXPECT_EQ(written, r.brick.nameExists); },
     "SELECT group_concat(a.name) FROM b_m_attr_values v JOIN attributes a ON a.id = v.attr_id "
     "WHERE v.building_material_id = 1",
     "Fire class", "Fire class,Colour"},
    {"UpdateBuildingMaterial", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords&)
     {
         BuildingMaterialStructDefinition brick = db.GetBuildingMaterial(1);
         brick.density = 999;
         return db.UpdateBuildingMaterial(brick, false);
     },
     [](const CallerRecords&, bool) {}, "SELECT density FROM building_material WHERE id = 1", "1800.0",
     "999.0"},
    {"InsertSandwich", [](CDBAccess&) {},
     [](CDBAccess& db, CallerRecords& r)
     {
         std::string used;
         return db.InsertSandwich(r.wall, LibraryMaterials(), used);
     },
     [](const CallerRecords& r, bool written) { EXPECT_EQ(written ? "K_Wall" : "K", r.wall.korvexId); },
     "SELECT ifnull(group_concat(korvex_id), '') || ':' || (SELECT count(*) FROM user_data) FROM sandwich",
     ":0", "K_Wall:1"},
    {"UpdateSandwich", StoreWall,
     [](CDBAccess& db, CallerRecords&)
     {
         CompositeStructDefinition before = db.GetSandwich(1);
         CompositeStructDefinition after = before;
         after.name = "Renamed";
         return db.UpdateSandwich(before, after);
     },
     [](const CallerRecords&, bool) {},
     "SELECT name || ':' || group_concat(level) FROM sandwich JOIN layer ON layer.sandwich = sandwich.id",
     "Wall:1,2,3", "Renamed:0,1,2"},
    {"RemoveSandwich", StoreWall, [](CDBAccess& db, CallerRecords&) { return db.RemoveSandwich(1); },
     [](const CallerRecords&, bool) {}, "SELECT count(*) FROM sandwich", "1", "0"},
};

// While another connection reads or writes, a write that cannot have its lock in time fails
// as a whole: answered with SQLITE_BUSY, reported, nothing of it stored, the caller's
// records as they were; once the other connection is done the same write goes through.
TEST_F(DBAccessComposites, AWriteThatCannotHaveItsLockFailsAndLeavesNothing)
{
    int round = 0;
    for (const auto& lock : Locks)
    {
        for (const WriteFamily& family : WriteFamilies)
        {
            SCOPED_TRACE(std::string(family.name) + " beside " + lock.what);
            // Each combination of lock and operation gets a new file, since the operations leave
            // different rows behind and the "before" values assume freshly stored materials.
            m_file = m_dir.File("busy" + std::to_string(++round) + ".db");
            m_db = Open();
            for (BuildingMaterialStruct material : LibraryMaterials())
                ASSERT_EQ(0, Insert(*m_db, material));
            family.prepare(*m_db);
            ASSERT_EQ(family.before, Query(family.query));

            CallerRecords records;
            OtherConnection other(m_file);
            ASSERT_EQ(SQLITE_OK, other.Exec(lock.hold));
            // With no waiting time the refusal comes at once. The lock is held by this same
            // thread, so waiting could not have helped.
            m_db->SetBusyTimeout(0);
            m_listener.reports.clear();
            EXPECT_EQ(SQLITE_BUSY, family.write(*m_db, records));
            EXPECT_FALSE(m_listener.reports.empty());
            family.expectCaller(records, false);
            // COMMIT ends either kind of hold. It has to come before the query, and the same
            // records are then used for the second attempt.
            ASSERT_EQ(SQLITE_OK, other.Exec("COMMIT"));
            EXPECT_EQ(family.before, Query(family.query));

            m_listener.reports.clear();
            EXPECT_EQ(0, family.write(*m_db, records));
            family.expectCaller(records, true);
            EXPECT_EQ(family.after, Query(family.query));
            EXPECT_TRUE(m_listener.reports.empty());
        }
    }
}

// A reader that finishes while a write waits to commit: the write waits for it (the busy
// time-out) and goes through.
TEST_F(DBAccessComposites, AWriteWaitsForAReaderToFinish)
{
    OtherConnection reader(m_file);
    ASSERT_EQ(SQLITE_OK, reader.Exec("BEGIN; SELECT count(*) FROM user_data;"));
    // The time-out is far longer than the test should take, so the write ends because the reader
    // finishes and not because the time is up.
    m_db->SetBusyTimeout(30000);
    KorvexUserData data;
    WithValue(data, "waited");
    // The start value is no answer the write gives, so a result that was never set would be
    // noticed. The value is atomic because the writer thread sets it.
    std::atomic<int> answer{-100};
    std::thread writer([&] { answer = m_db->SetKXUserData(data, "Waited"); });

    // The writer holds the pending lock while it waits to commit, which turns new readers
    // away: the state to wait for.
    OtherConnection probe(m_file);
    bool waiting = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         !waiting && std::chrono::steady_clock::now() < deadline;)
    {
        // A new reader is refused only once the writer has reached its commit, so SQLITE_BUSY here
        // shows that the writer is really waiting. Until then the probe's SELECT succeeds and
        // releases its lock at once.
        waiting = probe.Exec("SELECT count(*) FROM dialogs") == SQLITE_BUSY;
        if (!waiting)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // This is not an ASSERT, because leaving the test early would skip the join, and destroying a
    // thread that has not been joined ends the program.
    EXPECT_TRUE(waiting);
    EXPECT_EQ(SQLITE_OK, reader.Exec("COMMIT"));
    writer.join();
    EXPECT_EQ(0, answer.load());
    EXPECT_EQ("1", Query("SELECT count(*) FROM user_data WHERE name = 'Waited' AND value LIKE '%waited%'"));
    EXPECT_TRUE(m_listener.reports.empty());
}

// The sqlite3 CLI, a second program, holding the file's exclusive lock until it is ended.
class CliLock
{
public:
    // The word "locked" is printed by the second command, after BEGIN EXCLUSIVE has run. Waiting
    // for it means the lock is held when the constructor returns; it ends with the object.
    CliLock(const std::string& file, const std::string& output)
        : m_cli({"sqlite3", "-cmd", "BEGIN EXCLUSIVE;", "-cmd", "SELECT 'locked';", file}, output, true)
    {
        EXPECT_TRUE(m_cli.WaitForOutput("locked")) << m_cli.Output();
    }

private:
    KorvexTest::BackgroundProcess m_cli;
};

// A document holding the property "keep", as a host stores it.
KorvexUserData& WithKeep(KorvexUserData& data)
{
    data.GetProperties().SetUniquePropertyValue("keep", std::wstring(L"kept"));
    return data;
}

// An absent attribute gives an empty text, so "not there" can be part of an expected value.
std::string Attribute(KorvexUserData& data, const char* element, const char* name)
{
    const char* value = data.GetData(element).Attribute(name);
    return value ? value : "";
}

// One read of each family: what it gave as text and its answer (GetReadResult for the reads
// that answer a record or a list).
struct ReadFamily
{
    const char* name;
    // Each entry writes what it got into one short text. The same function serves for the locked
    // and the free database, and only the expected text differs.
    std::function<std::string(CDBAccess&, int& answer)> read;
    const char* stored;      // what it gives once it can run
    const char* whileLocked; // what it gives while it cannot: the caller's values, or nothing
    // The dialog position is the one entry that answers 1 here; the others give SQLITE_BUSY,
    // directly or through GetReadResult.
    int failure;             // its answer then
};

// The first part comes from the document "Mine" or from the caller's own value, the second from a
// composite's document. The text thus shows whether the caller's data was kept or replaced.
std::string UserDataRead(int answer, KorvexUserData& data, int& out)
{
    out = answer;
    return Attribute(data, "Thermal", "u") + "|" + Attribute(data, "ThermalProperties", "u_value");
}

// A read that answers a record or a list: what it gave, its answer being GetReadResult.
template <class Read> std::function<std::string(CDBAccess&, int&)> RecordRead(Read read)
{
    // The read result describes the latest read, so it is fetched right after the call and before
    // the connection is used again.
    return [read](CDBAccess& db, int& answer)
    {
        const std::string gave = read(db);
        answer = db.GetReadResult();
        return gave;
    };
}

const ReadFamily ReadFamilies[] = {
    {"GetKXUserData",
     [](CDBAccess& db, int& answer)
     {
         KorvexUserData data;
         WithValue(data, "caller");
         return UserDataRead(db.GetKXUserData(data, "Mine"), data, answer);
     },
     "mine|", "caller|", SQLITE_BUSY},
    {"GetSandwichUserData",
     [](CDBAccess& db, int& answer)
     {
         KorvexUserData data;
         WithValue(data, "caller");
         return UserDataRead(db.GetSandwichUserData("K_Wall", data), data, answer);
     },
     "|0.25", "caller|", SQLITE_BUSY},
    {"LoadSandwichDialogPosition",
     [](CDBAccess& db, int& answer)
     {
         int x = -7, y = -8;
         answer = db.LoadSandwichDialogPosition(x, y);
         return std::to_string(x) + "," + std::to_string(y);
     },
     "10,20", "-7,-8", 1},
    {"GetBuildingMaterial",
     RecordRead(
         [](CDBAccess& db)
         {
             const BuildingMaterialStructDefinition material = db.GetBuildingMaterial(1);
             return material.name + ":" + std::to_string(material.freeAttributes.attributes.size());
         }),
     "Brick:1", ":0", SQLITE_BUSY},
    {"GetBuildingMaterialIds",
     RecordRead([](CDBAccess& db) { return std::to_string(db.GetBuildingMaterialIds().size()); }), "3", "0",
     SQLITE_BUSY},
    {"GetBuildingMaterialStructDefs",
     RecordRead([](CDBAccess& db) { return std::to_string(db.GetBuildingMaterialStructDefs().size()); }), "3",
     "0", SQLITE_BUSY},
    {"GetFreeAttributes",
     RecordRead([](CDBAccess& db) { return std::to_string(db.GetFreeAttributes().size()); }), "1", "0",
     SQLITE_BUSY},
    {"GetSandwich",
     RecordRead(
         [](CDBAccess& db)
         {
             const CompositeStructDefinition wall = db.GetSandwich(1);
             return std::to_string(wall.index) + ":" + std::to_string(wall.layerMaterials.size()) + ":" +
                    std::to_string(wall.thermalProperties.attributes.size());
         }),
     "1:3:1", "-1:0:0", SQLITE_BUSY},
    {"GetSandwichByKorvexID",
     RecordRead(
         [](CDBAccess& db)
         {
             const CompositeStructDefinition wall = db.GetSandwichByKorvexID(L"K_Wall");
             return std::to_string(wall.index) + ":" + std::to_string(wall.skins.size());
         }),
     "1:3", "-1:0", SQLITE_BUSY},
    {"GetSandwiches", RecordRead([](CDBAccess& db) { return std::to_string(db.GetSandwiches().size()); }),
     "1", "0", SQLITE_BUSY},
    {"GetSandwichesByBuildingMaterialID",
     RecordRead([](CDBAccess& db) { return std::to_string(db.GetSandwichesByBuildingMaterialID(1).size()); }),
     "1", "0", SQLITE_BUSY},
};

// A host's read-modify-write of a document: the property is added to what was read and
// stored only when the read ran.
int AddProperty(CDBAccess& db, const char* name)
{
    KorvexUserData data;
    // Storing after a failed read would replace the document with one that has only the new
    // property, and everything else in it would be lost. The failure is returned before that can
    // happen.
    if (const int answer = db.GetKXUserData(data, "Mine"))
        return answer;
    data.GetProperties().SetUniquePropertyValue(name, std::wstring(L"added"));
    return db.SetKXUserData(data, "Mine");
}

// While a second program holds the exclusive lock past the busy wait, no read passes for
// an empty one: each answers its failure (the SQLite code, the dialog position its 1, the
// record and list reads through GetReadResult), reported, the caller's values as they were.
// Once the lock is gone each reads what is stored, and a read-modify-write keeps "keep".
TEST_F(DBAccessComposites, AReadThatCannotRunAnswersItsFailure)
{
    std::string used;
    CompositeStruct wall = Wall();
    ASSERT_EQ(0, m_db->InsertSandwich(wall, LibraryMaterials(), used));
    ASSERT_EQ(0, m_db->StoreSandwichDialogPosition(10, 20));
    KorvexUserData mine;
    ASSERT_EQ(0, m_db->SetKXUserData(WithKeep(WithValue(mine, "mine")), "Mine"));
    // Without a waiting time, each of the reads below fails at once while the CLI holds its lock.
    m_db->SetBusyTimeout(0);
    {
        CliLock lock(m_file, m_dir.File("cli.txt"));
        for (const ReadFamily& family : ReadFamilies)
        {
            SCOPED_TRACE(family.name);
            m_listener.reports.clear();
            // The answer starts as 0, the value for success, so a read that does not set it fails
            // the comparison. After the lock is gone it starts at -1 for the same reason.
            int answer = 0;
            const std::string gave = family.read(*m_db, answer);
            EXPECT_EQ(family.failure, answer);
            EXPECT_EQ(SQLITE_BUSY, m_db->GetReadResult());
            ASSERT_FALSE(m_listener.reports.empty());
            EXPECT_EQ("database is locked", m_listener.reports.back().second);
            EXPECT_EQ(family.whileLocked, gave);
        }
        // The property "lost" must not be stored later either; the last query of the test finds it
        // empty.
        EXPECT_EQ(SQLITE_BUSY, AddProperty(*m_db, "lost"));
    }
    m_listener.reports.clear();
    for (const ReadFamily& family : ReadFamilies)
    {
        SCOPED_TRACE(family.name);
        int answer = -1;
        EXPECT_EQ(family.stored, family.read(*m_db, answer));
        EXPECT_EQ(0, answer);
        EXPECT_EQ(0, m_db->GetReadResult());
    }
    EXPECT_EQ(0, AddProperty(*m_db, "added"));
    EXPECT_TRUE(m_listener.reports.empty());
    const std::string file = m_dir.File("mine.xml");
    KorvexTest::WriteFileBytes(file, Query("SELECT value FROM user_data WHERE name = 'Mine'"));
    EXPECT_EQ("kept|added|", KorvexTest::XPath(file, "concat(//keep, '|', //added, '|', //lost)"));
}

// A second connection that switches the database between two committed versions, and
// does so at the start of each statement of a read on a connection made while it is
// installed: what another program can do between any two statements of a read. Version 0
// holds the composite 1 "Wall" (3 layers, 2 lines) as K_Wall with its document and the
// material 1 "Brick" with "A1"; version 1 holds "Thin" (1 layer, 1 line) with the
// document of composite 2, K_Wall on composite 2 ("Other"), and "Brick B" with "B1".
class VersionSwitcher
{
public:
    // The switcher runs on the same thread as the read it interrupts. Waiting for that read to
    // release its lock would never end, so a refused switch has to fail at once.
    explicit VersionSwitcher(const std::string& file) : m_writer(file) { m_writer.Exec("PRAGMA busy_timeout = 0"); }
    ~VersionSwitcher()
    {
        // The callback finds its object through s_active, so that pointer is cleared before the
        // object goes away. The extension is removed as well in case construct threw.
        s_active = nullptr;
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
    }
    VersionSwitcher(const VersionSwitcher&) = delete;
    VersionSwitcher& operator=(const VersionSwitcher&) = delete;

    // The connection made by construct switches at the start of its statements while
    // Active.
    template <class Construct> auto Watched(Construct construct)
    {
        // SQLite calls a registered auto extension for each connection opened afterwards. It is
        // registered only around construct, so that connections opened by others stay unwatched.
        EXPECT_EQ(SQLITE_OK, sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Install)));
        auto made = construct();
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&Install));
        return made;
    }

    // Kept apart from Watched so that the statements of opening the connection and checking its
    // schema do not cause switches.
    void SetActive(bool active) { s_active = active ? this : nullptr; }
    int Switched() const { return m_switched; }

    int Exec(const std::string& sql) { return m_writer.Exec(sql); }

private:
    void Switch()
    {
        // Each run turns version 0 into 1 or 1 into 0. Layers and lines above level 1 are hidden
        // by negating their composite id and come back the next time. The temporary name "swap"
        // lets two rows exchange their ids without both holding the same one.
        static const char* const Flip =
            "BEGIN IMMEDIATE;"
            "UPDATE sandwich SET name = CASE name WHEN 'Wall' THEN 'Thin' ELSE 'Wall' END WHERE id = 1;"
            "UPDATE layer SET sandwich = -sandwich WHERE abs(sandwich) = 1 AND level > 1;"
            "UPDATE line_layer SET sandwich = -sandwich WHERE abs(sandwich) = 1 AND level > 1;"
            "UPDATE sandwich SET korvex_id = 'swap' WHERE korvex_id = 'K_Wall';"
            "UPDATE sandwich SET korvex_id = 'K_Wall' WHERE korvex_id = 'K_Other';"
            "UPDATE sandwich SET korvex_id = 'K_Other' WHERE korvex_id = 'swap';"
            "UPDATE user_data SET name = 'swap' WHERE name = 'Sandwich_1_UserData';"
            "UPDATE user_data SET name = 'Sandwich_1_UserData' WHERE name = 'Sandwich_2_UserData';"
            "UPDATE user_data SET name = 'Sandwich_2_UserData' WHERE name = 'swap';"
            "UPDATE building_material SET name = CASE name WHEN 'Brick' THEN 'Brick B' ELSE 'Brick' END WHERE id = 1;"
            "UPDATE b_m_attr_values SET value = CASE value WHEN 'A1' THEN 'B1' ELSE 'A1' END "
            "WHERE building_material_id = 1;"
            "COMMIT;";
        // Only committed switches are counted, which lets the test confirm that the data really
        // changed during the read.
        if (m_writer.Exec(Flip) == SQLITE_OK)
            ++m_switched;
        else
            m_writer.Exec("ROLLBACK"); // the reader holds the version it reads
    }

    static int Trace(unsigned, void*, void*, void*)
    {
        if (VersionSwitcher* active = s_active)
        {
            // The switch runs statements of its own. Clearing the pointer for that time keeps them
            // from starting another switch within this one.
            s_active = nullptr; // its own statements are not watched
            active->Switch();
            s_active = active;
        }
        return 0;
    }

    static int Install(sqlite3* db, const char**, const sqlite3_api_routines*)
    {
        // SQLITE_TRACE_STMT calls back when a prepared statement starts to run, so a switch falls
        // just before each statement of the read.
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &Trace, nullptr);
        return SQLITE_OK;
    }

    // The callbacks receive no pointer to the switcher, so the active one is kept here. That
    // allows one active switcher at a time.
    static VersionSwitcher* s_active;
    OtherConnection m_writer;
    int m_switched = 0;
};

VersionSwitcher* VersionSwitcher::s_active = nullptr;

// Each read of several statements reads one committed version: whatever another
// connection commits between its statements, a composite, a material or a document is
// the one of version 0 or of version 1, never a mix, in either journal mode; a read that
// cannot have its version fails with its code and gives nothing.
TEST_F(DBAccessComposites, AReadIsOneVersionWhateverAnotherConnectionCommitsMeanwhile)
{
    CompositeStruct other = Wall();
    other.name = "Other";
    other.thermalProperties.attributes["u_value"] = L"0.99";
    const struct
    {
        const char* name;
        std::function<std::string(CDBAccess&)> read;
        // The results each version may give. A read that mixed versions would match neither, for
        // example the name "Thin" with three layers.
        const char* versions[2];
    } reads[] = {
        {"GetSandwich",
         [](CDBAccess& db)
         {
             CompositeStructDefinition c = db.GetSandwich(1);
             return c.name + "|" + std::to_string(c.skins.size()) + "|" + std::to_string(c.layerMaterials.size()) +
                    "|" + std::to_string(c.skinLines.size()) + "|" +
                    CUtils::WstringToStringUTF8(c.thermalProperties.attributes["u_value"]);
         },
         {"Wall|3|3|2|0.25", "Thin|1|1|1|0.99"}},
        {"GetSandwichByKorvexID",
         [](CDBAccess& db)
         {
             const CompositeStructDefinition c = db.GetSandwichByKorvexID(L"K_Wall");
             return std::to_string(c.index) + "|" + c.name + "|" + std::to_string(c.skins.size()) + "|" +
                    std::to_string(c.skinLines.size());
         },
         {"1|Wall|3|2", "2|Other|3|2"}},
        {"GetSandwichUserData",
         [](CDBAccess& db)
         {
             KorvexUserData data;
             const int answer = db.GetSandwichUserData("K_Wall", data);
             return std::to_string(answer) + "|" + Attribute(data, "ThermalProperties", "u_value");
         },
         {"0|0.25", "0|0.25"}},
        {"GetBuildingMaterial",
         [](CDBAccess& db)
         {
             const BuildingMaterialStructDefinition m = db.GetBuildingMaterial(1);
             return m.name + "|" + CUtils::WstringToStringUTF8(m.freeAttributes.attributes.at(0).value);
         },
         {"Brick|A1", "Brick B|B1"}},
        {"GetBuildingMaterialStructDefs",
         [](CDBAccess& db)
         {
             const std::vector<BuildingMaterialStructDefinition> all = db.GetBuildingMaterialStructDefs();
             return all.at(0).name + "|" + CUtils::WstringToStringUTF8(all.at(0).freeAttributes.attributes.at(0).value);
         },
         {"Brick|A1", "Brick B|B1"}},
    };
    // With a rollback journal the reader's lock keeps the switch from committing once the read has
    // begun. In WAL mode commits go through while the reader keeps its snapshot. Each needs the
    // read to be one transaction.
    for (const char* mode : {"DELETE", "WAL"})
    {
        const std::string file = m_dir.File(std::string(mode) + ".db");
        {
            CDBAccess db(W(file), &m_listener);
            for (BuildingMaterialStruct material : LibraryMaterials())
                ASSERT_EQ(0, Insert(db, material));
            std::string used;
            CompositeStruct wall = Wall();
            ASSERT_EQ(0, db.InsertSandwich(wall, LibraryMaterials(), used));
            CompositeStruct second = other;
            ASSERT_EQ(0, db.InsertSandwich(second, LibraryMaterials(), used));
        }
        VersionSwitcher switcher(file);
        // The connection that stored the rows is closed by now, as changing the journal mode needs
        // the database free of other users.
        ASSERT_EQ(SQLITE_OK, switcher.Exec(std::string("PRAGMA journal_mode = ") + mode));
        for (const auto& read : reads)
        {
            SCOPED_TRACE(std::string(mode) + " " + read.name);
            const auto db = switcher.Watched([&] { return std::make_unique<CDBAccess>(W(file), &m_listener); });
            const int before = switcher.Switched();
            switcher.SetActive(true);
            std::string gave;
            try
            {
                gave = read.read(*db);
            }
            catch (const std::out_of_range&)
            {
                // A read that gave nothing returns empty lists, and taking their first element
                // with at() throws. The text "nothing" then stands for that outcome.
                gave = "nothing";
            }
            switcher.SetActive(false);
            // At least one switch must have been committed, otherwise the read was never disturbed
            // and the result would prove nothing.
            EXPECT_LT(before, switcher.Switched()) << "a version was committed while the read ran";
            if (db->GetReadResult() != SQLITE_OK)
                EXPECT_EQ("nothing", gave);
            else
                EXPECT_TRUE(gave == read.versions[0] || gave == read.versions[1]) << gave;
        }
    }
    EXPECT_TRUE(m_listener.reports.empty());
}

// A connection made while a second program holds the exclusive lock past the busy wait
// fails, reported, and is made at its next use once the lock is gone.
TEST_F(DBAccess, AConnectionMadeUnderALockIsMadeAgainAtItsNextUse)
{
    Open();
    // Declared outside the block so that the same connection object outlives the lock and can be
    // used again after it.
    std::unique_ptr<CDBAccess> db;
    {
        CliLock lock(m_file, m_dir.File("cli.txt"));
        db = Open(); // waits for the default busy time-out
        ASSERT_EQ(2u, m_listener.reports.size());
        EXPECT_EQ("database is locked", m_listener.reports[0].second);
    }
    m_listener.reports.clear();
    KorvexUserData data;
    // The first use after the lock has to open the file again and then store. The report list was
    // cleared before, so a further failure would be seen.
    EXPECT_EQ(0, db->SetKXUserData(WithKeep(data), "After"));
    EXPECT_EQ(0, db->GetKXUserData(data, "After"));
    EXPECT_TRUE(m_listener.reports.empty());
    EXPECT_EQ("1", Query("SELECT count(*) FROM user_data WHERE name = 'After' AND value LIKE '%kept%'"));
}

// Two programs writing one database side by side, their connections made while a third
// holds the exclusive lock: every write is stored or answers its failure, and the sqlite3
// CLI reads every stored value back.
TEST_F(DBAccess, TwoProgramsStoreEveryWrite)
{
    constexpr int Writes = 300;
    // On a RAM file system where there is one: what is tested is the taking of turns, and
    // 600 commits synced to a busy disk would take many seconds.
    std::unique_ptr<TempDir> ram;
    if (std::filesystem::is_directory("/dev/shm"))
    {
        ram = std::make_unique<TempDir>("/dev/shm");
        m_file = ram->File("materials.db");
    }
    // The processes signal each other through marker files: "locked" says that the holder has its
    // lock, and the names starting with "ready" say that a writer is about to connect.
    const std::string locked = m_dir.File("locked"), ready = m_dir.File("ready");
    const auto waitFor = [](const std::vector<std::string>& files)
    {
        // Gives up after 60 seconds, so that a process that died cannot block the others for good.
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             std::chrono::steady_clock::now() < deadline;
             std::this_thread::sleep_for(std::chrono::milliseconds(1)))
            if (std::all_of(files.begin(), files.end(),
                            [](const std::string& f) { return std::filesystem::exists(f); }))
                return true;
        return false;
    };
    std::vector<std::function<std::string()>> bodies;
    // The holder: the lock is let go once both writers are about to connect.
    bodies.push_back(
        [&]
        {
            sqlite3* holder = nullptr;
            sqlite3_open(m_file.c_str(), &holder);
            const int rc = sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr);
            KorvexTest::WriteFileBytes(locked, "");
            // The lock is released only after both writers have announced themselves, so their
            // connections are made while it is held or as it is let go.
            const bool both = waitFor({ready + "p", ready + "q"});
            sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
            sqlite3_close(holder);
            return std::to_string(rc) + (both ? "" : " writers not seen");
        });
    for (const std::string writer : {"p", "q"})
        bodies.push_back(
            [&, writer]
            {
                waitFor({locked});
                KorvexTest::WriteFileBytes(ready + writer, "");
                CDBAccess db(W(m_file), nullptr);
                std::string failed;
                for (int i = 0; i < Writes; ++i)
                {
                    KorvexUserData data;
                    data.GetProperties().SetUniquePropertyValue("v", W(writer + std::to_string(i)));
                    // A failure is noted with its number and code and the loop goes on, so the
                    // result names each write that was refused.
                    if (const int rc = db.SetKXUserData(data, writer + std::to_string(i)))
                        failed += " " + std::to_string(i) + ":" + std::to_string(rc);
                }
                return "failed:" + failed;
            });
    const std::vector<KorvexTest::ChildResult> results = KorvexTest::RunInChildProcesses(bodies);
    // The results are in the order of the bodies: first the holder, whose "0" means that it had
    // its lock and saw both writers, then the two writers.
    EXPECT_EQ("0", results[0].text);
    for (size_t w = 1; w < results.size(); ++w)
        EXPECT_EQ("failed:", results[w].text);

    // The CLI's view: one row per write, each holding its own value.
    EXPECT_EQ(std::to_string(2 * Writes), Query("SELECT count(*) FROM user_data"));
    // The value of each document equals the name of its row, such as p17. A row without its own
    // name between the tags would hold the content of another write.
    EXPECT_EQ("0", Query("SELECT count(*) FROM user_data WHERE instr(value, '<v>' || name || '</v>') = 0"));
}

// User data that cannot be written as XML reading back as it is, or whose IFC properties
// or property sets do not read (they would be stored as none): refused whole, reported, and
// nothing stored, neither the document nor the composite it belongs to.
TEST_F(DBAccessComposites, UserDataThatCannotBeWrittenIsRefused)
{
    // The cases are an attribute name with a blank, which XML does not allow, and IFC and property
    // set texts that break off before their elements are closed.
    const std::function<void(CompositeStruct&)> composites[] = {
        [](CompositeStruct& c) { c.thermalProperties.attributes["u value"] = L"0.3"; },
        [](CompositeStruct& c) { c.ifcXml = "<IFC><IFCProperties>"; },
        [](CompositeStruct& c) { c.freeAttributes.psetsXml = "<Psets><Pset Guid=\"S\">"; },
    };
    for (const auto& damage : composites)
    {
        m_listener.reports.clear();
        CompositeStruct wall = Wall();
        damage(wall);
        std::string used = "before";
        EXPECT_EQ(-1, m_db->InsertSandwich(wall, LibraryMaterials(), used));
        // As with a failing statement, the caller's id and the name variable must be as they were,
        // so the refused record can be corrected and inserted again.
        EXPECT_EQ("K", wall.korvexId);
        EXPECT_EQ("before", used);
        ASSERT_EQ(1u, m_listener.reports.size());
        EXPECT_EQ(CDBAccess::SerializeFailed, m_listener.reports[0].first);
        EXPECT_EQ("Could not serialize user data", m_listener.reports[0].second);
        EXPECT_EQ("0|0|0|0", Counts());
    }

    // The cases are a byte that is not valid UTF-8 on its own, a control character, an attribute
    // name with a blank, and a text with a zero byte in the middle. The last needs an explicit
    // length of 3 to keep what follows the zero.
    const std::function<void(KorvexUserData&)> damages[] = {
        [](KorvexUserData& d) { d.GetData("Mine").SetAttribute("k", "caf\xE9"); },
        [](KorvexUserData& d) { d.GetData("Mine").SetAttribute("k", "bell\x07"); },
        [](KorvexUserData& d) { d.GetData("Mine").SetAttribute("u value", "1"); },
        [](KorvexUserData& d) { d.GetData("Mine").LinkEndChild(new TiXmlText(std::string("a\0b", 3))); },
    };
    for (const auto& damage : damages)
    {
        m_listener.reports.clear();
        KorvexUserData data;
        // A valid value is set as well. The refusal covers the whole document, so it must not be
        // stored without the damaged part.
        WithValue(data, "kept");
        damage(data);
        EXPECT_EQ(-1, m_db->SetKXUserData(data, "Damaged"));
        ASSERT_EQ(1u, m_listener.reports.size());
        EXPECT_EQ(CDBAccess::SerializeFailed, m_listener.reports[0].first);
        EXPECT_EQ("0", Query("SELECT count(*) FROM user_data"));
    }
}

// What is stored reads back with the sqlite3 CLI and xmllint as it was given, spaces and
// characters beyond ASCII included.
TEST_F(DBAccessComposites, StoredUserDataReadsBackWithOtherTools)
{
    ASSERT_TRUE(KorvexTest::HaveProgram("xmllint"));
    KorvexUserData data;
    data.GetProperties().SetUniquePropertyValue("Note", W("  Ze\xC4\x8F  \xF0\x9F\x98\x80 "));
    // The sequence "]]>" ends a CDATA section in XML, so a text containing it does not come back
    // unchanged unless the writer treats it specially.
    data.GetProperties().SetUniquePropertyValue("Raw", std::string("a]]>b"), true);
    ASSERT_EQ(0, m_db->SetKXUserData(data, "100%_mine"));
    const std::string file = m_dir.File("stored.xml");
    KorvexTest::WriteFileBytes(file, Query("SELECT value FROM user_data WHERE name = '100%_mine'"));
    EXPECT_EQ("", KorvexTest::XmlLintComplaint(file));
    // Blanks at the start, in the middle and at the end all have to survive, so the expected text
    // is compared without normalising.
    EXPECT_EQ("  Ze\xC4\x8F  \xF0\x9F\x98\x80 |a]]>b", KorvexTest::XPath(file, "concat(//Note, '|', //Raw)"));
    KorvexUserData read;
    // Read through a new connection and with the name in other case. The "%" and "_" in the name
    // again stand for themselves.
    EXPECT_EQ(0, Open()->GetKXUserData(read, "100%_MINE"));
    EXPECT_EQ(W("  Ze\xC4\x8F  \xF0\x9F\x98\x80 "),
              read.GetProperties().GetUniquePropertyValue("Note", std::wstring()));
    EXPECT_EQ("a]]>b", read.GetProperties().GetUniquePropertyValue("Raw", std::string()));
}

// Names with units and degrees, as earlier versions wrote them, and with colons: stored, read
// back, and stored again as they were.
TEST_F(DBAccessComposites, NamesBeyondXmlAreStoredAndReadBack)
{
    KorvexUserData data;
    // The names contain a superscript two, a degree sign, a fraction and two colons in one
    // attribute name. They are read from text here, as the reader is the way such names enter from
    // stored files.
    ASSERT_EQ(0, data.ReadFromMemory("<KorvexUserData version=\"1.0\"><Properties><Unique>"
                                     "<Flaeche_m\xC2\xB2 a:b:9=\"x\">12</Flaeche_m\xC2\xB2></Unique></Properties>"
                                     "<CustomProperties><Winkel_\xC2\xB0 Wert_\xC2\xBD=\"1\" /></CustomProperties>"
                                     "</KorvexUserData>"))
        << data.GetLastParseErrorMsg();
    // Changing the value under such a name must find the existing element and not add a second one
    // beside it.
    data.GetProperties().SetUniquePropertyValue("Flaeche_m\xC2\xB2", std::string("13"));
    ASSERT_EQ(0, m_db->SetKXUserData(data, "Names"));
    EXPECT_EQ(Text(data), Query("SELECT value FROM user_data WHERE name = 'Names'"));
    KorvexUserData read;
    ASSERT_EQ(0, Open()->GetKXUserData(read, "Names")) << read.GetLastParseErrorMsg();
    EXPECT_EQ(Text(data), Text(read));
    // The document that was read is stored under the same name, and the text in the table must not
    // change. Repeated reading and storing therefore does not alter the names bit by bit.
    EXPECT_EQ(0, m_db->SetKXUserData(read, "Names"));
    EXPECT_EQ(Text(data), Query("SELECT value FROM user_data WHERE name = 'Names'"));
}
} // namespace
