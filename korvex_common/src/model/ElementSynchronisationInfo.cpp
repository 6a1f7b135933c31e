/*
 * Converts one element's synchronisation settings between XML, JSON and memory, and reduces them
 * to a single enabled or disabled answer. Three tables pair most fields with an XML child and a
 * JSON key, so the same loops serve many fields; the parent, position mode, position reference and
 * offset vector are handled one by one. FromXml replaces the settings as a whole, while
 * SetFromJson changes just the members present and commits them together. The target id has to be
 * set before FromXml runs, because that is where it is compared with the Target child; IsEnabled
 * later relies on the result.
 */
#include "model/ElementSynchronisationInfo.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "xml/KXXMLUtils.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
using Info = ElementSynchronisationInfo;

// One field of the settings: its XML child and the JSON key it is read from.
template <typename T> struct Field
{
    const char* xml;
    const char* json;
    // A pointer to member instead of an address, so one table serves several objects: FromXml and
    // ToXml apply it to this, SetFromJson to its working copy.
    T Info::*member;
};

// An entry added here is read from both XML and JSON at once, but ToXml writes the names it lists
// itself, so a new flag must be named there too or it is lost on saving. The same holds for the
// two tables below.
const Field<bool> BoolFields[] = {
    {"SyncHeading", "sync_heading", &Info::syncHeading},
    {"SyncInclination", "sync_inclination", &Info::syncInclination},
    {"SyncFloor", "sync_floor", &Info::syncFloor},
    {"SyncParentMirror", "sync_parent_mirror", &Info::syncParentMirror},
    {"SyncExistence", "sync_existence", &Info::syncExistence},
    {"SyncLength", "sync_length", &Info::syncLength},
    {"SyncHeight", "sync_height", &Info::syncHeight},
    {"FlippedMirror", "flipped_mirror", &Info::flippedMirror},
    {"PreserveType", "preserve_type", &Info::preserveType},
    {"SyncTopTexture", "sync_top_texture", &Info::syncTopTexture},
};

const Field<double> DoubleFields[] = {
    {"HeadingOffset", "heading_offset", &Info::headingOffset},
    {"InclinationOffset", "inclination_offset", &Info::inclinationOffset},
    {"PositionOrigin", "position_origin", &Info::positionOrigin},
    {"PositionOriginZ", "position_origin_z", &Info::positionOriginZ},
};

const Field<TLongStringId> LongIdFields[] = {
    {"PreservedType", "preserved_type", &Info::preservedType},
    {"SyncLengthParam", "sync_length_param", &Info::syncLengthParam},
    {"SyncHeightParam", "sync_height_param", &Info::syncHeightParam},
};

constexpr const char* TargetChild = "Target";
constexpr const char* ParentChild = "Parent";
constexpr const char* PositionReferenceChild = "PositionReference";
constexpr const char* SyncPositionChild = "SyncPosition";
constexpr const char* PositionOffsetChild = "PositionOffset";
// Used both as XML attribute names and as JSON keys; the position in the array is the index into
// positionOffset.
constexpr const char* OffsetAxes[3] = {"x", "y", "z"};

struct NamedReference
{
    const char* name;
    int value;
};
const NamedReference PositionReferences[] = {{"exterior", 100}, {"center", 50}, {"interior", 0}};

// Indexed by the syncPosition value, so the order of the words must match the SyncPosition
// constants.
const char* const SyncPositionTexts[] = {"no", "cartesian", "plane"};

int SyncPositionOf(const std::string& text)
{
    // The search starts after "no": that word, an empty text and any unknown word all end in
    // SyncPositionNone.
    for (int mode = Info::SyncPositionCartesian; mode <= Info::SyncPositionPlane; ++mode)
    {
        if (text == SyncPositionTexts[mode])
            return mode;
    }
    return Info::SyncPositionNone;
}

int PositionReferenceOf(const std::string& name)
{
    for (const NamedReference& reference : PositionReferences)
    {
        if (name == reference.name)
            return reference.value;
    }
    return Info::UnknownPositionReference;
}

// A number, the text of one (as the settings' own JSON carries it), or a name.
int PositionReferenceFrom(const Json::Value& value)
{
    // Whole numbers are taken as they are, not limited to the three named values: 75 stays 75.
    if (value.isInt())
        return value.asInt();
    const std::string text = value.asString();
    if (CUtils::IsIntegerNumber(text.c_str()))
    {
        const long long number = CUtils::ToLongLong(text.c_str(), 10, Info::UnknownPositionReference);
        // The range is checked before narrowing to int. The text "3000000000" is above INT_MAX, so
        // it goes on to the name lookup, matches nothing and gives UnknownPositionReference.
        if (number >= INT_MIN && number <= INT_MAX)
            return static_cast<int>(number);
    }
    return PositionReferenceOf(text);
}

