// Property sets, element quantities and complex children built on an IFC file.

#include "IfcTestSupport.h"

#include <functional>
#include <regex>

using namespace IfcTest;
using StepTest::FailureOf;
using RecordSet = IfcStepFile::IfcRecordSet;

namespace
{
// The record's text with its GlobalId replaced by G.
std::string Masked(const StepFile& file, int64_t id)
{
    // A GlobalId is 22 characters of this alphabet, and the quotes are replaced along with it.
    // Just the first match is masked: the GlobalId is the first argument, and a later text of the
    // same shape stays visible. The pattern is static, so it is compiled once.
    static const std::regex guid("'[0-9A-Za-z_$]{22}'");
    return std::regex_replace(RecordText(file, id), guid, "G", std::regex_constants::format_first_only);
}

std::unique_ptr<IfcStepFile> Ifc4WithOwner()
{
    // Supplies the owner history #6, which the sets and relations below refer to and cannot be
    // stored without, and millimetres as the length unit.
    return OpenText(StepTest::WithData(OwnerAndMillimetres));
}

TEST(IfcRecordSet, PropertySetAssignedToTwoObjects)
{
    const auto file = Ifc4WithOwner();
    // The next free id. Members are written as they are added, at n and n + 1; the set follows at
    // n + 2 when it is assigned, and the relation at n + 3.
    const int64_t n = file->GetLastId() + 1;
    {
        // The block makes the set's destructor run before the checks, so that the last one can
        // show it stored nothing again.
        RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"Pset_Test", nullptr);
        EXPECT_EQ(set.AddPropertySingleRecord(L"A", std::wstring(L"x"), "IfcLabel", L"").GetId(), n);
        EXPECT_EQ(set.AddPropertySingleRecord(L"B", 2.5, "IfcReal", L"").GetId(), n + 1);
        // Both objects go into one relation, not one relation each.
        set.AssignToRef(std::vector<int64_t>{100, 101});
        EXPECT_EQ(set.GetStoredId(), n + 2);
    }
    const std::string N = std::to_string(n);
    const std::string N1 = std::to_string(n + 1);
    EXPECT_EQ(RecordText(*file, n), "#" + N + "=IFCPROPERTYSINGLEVALUE('A',$,IFCLABEL('x'),$);");
    EXPECT_EQ(RecordText(*file, n + 1), "#" + N1 + "=IFCPROPERTYSINGLEVALUE('B',$,IFCREAL(2.5),$);");
    EXPECT_EQ(Masked(*file, n + 2), "#" + std::to_string(n + 2) + "=IFCPROPERTYSET(G,#6,'Pset_Test',$,(#" + N +
                                        ",#" + N1 + "));");
    EXPECT_EQ(Masked(*file, n + 3), "#" + std::to_string(n + 3) + "=IFCRELDEFINESBYPROPERTIES(G,#6,$,$,(#100,#101),#" +
                                        std::to_string(n + 2) + ");");
    EXPECT_EQ(file->GetLastId(), n + 3) << "the destructor stores nothing more";
}

// One way to add a member and the record it must write. The id is left out of the expected text,
// as the test learns it from the returned record.
struct PropertyCase
{
    const char* name;
    // The lambdas spell out StepRecord& as their return type; otherwise they would return a copy,
    // which cannot bind to the reference promised here.
    std::function<StepRecord&(RecordSet&)> add;
    std::string expected; // the record's text after "#id="
};

