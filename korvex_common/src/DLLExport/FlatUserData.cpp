/*
 * Implements the flat exports through which a host works on user-data documents, their property
 * values and property sets, and IFC data. An export runs inside a guard that turns a failure into
 * a fixed return value, resolves its handle through one of the helpers at the top, calls the
 * object and converts the result into a system string, a number or a new handle. Views and element
 * handles carry a ViewHold of their root, so a document can outlast its own handle while views are
 * left. Calls that drop XML nodes report it to the document's anchor through NoteRemoval. Handles
 * of views are given back through the Delete export of their type.
 */
#include "DLLExport/FlatUserData.h"

#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatHandles.h"
#include "DLLExport/FlatViews.h"
#include "DLLExport/HostText.h"
#include "DLLExport/RecordHandles.h"
#include "platform/SystemStrings.h"
#include "xml/KXXMLUtils.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstring>
#include <memory>
#include <string>
#include <type_traits>

using namespace FlatInterface;

namespace
{
// ---- The shapes every export of these families takes ------------------------------------

BSTR SystemText(const std::wstring& text)
{
    return ToSystemString(text);
}

// A text result; null after a failure.
template <typename Body> BSTR Text(Body body)
{
    // The conversion to a system string runs inside the guard as well, so a failure there also
    // gives null and does not leave the export as an exception.
    return Guard<BSTR>(nullptr, [&] { return SystemText(body()); });
}

// The JSON the body writes, as the host receives JSON.
template <typename Fill> BSTR JsonText(Fill fill)
{
    return Guard<BSTR>(nullptr,
                       [&]
                       {
                           // The value is local to the call: a body that throws halfway takes its
                           // partly written JSON with it, and the host gets null.
                           Json::Value json;
                           fill(json);
                           return JsonToHostString(json);
                       });
}

// A yes-or-no result; false after a failure. The return value alone does not tell a failure from a
// genuine false.
template <typename Body> bool Flag(Body body)
{
    return Guard<bool>(false, body);
}

// A count, narrowed to the 32 bits the host receives; 0 after a failure. The getters for
// enumerations call Guard themselves with -1, so that a failure does not look like the enumerator
// 0.
template <typename Body> int32_t Number(Body body)
{
    return Guard<int32_t>(0, [&] { return static_cast<int32_t>(body()); });
}

// A new view of what the body returns, holding what hold holds of its root, as the handle
// the host gets; null after a failure.
template <typename Body> auto NewView(const ViewHold& hold, Body body)
{
    using View = std::decay_t<decltype(body())>;
    return Guard<View*>(nullptr,
                        [&]() -> View*
                        {
                            // The body runs first, so when it throws there is no view to clean up.
                            // Until the handle has been given out the unique_ptr owns the view and
                            // deletes it if HandOutAs throws; releasing it any earlier would leak
                            // the view on that path.
                            auto view = std::make_unique<HeldView<View>>(body(), hold);
                            View* handle = HandOutAs<View>(view.get());
                            view.release(); // the handle's now
                            return handle;
                        });
}

// Every view handle names a HeldView of exactly its class, so it is deleted as that, also
// where the class has no virtual destructor.
template <typename View> void ReleaseView(View* view)
{
    Guard([&] { Released<HeldView<View>>(view, ReleasedViewText); });
}

// The view behind a handle.
template <typename View> HeldView<View>& Held(View* view, const char* what)
{
    // The lookup goes by the exact type HeldView of the class, the same type NewView registers and
    // ReleaseView deletes. What is passed as what names the handle in the error message.
    return Named<HeldView<View>>(view, what, ReleasedViewText);
}

KorvexUserData& Document(KorvexUserData* userData)
{
    return DocumentOf(userData);
}

// The property values of the view's document as it is now: the view follows its document
// through a new content, and another view's Clear.
KorvexXMLProperties Properties(KorvexXMLProperties* properties)
{
    // Only the hold of the view is used here. The property object is fetched from the document
    // anew for each call and returned by value, so callers work on a temporary that must not be
    // kept beyond the export.
    return Held(properties, "properties handle").Hold().Document().GetProperties();
}

KorvexXMLPropertySets Sets(KorvexXMLPropertySets* sets)
{
    return Held(sets, "property sets handle").Hold().Document().GetPropertySets();
}

// IFC data the flat interface made (IFCUserData_Create, a document's IFC properties), or an
// element record's.
IFCUserData& Ifc(IFCUserData* ifc)
{
    if (ifc == nullptr)
        ThrowNull("IFC user data handle");
    HandleTable::Miss miss = HandleTable::Miss::Unknown;
    // One pointer type stands for three kinds of object, so the table is asked for all three at
    // once and reports which one it found. The kinds listed here have to match the branches below,
    // since the last branch takes whatever is left to be a DocumentIfcData.
    const HandleTable::Use use = HandleTable::Find(
        ifc, {&typeid(CreatedIfcData), &typeid(DocumentIfcData), &RecordPartKind<IFCUserData>()}, &miss);
    // The miss is told apart for the message: a handle that was once given out for a part of an
    // element record means that the viewed object is gone, any other that the handle was released.
    if (!use)
        ThrowMiss(miss, HandedOutAs(ifc, {&RecordPartKind<IFCUserData>()}) ? ViewedObjectDeletedText
                                                                           : ReleasedViewText);
    // The table gives back an untyped pointer, and such a cast is right only for the very type it
    // was stored as. Hence the kind is compared first, and a record's part is fetched through
    // RecordPartObject.
    if (use.Kind() == typeid(CreatedIfcData))
        return *static_cast<CreatedIfcData*>(use.Get());
    if (use.Kind() == RecordPartKind<IFCUserData>())
        return *static_cast<IFCUserData*>(RecordPartObject(use));
    auto& view = *static_cast<DocumentIfcData*>(use.Get());
    // The view is refreshed on every lookup, before the caller sees it, so that it follows changes
    // of its document.
    view.Refresh();
    return view;
}

IFCUserDataPropertySet& Set(IFCUserDataPropertySet* set)
{
    // Unlike the property values of a document, a set is not looked up afresh: the HeldView is
    // itself the object, and the returned reference points into it. Require therefore has to come
    // before any use. Property, Type and Value below follow the same pattern.
    HeldView<IFCUserDataPropertySet>& held = Held(set, "property set handle");
    held.Require();
    return held;
}

IFCUserDataProperty& Property(IFCUserDataProperty* property)
{
    HeldView<IFCUserDataProperty>& held = Held(property, "property handle");
    held.Require();
    return held;
}

IFCUserDataValueType& Type(IFCUserDataValueType* type)
{
    HeldView<IFCUserDataValueType>& held = Held(type, "value type handle");
    held.Require();
    return held;
}

IFCUserDataValue& Value(IFCUserDataValue* value)
{
    HeldView<IFCUserDataValue>& held = Held(value, "value handle");
    held.Require();
    return held;
}

// What a view handle holds of its root.
template <typename View> const ViewHold& HoldOf(View* view)
{
    return Held(view, "view handle").Hold();
}

const char* Name(const char* name)
{
    return &Required(name, "name");
}

std::wstring Wide(const char16_t* text)
{
    return WideFromHost(text, "text");
}

// The element of the text, whole (its name, attributes and children), for ReplaceElement.
// Parsed before the target is looked up: a text that does not parse adds nothing.
// A text the user-data reader would refuse is refused here: stored, it would make the whole
// document unreadable, or read back as another.
std::unique_ptr<TiXmlDocument> ParseElement(const std::string& xml)
{
    auto document = std::make_unique<TiXmlDocument>();
    bool parsed = false;
    try
    {
        // Parsing can fail in two ways, by a KXException or by returning false with the reason in
        // the document. Both are brought to one message with the same beginning.
        parsed = KXXMLUtils::ParseDocument(*document, xml, TIXML_ENCODING_UTF8);
    }
    catch (const KXException& refusal)
    {
        throw KXException(std::string("Invalid XML data: ") + refusal.what());
    }
    if (!parsed)
        throw KXException(std::string("Invalid XML data: ") + document->ErrorDesc());
    // A text can parse and still hold no element, for instance when it is just a comment.
    // ReplaceElement uses the root without testing it, so this case has to end here.
    if (document->RootElement() == nullptr)
        throw KXException("Invalid XML data: no element");
    const std::string problem = KorvexUserData::MarkupProblem(xml, *document);
    if (!problem.empty())
        throw KXException("Invalid XML data: " + problem);
    return document;
}

// The parsed element in place of target's.
void ReplaceElement(TiXmlElement& target, const TiXmlDocument& parsed)
{
    const TiXmlElement* source = parsed.RootElement();
    // Clear removes the children but leaves the attributes, which is why they are removed one by
    // one. The loop takes the first attribute again each time, because the one it just looked at
    // no longer exists after the removal.
    target.Clear();
    while (target.FirstAttribute() != nullptr)
        target.RemoveAttribute(target.FirstAttribute()->Name());
    // The target takes over the tag name of the parsed root too. In SetData the root therefore has
    // to bear the section's name if the section is to be found under it again: a root B stored for
    // section A leaves an element called B.
    target.SetValue(source->ValueStr());
    for (const TiXmlAttribute* attribute = source->FirstAttribute(); attribute != nullptr;
         attribute = attribute->Next())
        target.SetAttribute(attribute->Name(), attribute->Value());
    // LinkEndChild takes ownership of the node it is given, so it gets a clone; the original stays
    // with the parsed document, which deletes it. What stands beside the root, such as a
    // declaration or a comment, is not copied.
    for (const TiXmlNode* child = source->FirstChild(); child != nullptr; child = child->NextSibling())
        target.LinkEndChild(child->Clone());
}

// The data section of that name, when there is one.
const TiXmlElement* FindData(KorvexUserData& userData, const char* name)
{
    // Goes through the sections in order and stops at the first whose tag name matches exactly,
    // upper and lower case included. It only reads, so asking for a section does not add one.
    const TiXmlElement* data = userData.GetFirstData();
    while (data != nullptr && data->ValueStr() != name)
        data = data->NextSiblingElement();
    return data;
}

// Blanks, carriage returns, line feeds and tabs at either end dropped.
std::string Trimmed(const std::string& text)
{
    const char* const blanks = " \r\n\t";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    // Once a first character is found, a last one exists too. A space, a line feed, a pair of
    // braces and a line feed give first = 2 and last = 3, so 3 - 2 + 1 = 2 characters remain: the
    // braces.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
} // namespace

// ---- User-data documents ----------------------------------------------------------------

KorvexUserData* KorvexUserData_Create()
{
    // Registered as a CreatedUserData though the host sees a KorvexUserData pointer;
    // KorvexUserData_Delete ends handles of just that kind.
    return Guard<KorvexUserData*>(nullptr, [] { return HandOutAs<KorvexUserData>(CreatedUserData::Create()); });
}

int32_t KorvexUserData_ReadFromMemory(KorvexUserData* userData, const char* xml)
{
    // A text that does not read leaves the host's document as it was, not half read.
    return Guard<int32_t>(-1, [&] { return Document(userData).ReplaceFromMemory(&Required(xml, "XML text")); });
}

const char* KorvexUserData_GetLastParseErrorMsg(KorvexUserData* userData)
{
    // The pointer comes straight from the document without a copy being made here, so it is not
    // the host's to free and has to be read before the document is used again.
    return Guard<const char*>(nullptr, [&] { return Document(userData).GetLastParseErrorMsg(); });
}

int32_t KorvexUserData_Serialize(KorvexUserData* userData, char* buffer, int32_t size)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              KorvexUserData& document = Document(userData);
                              if (size < 0)
                                  throw KXException("Negative buffer size");
                              // length goes in as the room in the buffer and comes back as what
                              // Serialize sets it to, which is the result. With size 0 the buffer
                              // argument is not looked at and Serialize gets null, so a host may
                              // pass null there; a negative size ends in -1.
                              int length = size;
                              document.Serialize(size > 0 ? &Required(buffer, "buffer") : nullptr, length);
                              return static_cast<int32_t>(length);
                          });
}

