// The decoration of host exports: property sets from the host's IFC data and user data,
// base and component quantities per element category, library parts, materials,
// progress and the material report. The host is the recording handlers; files are in SI
// units, so quantities are written as the records hold them.

#include "ifc/IfcExport.h"
#include "IfcTestSupport.h"
#include "JsonTestSupport.h"
#include "LoggerTestAccess.h"
#include "RecordingHostHandlers.h"
#include "StandinAttributeHandler.h"
#include "TestSupport.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "streams/StringStreams.h"
#include "xml/KXXMLUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using KorvexTest::RecordingAttributeHandler;
using KorvexTest::RecordingElementHandler;

// Tags are the host's ids: walls 101 and 102, a slab 201, a beam 301, a window 401, an
// object 501 and a lamp 601; two materials named Concrete and one Brick.
const std::string kModel =
    IfcTest::WithSchema("IFC2X3", "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                                  "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W1',$,$,$,$,'101');\n"
                                  "#21=IFCWALL('0aaaaaaaaaaaaaaaaaaaab',#6,'W2',$,$,$,$,'102');\n"
                                  "#22=IFCSLAB('0aaaaaaaaaaaaaaaaaaaac',#6,'S',$,$,$,$,'201',$);\n"
                                  "#23=IFCBEAM('0aaaaaaaaaaaaaaaaaaaad',#6,'B',$,$,$,$,'301');\n"
                                  "#24=IFCWINDOW('0aaaaaaaaaaaaaaaaaaaae',#6,'Wi',$,$,$,$,'401',$,$);\n"
                                  "#25=IFCFURNISHINGELEMENT('0aaaaaaaaaaaaaaaaaaaaf',#6,'O',$,$,$,$,'501');\n"
                                  "#26=IFCFLOWTERMINAL('0aaaaaaaaaaaaaaaaaaaag',#6,'L',$,$,$,$,'601');\n"
                                  "#30=IFCMATERIAL('Concrete');\n"
                                  "#31=IFCMATERIAL('Brick');\n"
                                  "#32=IFCMATERIAL('Concrete');");

// The file as the writer writes it: record bodies by id ("IFCWALL(...)" without "#n=" and ";").
std::map<int64_t, std::string> Bodies(const StepFile& file)
{
    // Works on the writer's text and not on the records in memory, so a check sees what a reader
    // of the file would get. A map keyed by id also lets callers compare ids; if two lines carried
    // the same id, the later one would replace the earlier.
    std::map<int64_t, std::string> bodies;
    std::istringstream lines(StepTest::WriteToString(file));
    std::string line;
    while (std::getline(lines, line))
    {
        // getline splits at the line feed only, so a CR LF ending leaves the CR at the end of the
        // line. Without dropping it, the test for a closing ';' below would turn away each such
        // record and the map would stay empty.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // The first '=' is the one after the id, since only '#' and digits come before it. An '='
        // inside a string argument comes later and does no harm.
        const size_t equals = line.find('=');
        // Header lines, section keywords and blank lines are passed over because they do not start
        // with '#'. The check for an empty line has to come first, as line[0] and back() need at
        // least one character. A record is expected to stand on one line: one broken over several
        // would not end in ';' and would be left out.
        if (line.empty() || line[0] != '#' || equals == std::string::npos || line.back() != ';')
            continue;
        // For "#31=IFCMATERIAL('Brick');", 25 characters long with '=' at 3, the id is the 2
        // characters from 1, "31", and the body is the 25 - 3 - 2 = 20 characters
        // "IFCMATERIAL('Brick')". The 2 taken off stands for the '=' and the final ';'.
        bodies[std::stoll(line.substr(1, equals - 1))] = line.substr(equals + 1, line.size() - equals - 2);
    }
    return bodies;
}

// Every set assigned to the object, in order: "NAME (METHOD): member | member" for
// quantities, "NAME: member | member" for property sets; members as written, complex
// quantities with their own members in brackets.
std::vector<std::string> SetsOf(const StepFile& file, int64_t objectId)
{
    // Relations and sets are read from the records in memory, while member texts come from this
    // written copy. The copy is taken anew on each call, so a set added between two calls is seen
    // by the second. bodies.at throws for a member id that was not written, which ends the test
    // instead of hiding the gap.
    const std::map<int64_t, std::string> bodies = Bodies(file);
    const auto memberText = [&](int64_t id) { return bodies.at(id); };
    std::vector<std::string> sets;
    for (const StepRecord& relation : file.GetDataRecords())
    {
        // Sets reach an object only through this relation. A property set that was stored but
        // never related to anything therefore does not show up here, and several tests rely on
        // that to tell "stored" from "assigned". The order of the result is the order of the
        // relations in the file, not that of the sets.
        if (relation.GetEntityName() != "IFCRELDEFINESBYPROPERTIES")
            continue;
        // In IFC the relation's argument 4 is the list of related objects and argument 5 the set
        // they get.
        const std::vector<StepArgument>& arguments = relation.GetArguments();
        bool assigned = false;
        // One relation may name several objects, so the whole list is searched. Two walls that
        // share a relation each report the same set.
        for (const StepArgument& object : arguments[4].GetItems())
            assigned = assigned || object.GetIntegerValue() == objectId;
        if (!assigned)
            continue;
        // The set is found by its id with a pass over the records. The pointer refers into the
        // file's own records; it holds here because nothing is added to the file while it is in
        // use.
        const StepRecord* set = nullptr;
        for (const StepRecord& record : file.GetDataRecords())
            if (record.GetId() == arguments[5].GetIntegerValue())
                set = &record;
        const std::vector<StepArgument>& setArguments = set->GetArguments();
        // The two kinds of set differ in layout after the name in argument 2: an element quantity
        // has its method of measurement in argument 4 and its members in 5, a property set has its
        // members in 4 and no method. Reading the wrong index would take the method text for the
        // member list.
        const bool quantities = set->GetEntityName() == "IFCELEMENTQUANTITY";
        std::string text = KorvexTest::N(setArguments[2].GetUnescapedStringValue());
        if (quantities)
            text += " (" + KorvexTest::N(setArguments[4].GetUnescapedStringValue()) + ")";
        text += ":";
        const StepArgument& members = setArguments[quantities ? 5 : 4];
        // The separator is written in front of each member, so a set without members ends at its
        // colon, as in "Nothing:".
        for (size_t i = 0; i < members.GetItems().size(); ++i)
        {
            const int64_t memberId = members.GetItems()[i].GetIntegerValue();
            // The written body is the default; it is replaced below only when the member turns out
            // to be a complex quantity, whose body would show nothing but record ids in place of
            // its own members.
            std::string member = memberText(memberId);
            // A complex quantity: its own members follow in brackets.
            for (const StepRecord& record : file.GetDataRecords())
                if (record.GetId() == memberId && record.GetEntityName() == "IFCPHYSICALCOMPLEXQUANTITY")
                {
                    // A complex quantity has its name in argument 0 and its member list in
                    // argument 2. Its members are written as plain bodies, so one level of nesting
                    // is opened: a complex quantity inside another would appear with its ids.
                    // Example: "COMPLEX Concrete [IFCQUANTITYAREA(...) | IFCQUANTITYVOLUME(...)]".
                    member =
                        "COMPLEX " + KorvexTest::N(record.GetArguments()[0].GetUnescapedStringValue()) + " [";
                    const auto& inner = record.GetArguments()[2].GetItems();
                    for (size_t k = 0; k < inner.size(); ++k)
                        member += (k == 0 ? "" : " | ") + memberText(inner[k].GetIntegerValue());
                    member += "]";
                }
            text += (i == 0 ? " " : " | ") + member;
        }
        sets.push_back(text);
    }
    return sets;
}

// The sets of that name (prefix up to the colon or bracket) among the object's sets.
std::vector<std::string> Named(const std::vector<std::string>& sets, const std::string& name)
{
    // A match needs the name at the start and then a colon (property sets) or a space (the bracket
    // of a quantity set). So "P" finds "P: ..." but not "Pset_Embedded: ...". Because a space is
    // accepted, the first word of a longer name matches too: "Korvex" would find "Korvex
    // Properties: ...". Give the full name to avoid that.
    std::vector<std::string> found;
    for (const std::string& set : sets)
        if (set.compare(0, name.size(), name) == 0 && (set[name.size()] == ':' || set[name.size()] == ' '))
            found.push_back(set);
    return found;
}

// What a step answered: "done", or its KXException's message and code.
std::string Outcome(const std::function<void()>& step)
{
    // Only KXException becomes text. An exception of another type passes through to the caller, so
    // a test cannot take it for an expected answer. A failure without a system code reads "message
    // (0)".
    try
    {
        step();
        return "done";
    }
    catch (const KXException& e)
    {
        return std::string(e.what()) + " (" + std::to_string(e.GetErrorCode()) + ")";
    }
}

// Parses the text anew on each call, so a test may change its file without touching another's.
// Tags and entity ids pair up as 101 with #20, 102 with #21, 201 with #22, 301 with #23, 401 with
// #24, 501 with #25 and 601 with #26; the materials are #30 to #32.
std::unique_ptr<IfcStepFile> Model()
{
    return IfcTest::OpenText(kModel);
}

// Two layers of materials 7 and 8 (volume, surface).
void TwoLayers(TCompositeQuantities& layers)
{
    // The first layer is filled before the second is added, so nothing here depends on the first
    // reference staying valid once the list grows. The four numbers differ from one another, so a
    // swap of volume and surface, or of the two layers, shows in the expected texts.
    TLayerQuantity& first = layers.AddLayer();
    first.building_material = 7;
    first.volume = 1.5;
    first.surface = 2;
    TLayerQuantity& second = layers.AddLayer();
    second.building_material = 8;
    second.volume = 3;
    second.surface = 4;
}

// GoogleTest builds a new fixture for each TEST_F, so the handlers start with nothing served,
// listed or recorded, and the file starts undecorated. A test that runs several cases in one body
// has to reset these members itself.
struct Decoration : testing::Test
{
    // Drives the element side: a category takes part only when its type is in served, listed gives
    // the ids per type, fillers sets the values of an element by its id, failing names the ids
    // whose request fails, and calls keeps what was asked, in order.
    RecordingElementHandler elements;
    // Names and user data are keyed "TYPE_ID", so "14_7" answers a question about attribute type
    // 14 and id 7. An id without an entry is how the tests get a material named Unknown.
    RecordingAttributeHandler attributes;
    // Tests that need other entities assign a different file before they call Decorate, which
    // works on whatever this points to at that time.
    std::unique_ptr<IfcStepFile> file = Model();

    // Runs one decoration without a progress listener and returns the report of that run. The
    // exporter lives only for the call: the layers it gathered for the report go with it, while
    // the sets it added stay in the file.
    std::vector<std::string> Decorate()
    {
        IfcExport exporter(elements, attributes);
        exporter.DecorateStepFile(*file, nullptr);
        return ReportOf(exporter);
    }

    // The exporter must already have decorated a file, since the report is made from the layers it
    // met on the way. Before that there is only the header.
    static std::vector<std::string> ReportOf(IfcExport& exporter)
    {
        std::string text;
        StringOutputStream stream(text);
        exporter.WriteQuantitiesReport(stream);
        std::vector<std::string> lines;
        // Cuts the text at each CR LF and drops the two characters. The loop counts on each line
        // ending in CR LF, the last one included, which the exact texts of the report cases also
        // require.
        size_t at = 0;
        while (at < text.size())
        {
            const size_t end = text.find("\r\n", at);
            lines.push_back(text.substr(at, end - at));
            at = end + 2;
        }
        return lines;
    }
};

// ---- Property sets from user data ----------------------------------------------------------

struct UserDataCase
{
    // Used as the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    const char* xml; // inside <KorvexUserData>
    // Passed on as the export's last argument. With true the Unique properties go into "Korvex
    // Attribute properties", with false into "Korvex Custom properties"; the contents are built
    // the same way.
    bool fromAttribute;
    // The sets expected on each of the two walls, in the order in which they were assigned. An
    // empty list means that nothing may be added.
    std::vector<std::string> sets;
};

// Test output names a case by its name, never by the bytes of its fields.
void PrintTo(const UserDataCase& c, std::ostream* out)
{
    *out << c.name;
}