TEST(IfcRecordSet, PropertyRecords)
{
    // The expected texts show the STEP spelling: an apostrophe is doubled, 2.0 is written as 2.
    // while the integer 5 has no point, false is .F., a null description is $, and é is escaped as
    // \X2\00E9\X0\. Single values turn the type name into capitals, bounded ones keep it as given.
    // Bounded values are written in the order they are passed.
    const PropertyCase cases[] = {
        {"text", [](RecordSet& s) -> StepRecord& { return s.AddPropertySingleRecord(L"N", std::wstring(L"it's"), "IfcText", L""); },
         "IFCPROPERTYSINGLEVALUE('N',$,IFCTEXT('it''s'),$);"},
        {"integer", [](RecordSet& s) -> StepRecord& { return s.AddPropertySingleRecord(L"N", 3, "IfcInteger", L""); },
         "IFCPROPERTYSINGLEVALUE('N',$,IFCINTEGER(3),$);"},
        {"bool", [](RecordSet& s) -> StepRecord& { return s.AddPropertySingleBoolRecord(L"N", false, L""); },
         "IFCPROPERTYSINGLEVALUE('N',$,IFCBOOLEAN(.F.),$);"},
        {"bounded reals keep the type name",
         [](RecordSet& s) -> StepRecord& { return s.AddPropertyBoundedRecord(L"N", 2.0, 1.0, "IfcLengthMeasure", L""); },
         "IFCPROPERTYBOUNDEDVALUE('N',$,IfcLengthMeasure(2.),IfcLengthMeasure(1.),$);"},
        {"bounded integers",
         [](RecordSet& s) -> StepRecord& { return s.AddPropertyBoundedRecord(L"N", int64_t{5}, int64_t{-1}, "IfcCountMeasure", L""); },
         "IFCPROPERTYBOUNDEDVALUE('N',$,IfcCountMeasure(5),IfcCountMeasure(-1),$);"},
        {"list with description", [](RecordSet& s) -> StepRecord& { return s.AddPropertyListRecord(L"N", L"D", L""); },
         "IFCPROPERTYLISTVALUE('N','D',(),$);"},
        {"list without description", [](RecordSet& s) -> StepRecord& { return s.AddPropertyListRecord(L"N", nullptr, L""); },
         "IFCPROPERTYLISTVALUE('N',$,(),$);"},
        {"table", [](RecordSet& s) -> StepRecord& { return s.AddPropertyTableRecord(L"N", L""); },
         "IFCPROPERTYTABLEVALUE('N',$,(),(),$,$,$);"},
        {"reference", [](RecordSet& s) -> StepRecord& { return s.AddRefRecord("IFCTEXT", L"\u00e9"); },
         "IFCTEXT('\\X2\\00E9\\X0\\');"},
    };
    for (const PropertyCase& property : cases)
    {
        SCOPED_TRACE(property.name);
        // A new file and set for each case, so the member list must hold exactly the one record.
        const auto file = Ifc4WithOwner();
        RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
        const int64_t id = property.add(set).GetId();
        EXPECT_EQ(RecordText(*file, id), "#" + std::to_string(id) + "=" + property.expected);
        EXPECT_EQ(set.GetMembers(), std::vector<int64_t>{id});
    }
}

TEST(IfcRecordSet, RelatedStandardAddsAnObjective)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
    // The last argument names a related standard. Given as "S" it brings two more records, at p +
    // 1 and p + 2; the other tests pass an empty text and get none.
    StepRecord& property = set.AddPropertySingleRecord(L"N", 1.5, "IfcReal", L"S");
    const int64_t p = property.GetId();
    EXPECT_EQ(property.GetEntityName(), "IFCPROPERTYSINGLEVALUE") << "the property record is returned";
    EXPECT_EQ(RecordText(*file, p + 1), "#" + std::to_string(p + 1) +
                                            "=IFCOBJECTIVE('Definice souvisejici normy',$,.HARD.,'S',$,$,$,$,$,"
                                            ".SPECIFICATION.,$);");
    // The relationship points to the objective first and then lists the property it constrains.
    EXPECT_EQ(RecordText(*file, p + 2), "#" + std::to_string(p + 2) + "=IFCRESOURCECONSTRAINTRELATIONSHIP($,$,#" +
                                            std::to_string(p + 1) + ",(#" + std::to_string(p) + "));");
    EXPECT_EQ(set.GetMembers(), std::vector<int64_t>{p}) << "the constraint records are no members";
}