bool KorvexUserData_IsDefault(KorvexUserData* userData)
{
    return Flag([&] { return Document(userData).IsDefault(); });
}

void KorvexUserData_MakeDefault(KorvexUserData* userData)
{
    Guard([&] { Document(userData).MakeDefault(); });
}

bool KorvexUserData_HasData(KorvexUserData* userData, const char* name)
{
    return Flag([&] { return FindData(Document(userData), Name(name)) != nullptr; });
}

char16_t* KorvexUserData_GetData(KorvexUserData* userData, const char* name)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           // Returns the inside of the section, its children written one after
                           // another without the section's own tag, whereas SetData expects the
                           // whole element. The result therefore has to be wrapped in an element
                           // again before it can be stored. A section without children gives null.
                           const TiXmlElement& data = Document(userData).GetData(Name(name));
                           if (data.FirstChild() == nullptr)
                               return nullptr;
                           std::string xml;
                           for (const TiXmlNode* child = data.FirstChild(); child != nullptr;
                                child = child->NextSibling())
                               xml += KXXMLUtils::CompactText(*child);
                           return Utf8ToSystemString(xml);
                       });
}

void KorvexUserData_SetData(KorvexUserData* userData, const char* name, const char16_t* xml)
{
    Guard(
        [&]
        {
            // Handle, name and text are dealt with before the document is touched, so a call
            // refused for one of them leaves it unchanged. From the lookup of the target on, the
            // document may change.
            KorvexUserData& document = Document(userData);
            const char* section = Name(name);
            const std::unique_ptr<TiXmlDocument> parsed = ParseElement(Utf8FromHost(xml, "XML text"));
            TiXmlElement& target = document.GetData(section);
            document.GetViewAnchor().NoteRemoval(); // the section's children go
            ReplaceElement(target, *parsed);
        });
}