std::string ChildText(const TiXmlElement& element, const char* name)
{
    return KXXMLUtils::GetElementTextValue(KXXMLUtils::FirstChildElement(&element, name), "");
}

TiXmlElement* Child(TiXmlElement& element, const char* name)
{
    return KXXMLUtils::FindChildElementByName(&element, name, 0, true);
}

// Offsets are written in the shortest text that reads back as the same double: a
// rounded one would move the element.
std::string ExactText(double value)
{
    return CUtils::FromDoubleShortest(value);
}

[[noreturn]] void ThrowNotANumber(const std::string& key)
{
    throw KXException("Not a number: " + key);
}

// A number given as a JSON number or as the text the settings' own JSON carries ("12.5";
// a decimal comma as in the XML; an empty text is 0, as an empty element is).
double NumberOf(const Json::Value& value, const std::string& key)
{
    if (!value.isString())
        return value.asDouble();
    const std::string text = value.asString();
    if (text.empty())
        return 0.0;
    // NaN is passed as the default because no usable number equals it; a default of 0 could not be
    // told from the text "0".
    const double number = CUtils::ToDouble(text.c_str(), true, std::numeric_limits<double>::quiet_NaN());
    if (std::isnan(number))
        ThrowNotANumber(key);
    return number;
}

// A flag given as a JSON boolean or number, or as a text: an integer ("1", "0", as the
// settings' own JSON carries it), "true" or "false"; an empty text is false.
bool FlagOf(const Json::Value& value, const std::string& key)
{
    if (value.isBool())
        return value.asBool();
    // Any number but zero is true, so 0.5 counts as set; null converts to 0 and gives false.
    if (!value.isString())
        return value.asDouble() != 0.0;
    const std::string text = value.asString();
    if (text.empty() || text == "false")
        return false;
    if (text == "true")
        return true;
    // The words are matched exactly, so "True" or "yes" is refused here with the key in the
    // message instead of silently becoming false.
    if (!CUtils::IsIntegerNumber(text.c_str()))
        ThrowNotANumber(key);
    return CUtils::ToLongLong(text.c_str(), 10, 1) != 0;
}
} // namespace

ElementSynchronisationInfo::ElementSynchronisationInfo(const TiXmlElement& element,
                                                       const std::string& elementId)
{
    // Must come before FromXml, which compares the Target child with this id.
    targetId.Set(elementId);
    FromXml(element);
}

void ElementSynchronisationInfo::FromXml(const TiXmlElement& element)
{
    const std::string target = ChildText(element, TargetChild);
    // Settings without a Target apply to whichever element holds them; with one, they apply only
    // when it names this element. The other fields are read either way, and IsEnabled is where a
    // mismatch takes effect.
    appliesToTarget = target.empty() || target == static_cast<const char*>(targetId);
    parentId.Set(ChildText(element, ParentChild));
    // Each field is assigned, with 0 or an empty text as the default, so values from an earlier
    // read don't survive. Any integer but 0 sets a flag: 2 reads as true and is written back as 1.
    for (const Field<bool>& field : BoolFields)
        this->*field.member =
            KXXMLUtils::GetElementIntValue(KXXMLUtils::FirstChildElement(&element, field.xml), 0) != 0;
    for (const Field<double>& field : DoubleFields)
        this->*field.member =
            KXXMLUtils::GetElementDoubleValue(KXXMLUtils::FirstChildElement(&element, field.xml), 0.0);
    for (const Field<TLongStringId>& field : LongIdFields)
        (this->*field.member).Set(ChildText(element, field.xml));
    // Trimmed first because SyncPositionOf compares whole words; " plane " would otherwise read as
    // no synchronisation.
    syncPosition = SyncPositionOf(std::string(KXXMLUtils::TrimXmlSpace(ChildText(element, SyncPositionChild))));
    positionReference =
        KXXMLUtils::GetElementIntValue(KXXMLUtils::FirstChildElement(&element, PositionReferenceChild), 0);
    const TiXmlElement* offset = KXXMLUtils::FirstChildElement(&element, PositionOffsetChild);
    for (int axis = 0; axis < 3; ++axis)
        positionOffset[axis] = KXXMLUtils::GetAttributeDoubleValue(offset, OffsetAxes[axis], 0.0);
}