TEST(IfcRecordSet, EnumerationAndEnumeratedValue)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
    // The enumeration is written to the file but does not join the set; the member is the value
    // that refers to it.
    const int64_t enumeration = set.AddPropertyEnumerationRecord().GetId();
    StepRecord& value = set.AddPropertyEnumeratedValuesRecord(*file->FindRecordByRef(enumeration), L"N", L"D");
    // The third argument is the list of chosen values, which starts empty. A typed value is built
    // in two levels: the node carries the type name IFCLABEL, and its one item is the text, which
    // gives IFCLABEL('red').
    value.GetArguments()[2].GetItems().emplace_back(StepArgument(StepArgument::TypedValue));
    value.GetArguments()[2].GetItems().back().SetText("IFCLABEL");
    value.GetArguments()[2].GetItems().back().GetItems().emplace_back("red");
    EXPECT_EQ(RecordText(*file, enumeration), "#" + std::to_string(enumeration) + "=IFCPROPERTYENUMERATION('',(),$);");
    EXPECT_EQ(RecordText(*file, value.GetId()), "#" + std::to_string(value.GetId()) +
                                                    "=IFCPROPERTYENUMERATEDVALUE('N','D',(IFCLABEL('red')),#" +
                                                    std::to_string(enumeration) + ");");
    EXPECT_EQ(set.GetMembers(), std::vector<int64_t>{value.GetId()});
}

TEST(IfcRecordSet, ElementQuantityInFileUnits)
{
    IfcStepFile sample(KorvexTest::W(StepTest::SamplePath));
    RecordSet set = sample.AddRecordSet("IFCELEMENTQUANTITY", L"Qto", L"D");
    const int64_t length = set.AddQuantityLength(L"Length", 2.5).GetId();
    const int64_t count = set.AddQuantityCount(L"Count", 3).GetId();
    // Stored without being assigned, so no relation is written.
    const int64_t setId = set.Store();
    // The length is converted, 2.5 to 2500., while the count below keeps its 3 and just gains the
    // point of a real number. The last $ is the formula.
    EXPECT_EQ(RecordText(sample, length), "#" + std::to_string(length) + "=IFCQUANTITYLENGTH('Length',$,$,2500.,$);");
    EXPECT_EQ(RecordText(sample, count), "#" + std::to_string(count) + "=IFCQUANTITYCOUNT('Count',$,$,3.,$);");
    // The text passed as L"D" ends up as the method of measurement, the fifth argument, and the
    // description before it stays $. For a property set the same parameter fills the description.
    EXPECT_EQ(Masked(sample, setId), "#" + std::to_string(setId) + "=IFCELEMENTQUANTITY(G,#6,'Qto',$,'D',(#" +
                                         std::to_string(length) + ",#" + std::to_string(count) + "));");

    // Older schemas have no formula.
    const auto ifc2x3 = OpenText(WithSchema("IFC2X3", OwnerAndMillimetres));
    // In IFC2X3 the record ends with the value, four arguments in place of five.
    RecordSet old = ifc2x3->AddRecordSet("IFCELEMENTQUANTITY", L"Q", nullptr);
    const int64_t id = old.AddQuantityLength(L"L", 0.5).GetId();
    EXPECT_EQ(RecordText(*ifc2x3, id), "#" + std::to_string(id) + "=IFCQUANTITYLENGTH('L',$,$,500.);");
}

TEST(IfcRecordSet, UnknownMeasureWritesNothing)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCELEMENTQUANTITY", L"Q", nullptr);
    const int64_t last = file->GetLastId();
    // Starts at -1 so that the 0 checked below must have come from the exception.
    int code = -1;
    EXPECT_EQ(FailureOf([&] { set.AddQuantityRefRecord("IFCQUANTITYX", L"X", 1.0); }, &code),
              "Unknown measure: IFCQUANTITYX");
    EXPECT_EQ(code, 0);
    // The measure is looked up before anything is written, so neither the file nor the member list
    // changes.
    EXPECT_EQ(file->GetLastId(), last);
    EXPECT_TRUE(set.GetMembers().empty());
}