void KorvexUserData_ClearData(KorvexUserData* userData, const char* name)
{
    Guard([&] { Document(userData).ClearData(Name(name)); });
}

bool KorvexUserData_HasElementSynchronization(KorvexUserData* userData)
{
    return Flag([&] { return Document(userData).HasElementSynchronisation(); });
}

void KorvexUserData_GetElementSynchronization(KorvexUserData* userData, ElementSynchronisationInfo* out,
                                              const char* elementId)
{
    Guard(
        [&]
        {
            KorvexUserData& document = Document(userData);
            ElementSynchronisationInfo& target = Required(out, "synchronisation structure");
            // The right side is evaluated first, so when the lookup throws, the host's structure
            // keeps its old content. As nothing is returned, the host cannot see from the call
            // itself whether the structure was filled.
            target = document.GetElementSynchronisation(&Required(elementId, "element id"));
        });
}

KorvexXMLProperties* KorvexUserData_GetProperties(KorvexUserData* userData)
{
    return Guard<KorvexXMLProperties*>(nullptr,
                                       [&]
                                       {
                                           // The handle is resolved under the outer guard, the
                                           // view built under NewView's own; both give null on
                                           // failure. The inner lambda may capture document by
                                           // reference because NewView runs it before returning.
                                           KorvexUserData& document = Document(userData);
                                           return NewView(ViewHold::Of(document),
                                                          [&] { return document.GetProperties(); });
                                       });
}