// GoogleTest numbers the cases unless it is given a function like this one. With it a failing case
// can be picked out by name in a filter.
std::string UserDataCaseName(const testing::TestParamInfo<UserDataCase>& info)
{
    return info.param.name;
}

class UserDataSets : public testing::TestWithParam<UserDataCase>
{
};

// Exports one document to two walls in a single call and expects the same sets on both. SetsOf
// looks from the object's side, so this holds whether the walls share a relation or have one each.
TEST_P(UserDataSets, BecomePropertySetsOfTheIds)
{
    const UserDataCase& c = GetParam();
    auto file = Model();
    KorvexUserData data;
    // ReadFromMemory answers 0 when it succeeds. The assertion stops the case here, as the
    // comparison below would otherwise report missing sets when the XML was at fault.
    ASSERT_EQ(0,
              data.ReadFromMemory((std::string("<KorvexUserData>") + c.xml + "</KorvexUserData>").c_str()));
    IfcExport::ExportUserData(data, *file, {20, 21}, c.fromAttribute);
    EXPECT_EQ(SetsOf(*file, 20), c.sets);
    EXPECT_EQ(SetsOf(*file, 21), c.sets);
}

// Rules the cases fix: a Pset without a name gets a default one, and one without children adds no
// set; a member's Title goes before its Name, and without both the name is ''. Manufacturer and
// guid are written as a pair, the absent one as an empty label, as soon as there is a Unique
// element. Embedded IFC data is assigned first, then the Unique properties, then the Psets,
// although the XML of that case has the Psets before the IFC data. The bytes C5 A1 are U+0161 in
// UTF-8, hence \X2\0161\X0\.
const UserDataCase kUserDataCases[] = {
    {"PsetWithoutNameIsKorvexProperties",
     "<CustomProperties><Psets><Pset><P Name=\"a\">1</P></Pset></Psets></CustomProperties>",
     false,
     {"Korvex Properties: IFCPROPERTYSINGLEVALUE('a',$,IFCTEXT('1'),$)"}},
    {"TitleWinsOverNameAndMissingTextsAreEmpty",
     "<CustomProperties><Psets><Pset Name=\"Mine\" Description=\"not carried\">"
     "<P Title=\"T\" Name=\"N\">x</P><Q Name=\"N2\"/><R>y</R></Pset></Psets></CustomProperties>",
     false,
     {"Mine: IFCPROPERTYSINGLEVALUE('T',$,IFCTEXT('x'),$) | IFCPROPERTYSINGLEVALUE('N2',$,IFCTEXT(''),$) | "
      "IFCPROPERTYSINGLEVALUE('',$,IFCTEXT('y'),$)"}},
    {"PsetWithoutChildrenAddsNoSet",
     "<CustomProperties><Psets><Pset Name=\"Empty\"/><Pset Name=\"Full\"><P Name=\"a\">\xC5\xA1</P></Pset>"
     "</Psets></CustomProperties>",
     false,
     {"Full: IFCPROPERTYSINGLEVALUE('a',$,IFCTEXT('\\X2\\0161\\X0\\'),$)"}},
    {"AttributePropertiesCarryManufacturerAndGuid",
     "<Properties><Unique><Manufacturer>ACME</Manufacturer><guid>G-1</guid><other>no</other></Unique>"
     "</Properties>",
     true,
     {"Korvex Attribute properties: IFCPROPERTYSINGLEVALUE('Manufacturer',$,IFCLABEL('ACME'),$) | "
      "IFCPROPERTYSINGLEVALUE('guid',$,IFCLABEL('G-1'),$)"}},
    {"CustomPropertiesWithoutBothAreEmptyTexts",
     "<Properties><Unique><other>1</other></Unique></Properties>",
     false,
     {"Korvex Custom properties: IFCPROPERTYSINGLEVALUE('Manufacturer',$,IFCLABEL(''),$) | "
      "IFCPROPERTYSINGLEVALUE('guid',$,IFCLABEL(''),$)"}},
    {"EmptyDocumentAddsNothing", "", true, {}},
    {"EmbeddedIfcDataComesFirst",
     "<Properties><Unique><guid>g</guid></Unique></Properties><CustomProperties>"
     "<Psets><Pset Name=\"P\"><A>1</A></Pset></Psets>"
     "<IfcProperties><IFCPropertySet><Name>Pset_Embedded</Name><IFCProperty><Name>Count</Name>"
     "<IFCValueType PrimitiveType=\"integer\">IfcInteger</IFCValueType><NominalValue>4</NominalValue>"
     "</IFCProperty></IFCPropertySet></IfcProperties></CustomProperties>",
     false,
     {"Pset_Embedded: IFCPROPERTYSINGLEVALUE('Count',$,IFCINTEGER(4),$)",
      "Korvex Custom properties: IFCPROPERTYSINGLEVALUE('Manufacturer',$,IFCLABEL(''),$) | "
      "IFCPROPERTYSINGLEVALUE('guid',$,IFCLABEL('g'),$)",
      "P: IFCPROPERTYSINGLEVALUE('',$,IFCTEXT('1'),$)"}},
};

// The names come out as IfcExport/UserDataSets.BecomePropertySetsOfTheIds/ followed by the case's
// name.
INSTANTIATE_TEST_SUITE_P(IfcExport, UserDataSets, testing::ValuesIn(kUserDataCases), UserDataCaseName);

// The Standard attribute leaves the property's own text unchanged and adds an IFCOBJECTIVE record
// that carries the standard's name. SetsOf does not show such a record, so the test looks for it
// among the records added by the export.
TEST(IfcExportUserData, AStandardAddsItsObjectiveToTheProperty)
{
    auto file = Model();
    KorvexUserData data;
    ASSERT_EQ(0, data.ReadFromMemory("<KorvexUserData><CustomProperties><Psets><Pset Name=\"P\">"
                                     "<A Name=\"a\" Standard=\"CSN 73 0540\">1</A></Pset></Psets>"
                                     "</CustomProperties></KorvexUserData>"));
    // New records get ids above the last one in use, so this value splits the model's records from
    // those the export adds.
    const int64_t before = file->GetLastId();
    IfcExport::ExportElementUserData(data, *file, 20, false);
    const std::map<int64_t, std::string> bodies = Bodies(*file);
    std::string objective;
    // rfind with position 0 is a starts-with test. If no objective was added the string stays
    // empty, the search below finds nothing in it and the test fails.
    for (const auto& body : bodies)
        if (body.first > before && body.second.rfind("IFCOBJECTIVE(", 0) == 0)
            objective = body.second;
    EXPECT_NE(objective.find("'CSN 73 0540'"), std::string::npos) << objective;
    EXPECT_EQ(SetsOf(*file, 20), std::vector<std::string>{"P: IFCPROPERTYSINGLEVALUE('a',$,IFCTEXT('1'),$)"});
}

// Property kinds of IFC data, each in a set of its own.
TEST(IfcExportUserData, EveryPropertyKindIsWrittenWithItsValues)
{
    // A property without a Type attribute is a single value. The Type names the other kinds, and
    // each kind takes its values from elements of its own: ListValue, EnumerationValue, the two
    // bounds or TableValue. The reference value "Ref" is in the input to show that it is left out
    // of the set without stopping the export.
    TiXmlDocument document;
    document.Parse(
        "<IFC>"
        "<IFCPropertySet><Name>Singles</Name>"
        "<IFCProperty><Name>I</Name><IFCValueType PrimitiveType=\"integer\">IfcInteger</IFCValueType>"
        "<NominalValue>-3</NominalValue></IFCProperty>"
        "<IFCProperty><Name>R</Name><IFCValueType PrimitiveType=\"real\">IfcLengthMeasure</IFCValueType>"
        "<NominalValue>2.5</NominalValue></IFCProperty>"
        "<IFCProperty><Name>B</Name><IFCValueType PrimitiveType=\"boolean\">IfcBoolean</IFCValueType>"
        "<NominalValue>true</NominalValue></IFCProperty>"
        "<IFCProperty><Name>L</Name><IFCValueType PrimitiveType=\"logical\">IfcLogical</IFCValueType>"
        "<NominalValue>unknown</NominalValue></IFCProperty>"
        "<IFCProperty "
        "Type=\"ReferenceValue\"><Name>Ref</Name><ReferenceValue>r</ReferenceValue></IFCProperty>"
        "</IFCPropertySet>"
        "<IFCPropertySet><Name>Lists</Name>"
        "<IFCProperty Type=\"ListValue\"><Name>List</Name><IFCValueType PrimitiveType=\"integer\">IfcInteger"
        "</IFCValueType><ListValue>1</ListValue><ListValue>2</ListValue></IFCProperty>"
        "<IFCProperty Type=\"EnumeratedValue\"><Name>Enum</Name><IFCValueType "
        "PrimitiveType=\"string\">IfcLabel"
        "</IFCValueType><EnumerationValue>A</EnumerationValue><EnumerationValue Referenced=\"1\">B"
        "</EnumerationValue><EnumerationValue>C</EnumerationValue></IFCProperty>"
        "<IFCProperty Type=\"BoundedValue\"><Name>Bounds</Name><IFCValueType PrimitiveType=\"real\">IfcReal"
        "</IFCValueType><LowerBoundValue>1</LowerBoundValue><UpperBoundValue>5</UpperBoundValue></"
        "IFCProperty>"
        "<IFCProperty Type=\"BoundedValue\"><Name>Counts</Name><IFCValueType PrimitiveType=\"integer\">"
        "IfcCountMeasure</IFCValueType><LowerBoundValue>-2</LowerBoundValue><UpperBoundValue>12</UpperBoundValue>"
        "</IFCProperty>"
        "<IFCProperty Type=\"TableValue\"><Name>Table</Name>"
        "<IFCDefiningValueType PrimitiveType=\"string\">IfcLabel</IFCDefiningValueType>"
        "<IFCDefinedValueType PrimitiveType=\"integer\">IfcInteger</IFCDefinedValueType>"
        "<TableValue><DefiningValue>a</DefiningValue><DefinedValue>1</DefinedValue></TableValue>"
        "<TableValue><DefiningValue>b</DefiningValue><DefinedValue>2</DefinedValue></TableValue>"
        "</IFCProperty></IFCPropertySet>"
        "<IFCPropertySet><Name>Nothing</Name></IFCPropertySet>"
        "</IFC>");
    IFCUserData data(*document.RootElement());
    auto file = Model();
    // The count is that of the sets written, the empty one included: Singles, Lists and Nothing
    // make 3. Here a set without properties is kept, unlike a Pset without children in the custom
    // properties, which adds no set.
    EXPECT_EQ(3, IfcExport::ExportIfcUserData(data, *file, {20}));
    const std::vector<std::string> sets = SetsOf(*file, 20);
    ASSERT_EQ(sets.size(), 3u);
    // Compared as a whole, so it also shows that "Ref" added no member. The written form follows
    // the type: -3 stays whole, 2.5 is a real, true becomes .T. and unknown becomes .U.
    EXPECT_EQ(sets[0], "Singles: IFCPROPERTYSINGLEVALUE('I',$,IFCINTEGER(-3),$) | "
                       "IFCPROPERTYSINGLEVALUE('R',$,IFCLENGTHMEASURE(2.5),$) | "
                       "IFCPROPERTYSINGLEVALUE('B',$,IFCBOOLEAN(.T.),$) | "
                       "IFCPROPERTYSINGLEVALUE('L',$,IFCLOGICAL(.U.),$)");
    // The enumeration lists all three values; the enumerated value only the referenced one.
    const std::string lists = sets[1];
    EXPECT_NE(lists.find("IFCPROPERTYLISTVALUE('List',$,(IFCINTEGER(1),IFCINTEGER(2)),$)"), std::string::npos)
        << lists;
    // The text searched for stops at '#', just before that id. Only 'B' carries Referenced, so
    // only it appears as the chosen value; the record with all the choices is looked for further
    // down.
    EXPECT_NE(lists.find("IFCPROPERTYENUMERATEDVALUE('Enum','',(IFCLABEL('B')),#"), std::string::npos)
        << lists;
    // Bounds as IFC orders them, the upper one first; an integer kind keeps its values whole.
    EXPECT_NE(lists.find("IFCPROPERTYBOUNDEDVALUE('Bounds',$,IFCREAL(5.),IFCREAL(1.),$)"), std::string::npos)
        << lists;
    EXPECT_NE(lists.find("IFCPROPERTYBOUNDEDVALUE('Counts',$,IFCCOUNTMEASURE(12),IFCCOUNTMEASURE(-2),$)"),
              std::string::npos)
        << lists;
    EXPECT_NE(lists.find("IFCPROPERTYTABLEVALUE('Table',$,(IFCLABEL('a'),IFCLABEL('b')),"
                         "(IFCINTEGER(1),IFCINTEGER(2)),$,$,$)"),
              std::string::npos)
        << lists;
    // The enumeration is no member of the set but a record of its own, so the bodies of the whole
    // file are searched for it.
    bool enumeration = false;
    for (const auto& body : Bodies(*file))
        enumeration = enumeration || body.second == "IFCPROPERTYENUMERATION('',(IFCLABEL('A'),IFCLABEL('B'),"
                                                    "IFCLABEL('C')),$)";
    EXPECT_TRUE(enumeration);
    EXPECT_EQ(sets[2], "Nothing:");
}

