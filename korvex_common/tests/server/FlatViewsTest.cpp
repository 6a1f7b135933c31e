// Handles into another object through the flat interface: views of a user-data document and
// of IFC data, and XML element handles, used after what they view was deleted, dropped or
// replaced, as a managed wrapper does that returns a view from a using block around its
// document.
#include "DLLExport/FlatViews.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/FlatElements.h"
#include "DLLExport/FlatGeometry.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/FlatUserData.h"
#include "DLLExport/RecordHandles.h"
#include "model/TElementInfo.h"
#include "platform/SystemStrings.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace
{
using namespace FlatInterface;

std::vector<std::string> g_messages;

void RecordReport(const char* message, int32_t, const char16_t*)
{
    g_messages.emplace_back(message);
}

// The text of a system string, which is freed; "(null)" for none.
std::string Take(char16_t* text)
{
    if (text == nullptr)
        return "(null)";
    std::string narrow;
    for (const char16_t* unit = text; *unit != u'\0'; ++unit)
        narrow += static_cast<char>(*unit);
    SysFreeString(text);
    return narrow;
}

const char* const Content =
    "<KorvexUserData><Properties><Unique><color>red</color></Unique></Properties><CustomProperties>"
    "<Psets><Pset Name=\"A\"/></Psets>"
    "<IfcProperties><IFCPropertySet><Name>Pset_Wall</Name><IFCProperty><Name>Load</Name>"
    "<IFCValueType "
    "PrimitiveType=\"integer\">IfcInteger</IFCValueType><NominalValue>7</NominalValue></IFCProperty></"
    "IFCPropertySet></IfcProperties>"
    "<Other><Kept/></Other></CustomProperties></KorvexUserData>";

// One of every view of a document, and an element handle.
struct Views
{
    KorvexXMLProperties* properties;
    KorvexXMLPropertySets* sets;
    TiXmlElement* set;
    IFCUserData* ifc;
    IFCUserDataPropertySet* ifcSet;
    IFCUserDataProperty* property;
    IFCUserDataValue* value;
    IFCUserDataValueType* type;

    explicit Views(KorvexUserData* document)
        : properties(KorvexUserData_GetProperties(document)), sets(KorvexUserData_GetPropertySets(document)),
          set(KorvexXMLPropertySets_GetFirstSet(sets)), ifc(KorvexUserData_GetIfcProperties(document)),
          ifcSet(IFCUserData_GetPropertySet(ifc, 0)), property(IFCUserDataPropertySet_GetProperty(ifcSet, 0)),
          value(IFCUserDataProperty_GetValue(property, 0, 0)),
          type(IFCUserDataProperty_GetValueType(property, 0))
    {
    }

    ~Views()
    {
        IFCUserDataValueType_Delete(type);
        IFCUserDataValue_Delete(value);
        IFCUserDataProperty_Delete(property);
        IFCUserDataPropertySet_Delete(ifcSet);
        IFCUserData_Delete(ifc);
        KorvexXMLPropertySets_Delete(sets);
        KorvexXMLProperties_Delete(properties);
    }
};

class FlatViews : public testing::Test
{
protected:
    void SetUp() override
    {
        g_messages.clear();
        RegisterExceptionHandler(RecordReport);
    }
    void TearDown() override { RegisterExceptionHandler(nullptr); }

    static std::unique_ptr<TElementInfo> NewRecord()
    {
        std::unique_ptr<TElementInfo> record = CreateElementInfo(ElementTypeWall, TStringId("w1"), 0.0);
        EXPECT_EQ(KorvexUserData_ReadFromMemory(UserDataOf(*record), Content), 0);
        return record;
    }

    // A record's document and IFC data, asked for in a callback the record is lent to, as a
    // host asks; their handles live on with the record.
    static KorvexUserData* UserDataOf(TElementInfo& record)
    {
        const LentRecord lent(record);
        return TElementInfo_GetUserData(lent.Handle());
    }
    static IFCUserData* IfcOf(TElementInfo& record)
    {
        const LentRecord lent(record);
        return TElementInfo_GetIFC(lent.Handle());
    }
};

TEST_F(FlatViews, ViewsOfACreatedDocumentKeepItAfterItsDelete)
{
    KorvexUserData* document = KorvexUserData_Create();
    ASSERT_EQ(KorvexUserData_ReadFromMemory(document, Content), 0);
    {
        Views views(document);
        KorvexUserData_Delete(document); // a using block ends; its view is returned

        EXPECT_EQ(Take(KorvexXMLProperties_GetUniquePropertyValue(views.properties, "color")), "red");
        EXPECT_TRUE(KorvexXMLProperties_SetUniquePropertyValue(views.properties, "color", u"blue"));
        EXPECT_EQ(Take(KorvexXMLProperties_GetUniquePropertyValue(views.properties, "color")), "blue");
        EXPECT_EQ(Take(TiXmlElement_Attribute(views.set, u"Name")), "A");
        EXPECT_EQ(Take(TiXmlElement_Name(KorvexXMLPropertySets_GetSet(views.sets, u"B"))), "Pset");
        EXPECT_EQ(IFCUserData_GetPropertySetsCount(views.ifc), 1);
        EXPECT_EQ(Take(IFCUserDataPropertySet_GetName(views.ifcSet)), "Pset_Wall");
        EXPECT_EQ(Take(IFCUserDataProperty_GetName(views.property)), "Load");
        EXPECT_EQ(IFCUserDataValue_GetAsInt(views.value), 7);
        EXPECT_TRUE(IFCUserDataValue_SetIntValue(views.value, 8));
        EXPECT_EQ(Take(IFCUserDataProperty_GetValueAsString(views.property)), "8");
        EXPECT_TRUE(g_messages.empty()) << g_messages.front();
    } // the last view takes the document with it (the leak checker of the sanitizer build sees it)

    // IFC data of its own, likewise.
    IFCUserData* ifc = IFCUserData_Create();
    IFCUserDataPropertySet* set = IFCUserData_GetPropertySetByName(ifc, u"Pset_Own");
    IFCUserData_Delete(ifc);
    IFCUserDataProperty* property = IFCUserDataPropertySet_GetPropertyByName(set, u"Width");
    EXPECT_EQ(Take(IFCUserDataProperty_GetName(property)), "Width");
    EXPECT_EQ(IFCUserDataPropertySet_GetPropertiesCount(set), 1);
    IFCUserDataProperty_Delete(property);
    IFCUserDataPropertySet_Delete(set);
    EXPECT_TRUE(g_messages.empty());
}

TEST_F(FlatViews, ViewsOfARecordsDocumentFailOnceTheRecordIsGone)
{
    std::unique_ptr<TElementInfo> record = NewRecord();
    Views views(UserDataOf(*record));
    IFCUserDataPropertySet* recordSet = IFCUserData_GetPropertySet(IfcOf(*record), -1);
    EXPECT_EQ(recordSet, nullptr); // an index outside the list: reported, no view
    // (Made by its name; its view is released at once.)
    IFCUserDataPropertySet_Delete(IFCUserData_GetPropertySetByName(IfcOf(*record), u"Pset_Record"));
    IFCUserDataPropertySet* ownSet = IFCUserData_GetPropertySet(IfcOf(*record), 0);
    ASSERT_NE(ownSet, nullptr);
    EXPECT_EQ(Take(IFCUserDataPropertySet_GetName(ownSet)), "Pset_Record");
    record.reset(); // the callback that was handed the record returned
    g_messages.clear();

    // Each call fails with its failure value, changes nothing and says why.
    const std::vector<std::function<bool()>> calls = {
        [&] { return KorvexXMLProperties_GetUniquePropertyValue(views.properties, "color") == nullptr; },
        [&] { return !KorvexXMLProperties_SetUniquePropertyValue(views.properties, "color", u"blue"); },
        [&] { return KorvexXMLProperties_IsEmpty(views.properties) == false; },
        [&] { return KorvexXMLPropertySets_GetSet(views.sets, u"B") == nullptr; },
        [&] { return TiXmlElement_Attribute(views.set, u"Name") == nullptr; },
        [&] { return KorvexXMLPropertySets_NextSet(views.set) == nullptr; },
        [&] { return IFCUserData_GetPropertySetsCount(views.ifc) == 0; },
        [&] { return IFCUserData_GetPropertySet(views.ifc, 0) == nullptr; },
        [&] { return IFCUserDataPropertySet_GetName(views.ifcSet) == nullptr; },
        [&] { return IFCUserDataPropertySet_GetPropertyByName(views.ifcSet, u"New") == nullptr; },
        [&] { return IFCUserDataProperty_GetValue(views.property, 0, 0) == nullptr; },
        [&] { return !IFCUserDataValue_SetIntValue(views.value, 8); },
        [&] { return IFCUserDataValueType_GetIfcType(views.type) == nullptr; },
        [&] { return IFCUserDataPropertySet_GetPropertiesCount(ownSet) == 0; },
    };
    for (size_t i = 0; i < calls.size(); ++i)
    {
        g_messages.clear();
        EXPECT_TRUE(calls[i]()) << "call " << i;
        ASSERT_EQ(g_messages.size(), 1u) << "call " << i;
        EXPECT_EQ(g_messages[0], ViewedObjectDeletedText) << "call " << i;
    }
    IFCUserDataPropertySet_Delete(ownSet); // releasing a view of a gone record is fine
}

// What a living document drops: the views of its own parts follow it, views of what it
// dropped fail, and views of what it kept go on.
TEST_F(FlatViews, ViewsFollowTheDocumentAndRefuseWhatItDropped)
{
    struct Case
    {
        const char* name;
        std::function<void(KorvexUserData*)> change;
        bool ifcDropped;
        bool psetsDropped;
        const char* color; // after the change
    };
    const char* const next =
        "<KorvexUserData><Properties><Unique><color>green</color></Unique></Properties></KorvexUserData>";
    const std::vector<Case> cases = {
        {"new content", [&](KorvexUserData* d) { KorvexUserData_ReadFromMemory(d, next); }, true, true,
         "green"},
        {"made default", [](KorvexUserData* d) { KorvexUserData_MakeDefault(d); }, true, true, "(null)"},
        {"IFC section cleared", [](KorvexUserData* d) { KorvexUserData_ClearData(d, "IfcProperties"); }, true,
         false, "red"},
        {"IFC section set",
         [](KorvexUserData* d) { KorvexUserData_SetData(d, "IfcProperties", u"<IfcProperties/>"); }, true,
         false, "red"},
        {"IFC properties from JSON",
         [](KorvexUserData* d) { KorvexUserData_FromJson(d, u"{\"ifc_properties\":{\"psets\":{}}}"); }, true,
         false, "red"},
        {"another section cleared", [](KorvexUserData* d) { KorvexUserData_ClearData(d, "Other"); }, false,
         false, "red"},
        {"content that does not read", [](KorvexUserData* d) { KorvexUserData_ReadFromMemory(d, "<a>"); },
         false, false, "red"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        KorvexUserData* document = KorvexUserData_Create();
        ASSERT_EQ(KorvexUserData_ReadFromMemory(document, Content), 0);
        {
            Views views(document);
            c.change(document);
            g_messages.clear();

            EXPECT_EQ(Take(KorvexXMLProperties_GetUniquePropertyValue(views.properties, "color")), c.color);
            EXPECT_TRUE(KorvexXMLProperties_SetUniquePropertyValue(views.properties, "size", u"2"));
            EXPECT_EQ(IFCUserData_GetPropertySetsCount(views.ifc), c.ifcDropped ? 0 : 1);
            EXPECT_TRUE(g_messages.empty());

            const std::string name = Take(IFCUserDataPropertySet_GetName(views.ifcSet));
            const std::string load = Take(IFCUserDataValue_GetAsString(views.value));
            const std::string set = Take(TiXmlElement_Attribute(views.set, u"Name"));
            EXPECT_EQ(name, c.ifcDropped ? "(null)" : "Pset_Wall");
            EXPECT_EQ(load, c.ifcDropped ? "(null)" : "7");
            EXPECT_EQ(set, c.psetsDropped ? "(null)" : "A");
            const size_t failures = (c.ifcDropped ? 2 : 0) + (c.psetsDropped ? 1 : 0);
            ASSERT_EQ(g_messages.size(), failures);
            for (const std::string& message : g_messages)
                EXPECT_EQ(message, ViewedPartRemovedText);
        }
        KorvexUserData_Delete(document);
    }
}

// A view used after its own _Delete, or given where another family's view belongs, fails and
// reports it, and a second _Delete does too; nothing reads memory the view had.
TEST_F(FlatViews, AViewUsedAfterItsDeleteFailsWithItsReport)
{
    KorvexUserData* document = KorvexUserData_Create();
    ASSERT_EQ(KorvexUserData_ReadFromMemory(document, Content), 0);
    const std::string released = ReleasedViewText;
    const std::string unknown = UnknownHandleText;
    struct Case
    {
        const char* name;
        std::function<std::string()> use; // after the view's delete
        std::string report;
    };
    const Case cases[] = {
        {"property values",
         [&]
         {
             KorvexXMLProperties* view = KorvexUserData_GetProperties(document);
             KorvexXMLProperties_Delete(view);
             return Take(KorvexXMLProperties_GetUniquePropertyValue(view, "color"));
         },
         released},
        {"IFC properties of a document",
         [&]
         {
             IFCUserData* view = KorvexUserData_GetIfcProperties(document);
             IFCUserData_Delete(view);
             return std::to_string(IFCUserData_GetPropertySetsCount(view));
         },
         released},
        {"an IFC property set",
         [&]
         {
             IFCUserData* ifc = KorvexUserData_GetIfcProperties(document);
             IFCUserDataPropertySet* set = IFCUserData_GetPropertySet(ifc, 0);
             IFCUserDataPropertySet_Delete(set);
             IFCUserData_Delete(ifc);
             return Take(IFCUserDataPropertySet_GetName(set));
         },
         released},
        {"deleted twice",
         [&]
         {
             KorvexXMLPropertySets* view = KorvexUserData_GetPropertySets(document);
             KorvexXMLPropertySets_Delete(view);
             KorvexXMLPropertySets_Delete(view);
             return std::string("(deleted)");
         },
         released},
        {"a view of another family",
         [&]
         {
             KorvexXMLProperties* view = KorvexUserData_GetProperties(document);
             const std::string name =
                 Take(IFCUserDataPropertySet_GetName(reinterpret_cast<IFCUserDataPropertySet*>(view)));
             KorvexXMLProperties_Delete(view);
             return name;
         },
         unknown},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_messages.clear();
        const std::string read = c.use();
        EXPECT_TRUE(read == "(null)" || read == "0" || read == "(deleted)") << read;
        EXPECT_EQ(g_messages, std::vector<std::string>{c.report});
    }
    KorvexUserData_Delete(document);
}

// An element a document dropped lets its memory go; another element made and handed out
// meanwhile (likely in that very memory) gets a handle of its own, and the old handle reads
// nothing of it.
TEST_F(FlatViews, AnElementHandleNeverNamesTheElementThatTookItsMemory)
{
    KorvexUserData* document = KorvexUserData_Create();
    ASSERT_EQ(KorvexUserData_ReadFromMemory(
                  document, "<KorvexUserData><Properties><Unique><a>old</a></Unique></Properties></KorvexUserData>"),
              0);
    KorvexXMLProperties* properties = KorvexUserData_GetProperties(document);
    TiXmlElement* old = KorvexXMLProperties_GetFirstUniqueProperty(properties);
    EXPECT_EQ(KorvexXMLProperties_GetFirstUniqueProperty(properties), old) << "one element, one handle";
    ASSERT_TRUE(KorvexXMLProperties_ClearUniqueProperty(properties, "a"));
    ASSERT_TRUE(KorvexXMLProperties_SetUniquePropertyValue(properties, "b", u"new"));
    TiXmlElement* made = KorvexXMLProperties_GetFirstUniqueProperty(properties);
    EXPECT_NE(made, old);
    EXPECT_EQ(Take(TiXmlElement_TextValue(made)), "new");
    g_messages.clear();
    EXPECT_EQ(TiXmlElement_TextValue(old), nullptr);
    EXPECT_EQ(g_messages, std::vector<std::string>{ViewedPartRemovedText});
    KorvexXMLProperties_Delete(properties);
    KorvexUserData_Delete(document);
}

TEST_F(FlatViews, HandlesNotMadeForTheHostAreRefused)
{
    // An element the library did not hand out is not read through.
    TiXmlElement own("Own");
    EXPECT_EQ(TiXmlElement_Name(&own), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], UnknownElementHandleText);

    // A record's document and IFC data are the record's: a _Delete changes nothing.
    std::unique_ptr<TElementInfo> record = NewRecord();
    g_messages.clear();
    KorvexUserData_Delete(UserDataOf(*record));
    IFCUserData_Delete(IfcOf(*record));
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[0], NotCreatedText);
    KorvexXMLProperties* properties = KorvexUserData_GetProperties(UserDataOf(*record));
    EXPECT_EQ(Take(KorvexXMLProperties_GetUniquePropertyValue(properties, "color")), "red");
    KorvexXMLProperties_Delete(properties);

    // A property cleared takes its element handle along; the next one stays.
    KorvexUserData* document = KorvexUserData_Create();
    ASSERT_EQ(
        KorvexUserData_ReadFromMemory(
            document,
            "<KorvexUserData><Properties><Unique><a>1</a><b>2</b></Unique></Properties></KorvexUserData>"),
        0);
    properties = KorvexUserData_GetProperties(document);
    TiXmlElement* a = KorvexXMLProperties_GetFirstUniqueProperty(properties);
    TiXmlElement* b = TiXmlElement_NextSibling(a);
    EXPECT_TRUE(KorvexXMLProperties_ClearUniqueProperty(properties, "a"));
    g_messages.clear();
    EXPECT_EQ(TiXmlElement_TextValue(a), nullptr);
    EXPECT_EQ(Take(TiXmlElement_TextValue(b)), "2");
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], ViewedPartRemovedText);
    KorvexXMLProperties_Delete(properties);
    KorvexUserData_Delete(document);
    // No view keeps it: the element handle outlives its document and is refused.
    g_messages.clear();
    EXPECT_EQ(TiXmlElement_TextValue(b), nullptr);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], ViewedObjectDeletedText);
}
} // namespace