KorvexXMLPropertySets* KorvexUserData_GetPropertySets(KorvexUserData* userData)
{
    return Guard<KorvexXMLPropertySets*>(nullptr,
                                         [&]
                                         {
                                             KorvexUserData& document = Document(userData);
                                             return NewView(ViewHold::Of(document),
                                                            [&] { return document.GetPropertySets(); });
                                         });
}

IFCUserData* KorvexUserData_GetIfcProperties(KorvexUserData* userData)
{
    return Guard<IFCUserData*>(nullptr,
                               [&]
                               {
                                   KorvexUserData& document = Document(userData);
                                   // Built by hand and not through NewView, because the object is
                                   // registered as a DocumentIfcData. Ifc recognises it by that
                                   // type and refreshes it, and IFCUserData_Delete looks for the
                                   // same type.
                                   auto view = std::make_unique<DocumentIfcData>(ViewHold::Of(document),
                                                                                 document.GetIfcPropertiesData());
                                   IFCUserData* handle = HandOutAs<IFCUserData>(view.get());
                                   view.release(); // the handle's now
                                   return handle;
                               });
}

char16_t* KorvexUserData_ToJson(KorvexUserData* userData)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           Json::Value json;
                           Document(userData).ToJson(json);
                           // Without this test a null value would reach the host as the text null,
                           // which is a JSON text and not an absent one.
                           if (json.isNull())
                               return nullptr;
                           Json::StreamWriterBuilder builder;
                           builder["indentation"] = "";
                           const std::string text = Trimmed(Json::writeString(builder, json));
                           return text.empty() ? nullptr : Utf8ToSystemString(text);
                       });
}

void KorvexUserData_FromJson(KorvexUserData* userData, const char16_t* json)
{
    Guard(
        [&]
        {
            // The handle is resolved before the text is looked at, so a bad handle is reported
            // even when there is nothing to take.
            KorvexUserData& document = Document(userData);
            // Null is what ToJson gives for a document without a JSON form, and a host hands
            // it back as null or as an empty text: nothing to take.
            if (json == nullptr || *json == u'\0')
                return;
            // A text cut short takes nothing: the host hears of it, or it would store its old
            // value as if the page's had been taken.
            Json::Value value;
            ReadHostJson(json, value);
            document.SetFromJson(value);
        });
}