TEST(IfcRecordSet, ComplexQuantitiesAreStoredWhenTheNextComes)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCELEMENTQUANTITY", L"Layers", nullptr);
    // A complex child is a record set of its own, reached by first(). Its members go to the file
    // at once, while its own record waits until the next complex child is added or the parent is
    // stored.
    IfcStepFile::IfcComplexRecord first = set.AddComplexQuantityRefRecord(L"Layer 1");
    const int64_t area = first().AddQuantityArea(L"Area", 2.0).GetId();
    const int64_t volume = first().AddQuantityVolume(L"Volume", 0.4).GetId();
    // A stored id of 0 means not stored yet.
    EXPECT_EQ(first().GetStoredId(), 0);
    // Adding the second child stores the first, right behind its volume record, at volume + 1.
    IfcStepFile::IfcComplexRecord second = set.AddComplexQuantityRefRecord(L"Layer 2");
    const int64_t firstId = first().GetStoredId();
    EXPECT_EQ(firstId, volume + 1);
    EXPECT_EQ(RecordText(*file, firstId), "#" + std::to_string(firstId) + "=IFCPHYSICALCOMPLEXQUANTITY('Layer 1',$,(#" +
                                              std::to_string(area) + ",#" + std::to_string(volume) +
                                              "),'layer',$,$);");
    // The second child is still open and therefore not among the members.
    EXPECT_EQ(set.GetMembers(), std::vector<int64_t>{firstId});
    int code = -1;
    // Once stored, the first child refuses further members, since its record with the member list
    // is already in the file.
    EXPECT_EQ(FailureOf([&] { first().AddQuantityArea(L"Late", 1.0); }, &code),
              "IfcRecordSet is already stored and thus no longer editable");
    EXPECT_EQ(code, 0);

    // Storing the parent first stores the child still open, so that its id can go into the
    // parent's list.
    const int64_t setId = set.Store();
    const int64_t secondId = second().GetStoredId();
    // A child without members is stored too, with an empty list.
    EXPECT_EQ(RecordText(*file, secondId), "#" + std::to_string(secondId) +
                                               "=IFCPHYSICALCOMPLEXQUANTITY('Layer 2',$,(),'layer',$,$);");
    EXPECT_EQ(Masked(*file, setId), "#" + std::to_string(setId) + "=IFCELEMENTQUANTITY(G,#6,'Layers',$,$,(#" +
                                        std::to_string(firstId) + ",#" + std::to_string(secondId) + "));");
}

TEST(IfcRecordSet, ComplexPropertiesNest)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
    IfcStepFile::IfcComplexRecord outer = set.AddComplexPropertyRefRecord(L"Outer");
    IfcStepFile::IfcComplexRecord inner = outer().AddComplexPropertyRefRecord(L"Inner");
    const int64_t value = inner().AddPropertySingleBoolRecord(L"B", true, L"").GetId();
    // Storing works from the inside out, because a record lists the ids of its members: Inner gets
    // value + 1, and Outer, which refers to it, value + 2.
    set.Store();
    EXPECT_EQ(RecordText(*file, value + 1), "#" + std::to_string(value + 1) + "=IFCCOMPLEXPROPERTY('Inner',$,'',(#" +
                                                std::to_string(value) + "));");
    EXPECT_EQ(RecordText(*file, value + 2), "#" + std::to_string(value + 2) + "=IFCCOMPLEXPROPERTY('Outer',$,'',(#" +
                                                std::to_string(value + 1) + "));");
    // Just the direct child is a member; Inner belongs to Outer.
    EXPECT_EQ(set.GetMembers(), std::vector<int64_t>{value + 2});
}