void ElementSynchronisationInfo::ToXml(TiXmlElement& element) const
{
    if (targetId)
        KXXMLUtils::SetElementTextValue(Child(element, TargetChild), std::string(targetId), false);
    else
        KXXMLUtils::RemoveChildElementsByName(&element, TargetChild);
    KXXMLUtils::SetElementTextValue(Child(element, ParentChild), std::string(parentId), false);
    // Children are written in the order readers of older files expect.
    auto writeBool = [&](const char* name)
    {
        // Looks the field up by its XML name, so the caller decides the order of writing; a name
        // that is not in the table writes nothing.
        for (const Field<bool>& field : BoolFields)
        {
            if (std::strcmp(field.xml, name) == 0)
                KXXMLUtils::SetElementIntValue(Child(element, name), this->*field.member ? 1 : 0);
        }
    };
    auto writeDouble = [&](const char* name)
    {
        for (const Field<double>& field : DoubleFields)
        {
            if (std::strcmp(field.xml, name) == 0)
                KXXMLUtils::SetElementTextValue(Child(element, name), ExactText(this->*field.member), false);
        }
    };
    for (const char* name : {"SyncHeading", "SyncInclination", "SyncFloor", "SyncParentMirror",
                             "SyncExistence", "SyncLength", "SyncHeight"})
        writeBool(name);
    KXXMLUtils::SetElementIntValue(Child(element, PositionReferenceChild), positionReference);
    // The mode indexes a table of three words, so any other value is written as "no" instead of
    // reading past the end.
    const int mode =
        syncPosition == SyncPositionCartesian || syncPosition == SyncPositionPlane ? syncPosition : 0;
    KXXMLUtils::SetElementTextValue(Child(element, SyncPositionChild), std::string(SyncPositionTexts[mode]),
                                    false);
    for (const char* name : {"HeadingOffset", "InclinationOffset", "PositionOrigin", "PositionOriginZ"})
        writeDouble(name);
    writeBool("FlippedMirror");
    writeBool("PreserveType");
    KXXMLUtils::SetElementTextValue(Child(element, "PreservedType"), std::string(preservedType), false);
    TiXmlElement* offset = Child(element, PositionOffsetChild);
    for (int axis = 0; axis < 3; ++axis)
        offset->SetAttribute(OffsetAxes[axis], ExactText(positionOffset[axis]));
    KXXMLUtils::SetElementTextValue(Child(element, "SyncLengthParam"), std::string(syncLengthParam), false);
    KXXMLUtils::SetElementTextValue(Child(element, "SyncHeightParam"), std::string(syncHeightParam), false);
    writeBool("SyncTopTexture");
}

void ElementSynchronisationInfo::SetFromJson(const Json::Value& json)
{
    if (!json.isObject())
        return;
    // Taken on a copy: a value refused leaves every field as it was.
    ElementSynchronisationInfo updated = *this;
    // Walks the members that are present, so an absent one keeps its current value and an unknown
    // key is ignored.
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const std::string key = member.name();
        const Json::Value& value = *member;
        for (const Field<bool>& field : BoolFields)
        {
            if (key == field.json)
                updated.*field.member = FlagOf(value, key);
        }
        for (const Field<double>& field : DoubleFields)
        {
            if (key == field.json)
                updated.*field.member = NumberOf(value, key);
        }
        for (const Field<TLongStringId>& field : LongIdFields)
        {
            if (key == field.json)
                (updated.*field.member).Set(value.asString());
        }
        if (key == "parent")
            updated.parentId.Set(value.asString());
        else if (key == "sync_position")
            updated.syncPosition = SyncPositionOf(value.asString());
        else if (key == "position_reference")
            updated.positionReference = PositionReferenceFrom(value);
        else if (key == "position_offset" && value.isObject())
        {
            for (int axis = 0; axis < 3; ++axis)
            {
                // Axes are merged one by one: {"x": 5} changes x and keeps y and z. An unreadable
                // one is reported under a key such as "position_offset.x".
                if (value.isMember(OffsetAxes[axis]))
                    updated.positionOffset[axis] = NumberOf(value[OffsetAxes[axis]], key + "." + OffsetAxes[axis]);
            }
        }
    }
    *this = updated;
}

bool ElementSynchronisationInfo::IsEnabled() const
{
    if (!appliesToTarget)
        return false;
    // Offsets, syncParentMirror and flippedMirror don't count: set on their own, they leave the
    // synchronisation disabled.
    return syncHeading || syncInclination || syncFloor || syncExistence || syncLength || syncHeight ||
           preserveType || syncTopTexture || syncPosition != SyncPositionNone;
}