// The test for a lent document comes first and gives such a handle its own message. For a created
// one the function passed to Released replaces plain deletion: it gives up the host's hold and
// leaves the object to the holds of its views.
void KorvexUserData_Delete(KorvexUserData* userData)
{
    Guard(
        [&]
        {
            // An element record's document is the record's; one lent to a callback, the lender's.
            if (IsLentDocument(userData))
                throw KXException(NotCreatedText);
            // Its views may keep it: the handle's hold goes, the document with the last.
            Released<CreatedUserData>(userData, DeletedDocumentText,
                                      [](CreatedUserData& created) { created.ReleaseHostHold(); });
        });
}

// ---- Property values --------------------------------------------------------------------

// clang-format off
bool KorvexXMLProperties_IsEmpty(KorvexXMLProperties* p) { return Flag([&] { return Properties(p).IsEmpty(); }); }
void KorvexXMLProperties_Clear(KorvexXMLProperties* p) { Guard([&] { Properties(p).Clear(); HoldOf(p).NoteRemoval(); }); }
bool KorvexXMLProperties_HasUniquePropertyValue(KorvexXMLProperties* p, const char* name) { return Flag([&] { return Properties(p).HasUniquePropertyValue(Name(name)); }); }
// The result is kept until the removal has been noted. It is noted even when nothing was cleared.
bool KorvexXMLProperties_ClearUniqueProperty(KorvexXMLProperties* p, const char* name) { return Flag([&] { const bool cleared = Properties(p).ClearUniqueProperty(Name(name)); HoldOf(p).NoteRemoval(); return cleared; }); }
// The element is handed out together with the view's hold, which ties the new handle to the same
// document as the view.
TiXmlElement* KorvexXMLProperties_GetFirstUniqueProperty(KorvexXMLProperties* p) { return Guard<TiXmlElement*>(nullptr, [&] { return HandOutElement(HoldOf(p), Properties(p).GetFirstUniqueProperty()); }); }
void KorvexXMLProperties_Delete(KorvexXMLProperties* p) { ReleaseView(p); }
// clang-format on

char16_t* KorvexXMLProperties_GetUniquePropertyValue(KorvexXMLProperties* properties, const char* name)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           // An absent property gives null, while one that is present but empty
                           // goes through the string conversion, so the host can tell the two
                           // apart.
                           std::wstring value;
                           if (!Properties(properties).HasUniquePropertyValue(Name(name), &value))
                               return nullptr;
                           return ToSystemString(value);
                       });
}

char16_t* KorvexXMLProperties_GetUniquePropertyValueOrDefault(KorvexXMLProperties* properties,
                                                              const char* name, const char16_t* defaultValue)
{
    // The default text is converted before the lookup, so one that cannot be converted makes the
    // call fail even when the property exists.
    return Text([&]
                { return Properties(properties).GetUniquePropertyValue(Name(name), Wide(defaultValue)); });
}

bool KorvexXMLProperties_SetUniquePropertyValue(KorvexXMLProperties* properties, const char* name,
                                                const char16_t* value)
{
    return Flag([&] { return Properties(properties).SetUniquePropertyValue(Name(name), Wide(value)); });
}

bool KorvexXMLProperties_SetUniquePropertyCDataValue(KorvexXMLProperties* properties, const char* name,
                                                     const char* bytes, int32_t length)
{
    return Flag(
        [&]
        {
            // The data comes with a length and not as a terminated text, so zero bytes inside it
            // are kept in the string. With length 0 the pointer is not looked at and an empty
            // value is stored. The last argument of SetUniquePropertyValue asks for a CDATA
            // section.
            KorvexXMLProperties view = Properties(properties);
            if (length < 0)
                throw KXException("Negative length");
            const std::string data = length > 0
                                         ? std::string(&Required(bytes, "bytes"), static_cast<size_t>(length))
                                         : std::string();
            return view.SetUniquePropertyValue(Name(name), data, true);
        });
}

// ---- Property sets of a document --------------------------------------------------------

TiXmlElement* KorvexXMLPropertySets_GetFirstSet(KorvexXMLPropertySets* sets)
{
    return Guard<TiXmlElement*>(nullptr, [&] { return HandOutElement(HoldOf(sets), Sets(sets).GetFirstPset()); });
}