// Every kind that writes its values' type names refuses a name that is no IFC value type
// of the file's schema, whichever column holds it, naming the property; the file, written
// and read again, holds no record the name carried in.
TEST(IfcExportUserData, EveryKindRefusesATypeThatIsNoValueTypeOfTheSchema)
{
    // If this name were pasted into a record as it is, it would close the value and the record,
    // add a wall #999, and open #998 in such a way that the real value and the closing bracket
    // complete it. The text would still be a well-formed file, so only reading it again and asking
    // for #999 tells whether it got in.
    const std::string injected = "IfcLabel('x'),$);#999=IFCWALL($,$,$,$,$,$,$,'999');#998=IFCX(IFCLABEL";
    // One property per kind, with TYPE as the place for the name under test. Each has a one-letter
    // name that the expected message must repeat. The table has a valid defining type and TYPE in
    // its defined column, so a check of the first column alone would not be enough.
    const std::string properties[] = {
        "<IFCProperty><Name>S</Name><IFCValueType PrimitiveType='real'>TYPE</IFCValueType>"
        "<NominalValue>1</NominalValue></IFCProperty>",
        "<IFCProperty Type='ListValue'><Name>L</Name><IFCValueType>TYPE</IFCValueType>"
        "<ListValue>a</ListValue></IFCProperty>",
        "<IFCProperty Type='EnumeratedValue'><Name>E</Name><IFCValueType>TYPE</IFCValueType>"
        "<EnumerationValue Referenced='1'>a</EnumerationValue></IFCProperty>",
        "<IFCProperty Type='BoundedValue'><Name>B</Name>"
        "<IFCValueType PrimitiveType='integer'>TYPE</IFCValueType>"
        "<LowerBoundValue>1</LowerBoundValue><UpperBoundValue>2</UpperBoundValue></IFCProperty>",
        "<IFCProperty Type='TableValue'><Name>T</Name><IFCDefiningValueType>IfcLabel</IFCDefiningValueType>"
        "<IFCDefinedValueType>TYPE</IFCDefinedValueType><TableValue><DefiningValue>a</DefiningValue>"
        "<DefinedValue>b</DefinedValue></TableValue></IFCProperty>",
    };
    // An entity, a type IFC2X3 lacks (IfcDate came with IFC4), no name at all.
    for (const std::string& property : properties)
        for (const std::string& type : {injected, std::string("Ifc Label"), std::string(""), std::string("IfcWall"),
                                        std::string("IfcDate")})
        {
            // The search for "TYPE" is case-sensitive, so it passes over "IFCValueType",
            // "PrimitiveType" and the Type attribute and hits only the placeholder. XmlText
            // escapes the name for XML, and the parser gives back the exact characters to be
            // tested.
            std::string xml = "<IFC><IFCPropertySet><Name>P</Name>" + property + "</IFCPropertySet></IFC>";
            xml.replace(xml.find("TYPE"), 4, KXXMLUtils::XmlText(type));
            SCOPED_TRACE(xml);
            TiXmlDocument document;
            ASSERT_TRUE(KXXMLUtils::ParseDocument(document, xml));
            IFCUserData data(*document.RootElement());
            auto file = Model();
            // Counted for each of the 5 x 5 combinations on a new model, as the export adds
            // records even when it fails.
            const size_t before = file->GetDataRecords().size();
            // Stays empty when nothing is thrown, which then fails the comparison with the
            // expected message.
            std::string thrown;
            try
            {
                IfcExport::ExportElementIfcUserData(data, *file, 20);
            }
            catch (const IFCUserDataException& e)
            {
                thrown = e.what();
            }
            // "<Name>" is 6 characters long, and the one character after it is the property's
            // name.
            const std::string name = property.substr(property.find("<Name>") + 6, 1);
            EXPECT_EQ(thrown, std::string(IfcExport::NotValueTypeMessage) + ": " + type + " (property \"" + name +
                                  "\")");
            // Checks the file through a write and a read, because a name holding ';' and '#' does
            // its damage only when the text is split into records again.
            const auto read = StepTest::ReadText(StepTest::WriteToString(*file));
            EXPECT_EQ(read->FindRecordByRef(999), nullptr);
            // Only the set, stored on the way out without its failed property.
            EXPECT_EQ(read->GetDataRecords().size(), before + 1);
        }
}

// A single value as its type holds it, in the form the type's underlying type takes, or
// the refusal naming the property: the IFC type must be an IfcValue type of the file's
// schema that the primitive type can fill, and the text a value that type can hold.
struct ValueCase
{
    // Value types differ between schemas, so each case opens a file of its own schema: IfcDate is
    // refused in IFC2X3 and written in IFC4.
    const char* schema;
    const char* primitive;
    const char* type;
    const char* text;
    // For a refusal this is the message without the property's name, which the test checks and
    // cuts off before it compares.
    std::string written; // the typed value, or the message
};

TEST(IfcExportUserData, ValuesAreWrittenOnlyAsTheirTypesHoldThem)
{
    const std::string notOfType = std::string(IfcExport::ValueNotOfTypeMessage) + ": ";
    const std::string mismatch = std::string(IfcExport::PrimitiveMismatchMessage) + ": ";
    // Rules to read from the table: an empty text is 0 for an integer, false for a boolean and
    // unknown for a logical. A whole number may fill a real type (3 becomes 3.) or a label ('5'),
    // but a real or a string may not fill an integer type. A comma is taken as the decimal point.
    // The whole text must be used ("12abc" is refused) and fit its type: the lowest 64-bit integer
    // passes, 20 nines do not, and 1e400 is beyond a double. Case counts for TRUE, but not for the
    // type's name.
    const ValueCase cases[] = {
        {"IFC2X3", "integer", "IfcInteger", "+5", "IFCINTEGER(5)"},
        {"IFC2X3", "integer", "IfcInteger", "", "IFCINTEGER(0)"},
        {"IFC2X3", "integer", "IfcInteger", "-9223372036854775808", "IFCINTEGER(-9223372036854775808)"},
        {"IFC2X3", "integer", "IfcInteger", "99999999999999999999", notOfType + "IFCINTEGER \"99999999999999999999\""},
        {"IFC2X3", "integer", "IfcInteger", "1e400", notOfType + "IFCINTEGER \"1e400\""},
        {"IFC2X3", "integer", "IfcInteger", "12abc", notOfType + "IFCINTEGER \"12abc\""},
        {"IFC2X3", "integer", "IfcInteger", "+-5", notOfType + "IFCINTEGER \"+-5\""},
        {"IFC2X3", "string", "IfcInteger", "abc", mismatch + "IFCINTEGER string"},
        {"IFC2X3", "real", "IfcInteger", "2", mismatch + "IFCINTEGER real"},
        {"IFC2X3", "integer", "IfcTimeStamp", "1700000000", "IFCTIMESTAMP(1700000000)"},
        {"IFC2X3", "real", "IfcReal", "2,5", "IFCREAL(2.5)"},
        {"IFC2X3", "real", "IfcLengthMeasure", "1e400", notOfType + "IFCLENGTHMEASURE \"1e400\""},
        {"IFC2X3", "real", "IfcReal", "nan", notOfType + "IFCREAL \"nan\""},
        {"IFC2X3", "real", "IfcReal", "-inf", notOfType + "IFCREAL \"-inf\""},
        {"IFC2X3", "real", "IfcReal", "abc", notOfType + "IFCREAL \"abc\""},
        {"IFC2X3", "string", "IfcReal", "abc", mismatch + "IFCREAL string"},
        {"IFC2X3", "integer", "IfcLengthMeasure", "3", "IFCLENGTHMEASURE(3.)"},
        {"IFC2X3", "integer", "IfcCountMeasure", "12", "IFCCOUNTMEASURE(12)"},
        {"IFC2X3", "real", "IfcCountMeasure", "2.5", "IFCCOUNTMEASURE(2.5)"},
        {"IFC2X3", "boolean", "IfcBoolean", "1", "IFCBOOLEAN(.T.)"},
        {"IFC2X3", "boolean", "IfcBoolean", "", "IFCBOOLEAN(.F.)"},
        {"IFC2X3", "boolean", "IfcBoolean", "TRUE", notOfType + "IFCBOOLEAN \"TRUE\""},
        {"IFC2X3", "boolean", "IfcBoolean", "yes", notOfType + "IFCBOOLEAN \"yes\""},
        {"IFC2X3", "string", "IfcBoolean", "abc", mismatch + "IFCBOOLEAN string"},
        {"IFC2X3", "logical", "IfcLogical", "", "IFCLOGICAL(.U.)"},
        {"IFC2X3", "logical", "IfcLogical", "0", "IFCLOGICAL(.F.)"},
        {"IFC2X3", "logical", "IfcLogical", "true", "IFCLOGICAL(.T.)"},
        {"IFC2X3", "logical", "IfcLogical", "3", notOfType + "IFCLOGICAL \"3\""},
        {"IFC2X3", "logical", "IfcLogical", "maybe", notOfType + "IFCLOGICAL \"maybe\""},
        {"IFC2X3", "boolean", "IfcLogical", "false", "IFCLOGICAL(.F.)"},
        {"IFC2X3", "integer", "IfcLabel", "5", "IFCLABEL('5')"},
        {"IFC2X3", "string", "IfcText", "it's", "IFCTEXT('it''s')"},
        {"IFC2X3", "real", "IfcComplexNumber", "1", std::string(IfcExport::NotOneValueMessage) +
                                                         ": IFCCOMPLEXNUMBER"},
        {"IFC2X3", "string", "IfcDate", "2024-01-31", std::string(IfcExport::NotValueTypeMessage) + ": IfcDate"},
        {"IFC4", "string", "IfcDate", "2024-01-31", "IFCDATE('2024-01-31')"},
        {"IFC4X3_ADD2", "integer", "IfcPositiveInteger", "7", "IFCPOSITIVEINTEGER(7)"},
        {"IFC2X3", "integer", "IfcPositiveInteger", "7", std::string(IfcExport::NotValueTypeMessage) +
                                                             ": IfcPositiveInteger"},
        {"IFC4", "real", "IFCAREAMEASURE", "4", "IFCAREAMEASURE(4.)"},
    };
    for (const ValueCase& c : cases)
    {
        SCOPED_TRACE(std::string(c.schema) + " " + c.primitive + " " + c.type + " \"" + c.text + "\"");
        // Only the value goes through XmlText; the schema, primitive and type names of the table
        // hold no characters that XML treats specially.
        const std::string xml = std::string("<IFC><IFCPropertySet><Name>Set</Name><IFCProperty><Name>P</Name>"
                                            "<IFCValueType PrimitiveType='") +
                                c.primitive + "'>" + c.type + "</IFCValueType><NominalValue>" +
                                KXXMLUtils::XmlText(c.text) + "</NominalValue></IFCProperty></IFCPropertySet></IFC>";
        TiXmlDocument document;
        ASSERT_TRUE(KXXMLUtils::ParseDocument(document, xml));
        IFCUserData data(*document.RootElement());
        // A small model is enough, as only wall #20 receives the set. It is opened anew per case,
        // so exactly one set can be expected on it.
        auto file = IfcTest::OpenText(IfcTest::WithSchema(c.schema, "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                                                                    "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W',$,"
                                                                    "$,$,$,'101');"));
        std::string written;
        try
        {
            IfcExport::ExportElementIfcUserData(data, *file, 20);
            const std::vector<std::string> sets = SetsOf(*file, 20);
            ASSERT_EQ(sets.size(), 1u);
            // From "Set: IFCPROPERTYSINGLEVALUE('P',$,IFCINTEGER(5),$)" the part after the first
            // ",$," is "IFCINTEGER(5),$)", and cutting at the last ",$)" leaves "IFCINTEGER(5)".
            // The last one is taken so that a value holding the same characters would not be cut
            // short.
            const std::string member = sets[0].substr(sets[0].find(",$,") + 3);
            written = member.substr(0, member.rfind(",$)"));
        }
        catch (const IFCUserDataException& e)
        {
            // A refusal must also leave the wall without a set.
            written = e.what();
            EXPECT_TRUE(SetsOf(*file, 20).empty());
            // The suffix  (property "P") with its leading space has 15 characters. It must stand
            // at the very end of the message, and is then removed so that the table need not
            // repeat it in each case.
            ASSERT_EQ(written.rfind(" (property \"P\")"), written.size() - 15) << written;
            written.resize(written.size() - 15);
        }
        EXPECT_EQ(written, c.written);
    }
}

