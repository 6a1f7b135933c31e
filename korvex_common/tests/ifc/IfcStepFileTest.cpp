// The IFC file layer: schema, unit factors, GlobalIds and rooted records.

#include "IfcTestSupport.h"

#include <cmath>
#include <set>

using namespace IfcTest;
using StepTest::FailureOf;

namespace
{
// One row of the table: the data records of a model and the six factors they must give. A factor
// is how many of the file's units make up one metre, square metre, cubic metre, gram, radian or
// second, so a millimetre file has length 1000 and a kilogram file has mass 0.001.
struct UnitCase
{
    const char* name;
    std::string records;
    double length, area, volume, mass, planeAngle, time;
};

// A quantity without a usable unit keeps factor 1. Prefixes are raised to the quantity's power:
// MILLI gives 1000 for length, 1000² = 1e6 for area and 1000³ = 1e9 for volume, and a length unit
// leaves area and volume alone. Conversions are inverted: a foot of 0.3048 m gives 1 / 0.3048 =
// 3.28084. A derived unit in the assignment is passed over, as are missing references (#77, #99),
// a plain string in the list and a conversion whose value is a label.
const UnitCase kUnitCases[] = {
    {"no unit assignment", "#1=IFCWALL('a',$,$,$,$,$,$,$);", 1, 1, 1, 1, 1, 1},
    {"millimetres with square and cubic metres",
     "#1=IFCUNITASSIGNMENT((#2,#3,#4));#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);"
     "#3=IFCSIUNIT(*,.AREAUNIT.,$,.SQUARE_METRE.);#4=IFCSIUNIT(*,.VOLUMEUNIT.,$,.CUBIC_METRE.);",
     1000, 1, 1, 1, 1, 1},
    {"square and cubic millimetres",
     "#1=IFCUNITASSIGNMENT((#3,#4));#3=IFCSIUNIT(*,.AREAUNIT.,.MILLI.,.SQUARE_METRE.);"
     "#4=IFCSIUNIT(*,.VOLUMEUNIT.,.MILLI.,.CUBIC_METRE.);",
     1, 1e6, 1e9, 1, 1, 1},
    {"conversion-based foot and degree, kilogram, hour as conversion of second",
     "#1=IFCUNITASSIGNMENT((#2,#5,#7,#8,#9));"
     "#2=IFCCONVERSIONBASEDUNIT(#3,.LENGTHUNIT.,'FOOT',#4);#3=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);"
     "#4=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(0.3048),#6);#6=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);"
     "#5=IFCCONVERSIONBASEDUNIT(#3,.PLANEANGLEUNIT.,'DEGREE',#10);"
     "#10=IFCMEASUREWITHUNIT(IFCPLANEANGLEMEASURE(0.0174533),#11);#11=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);"
     "#7=IFCSIUNIT(*,.MASSUNIT.,.KILO.,.GRAM.);"
     "#8=IFCCONVERSIONBASEDUNIT(#3,.TIMEUNIT.,'HOUR',#12);#12=IFCMEASUREWITHUNIT(IFCTIMEMEASURE(3600.),#13);"
     "#13=IFCSIUNIT(*,.TIMEUNIT.,$,.SECOND.);"
     "#9=IFCDERIVEDUNIT((#3),.USERDEFINED.,'x');",
     3.28084, 1, 1, 0.001, 57.2958, 1.0 / 3600},
    {"later unit of a type wins; other prefixes",
     "#1=IFCUNITASSIGNMENT((#2,#3,#4));#2=IFCSIUNIT(*,.LENGTHUNIT.,.MILLI.,.METRE.);"
     "#3=IFCSIUNIT(*,.LENGTHUNIT.,.CENTI.,.METRE.);#4=IFCSIUNIT(*,.MASSUNIT.,.HECTO.,.GRAM.);",
     100, 1, 1, 0.01, 1, 1},
    {"broken conversions are skipped",
     "#1=IFCUNITASSIGNMENT((#2,#5,#77,'x'));"
     "#2=IFCCONVERSIONBASEDUNIT(#3,.LENGTHUNIT.,'FOOT',#99);#3=IFCDIMENSIONALEXPONENTS(1,0,0,0,0,0,0);"
     "#5=IFCCONVERSIONBASEDUNIT(#3,.PLANEANGLEUNIT.,'DEGREE',#10);#10=IFCMEASUREWITHUNIT(IFCLABEL('x'),#11);"
     "#11=IFCSIUNIT(*,.PLANEANGLEUNIT.,$,.RADIAN.);",
     1, 1, 1, 1, 1, 1},
};

TEST(IfcStepFileUnits, FactorsFollowTheUnitAssignment)
{
    for (const UnitCase& unit : kUnitCases)
    {
        SCOPED_TRACE(unit.name);
        const auto file = OpenText(StepTest::WithData(unit.records));
        // Tolerances scale with the expected value. Length and plane angle get the looser 1e-5
        // because the table rounds foot and degree to six digits: 1 / 0.0174533 is about 57.29576,
        // not quite the 57.2958 listed.
        EXPECT_NEAR(file->GetLengthFactor(), unit.length, unit.length * 1e-5);
        EXPECT_NEAR(file->GetAreaFactor(), unit.area, unit.area * 1e-9);
        EXPECT_NEAR(file->GetVolumeFactor(), unit.volume, unit.volume * 1e-9);
        EXPECT_NEAR(file->GetMassFactor(), unit.mass, unit.mass * 1e-9);
        EXPECT_NEAR(file->GetPlaneAngleFactor(), unit.planeAngle, unit.planeAngle * 1e-5);
        EXPECT_NEAR(file->GetTimeFactor(), unit.time, unit.time * 1e-9);
    }
}

// These units throw while the file is being opened, unlike the broken conversions of the table
// above, which leave the factor at 1. The last case shows the difference for a derived unit:
// listed directly it is ignored, but as the base of a conversion it fails.
TEST(IfcStepFileUnits, BadUnitsFailTheConstructor)
{
    const struct
    {
        // Defines #2, the one unit that the assignment in front of it lists, along with whatever
        // records #2 needs.
        std::string unit;
        std::string message;
    } cases[] = {
        {"#2=IFCSIUNIT(*,.LENGTHUNIT.,.MICRO.,.METRE.);", "Unsupported unit prefix multiplicator: MICRO"},
        {"#2=IFCSIUNIT(*,.LENGTHUNIT.,'MILLI',.METRE.);", "Invalid unit prefix"},
        {"#2=IFCCONTEXTDEPENDENTUNIT(*,.LENGTHUNIT.,'x',$);", "Unknown unit structure"},
        {"#2=IFCCONVERSIONBASEDUNIT(*,.LENGTHUNIT.,'x',#3);#3=IFCMEASUREWITHUNIT(IFCLENGTHMEASURE(2.),#4);"
         "#4=IFCDERIVEDUNIT((),.USERDEFINED.,'x',$);",
         "Unknown unit structure"},
    };
    for (const auto& bad : cases)
    {
        SCOPED_TRACE(bad.unit);
        // Starts at a value that no case expects, so the 0 checked below must come from the
        // exception.
        int code = -1;
        EXPECT_EQ(FailureOf([&] { OpenText(StepTest::WithData("#1=IFCUNITASSIGNMENT((#2));" + bad.unit)); }, &code),
                  bad.message);
        EXPECT_EQ(code, 0);
    }
}

TEST(IfcStepFile, IsIFC4OnlyForTheSchemaIFC4)
{
    // The schema name is compared whole and with its case: neither the longer IFC4X3 nor
    // lower-case ifc4 counts.
    const std::pair<const char*, bool> cases[] = {{"IFC4", true}, {"IFC2X3", false}, {"IFC4X3", false}, {"ifc4", false}};
    for (const auto& [schema, expected] : cases)
        EXPECT_EQ(OpenText(WithSchema(schema, ""))->IsIFC4(), expected) << schema;
    // A file made without a path has no schema, which must answer false too.
    EXPECT_FALSE(IfcStepFile().IsIFC4());
}

TEST(IfcStepFile, TheRealSample)
{
    IfcStepFile file(KorvexTest::W(StepTest::SamplePath));
    EXPECT_TRUE(file.IsIFC4());
    // Exact comparison is fine here, as 1000 and 1 have exact double values.
    EXPECT_EQ(file.GetLengthFactor(), 1000.0);
    for (double factor : {file.GetAreaFactor(), file.GetVolumeFactor(), file.GetMassFactor(),
                          file.GetPlaneAngleFactor(), file.GetTimeFactor()})
        EXPECT_EQ(factor, 1.0);
    EXPECT_EQ(file.GetOwnerHistoryRef(), 6);

    // The new record takes the id after the sample's highest, 320, and is filled with a fresh
    // GlobalId and a reference to the owner history #6.
    const StepRecord& record = file.AddGuidRecord("IFCPROPERTYSET");
    EXPECT_EQ(record.GetId(), 321);
    const std::string text = RecordText(file, 321);
    // The GlobalId is random, so only the text around it can be compared: 21 characters before it,
    // 22 of its own and 6 after it. The length is asserted first because substr(43) throws on a
    // text shorter than that.
    ASSERT_EQ(text.size(), std::string("#321=IFCPROPERTYSET('").size() + 22 + std::string("',#6);").size()) << text;
    EXPECT_EQ(text.substr(0, 21), "#321=IFCPROPERTYSET('");
    EXPECT_EQ(text.substr(43), "',#6);");
}

// The 16 bytes a GlobalId encodes.
std::vector<int> DecodeGuid(const std::string& guid)
{
    // A character's position is its value from 0 to 63. Callers must have checked the characters
    // beforehand, since a character outside the alphabet has no position and would garble the
    // number.
    static const std::string alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$";
    // Reads count characters as one base-64 number, highest digit first and six bits each: "10"
    // gives 1 * 64 + 0 = 64.
    auto value = [&](size_t from, size_t count) {
        uint32_t number = 0;
        for (size_t i = from; i < from + count; ++i)
            number = number << 6 | static_cast<uint32_t>(alphabet.find(guid[i]));
        return number;
    };
    // 22 characters carry 132 bits for 128 bits of data. The first two characters hold a single
    // byte, and the other twenty form five groups of four, each 24 bits or three bytes: 1 + 5 * 3
    // = 16.
    std::vector<int> bytes{static_cast<int>(value(0, 2))};
    for (size_t at = 2; at < 22; at += 4)
    {
        // Splits from the top byte down: "0010" is 64 and gives the bytes 0, 0, 64.
        const uint32_t group = value(at, 4);
        bytes.insert(bytes.end(), {int(group >> 16), int(group >> 8 & 0xFF), int(group & 0xFF)});
    }
    return bytes;
}

TEST(IfcStepFile, GlobalIdsAreCompressedVersion4Uuids)
{
    std::set<std::string> seen;
    for (int i = 0; i < 10000; ++i)
    {
        const std::string guid = IfcStepFile::GenerateGuid();
        ASSERT_EQ(guid.size(), 22u);
        ASSERT_EQ(guid.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$"),
                  std::string::npos)
            << guid;
        // The first two characters must fit in one byte: "3$" is 3 * 64 + 63 = 255, while a first
        // character of 4 would already give 256.
        ASSERT_TRUE(guid[0] >= '0' && guid[0] <= '3') << guid;
        const std::vector<int> bytes = DecodeGuid(guid);
        ASSERT_LT(bytes[0], 256) << guid;
        // The upper four bits of byte 6 are the version number of a UUID, 4 for a random one.
        ASSERT_EQ(bytes[6] >> 4, 4) << guid;
        seen.insert(guid);
    }
    EXPECT_EQ(seen.size(), 10000u);
}

TEST(IfcStepFile, RootedRecordsNeedAnOwnerHistory)
{
    const auto file = OpenText(StepTest::WithData("#1=IFCWALL('a',$,$,$,$,$,$,$);"));
    // The missing owner history must be noticed before a record is appended, so the last id stays
    // 1 after the failure.
    EXPECT_EQ(FailureOf([&] { file->AddGuidRecord("IFCPROPERTYSET"); }),
              "IFCOWNERHISTORY record MUST be added to the file prior to guid element");
    EXPECT_EQ(file->GetLastId(), 1) << "no half record is left";

    // An owner history added before the first rooted record is found.
    file->AddRecord("IFCOWNERHISTORY");
    // The failed attempt above must not be remembered: the owner history is now #2, the set
    // becomes #3 and its text ends in a reference to #2.
    EXPECT_EQ(file->AddGuidRecord("IFCPROPERTYSET").GetId(), 3);
    EXPECT_EQ(RecordText(*file, 3).substr(RecordText(*file, 3).size() - 6), "',#2);");
}

TEST(IfcStepFile, QuantityXmlNames)
{
    // Seven upper-case quantity entities map to their mixed-case names. Anything else comes back
    // unchanged, whether another entity such as IFCWALL or a name already in mixed case.
    const std::pair<const char*, const char*> cases[] = {
        {"IFCQUANTITYLENGTH", "IfcQuantityLength"}, {"IFCQUANTITYAREA", "IfcQuantityArea"},
        {"IFCQUANTITYVOLUME", "IfcQuantityVolume"}, {"IFCQUANTITYWEIGHT", "IfcQuantityWeight"},
        {"IFCQUANTITYTIME", "IfcQuantityTime"},     {"IFCQUANTITYCOUNT", "IfcQuantityCount"},
        {"IFCPHYSICALCOMPLEXQUANTITY", "IfcPhysicalComplexQuantity"}, {"IFCWALL", "IFCWALL"},
        {"IfcQuantityLength", "IfcQuantityLength"},
    };
    for (const auto& [entity, xmlName] : cases)
        EXPECT_EQ(IfcStepFile::QuantityXmlName(entity), xmlName);
}
} // namespace