TiXmlElement* KorvexXMLPropertySets_NextSet(TiXmlElement* set)
{
    return Guard<TiXmlElement*>(nullptr,
                                [&]
                                {
                                    // Only an element comes in, so its hold is read from the
                                    // element's handle and passed on to the next one. Siblings
                                    // with another tag than Pset are skipped. A host walks the
                                    // sets by calling KorvexXMLPropertySets_GetFirstSet once and
                                    // then this with the last result.
                                    ViewHold hold;
                                    TiXmlElement& element = ElementOf(set, &hold);
                                    return HandOutElement(hold, element.NextSiblingElement("Pset"));
                                });
}

TiXmlElement* KorvexXMLPropertySets_GetSet(KorvexXMLPropertySets* sets, const char16_t* name)
{
    return Guard<TiXmlElement*>(nullptr,
                                [&] { return HandOutElement(HoldOf(sets), Sets(sets).GetPsetByName(Wide(name))); });
}

void KorvexXMLPropertySets_Delete(KorvexXMLPropertySets* sets)
{
    ReleaseView(sets);
}

// ---- IFC user data ----------------------------------------------------------------------

IFCUserData* IFCUserData_Create()
{
    return Guard<IFCUserData*>(nullptr, [] { return HandOutAs<IFCUserData>(CreatedIfcData::Create()); });
}

// clang-format off
int32_t IFCUserData_GetPropertySetsCount(IFCUserData* ifc) { return Number([&] { return Ifc(ifc).GetPropertySetsCount(); }); }
// The data is resolved once, outside NewView, so that the hold and the property set come from the
// same object in the same state.
IFCUserDataPropertySet* IFCUserData_GetPropertySet(IFCUserData* ifc, int32_t index) { return Guard<IFCUserDataPropertySet*>(nullptr, [&] { IFCUserData& data = Ifc(ifc); return NewView(ViewHold::Of(data), [&] { return data.GetPropertySet(index); }); }); }
IFCUserDataPropertySet* IFCUserData_GetPropertySetByName(IFCUserData* ifc, const char16_t* name) { return Guard<IFCUserDataPropertySet*>(nullptr, [&] { IFCUserData& data = Ifc(ifc); return NewView(ViewHold::Of(data), [&] { return data.GetPropertySet(Wide(name)); }); }); }
char16_t* IFCUserData_ToJSON(IFCUserData* ifc) { return JsonText([&](Json::Value& json) { Ifc(ifc).ToJSON(json); }); }

// clang-format on

void IFCUserData_Delete(IFCUserData* ifc)
{
    Guard(
        [&]
        {
            if (ifc == nullptr)
                return;
            if (HandedOutAs(ifc, {&RecordPartKind<IFCUserData>()})) // an element record's
                throw KXException(NotCreatedText);
            // A created object gives up the host's hold, since views may still need it. End
            // returns false when the handle is not of that kind, and only then is it tried as a
            // document's view; Released also deals with handles that are neither.
            if (!HandleTable::End(ifc, typeid(CreatedIfcData),
                                  [](void* created) { static_cast<CreatedIfcData*>(created)->ReleaseHostHold(); }))
                Released<DocumentIfcData>(ifc, ReleasedViewText);
        });
}

bool IFCUserData_HasProperty(IFCUserData* ifc, const char16_t* setName, const char16_t* propertyName)
{
    return Flag([&] { return Ifc(ifc).HasProperty(Wide(setName), Wide(propertyName)); });
}

// clang-format off
char16_t* IFCUserDataPropertySet_GetName(IFCUserDataPropertySet* s) { return Text([&] { return Set(s).GetPropertySetName(); }); }
char16_t* IFCUserDataPropertySet_GetDisplayName(IFCUserDataPropertySet* s) { return Text([&] { return Set(s).GetPropertySetDisplayName(); }); }
int32_t IFCUserDataPropertySet_GetPropertiesCount(IFCUserDataPropertySet* s) { return Number([&] { return Set(s).GetPropertiesCount(); }); }
// The new view gets the hold of the set's root, not a hold on the set's handle. This repeats down
// the chain from set to property to value and type.
IFCUserDataProperty* IFCUserDataPropertySet_GetProperty(IFCUserDataPropertySet* s, int32_t index) { return Guard<IFCUserDataProperty*>(nullptr, [&] { IFCUserDataPropertySet& set = Set(s); return NewView(HoldOf(s), [&] { return set.GetProperty(index); }); }); }
IFCUserDataProperty* IFCUserDataPropertySet_GetPropertyByName(IFCUserDataPropertySet* s, const char16_t* name) { return Guard<IFCUserDataProperty*>(nullptr, [&] { IFCUserDataPropertySet& set = Set(s); return NewView(HoldOf(s), [&] { return set.GetProperty(Wide(name)); }); }); }
bool IFCUserDataPropertySet_HasProperty(IFCUserDataPropertySet* s, const char16_t* name) { return Flag([&] { return Set(s).HasProperty(Wide(name)); }); }
bool IFCUserDataPropertySet_IsApplicableOnEntity(IFCUserDataPropertySet* s, const char16_t* entity) { return Flag([&] { return Set(s).IsApplicableOnEntity(Wide(entity)); }); }
char16_t* IFCUserDataPropertySet_ToJSON(IFCUserDataPropertySet* s) { return JsonText([&](Json::Value& json) { Set(s).ToJSON(json); }); }
void IFCUserDataPropertySet_Delete(IFCUserDataPropertySet* s) { ReleaseView(s); }