TEST(IfcRecordSet, StoredOnceAndThenClosed)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", L"About");
    const int64_t id = set.Store();
    const int64_t last = file->GetLastId();
    // A second call returns the same id and writes nothing.
    EXPECT_EQ(set.Store(), id);
    EXPECT_EQ(file->GetLastId(), last);
    EXPECT_EQ(Masked(*file, id), "#" + std::to_string(id) + "=IFCPROPERTYSET(G,#6,'P','About',());");
    EXPECT_EQ(FailureOf([&] { set.AddPropertySingleBoolRecord(L"B", true, L""); }),
              "IfcRecordSet is already stored and thus no longer editable");
    // Assigning remains possible after storing. The two calls write two relations to the same set,
    // for #7 at last + 1 and for #8 at last + 2.
    set.AssignToRef(int64_t{7});
    set.AssignToRef(int64_t{8});
    EXPECT_EQ(Masked(*file, last + 2), "#" + std::to_string(last + 2) + "=IFCRELDEFINESBYPROPERTIES(G,#6,$,$,(#8),#" +
                                           std::to_string(id) + ");");
}

// A relation needs at least one related object: assigning to none writes nothing, and the
// set can still be assigned afterwards.
TEST(IfcRecordSet, AssigningToNoObjectIsRefused)
{
    const auto file = Ifc4WithOwner();
    RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
    set.AddPropertySingleBoolRecord(L"B", true, L"");
    // Taken after the property was written, so what follows counts from there.
    const int64_t last = file->GetLastId();
    EXPECT_EQ(FailureOf([&] { set.AssignToRef(std::vector<int64_t>{}); }), RecordSet::NoObjectToAssignMessage);
    EXPECT_EQ(file->GetLastId(), last);
    // The set lands at last + 1 and the relation at last + 2, which shows that the refused call
    // had not stored the set either.
    set.AssignToRef(int64_t{7});
    EXPECT_EQ(Masked(*file, last + 2), "#" + std::to_string(last + 2) + "=IFCRELDEFINESBYPROPERTIES(G,#6,$,$,(#7),#" +
                                           std::to_string(last + 1) + ");");
    // The fifth argument of the relation lists the related objects. The entity name is tested
    // first, so at(4) is not reached for other records, which may be shorter.
    for (const StepRecord& record : file->GetDataRecords())
        EXPECT_FALSE(record.GetEntityName() == "IFCRELDEFINESBYPROPERTIES" &&
                     record.GetArguments().at(4).GetItems().empty())
            << "a relation without objects";
}

TEST(IfcRecordSet, TheDestructorStores)
{
    const auto file = Ifc4WithOwner();
    const int64_t before = file->GetLastId();
    {
        // Both objects are destroyed at the end of the block. The one moved from must store
        // nothing, or the file would gain a further set.
        RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
        RecordSet moved = std::move(set);
        moved.AddPropertySingleBoolRecord(L"B", true, L"");
    }
    // One property and one set make two records.
    EXPECT_EQ(file->GetLastId(), before + 2) << "stored once, by the set it was moved into";
    EXPECT_EQ(Masked(*file, before + 2), "#" + std::to_string(before + 2) + "=IFCPROPERTYSET(G,#6,'P',$,(#" +
                                             std::to_string(before + 1) + "));");
}

TEST(IfcRecordSet, AFailedStoreInTheDestructorIsSwallowed)
{
    // A file with a wall and no owner history, so a property can be written but a set cannot be
    // stored.
    const auto file = OpenText(StepTest::WithData("#1=IFCWALL('a',$,$,$,$,$,$,$);"));
    {
        RecordSet set = file->AddRecordSet("IFCPROPERTYSET", L"P", nullptr);
        set.AddPropertySingleBoolRecord(L"B", true, L"");
        // Assigning has to store the set first and fails there. The set stays unstored, so its
        // destructor tries once more at the end of the block, and that failure must not leave the
        // destructor, where an exception would end the program.
        EXPECT_EQ(FailureOf([&] { set.AssignToRef(int64_t{1}); }),
                  "IFCOWNERHISTORY record MUST be added to the file prior to guid element");
    }
    // The wall is #1 and the property #2; neither attempt left a set or a relation behind.
    EXPECT_EQ(file->GetLastId(), 2) << "the member written before stays, no set record";
    EXPECT_EQ(file->FindRecordByRef(2)->GetEntityName(), "IFCPROPERTYSINGLEVALUE");
}
} // namespace