// Bounds need numbers, so a string type is refused for them even though both bounds are present.
// The property before it is valid, which lets the test see what an export that fails halfway
// leaves in the file.
TEST(IfcExportUserData, ABoundedTextFailsAndKeepsTheSetUnassigned)
{
    TiXmlDocument document;
    document.Parse(
        "<IFC><IFCPropertySet><Name>Bad</Name>"
        "<IFCProperty><Name>Fine</Name><IFCValueType PrimitiveType=\"string\">IfcLabel</IFCValueType>"
        "<NominalValue>ok</NominalValue></IFCProperty>"
        "<IFCProperty Type=\"BoundedValue\"><Name>B</Name><IFCValueType PrimitiveType=\"string\">IfcLabel"
        "</IFCValueType><LowerBoundValue>a</LowerBoundValue><UpperBoundValue>b</UpperBoundValue>"
        "</IFCProperty></IFCPropertySet></IFC>");
    IFCUserData data(*document.RootElement());
    auto file = Model();
    try
    {
        // The failing property is the second one, so the first has been handled by the time the
        // exception comes.
        IfcExport::ExportElementIfcUserData(data, *file, 20);
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Non numeric bounded value");
        EXPECT_EQ(e.GetErrorCode(), 0);
    }
    // The relation is what assigns a set. None was added, so the wall shows nothing although the
    // set's record is in the file, as the next check proves.
    EXPECT_TRUE(SetsOf(*file, 20).empty());
    bool stored = false;
    for (const auto& body : Bodies(*file))
        stored = stored || body.second.find("IFCPROPERTYSET(") == 0;
    EXPECT_TRUE(stored) << "the set keeps the member written before the failure";
}

// ---- Element categories --------------------------------------------------------------------

// Slabs, roofs and shells: their quantities, and the base set written from them.
void FillHorizontal(THorizontalStructureQuantities& q)
{
    // Set takes the gross volume first and the net one second. The eight numbers are all
    // different, so a value written under a neighbour's name would be noticed.
    q.volume.Set(8, 7);
    q.perimeter = 12;
    q.area = 9;
    q.thickness = 0.2;
    q.interior_surface.net = 9.5;
    q.exterior_surface.net = 8.5;
    q.edge_surface.net = 2.4;
}

// Shared by slabs, roofs and shells. The interior surface comes out as the top one and the
// exterior as the bottom one. Whole numbers are written as STEP reals with a bare point, 8 as
// "8.".
const char* const kHorizontalSet =
    "BaseQuantities (Korvex BIM Base Quantities): "
    "IFCQUANTITYVOLUME('GrossVolume',$,$,8.) | IFCQUANTITYVOLUME('NetVolume',$,$,7.) | "
    "IFCQUANTITYLENGTH('Perimeter',$,$,12.) | IFCQUANTITYAREA('Area',$,$,9.) | "
    "IFCQUANTITYLENGTH('Thickness',$,$,0.2) | IFCQUANTITYAREA('Top Surface Area',$,$,9.5) | "
    "IFCQUANTITYAREA('Bottom Surface Area',$,$,8.5) | IFCQUANTITYAREA('Edge Surface Area',$,$,2.4)";

// Decorates four categories in one run, each element with values of its own, so that a mix-up
// between categories would show as wrong numbers on some entity.
TEST_F(Decoration, BaseQuantitiesOfEachCategory)
{
    elements.served = {ElementTypeWall, ElementTypeSlab, ElementTypeBeam, ElementTypeColumn};
    elements.listed[ElementTypeWall] = {"101"};
    elements.listed[ElementTypeSlab] = {"201"};
    elements.listed[ElementTypeBeam] = {"301"};
    elements.listed[ElementTypeColumn] = {"102"}; // any entity may carry a column's tag
    elements.fillers["101"] = [](TElementInfo& info)
    {
        // Fillers get the base type and cast it to the info of their category. The cast is
        // unchecked, so a filler must be registered under the id of an element of exactly that
        // category.
        auto& q = static_cast<TWallInfo&>(info).quantities;
        q.area = 20;
        q.length.max = 5;
        q.height.max = 3;
        q.thickness.max = 0.25;
        q.volume.Set(4, 3.5);
    };
    elements.fillers["201"] = [](TElementInfo& info) { FillHorizontal(static_cast<TSlabInfo&>(info).quantities); };
    elements.fillers["301"] = [](TElementInfo& info)
    {
        // The written surface is the sum of the five parts, 1 + 2 + 3 + 4 + 5 = 15. The volume is
        // left unset on purpose: it is still written, as 0., and not dropped.
        auto& q = static_cast<TBeamInfo&>(info).quantities;
        q.top = 1;
        q.bottom = 2;
        q.left = 3;
        q.right = 4;
        q.ends = 5;
        q.length.max = 6;
    };
    elements.fillers["102"] = [](TElementInfo& info)
    {
        auto& q = static_cast<TColumnInfo&>(info).quantities;
        q.area = 0.16;
        q.height = 2.75;
    };
    Decorate();

    // The one area of the wall, 20, is written twice, as gross and as net footprint area. The
    // maxima of length, height and thickness are the values used, the thickness under the name
    // Width.
    EXPECT_EQ(SetsOf(*file, 20),
              std::vector<std::string>{
                  "BaseQuantities (Korvex BIM Base Quantities): IFCQUANTITYLENGTH('Length',$,$,5.) | "
                  "IFCQUANTITYLENGTH('Height',$,$,3.) | IFCQUANTITYLENGTH('Width',$,$,0.25) | "
                  "IFCQUANTITYAREA('GrossFootprintArea',$,$,20.) | "
                  "IFCQUANTITYAREA('NetFootprintArea',$,$,20.) | "
                  "IFCQUANTITYVOLUME('GrossVolume',$,$,4.) | IFCQUANTITYVOLUME('NetVolume',$,$,3.5)"});
    EXPECT_EQ(SetsOf(*file, 22), std::vector<std::string>{kHorizontalSet});
    EXPECT_EQ(SetsOf(*file, 23),
              std::vector<std::string>{
                  "BaseQuantities (Korvex BIM Base Quantities): "
                  "IFCQUANTITYVOLUME('GrossVolume',$,$,0.) | IFCQUANTITYVOLUME('NetVolume',$,$,0.) | "
                  "IFCQUANTITYLENGTH('Length',$,$,6.) | IFCQUANTITYAREA('Surface Area',$,$,15.)"});
    EXPECT_EQ(SetsOf(*file, 21), std::vector<std::string>{"BaseQuantities (Korvex BIM Base Quantities): "
                                                          "IFCQUANTITYAREA('Area',$,$,0.16) | "
                                                          "IFCQUANTITYLENGTH('Height',$,$,2.75)"});
    // Every element was asked for attributes, quantities, user data and IFC data.
    EXPECT_EQ(elements.calls, (std::vector<std::string>{"list 1", "wall 101 60", "list 2", "slab 201 60",
                                                        "list 4", "beam 301 60", "list 3", "column 102 60"}));
}