char16_t* IFCUserDataProperty_GetName(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyName(); }); }
char16_t* IFCUserDataProperty_GetDisplayName(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyDisplayName(); }); }
char16_t* IFCUserDataProperty_GetDescription(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetPropertyDescription(); }); }
// The fallback is -1 and not the 0 of Number, which could be taken for an enumerator.
int32_t IFCUserDataProperty_GetTypeEnum(IFCUserDataProperty* p) { return Guard<int32_t>(-1, [&] { return static_cast<int32_t>(Property(p).GetPropertyTypeEnum()); }); }
bool IFCUserDataProperty_SetPropertyType(IFCUserDataProperty* p, int32_t type) { return Flag([&] { return Property(p).SetPropertyType(static_cast<IFCPropertyType>(type)); }); }
bool IFCUserDataProperty_IsCustom(IFCUserDataProperty* p) { return Flag([&] { return Property(p).IsCustom(); }); }
int32_t IFCUserDataProperty_GetValuesCount(IFCUserDataProperty* p) { return Number([&] { return Property(p).GetValuesCount(); }); }
IFCUserDataValue* IFCUserDataProperty_GetValue(IFCUserDataProperty* p, int32_t index, int32_t column) { return Guard<IFCUserDataValue*>(nullptr, [&] { IFCUserDataProperty& property = Property(p); return NewView(HoldOf(p), [&] { return property.GetValue(index, column); }); }); }
IFCUserDataValueType* IFCUserDataProperty_GetValueType(IFCUserDataProperty* p, int32_t column) { return Guard<IFCUserDataValueType*>(nullptr, [&] { IFCUserDataProperty& property = Property(p); return NewView(HoldOf(p), [&] { return property.GetValueType(column); }); }); }
char16_t* IFCUserDataProperty_GetValueAsString(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetValueAsString(); }); }
char16_t* IFCUserDataProperty_GetValueAsDisplayString(IFCUserDataProperty* p) { return Text([&] { return Property(p).GetValueDisplayString(); }); }
char16_t* IFCUserDataProperty_ToJSON(IFCUserDataProperty* p) { return JsonText([&](Json::Value& json) { Property(p).ToJSON(json); }); }
void IFCUserDataProperty_Delete(IFCUserDataProperty* p) { ReleaseView(p); }

char16_t* IFCUserDataValueType_GetIfcType(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetIFCType(); }); }
char16_t* IFCUserDataValueType_GetDisplayName(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetDisplayName(); }); }
char16_t* IFCUserDataValueType_GetDefinition(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetDefinition(); }); }
char16_t* IFCUserDataValueType_GetUnit(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetValueUnitUnit(); }); }
char16_t* IFCUserDataValueType_GetUnitName(IFCUserDataValueType* t) { return Text([&] { return Type(t).GetValueUnitName(); }); }
int32_t IFCUserDataValueType_GetPrimitiveTypeEnum(IFCUserDataValueType* t) { return Guard<int32_t>(-1, [&] { return static_cast<int32_t>(Type(t).GetPrimitiveTypeAsEnum()); }); }
bool IFCUserDataValueType_HasBaseType(IFCUserDataValueType* t) { return Flag([&] { return Type(t).HasBaseType(); }); }
bool IFCUserDataValueType_IsDerived(IFCUserDataValueType* t) { return Flag([&] { return Type(t).IsDerived(); }); }
// A type obtained here is a view with a handle of its own, to be deleted apart from the type it
// came from.
IFCUserDataValueType* IFCUserDataValueType_GetBaseType(IFCUserDataValueType* t) { return Guard<IFCUserDataValueType*>(nullptr, [&] { IFCUserDataValueType& type = Type(t); return NewView(HoldOf(t), [&] { return type.GetBaseType(); }); }); }
int32_t IFCUserDataValueType_GetComplexComponentsCount(IFCUserDataValueType* t) { return Number([&] { return Type(t).GetComplexComponentsCount(); }); }
char16_t* IFCUserDataValueType_ToJSON(IFCUserDataValueType* t) { return JsonText([&](Json::Value& json) { Type(t).ToJSON(json); }); }
void IFCUserDataValueType_Delete(IFCUserDataValueType* t) { ReleaseView(t); }
// clang-format on

bool IFCUserDataValueType_SetType(IFCUserDataValueType* type, const char16_t* ifcType,
                                  const char16_t* primitiveType)
{
    return Flag([&] { return Type(type).SetType(Wide(ifcType), Wide(primitiveType)); });
}

// clang-format off
char16_t* IFCUserDataValue_GetAsString(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueAsString(); }); }
char16_t* IFCUserDataValue_GetAsDisplayString(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueDisplayString(); }); }
int64_t IFCUserDataValue_GetAsInt(IFCUserDataValue* v) { return Guard<int64_t>(0, [&] { return static_cast<int64_t>(Value(v).GetValueAsInt()); }); }
double IFCUserDataValue_GetAsReal(IFCUserDataValue* v) { return Guard<double>(0.0, [&] { return Value(v).GetValueAsReal(); }); }
bool IFCUserDataValue_GetAsBool(IFCUserDataValue* v) { return Flag([&] { return Value(v).GetValueAsBool(); }); }
// The fallback is 2, where the other numeric getters give 0 or -1 after a failure.
int32_t IFCUserDataValue_GetAsLogical(IFCUserDataValue* v) { return Guard<int32_t>(2, [&] { return static_cast<int32_t>(Value(v).GetValueAsLogical()); }); }
char16_t* IFCUserDataValue_GetDefinition(IFCUserDataValue* v) { return Text([&] { return Value(v).GetValueDefinition(); }); }
bool IFCUserDataValue_IsReferenced(IFCUserDataValue* v) { return Flag([&] { return Value(v).IsReferenced(); }); }
IFCUserDataValueType* IFCUserDataValue_GetDataType(IFCUserDataValue* v) { return Guard<IFCUserDataValueType*>(nullptr, [&] { IFCUserDataValue& value = Value(v); return NewView(HoldOf(v), [&] { return value.GetDataType(); }); }); }
// The result is again a value view, so nested values are reached by calling this step by step, and
// each step leaves one more handle to delete.
IFCUserDataValue* IFCUserDataValue_GetSubValue(IFCUserDataValue* v, int32_t index) { return Guard<IFCUserDataValue*>(nullptr, [&] { IFCUserDataValue& value = Value(v); return NewView(HoldOf(v), [&] { return value.GetSubValue(index); }); }); }
bool IFCUserDataValue_SetValue(IFCUserDataValue* v, const char16_t* text) { return Flag([&] { return Value(v).SetValue(Wide(text)); }); }
// The cast picks the overload of SetValue, which also takes a double and a text. Where int64_t is
// a plain long, the argument would otherwise convert equally well to long long and to double, and
// the call would be ambiguous.
bool IFCUserDataValue_SetIntValue(IFCUserDataValue* v, int64_t number) { return Flag([&] { return Value(v).SetValue(static_cast<long long>(number)); }); }
bool IFCUserDataValue_SetDoubleValue(IFCUserDataValue* v, double number) { return Flag([&] { return Value(v).SetValue(number); }); }
bool IFCUserDataValue_SetBoolValue(IFCUserDataValue* v, bool flag) { return Flag([&] { return Value(v).SetBoolValue(flag); }); }
bool IFCUserDataValue_SetLogicalValue(IFCUserDataValue* v, int32_t logical) { return Flag([&] { return Value(v).SetLogicalValue(logical); }); }
char16_t* IFCUserDataValue_ToJSON(IFCUserDataValue* v) { return JsonText([&](Json::Value& json) { Value(v).ToJSON(json); }); }
void IFCUserDataValue_Delete(IFCUserDataValue* v) { ReleaseView(v); }
// clang-format on