// The base quantities of doors and openings: each of the sixteen in its place, with its
// measure and the value of its own field.
const struct
{
    // The table serves both ends of the test: FillOpening writes through field, and
    // OpeningQuantitiesSet builds the expected text from name and measure. The order of the rows
    // is the order expected in the file, so a row must stay where the export writes that quantity.
    const char* name;
    const char* measure;
    // Returns a reference so that a caller can assign through it. The lambdas capture nothing,
    // which lets them convert to a plain function pointer, and each spells out double& because a
    // deduced return type would be a copy.
    double& (*field)(TDoorQuantities&);
} kOpeningQuantities[] = {
    {"W/D Nominal Head Height", "LENGTH", [](TDoorQuantities& q) -> double& { return q.head_height.nominal; }},
    {"W/D Head Height on the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.head_height.reveal; }},
    {"W/D Head Height on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.head_height.opposite; }},
    {"W/D Nominal Sill Height", "LENGTH", [](TDoorQuantities& q) -> double& { return q.sill_height.nominal; }},
    {"W/D Sill Height on the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.sill_height.reveal; }},
    {"W/D Sill Height on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.sill_height.opposite; }},
    {"W/D Opening Width on the Reveal Side", "LENGTH", [](TDoorQuantities& q) -> double& { return q.reveal.width; }},
    {"W/D Opening Height on the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.reveal.height; }},
    {"W/D Opening Width on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.opposite.width; }},
    {"W/D Opening Height on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.opposite.height; }},
    {"Nominal W/D Opening Width on the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.nominal_reveal.width; }},
    {"Nominal W/D Opening Height on the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.nominal_reveal.height; }},
    {"Nominal W/D Opening Width on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.nominal_opposite.width; }},
    {"Nominal W/D Opening Height on the Side Opposite to the Reveal Side", "LENGTH",
     [](TDoorQuantities& q) -> double& { return q.nominal_opposite.height; }},
    {"Net Volume", "VOLUME", [](TDoorQuantities& q) -> double& { return q.volume.net; }},
    {"Gross Volume", "VOLUME", [](TDoorQuantities& q) -> double& { return q.volume.gross; }},
    {"Surface Area", "AREA", [](TDoorQuantities& q) -> double& { return q.surface.net; }},
};

// Quantity k of the table holds k + 1 (and the gross surface, which no quantity reads, 99).
void FillOpening(TDoorQuantities& quantities)
{
    // Each value is the row's position counted from 1, so the nominal head height holds 1 and the
    // last row, the surface area, 17. A quantity read from the wrong field therefore shows the
    // number of the field it came from.
    for (size_t k = 0; k < std::size(kOpeningQuantities); ++k)
        kOpeningQuantities[k].field(quantities) = static_cast<double>(k + 1);
    // The net surface is the one to be written; if the export read the gross one, 99 would appear
    // in the text.
    quantities.surface.gross = 99;
}

std::string OpeningQuantitiesSet()
{
    // Builds " IFCQUANTITYLENGTH('W/D Nominal Head Height',$,$,1.)" for the first row and so on.
    // The point added after the integer is the way a whole real is written in the file.
    std::string set = "BaseQuantities (Korvex BIM Base Quantities):";
    for (size_t k = 0; k < std::size(kOpeningQuantities); ++k)
        set += std::string(k == 0 ? " " : " | ") + "IFCQUANTITY" + kOpeningQuantities[k].measure + "('" +
               kOpeningQuantities[k].name + "',$,$," + std::to_string(k + 1) + ".)";
    return set;
}

// Doors and openings, skylights, roofs and shells: each category's base quantities under
// their own names, assigned to the element's entity.
TEST_F(Decoration, OpeningsSkylightsRoofsAndShellsGetTheirBaseQuantities)
{
    // The common model has no door, opening or roof, so this test brings its own. The skylight is
    // an IFCWINDOW and the shell an IFCSLAB: the element is matched by its Tag, and the host's
    // category decides which quantities it gets.
    file = IfcTest::OpenText(IfcTest::WithSchema(
        "IFC2X3", "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                  "#40=IFCDOOR('0aaaaaaaaaaaaaaaaaaaah',#6,'D',$,$,$,$,'701',$,$);\n"
                  "#41=IFCOPENINGELEMENT('0aaaaaaaaaaaaaaaaaaaai',#6,'O',$,$,$,$,'1201');\n"
                  "#42=IFCWINDOW('0aaaaaaaaaaaaaaaaaaaaj',#6,'Sk',$,$,$,$,'901',$,$);\n"
                  "#43=IFCROOF('0aaaaaaaaaaaaaaaaaaaak',#6,'R',$,$,$,$,'551',$);\n"
                  "#44=IFCSLAB('0aaaaaaaaaaaaaaaaaaaal',#6,'Sh',$,$,$,$,'661',$);"));
    const struct
    {
        const char* name;
        TElementType type;
        const char* tag;
        // The record id of the entity whose Tag is the case's tag; the sets are looked up by it.
        int64_t entity;
        std::function<void(TElementInfo&)> fill;
        std::string set;
    } cases[] = {
        {"door", ElementTypeDoor, "701", 40,
         [](TElementInfo& info) { FillOpening(static_cast<TDoorInfo&>(info).quantities); }, OpeningQuantitiesSet()},
        {"opening", ElementTypeOpening, "1201", 41,
         [](TElementInfo& info) { FillOpening(static_cast<TOpeningInfo&>(info).quantities); },
         OpeningQuantitiesSet()},
        {"skylight", ElementTypeSkylight, "901", 42,
         [](TElementInfo& info)
         {
             auto& q = static_cast<TSkylightInfo&>(info).quantities;
             q.header_height = 2.1;
             q.sill_height = 0.9;
             q.height = 1.2;
             q.width = 0.8;
             q.volume = 0.05;
             q.surface = 0.96;
         },
         "BaseQuantities (Korvex BIM Base Quantities): IFCQUANTITYLENGTH('W/D Nominal Head Height',$,$,2.1) | "
         "IFCQUANTITYLENGTH('W/D Nominal Sill Height',$,$,0.9) | IFCQUANTITYLENGTH('W/D Opening Height',$,$,1.2) | "
         "IFCQUANTITYLENGTH('W/D Opening Width',$,$,0.8) | IFCQUANTITYVOLUME('Net Volume',$,$,0.05) | "
         "IFCQUANTITYAREA('Surface Area',$,$,0.96)"},
        {"roof", ElementTypeRoof, "551", 43,
         [](TElementInfo& info) { FillHorizontal(static_cast<TRoofInfo&>(info).quantities); }, kHorizontalSet},
        {"shell", ElementTypeShell, "661", 44,
         [](TElementInfo& info) { FillHorizontal(static_cast<TShellInfo&>(info).quantities); }, kHorizontalSet},
    };
    // The five categories are set up together and decorated in one run, so a category that wrote
    // to another's entity would be found out. The checks follow in a loop of their own, after the
    // run.
    for (const auto& c : cases)
    {
        elements.served.insert(c.type);
        elements.listed[c.type] = {c.tag};
        elements.fillers[c.tag] = c.fill;
    }
    Decorate();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Compares only the base quantities. Other sets that a category may add to its entity are
        // left out by Named and do not matter here.
        EXPECT_EQ(Named(SetsOf(*file, c.entity), "BaseQuantities"), std::vector<std::string>{c.set});
    }
}

// Wall 101 has two layers and wall 102 none. The host knows a name for material 7 only, so the
// layer of material 8 is written under "Unknown", both in the component quantities and in the
// report's columns.
TEST_F(Decoration, LayersBecomeComponentQuantitiesAndReportEntries)
{
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101", "102"};
    elements.fillers["101"] = [](TElementInfo& info) { TwoLayers(static_cast<TWallInfo&>(info).quantities); };
    attributes.names["14_7"] = "Concrete";
    const std::vector<std::string> report = Decorate();

    const std::vector<std::string> components = Named(SetsOf(*file, 20), "Component Quantities");
    // One complex quantity per layer, with the surface first and the volume second: 2. and 1.5 for
    // the first layer, 4. and 3. for the second.
    EXPECT_EQ(components, std::vector<std::string>{
                              "Component Quantities (Korvex BIM Components Quantities): COMPLEX Concrete "
                              "[IFCQUANTITYAREA('Projected Component/Skin Area',$,$,2.) | "
                              "IFCQUANTITYVOLUME('Skin/Component Volume',$,$,1.5)] | COMPLEX Unknown "
                              "[IFCQUANTITYAREA('Projected Component/Skin Area',$,$,4.) | "
                              "IFCQUANTITYVOLUME('Skin/Component Volume',$,$,3.)]"});
    // The wall without layers: base quantities only, no entry.
    EXPECT_TRUE(Named(SetsOf(*file, 21), "Component Quantities").empty());
    // Each material takes two columns, volume and surface, and each layer one row that fills only
    // its own material's pair. The first row has its values under Concrete and two empty cells at
    // the end; the second has two empty cells and then 3 and 4 under Unknown. A row starts with
    // the entity's record id, 20, and its Tag.
    EXPECT_EQ(report,
              (std::vector<std::string>{
                  "\"ifc element id\";\"element guid\";\"vol Concrete\";\"sur Concrete\";\"vol Unknown\";"
                  "\"sur Unknown\"",
                  "20;\"101\";1.500000;2.000000;;", "20;\"101\";;;3.000000;4.000000"}));
}

// Two walls with the same two materials need four names but cause only two requests, one per
// material. Material 8 is in this list too: an answer without a name is remembered as well and not
// asked for again.
TEST_F(Decoration, MaterialNamesAreAskedOnceEach)
{
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101", "102"};
    const auto layers = [](TElementInfo& info) { TwoLayers(static_cast<TWallInfo&>(info).quantities); };
    elements.fillers["101"] = layers;
    elements.fillers["102"] = layers;
    attributes.names["14_7"] = "Concrete";
    Decorate();
    // The walls set no structure, so the user data is asked for with an empty id, once per wall:
    // the cache does not cover an unset id. The materials are listed once, at the end of the run.
    EXPECT_EQ(attributes.calls, (std::vector<std::string>{"get 14 7 0", "get 14 8 0", "userdata 14 ",
                                                          "userdata 14 ", "list 14 0"}));
}

// User data is fetched once per attribute and used for every element that refers to it. A
// composite is looked up as type 5 by its id, any other structure id here as a material, type 14.
// The slab's material 7 is also in the list of materials, so its data serves the slab first and
// the material records later.
TEST_F(Decoration, StructureAndMaterialUserDataAreCachedPerAttribute)
{
    elements.served = {ElementTypeWall, ElementTypeSlab};
    elements.listed[ElementTypeWall] = {"101", "102"};
    elements.listed[ElementTypeSlab] = {"201"};
    const auto composite = [](TElementInfo& info)
    {
        auto& structure = static_cast<TWallInfo&>(info).attributes.structure;
        structure.structure_type = TElementStructure::Composite;
        structure.structure_id = "C1";
    };
    elements.fillers["101"] = composite;
    elements.fillers["102"] = composite;
    // The structure type keeps its default, which leads to a material lookup: the slab gets the
    // user data of material 7.
    elements.fillers["201"] = [](TElementInfo& info)
    { static_cast<TSlabInfo&>(info).attributes.structure.structure_id = 7; };
    attributes.userData["5_C1"] = "<KorvexUserData><CustomProperties><Psets><Pset Name=\"Sandwich\"><P "
                                  "Name=\"layers\">3</P></Pset></Psets>"
                                  "</CustomProperties></KorvexUserData>";
    attributes.userData["14_7"] =
        "<KorvexUserData><Properties><Unique><Manufacturer>Cement Co</Manufacturer></Unique></Properties>"
        "</KorvexUserData>";
    // The ids come as a string or as a number, and both must reach the same key: "7" finds what
    // the slab already fetched, and 8 is asked for as "8".
    attributes.materials = {
        {Json::Value("7"), "Concrete"}, {Json::Value(8), "Brick"}, {Json::Value("9"), "Glass"}};
    Decorate();

    const std::vector<std::string> sandwich = {"Sandwich: IFCPROPERTYSINGLEVALUE('layers',$,IFCTEXT('3'),$)"};
    EXPECT_EQ(Named(SetsOf(*file, 20), "Sandwich"), sandwich);
    EXPECT_EQ(Named(SetsOf(*file, 21), "Sandwich"), sandwich);
    const std::vector<std::string> cement = {
        "Korvex Attribute properties: IFCPROPERTYSINGLEVALUE('Manufacturer',$,IFCLABEL('Cement Co'),$) | "
        "IFCPROPERTYSINGLEVALUE('guid',$,IFCLABEL(''),$)"};
    EXPECT_EQ(Named(SetsOf(*file, 22), "Korvex Attribute properties"), cement);
    // Both materials named Concrete share one set; Brick has no user data, Glass no record.
    EXPECT_EQ(SetsOf(*file, 30), cement);
    EXPECT_EQ(SetsOf(*file, 32), cement);
    // Counts the relations with exactly two objects. There is one, for the two Concrete records;
    // the walls' equal Sandwich sets are related one wall at a time, or the count would be higher.
    size_t concreteSets = 0;
    for (const StepRecord& record : file->GetDataRecords())
        if (record.GetEntityName() == "IFCRELDEFINESBYPROPERTIES" &&
            record.GetArguments()[4].GetItems().size() == 2)
            ++concreteSets;
    EXPECT_EQ(concreteSets, 1u);
    EXPECT_TRUE(SetsOf(*file, 31).empty());
    // The composite is asked for once although two walls use it, and material 7 once although the
    // slab and the material list both need it. Material 9 is not asked for, because no record in
    // the file is named Glass.
    EXPECT_EQ(attributes.calls,
              (std::vector<std::string>{"userdata 5 C1", "userdata 14 7", "list 14 0", "userdata 14 8"}));
}

// Library parts carry the ids of their object and its type in "Object instance", and their stored
// parameters in "Object parameters". The window has both kinds; the object has no parameters, and
// the lamp has no filler at all, so the test also shows what is written for default values.
TEST_F(Decoration, LibraryPartsGetInstanceParametersAndObjectQuantities)
{
    elements.served = {ElementTypeWindow, ElementTypeObject, ElementTypeLamp};
    elements.listed[ElementTypeWindow] = {"401"};
    elements.listed[ElementTypeObject] = {"501"};
    elements.listed[ElementTypeLamp] = {"601"};
    elements.fillers["401"] = [](TElementInfo& info)
    {
        auto& window = static_cast<TWindowInfo&>(info);
        window.attributes.object = "obj-1";
        // The bytes C3 A9 are U+00E9 in UTF-8 and must arrive in the file as \X2\00E9\X0\.
        window.attributes.object_type = "type-\xC3\xA9";
        TParametersStorage& parameters = window.attributes.storage;
        TParameter width;
        width.name = "A";
        width.kind = TParameter::KindNumber;
        width.value = 0.9;
        parameters.records.push_back(width);
        TParameter label;
        label.name = "label";
        label.kind = TParameter::KindString;
        // A record of a string parameter holds an index into the storage's strings, not the text,
        // so the string has to be added first to get that index.
        label.index = parameters.AddStringParam(std::wstring(L"left"));
        parameters.records.push_back(label);
        TParameter grid;
        grid.name = "grid";
        // Kind is a set of flags: the array flag says that the values lie in the storage's shared
        // list, the other what they are. With first 0, two rows and two columns the parameter
        // takes the four values 1 to 4. They are written as one flat list, and "cols 2" in the
        // description lets a reader restore the rows.
        grid.kind = TParameter::KindArray | TParameter::KindNumber;
        grid.rows = 2;
        grid.columns = 2;
        grid.first = 0;
        parameters.values = {1, 2, 3, 4};
        parameters.records.push_back(grid);
        window.quantities.surface.net = 1.2;
    };
    elements.fillers["501"] = [](TElementInfo& info)
    {
        auto& object = static_cast<TObjectInfo&>(info);
        object.quantities.volume = 0.5;
        object.quantities.surface = 3;
        object.attributes.object = "chair";
    };
    Decorate();

    const std::vector<std::string> window = SetsOf(*file, 24);
    // Stops here if the number differs, because the lines below index the vector. The text printed
    // shows which sets were there.
    ASSERT_EQ(window.size(), 3u) << testing::PrintToString(window);
    EXPECT_NE(window[0].find("IFCQUANTITYAREA('Surface Area',$,$,1.2)"), std::string::npos) << window[0];
    EXPECT_EQ(window[1], "Object instance: IFCPROPERTYSINGLEVALUE('Object Id',$,IFCLABEL('obj-1'),$) | "
                         "IFCPROPERTYSINGLEVALUE('Object Type Id',$,IFCLABEL('type-\\X2\\00E9\\X0\\'),$)");
    EXPECT_EQ(window[2],
              "Object parameters: IFCPROPERTYSINGLEVALUE('A',$,IFCREAL(0.9),$) | "
              "IFCPROPERTYSINGLEVALUE('label',$,IFCLABEL('left'),$) | "
              "IFCPROPERTYLISTVALUE('grid','cols 2',(IFCREAL(1.),IFCREAL(2.),IFCREAL(3.),IFCREAL(4.)),$)");
    // For an object the instance set comes before the base quantities, while for the window it
    // comes after them. A type id that was not given is written as an empty label, and no
    // parameter set is added for an empty storage.
    EXPECT_EQ(SetsOf(*file, 25),
              (std::vector<std::string>{
                  "Object instance: IFCPROPERTYSINGLEVALUE('Object Id',$,IFCLABEL('chair'),$) | "
                  "IFCPROPERTYSINGLEVALUE('Object Type Id',$,IFCLABEL(''),$)",
                  "BaseQuantities (Korvex BIM Base Quantities): "
                  "IFCQUANTITYVOLUME('Net Volume',$,$,0.5) | IFCQUANTITYAREA('Surface Area',$,$,3.)"}));
    // The lamp comes through the object handler's getter, as an object.
    EXPECT_EQ(Named(SetsOf(*file, 26), "BaseQuantities").size(), 1u);
    // Lamps are listed as a category of their own, before the objects, but each lamp is then
    // requested as an object, as "object 601 60" shows.
    EXPECT_EQ(elements.calls, (std::vector<std::string>{"list 8", "window 401 60", "list 10", "object 601 60",
                                                        "list 11", "object 501 60"}));
}

// Since lamps are fetched through the object handler, a host that serves lamps but no objects
// cannot deliver them. The category is then passed over before it is even listed, so no call is
// recorded.
TEST_F(Decoration, LampsWithoutAnObjectHandlerAreSkipped)
{
    elements.served = {ElementTypeLamp};
    elements.listed[ElementTypeLamp] = {"601"};
    Decorate();
    EXPECT_TRUE(elements.calls.empty()) << testing::PrintToString(elements.calls);
    EXPECT_TRUE(SetsOf(*file, 26).empty());
}

// The first listed element is the failing one, so this shows that the run goes on after a failure.
// Decorate must not throw, and wall 101 stays without any set, not with a partial one.
TEST_F(Decoration, AHostFailureLeavesOnlyThatElementUndecorated)
{
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101", "102"};
    elements.failing = {"101"};
    Decorate();
    EXPECT_TRUE(SetsOf(*file, 20).empty());
    EXPECT_EQ(Named(SetsOf(*file, 21), "BaseQuantities").size(), 1u);
}

// Elements the decoration cannot take are skipped one by one, and the others of the same
// list are still decorated: an id too long for an element record (40 digits or more, a Tag
// the file can hold) ends only its own element, a wall's as an object's, and an entity left
// with fewer than 8 arguments has no Tag to decorate by.
TEST_F(Decoration, ElementsThatCannotBeTakenAreSkippedAndTheOthersDecorated)
{
    const std::string forty(40, '7');
    const struct
    {
        const char* name;
        // Inserted as further lines of the data section, so each must be a complete record with an
        // id the model does not use.
        std::string records; // added to the model
        // Alters the parsed file where a state cannot be had from the text of the case; null when
        // there is nothing to alter.
        std::function<void(IfcStepFile&)> change;
        TElementType type;
        std::vector<std::string> listed;
        int64_t skipped;   // the entity that gets nothing
        int64_t decorated; // the listed one that is decorated
        // The full list of calls expected. The skipped element does not appear in it: the host is
        // never asked for an element the run cannot take.
        std::vector<std::string> calls;
    } cases[] = {
        {"a wall's id of 40 digits", "#40=IFCWALL('0aaaaaaaaaaaaaaaaaaaah',#6,'L',$,$,$,$,'" + forty + "');\n", nullptr,
         ElementTypeWall, {forty, "101"}, 40, 20, {"list 1", "wall 101 60"}},
        {"an object's id of 41 digits",
         "#41=IFCFURNISHINGELEMENT('0aaaaaaaaaaaaaaaaaaaai',#6,'L',$,$,$,$,'" + forty + "1');\n", nullptr,
         ElementTypeObject, {forty + "1", "501"}, 41, 25, {"list 11", "object 501 60"}},
        {"an entity of 7 arguments", "",
         [](IfcStepFile& file) { file.FindRecordByRef(21)->GetArguments().resize(7); }, ElementTypeWall,
         {"102", "101"}, 21, 20, {"list 1", "wall 101 60"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The header section ends with ENDSEC; as well, so the search for the data section's end
        // has to start at "DATA;". The text is split there and the case's record goes in between.
        file = IfcTest::OpenText(kModel.substr(0, kModel.find("ENDSEC;", kModel.find("DATA;"))) + c.records +
                                 kModel.substr(kModel.find("ENDSEC;", kModel.find("DATA;"))));
        if (c.change)
            c.change(*file);
        // The cases share one fixture, so the calls of the case before must go. Replacing served
        // is enough to keep that case's category out, even though its ids are still in listed.
        elements.calls.clear();
        elements.served = {c.type};
        elements.listed[c.type] = c.listed;
        ASSERT_NO_THROW(Decorate());
        EXPECT_EQ(elements.calls, c.calls);
        EXPECT_TRUE(SetsOf(*file, c.skipped).empty());
        EXPECT_EQ(Named(SetsOf(*file, c.decorated), "BaseQuantities").size(), 1u);
    }
}

// ---- Progress ------------------------------------------------------------------------------

struct RecordingListener : MKXProgressListener
{
    // Each reported value in order, including the one that was answered with false.
    std::vector<double> values;
    // The default can never equal an index, so the listener then lets the run go on to its end.
    size_t answerFalseAt = SIZE_MAX; // the index of the call answered false
    bool SetProgressValue(double value, double max, double min) override
    {
        // The export reports on a scale from 0 to 1, whatever the amount of work.
        EXPECT_EQ(max, 1.0);
        EXPECT_EQ(min, 0.0);
        values.push_back(value);
        // The value has just been added, so size() - 1 is the index of this call, counted from 0.
        return values.size() - 1 != answerFalseAt;
    }
    double GetCurrentProgressPercentage() const override { return 0; }
};

// With no category served and the material list failing, the file must stay as it was; the last id
// shows that no record was added. Progress still moves, by one report at the end of each category.
TEST_F(Decoration, WithoutTypedHandlersOnlyTheCategoriesReport)
{
    attributes.listResult = 1;
    const int64_t before = file->GetLastId();
    RecordingListener listener;
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(*file, &listener);
    EXPECT_EQ(file->GetLastId(), before);
    ASSERT_EQ(listener.values.size(), 11u);
    // The scale is cut into twelfths, and the eleven categories take 1/12 to 11/12. The last
    // twelfth is not reported here.
    for (size_t i = 0; i < listener.values.size(); ++i)
        EXPECT_DOUBLE_EQ(listener.values[i], (i + 1) / 12.0);
}

// A category's twelfth is shared out over its listed ids, found or not. An id without an entity
// moves the count on but sends no report of its own.
TEST_F(Decoration, IdsWithoutAnEntityCountButReportNothing)
{
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101", "999", "102"};
    RecordingListener listener;
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(*file, &listener);
    ASSERT_GE(listener.values.size(), 3u);
    // The first of three ids gives a third of the first twelfth. The second, 999, has no entity,
    // so there is no report for 2/3. The third gives 3/3 of the twelfth, and the end of the
    // category repeats that value. With the ten other categories this makes 2 + 1 + 10 = 13
    // reports.
    EXPECT_DOUBLE_EQ(listener.values[0], (1.0 / 3) / 12);
    EXPECT_DOUBLE_EQ(listener.values[1], 1.0 / 12);
    EXPECT_DOUBLE_EQ(listener.values[2], 1.0 / 12);
    EXPECT_EQ(listener.values.size(), 13u);
    EXPECT_EQ(elements.calls, (std::vector<std::string>{"list 1", "wall 101 60", "wall 102 60"}));
}

// Elements listed by the host that no entity answers to are decorated with nothing; one
// log line tells how many and why: the slab's entity carries no Tag, and an id that is
// neither an integer nor a 36-character id is never looked up.
TEST_F(Decoration, SkippedElementsAreCountedInOneLogLine)
{
    // The slab has the Tag argument but it is unset ($), so the listed id 201 matches nothing. The
    // wall is an ordinary one and is there to be decorated.
    file = IfcTest::OpenText(IfcTest::WithSchema(
        "IFC2X3", "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                  "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W1',$,$,$,$,'101');\n"
                  "#22=IFCSLAB('0aaaaaaaaaaaaaaaaaaaac',#6,'S',$,$,$,$,$,.FLOOR.);"));
    elements.served = {ElementTypeWall, ElementTypeSlab};
    // Three ids are listed in all: 101 is found, "W-7" is turned away for its form, and 201 has
    // the right form but no entity. That gives the "2 of 3" and the two separate reasons in the
    // log line.
    elements.listed[ElementTypeWall] = {"101", "W-7"};
    elements.listed[ElementTypeSlab] = {"201"};
    // Capturing must start before the run and the text must be read before Drop ends it.
    LoggerTestAccess::CaptureConsole();
    Decorate();
    const std::string log = LoggerTestAccess::Console();
    LoggerTestAccess::Drop();
    EXPECT_NE(log.find("IFC export decoration: 2 of 3 listed elements skipped: 1 whose id no entity of the file "
                       "has as its Tag (a Tag that is unset, or neither an integer nor a 36-character id, is not "
                       "looked up), 1 whose id is neither an integer nor a 36-character id"),
              std::string::npos)
        << log;
    // No wall "W-7" and no slab 201 is requested: both are sorted out by the file's Tags before
    // the host is asked for the element.
    EXPECT_EQ(elements.calls, (std::vector<std::string>{"list 1", "wall 101 60", "list 2"}));

    // Every listed element found: no such line.
    file = Model();
    // The second run uses the same fixture, so the calls and lists of the first are replaced. The
    // slab category is still served but now lists nothing, which must not count as skipped.
    elements.calls.clear();
    elements.listed[ElementTypeSlab].clear();
    elements.listed[ElementTypeWall] = {"101"};
    LoggerTestAccess::CaptureConsole();
    Decorate();
    EXPECT_EQ(LoggerTestAccess::Console().find("listed elements skipped"), std::string::npos);
    LoggerTestAccess::Drop();
}

// The materials step against the stand-in host's own attribute handler, which answers a
// list asked without the array flag as an object keyed by id, and with it as an array.
TEST_F(Decoration, MaterialsTakeTheUserDataTheStandInHostHolds)
{
    // A host that adds the given flags to what it is asked with.
    struct StandinHost : StandinAttributeHandler
    {
        // The extra flags are kept in the handler, so the export itself can go on asking without
        // the array flag and still get either form of answer.
        StandinHost(Json::Value& model, int extraFlags) : StandinAttributeHandler(model), extra(extraFlags) {}
        int ListAttributes(TAttributeType type, int flags, Json::Value& out) override
        {
            // The flags are joined to those of the caller, never taken away, so what the export
            // asks for remains in force.
            return StandinAttributeHandler::ListAttributes(type, flags | extra, out);
        }
        int extra;
    };
    // The same expectations run against both forms of the list, so the materials step must not
    // depend on which one a host returns.
    const struct
    {
        const char* form;
        int extraFlags;
    } cases[] = {{"keyed by id", 0}, {"array", AttributeHandlerBase::FlagArray}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.form);
        Json::Value model = KorvexTest::ParseJson(
            R"({"building_materials": [{"index": 1, "name": "Concrete"}, {"index": 2, "name": "Brick"},
                                       {"index": 3, "name": "Glass"}]})");
        StandinHost host(model, c.extraFlags);
        KorvexUserData cement;
        ASSERT_EQ(cement.ReadFromMemory("<KorvexUserData><Properties><Unique><Manufacturer>Cement Co"
                                        "</Manufacturer><guid>g-1</guid></Unique></Properties></KorvexUserData>"),
                  0);
        // Material 1 gets Unique properties and material 2 a custom Pset, so the two ways of
        // writing user data both pass through the materials step.
        ASSERT_EQ(host.SetAttributeUserData(AttributeType_BuildingMaterial, "1", cement), 0);
        KorvexUserData clay;
        ASSERT_EQ(clay.ReadFromMemory("<KorvexUserData><CustomProperties><Psets><Pset Name=\"Clay\"><P "
                                      "Name=\"fired\">yes</P></Pset></Psets></CustomProperties></KorvexUserData>"),
                  0);
        ASSERT_EQ(host.SetAttributeUserData(AttributeType_BuildingMaterial, "2", clay), 0);
        Json::Value listed;
        ASSERT_EQ(host.ListAttributes(AttributeType_BuildingMaterial, 0, listed), 0);
        // Makes sure that the host really answers in the form this case is named for. Without it
        // both cases could run on the same form and still pass.
        ASSERT_EQ(listed["attributes"].isArray(), c.extraFlags != 0);

        file = Model();
        // The element handler serves nothing here, so whatever is added to the file comes from the
        // materials step.
        IfcExport exporter(elements, host);
        exporter.DecorateStepFile(*file, nullptr);
        const std::vector<std::string> concrete = {
            "Korvex Attribute properties: IFCPROPERTYSINGLEVALUE('Manufacturer',$,IFCLABEL('Cement Co'),$) | "
            "IFCPROPERTYSINGLEVALUE('guid',$,IFCLABEL('g-1'),$)"};
        EXPECT_EQ(SetsOf(*file, 30), concrete);
        EXPECT_EQ(SetsOf(*file, 32), concrete);
        EXPECT_EQ(SetsOf(*file, 31),
                  std::vector<std::string>{"Clay: IFCPROPERTYSINGLEVALUE('fired',$,IFCTEXT('yes'),$)"});
    }
}

// The listener refuses at the very first report, which comes after wall 101 is done. Stopping is
// told by an exception with its own code, not by a return value, and the sets written so far are
// not taken back. Wall 102 was not reached.
TEST_F(Decoration, AListenerThatStopsAbortsAndKeepsTheRecordsAdded)
{
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101", "102"};
    RecordingListener listener;
    listener.answerFalseAt = 0;
    IfcExport exporter(elements, attributes);
    try
    {
        exporter.DecorateStepFile(*file, &listener);
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_EQ(e.GetErrorCode(), StepFile::kAbortedCode);
        EXPECT_STREQ(e.what(), "Aborted");
    }
    EXPECT_EQ(Named(SetsOf(*file, 20), "BaseQuantities").size(), 1u);
    EXPECT_TRUE(SetsOf(*file, 21).empty());
}

// ---- The report ----------------------------------------------------------------------------

struct ReportCase
{
    const char* name;
    // The order counts: it decides the order of the rows and, by first use, that of the material
    // columns.
    std::vector<std::pair<std::string, double>> layers; // material id and volume of each layer of wall 101
    std::map<std::string, std::string> names;           // "14_ID" to the host's name
    // The whole text of the report with its CR LF line ends, so a change in number format or line
    // end is noticed as well.
    std::string expected;
};

void PrintTo(const ReportCase& c, std::ostream* out)
{
    *out << c.name;
}

std::string ReportCaseName(const testing::TestParamInfo<ReportCase>& info)
{
    return info.param.name;
}

class Report : public testing::TestWithParam<ReportCase>
{
};

// Runs a decoration of one wall with the case's layers and compares the report byte for byte, once
// from a stream and once from a file.
TEST_P(Report, ListsEveryLayerInItsMaterialsColumns)
{
    const ReportCase& c = GetParam();
    RecordingElementHandler elements;
    RecordingAttributeHandler attributes;
    attributes.names = c.names;
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101"};
    // Captures the case by reference, which holds because the case outlives the decoration that
    // calls the filler.
    elements.fillers["101"] = [&](TElementInfo& info)
    {
        for (const auto& layer : c.layers)
        {
            TLayerQuantity& added = static_cast<TWallInfo&>(info).quantities.AddLayer();
            added.building_material = layer.first;
            added.volume = layer.second;
            // The same surface for all layers; the cases tell their rows apart by volume.
            added.surface = 2;
        }
    };
    auto file = Model();
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(*file, nullptr);
    std::string text;
    StringOutputStream stream(text);
    exporter.WriteQuantitiesReport(stream);
    EXPECT_EQ(text, c.expected);

    // The file form is the same text.
    KorvexTest::TempDir folder;
    // The report is written a second time by the same exporter, so this also shows that writing it
    // does not use up the gathered layers.
    exporter.WriteQuantitiesReportFile(KorvexTest::W(folder.File("report.csv")));
    EXPECT_EQ(KorvexTest::ReadFileBytes(folder.File("report.csv")), c.expected);
}

// The rows keep the order of the layers, and a material used again gets a row of its own: Concrete
// has rows for 1, 3 and 0.125 but a single pair of columns. Numbers have six decimals. Quotes
// inside a name are doubled within the quoted cell, and text stays UTF-8. The literals are split
// after \xBD because the following "e" would otherwise be read as a further hex digit.
const ReportCase kReportCases[] = {
    {"NoLayersIsTheHeaderAlone", {}, {}, "\"ifc element id\";\"element guid\"\r\n"},
    {"MaterialsInOrderOfFirstUse",
     {{"1", 1}, {"2", 1.5}, {"1", 3}, {"1", 0.125}},
     {{"14_1", "Concrete"}},
     "\"ifc element id\";\"element guid\";\"vol Concrete\";\"sur Concrete\";\"vol Unknown\";\"sur "
     "Unknown\"\r\n"
     "20;\"101\";1.000000;2.000000;;\r\n"
     "20;\"101\";;;1.500000;2.000000\r\n"
     "20;\"101\";3.000000;2.000000;;\r\n"
     "20;\"101\";0.125000;2.000000;;\r\n"},
    {"QuotesInNamesAreDoubled",
     {{"3", 1}},
     {{"14_3", "Say \"hi\""}},
     "\"ifc element id\";\"element guid\";\"vol Say \"\"hi\"\"\";\"sur Say \"\"hi\"\"\"\r\n"
     "20;\"101\";1.000000;2.000000\r\n"},
    {"NamesAreUtf8",
     {{"4", 1}},
     {{"14_4", "\xC5\xBD"
               "elezobeton"}},
     "\"ifc element id\";\"element guid\";\"vol \xC5\xBD"
     "elezobeton\";\"sur \xC5\xBD"
     "elezobeton\"\r\n"
     "20;\"101\";1.000000;2.000000\r\n"},
};

INSTANTIATE_TEST_SUITE_P(IfcExport, Report, testing::ValuesIn(kReportCases), ReportCaseName);

// Rows as Python's csv module reads the report (";" as separator).
std::vector<std::vector<std::string>> CsvRows(const std::string& path)
{
    // Python prints each row as one line of ASCII: the cells are joined by the control character
    // 1F, and unicode_escape then turns it and any line break inside a cell into visible escapes.
    // A cell with a line break thus stays on its row's line and can be told from the end of a row.
    const KorvexTest::CommandResult read = KorvexTest::RunCommand(
        {"python3", "-c",
         "import csv, sys\n"
         "for row in csv.reader(open(sys.argv[1], encoding='utf-8', newline=''), delimiter=';'):\n"
         "    print('\\x1f'.join(row).encode('unicode_escape').decode('ascii'))\n",
         path});
    EXPECT_EQ(read.exitCode, 0) << read.output;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(read.output);
    for (std::string line; std::getline(lines, line);)
    {
        std::vector<std::string> cells;
        size_t start = 0;
        // The separator arrives as the four characters \x1f, not as one byte, hence the step of 4.
        // The text after the last separator is the last cell and is added after the loop, so a row
        // always has at least one cell, possibly an empty one.
        for (size_t at; (at = line.find("\\x1f", start)) != std::string::npos; start = at + 4)
            cells.push_back(line.substr(start, at - start));
        cells.push_back(line.substr(start));
        rows.push_back(cells);
    }
    return rows;
}

// Tags and names holding the separator, quotes and line breaks keep their cells: a
// spreadsheet reads the table as written (Python's csv module stands in for it).
TEST(IfcExportReport, TextCellsAreQuotedSoThatEveryColumnStays)
{
    RecordingElementHandler elements;
    RecordingAttributeHandler attributes;
    // Tags the file is looked up by: 36 characters, as host GUIDs are.
    const auto tag = [](const std::string& start) { return start + std::string(36 - start.size(), 'x'); };
    // The starts hold the characters that matter in a table: the separator, quotes around a word,
    // a single quote mark and a separator in first place. The plain one is for comparison.
    const std::string tags[] = {tag("a;b"), tag("say \"hi\""), tag("\""), tag(";"), tag("plain")};
    attributes.names["14_1"] = "Beton; \"C25\"";
    elements.served = {ElementTypeWall};
    for (const std::string& tag : tags)
    {
        elements.listed[ElementTypeWall].push_back(tag);
        elements.fillers[tag] = [](TElementInfo& info)
        {
            TLayerQuantity& layer = static_cast<TWallInfo&>(info).quantities.AddLayer();
            layer.building_material = 1;
            layer.volume = 1.5;
            layer.surface = 2;
        };
    }
    std::string records = "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n";
    // The walls take the ids 20, 21 and so on in the order of the tags, and the index at the end
    // keeps their GUIDs apart. EscapeText brings each tag into the form of a STEP string.
    for (size_t i = 0; i < std::size(tags); ++i)
        records += "#" + std::to_string(20 + i) + "=IFCWALL('0aaaaaaaaaaaaaaaaaaaa" + std::to_string(i) + "',#6,'W',$,$,$,$,'" +
                   StepArgument::EscapeText(KorvexTest::W(tags[i])) + "');\n";
    auto file = IfcTest::OpenText(IfcTest::WithSchema("IFC2X3", records));
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(*file, nullptr);
    KorvexTest::TempDir folder;
    const std::string path = folder.File("report.csv");
    exporter.WriteQuantitiesReportFile(KorvexTest::W(path));

    const auto rows = CsvRows(path);
    // A line break or quote that was not handled would split or merge rows, so the number of rows,
    // one header and one per tag, is checked before any cell is.
    ASSERT_EQ(rows.size(), std::size(tags) + 1) << KorvexTest::ReadFileBytes(path);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"ifc element id", "element guid", "vol Beton; \"C25\"",
                                                  "sur Beton; \"C25\""}));
    // The cells are compared after Python has taken off the quoting, so tags[i] has to come back
    // exactly as the host gave it.
    for (size_t i = 0; i < std::size(tags); ++i)
        EXPECT_EQ(rows[i + 1], (std::vector<std::string>{std::to_string(20 + i), tags[i], "1.500000", "2.000000"}))
            << tags[i];
}

// A volume or surface that is no finite number has no form in the table: the report is
// refused before anything is written.
TEST(IfcExportReport, AValueThatIsNoNumberIsRefused)
{
    for (const double bad : {std::nan(""), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()})
    {
        // The bad number goes once into the volume and once into the surface, with a valid 1 in
        // the other field, so a check of only one of them would fail half of the cases.
        for (const bool inVolume : {true, false})
        {
            RecordingElementHandler elements;
            RecordingAttributeHandler attributes;
            elements.served = {ElementTypeWall};
            elements.listed[ElementTypeWall] = {"101"};
            elements.fillers["101"] = [&](TElementInfo& info)
            {
                // Two good layers come before the bad one. A report that checked each row just
                // before writing it would already have put out the header and two rows, which the
                // empty text below rules out.
                TwoLayers(static_cast<TWallInfo&>(info).quantities);
                TLayerQuantity& layer = static_cast<TWallInfo&>(info).quantities.AddLayer();
                layer.building_material = 7;
                layer.volume = inVolume ? bad : 1;
                layer.surface = inVolume ? 1 : bad;
            };
            auto file = Model();
            IfcExport exporter(elements, attributes);
            // The decoration itself accepts the value; the refusal comes only when the report is
            // written.
            exporter.DecorateStepFile(*file, nullptr);
            std::string text;
            StringOutputStream stream(text);
            EXPECT_EQ(Outcome([&] { exporter.WriteQuantitiesReport(stream); }),
                      std::string(IfcExport::NotFiniteReportMessage) + " (0)");
            EXPECT_EQ(text, "");
        }
    }
}

// The folder "missing" does not exist and is not created for the caller. No decoration is needed,
// as even the header alone needs an open file.
TEST(IfcExportReport, AFileThatCannotBeOpenedFails)
{
    RecordingElementHandler elements;
    RecordingAttributeHandler attributes;
    IfcExport exporter(elements, attributes);
    KorvexTest::TempDir folder;
    EXPECT_THROW(exporter.WriteQuantitiesReportFile(KorvexTest::W(folder.File("missing/report.csv"))),
                 KXException);
}

// A disk that takes nothing more fails every IFC writer, and none of them leaves a file in
// place of one that was there: the report, the decorated file written over its source and
// the decorated archive (whose source stays although it was to be deleted).
TEST(IfcExportOnAFullDisk, EveryWriterFailsAndKeepsWhatWasThere)
{
    // The code in brackets is the system's errno for "no space left on device", taken from the
    // macro so that the text follows the platform.
    const std::string reportFailure = "Failed to close file output stream (" + std::to_string(ENOSPC) + ")";
    {
        RecordingElementHandler elements;
        RecordingAttributeHandler attributes;
        IfcExport exporter(elements, attributes);
        // On Linux each write to /dev/full fails with ENOSPC. The message speaks of closing the
        // stream: the short report sits in a buffer, and the failure must still be reported when
        // that is flushed at the end.
        EXPECT_EQ(Outcome([&] { exporter.WriteQuantitiesReportFile(L"/dev/full"); }), reportFailure);
    }

    // Opened here: the model's folder would outlive a child, which ends without its destructors.
    const auto file = Model();
    // The body runs in a child process on a file system of 1 MiB and hands back its findings as
    // one text. The checks on that text are made here, in the parent.
    const KorvexTest::ChildResult child = KorvexTest::RunOnSmallFileSystem(
        1024 * 1024,
        [&file](const std::string& folder) -> std::string
        {
            const std::string model = folder + "/model.ifc";
            const std::string source = folder + "/walls.ifc";
            // Both sources are written while there is still room, and the step file is also read
            // before the disk is filled. What fails afterwards is only the writing.
            KorvexTest::WriteFileBytes(model, kModel);
            KorvexTest::WriteFileBytes(source, kModel);
            RecordingElementHandler elements;
            RecordingAttributeHandler attributes;
            elements.served = {ElementTypeWall};
            elements.listed[ElementTypeWall] = {"101"};
            elements.fillers["101"] = [](TElementInfo& info) { TwoLayers(static_cast<TWallInfo&>(info).quantities); };
            IfcExport exporter(elements, attributes);
            exporter.DecorateStepFile(*file, nullptr);
            StepFile written(KorvexTest::W(model));
            // Gives the file a change, so that the text to be written differs from the one on
            // disk. A write that got through, even in part, would show in the comparison of the
            // bytes.
            written.AddRecord("IFCNEW");
            // Filling comes last in the preparation. If it does not succeed the child returns at
            // once, as the writers would then work and prove nothing.
            if (!KorvexTest::FillFileSystem(folder))
                return "the file system could not be filled";

            std::string outcomes;
            outcomes += "report: " +
                        Outcome([&] { exporter.WriteQuantitiesReportFile(KorvexTest::W(folder + "/report.csv")); }) +
                        "\n";
            outcomes += "step: " + Outcome([&] { written.Write(nullptr); }) + "\n";
            // The archive's cause is the ZIP writer's own; its message names the archive.
            const std::string archive =
                Outcome([&] { IfcExport::DecorateExport(elements, attributes, KorvexTest::W(source), true, nullptr); });
            // Only the start of the message is fixed; the rest is replaced by a constant text. If
            // the message is a different one it is kept whole, so the comparison fails and shows
            // it.
            outcomes += "archive: " +
                        (archive.rfind(IfcExport::ArchiveFailureMessage, 0) == 0 ? "the archive failed" : archive) +
                        "\n";
            // Reads both files back and compares every byte with the text they were made from,
            // because a file that exists could still have been cut short.
            outcomes += std::string("kept: ") +
                        (KorvexTest::ReadFileBytes(model) == kModel && KorvexTest::ReadFileBytes(source) == kModel
                             ? "both"
                             : "not both") +
                        "\n";
            // The list of names shows what the failures left behind: report.csv, which was not
            // there before, stays after its failed write, but there is neither an archive nor a
            // temporary file.
            outcomes += "files:";
            for (const std::string& name : KorvexTest::FileNames(folder))
                outcomes += " " + name;
            // The folder's name changes from run to run, so it is replaced by a fixed word. The
            // loop ends because the word does not contain the path.
            for (size_t at; (at = outcomes.find(folder)) != std::string::npos;)
                outcomes.replace(at, folder.size(), "FOLDER");
            return outcomes;
        });
    // Where such a file system cannot be set up the child's text starts with this marker, and the
    // test counts as skipped, not as failed.
    if (child.text.rfind(KorvexTest::SmallFileSystemUnavailable, 0) == 0)
        GTEST_SKIP() << child.text;
    const std::string noSpace = " (" + std::to_string(ENOSPC) + ")";
    EXPECT_EQ(child.text, "report: " + reportFailure + "\nstep: Failed to write file FOLDER/model.ifc" + noSpace +
                              "\narchive: the archive failed" +
                              "\nkept: both\nfiles: filler model.ifc report.csv walls.ifc");
}

// The overload with a path reads the file, decorates it and writes it back to the same place. It
// is opened again through a second object, so the check sees what is on disk.
TEST(IfcExportPath, DecoratingAPathWritesTheFileBack)
{
    KorvexTest::TempDir folder;
    const std::string path = folder.File("model.ifc");
    KorvexTest::WriteFileBytes(path, kModel);
    RecordingElementHandler elements;
    RecordingAttributeHandler attributes;
    elements.served = {ElementTypeWall};
    elements.listed[ElementTypeWall] = {"101"};
    IfcExport exporter(elements, attributes);
    exporter.DecorateStepFile(KorvexTest::W(path));
    IfcStepFile written(KorvexTest::W(path));
    EXPECT_EQ(Named(SetsOf(written, 20), "BaseQuantities").size(), 1u);
}
// A decorated export of real size keeps every record of the host's file byte for byte:
// 5,000 walls among records of random length (so record ends meet the reader's buffer
// ends anywhere), each wall with three layers and a composite, decorated through the
// archive route and read back with unzip.
TEST(IfcExportArchive, ADecorated5000WallExportKeepsEverySourceRecordVerbatim)
{
    constexpr int kWalls = 5000;
    constexpr int kMaterials = 20;
    StepTest::RandomRecords filler(5000);
    // The record at index i has the id i + 1 throughout, so records.size() + 1 is always the next
    // free id. The owner history is #1, to which the walls refer, and the materials take #2 to
    // #21.
    std::vector<std::string> records = {"#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0)"};
    for (int m = 0; m < kMaterials; ++m)
        records.push_back("#" + std::to_string(2 + m) + "=IFCMATERIAL('Material " + std::to_string(m) + "')");
    RecordingElementHandler elements;
    RecordingAttributeHandler attributes;
    elements.served = {ElementTypeWall};
    for (int wall = 1; wall <= kWalls; ++wall)
    {
        // Puts 1 to 300 random records in front of each wall. The range expression is evaluated
        // once, before the loop adds anything, so the first id given to Make fits the list as it
        // was.
        for (std::string& record : filler.Make(1 + wall % 300, records.size() + 1))
            records.push_back(std::move(record));
        const std::string tag = std::to_string(wall);
        // The name has between 0 and 36 letters and the Tag is the wall's number, so the walls'
        // lengths vary as well.
        records.push_back("#" + std::to_string(records.size() + 1) + "=IFCWALLSTANDARDCASE('" +
                          IfcStepFile::GenerateGuid() + "',#1,'Wall " + std::string(wall % 37, 'w') +
                          "',$,$,$,$,'" + tag + "',.STANDARD.)");
        elements.listed[ElementTypeWall].push_back(tag);
        // The number is captured by value, since the filler runs long after this turn of the loop
        // has ended.
        elements.fillers[tag] = [wall](TElementInfo& info)
        {
            auto& quantities = static_cast<TWallInfo&>(info).quantities;
            quantities.area = 1.25;
            for (int k = 0; k < 3; ++k)
            {
                TLayerQuantity& layer = quantities.AddLayer();
                // Spreads the layers over the 20 materials: wall 1 has 3, 4 and 5, and wall 7,
                // from 21 on, has 1, 2 and 3. The attribute ids run from 0 to 19.
                layer.building_material = (wall * 3 + k) % kMaterials;
                layer.volume = 0.5 + k;
                layer.surface = 15;
            }
            auto& structure = static_cast<TWallInfo&>(info).attributes.structure;
            structure.structure_type = TElementStructure::Composite;
            // Ten composites, C0 to C9, are shared by the 5,000 walls, so their user data comes
            // from the cache for nearly all of them.
            structure.structure_id = ("C" + std::to_string(wall % 10)).c_str();
        };
    }
    // The host's names must be the same as those of the IFCMATERIAL records, because the user data
    // is assigned to the records by name.
    for (int m = 0; m < kMaterials; ++m)
    {
        const std::string id = std::to_string(m);
        attributes.names["14_" + id] = "Material " + id;
        attributes.materials.push_back({Json::Value(id), "Material " + id});
        attributes.userData["14_" + id] = "<KorvexUserData><Properties><Unique><Manufacturer>Maker " + id +
                                          "</Manufacturer></Unique></Properties></KorvexUserData>";
    }
    for (int k = 0; k < 10; ++k)
        attributes.userData["5_C" + std::to_string(k)] =
            "<KorvexUserData><CustomProperties><Psets><Pset Name=\"Layers\"><P Name=\"count\">3</P></Pset>"
            "</Psets></CustomProperties></KorvexUserData>";

    std::string text = "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n";
    for (const std::string& record : records)
        text += record + ";\n";
    text += "ENDSEC;\nEND-ISO-10303-21;\n";
    // Guards the test's purpose: with less than 2 MiB of text too few record ends would fall on
    // the ends of the reader's buffer.
    ASSERT_GT(text.size(), 2u << 20);
    KorvexTest::TempDir folder;
    const std::string source = folder.File("walls.ifc");
    KorvexTest::WriteFileBytes(source, text);

    // The answer is the archive's bare file name; the archive itself lies beside the source. The
    // source is kept here, as the fourth argument is false.
    EXPECT_EQ(IfcExport::DecorateExport(elements, attributes, KorvexTest::W(source), false, nullptr), L"walls.zip");
    // With -p, unzip writes the entry to its standard output, so the decorated file is compared
    // without being unpacked to disk.
    const KorvexTest::CommandResult decorated =
        KorvexTest::RunCommand({"unzip", "-p", folder.File("walls.zip"), "walls.ifc"});
    ASSERT_EQ(decorated.exitCode, 0);
    const std::string section = StepTest::DataSectionOf(decorated.output);
    // Returns the first source record that is not found unchanged in the section, so an empty text
    // means that all were kept and a failure names the record to look at.
    EXPECT_EQ(StepTest::FirstRecordNotKept(records, section), "");

    // The walls were decorated: a base quantity set and a component quantity set each, the
    // composites' and the materials' user data.
    const auto count = [&](const std::string& what)
    {
        size_t n = 0;
        // Goes on one character after each hit. The quotes in the names searched for make sure
        // that only whole STEP strings are counted.
        for (size_t at = section.find(what); at != std::string::npos; at = section.find(what, at + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("'BaseQuantities'"), size_t{kWalls});
    EXPECT_EQ(count("'Component Quantities'"), size_t{kWalls});
    EXPECT_EQ(count("'Layers'"), size_t{kWalls});
    // One set per material, not per wall: the walls refer to composites, so the material user data
    // reaches only the 20 material records.
    EXPECT_EQ(count("'Korvex Attribute properties'"), size_t{kMaterials});
    const KorvexTest::CommandResult report =
        KorvexTest::RunCommand({"unzip", "-p", folder.File("walls.zip"), "mat_report.csv"});
    // Three layers for each of 5,000 walls and the header make 15,001 lines, each with one line
    // feed.
    EXPECT_EQ(std::count(report.output.begin(), report.output.end(), '\n'), 3 * kWalls + 1);
}

} // namespace
