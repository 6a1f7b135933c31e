#include "model/ElementSynchronisationInfo.h"

#include "KXXMLUtils.h"

#include <cstring>

namespace
{
using Info = ElementSynchronisationInfo;

// One field of the settings: its XML child and the JSON key it is read from.
template <typename T> struct Field
{
    const char* xml;
    const char* json;
    T Info::*member;
};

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
constexpr const char* OffsetAxes[3] = {"x", "y", "z"};

struct NamedReference
{
    const char* name;
    int value;
};
const NamedReference PositionReferences[] = {{"exterior", 100}, {"center", 50}, {"interior", 0}};

const char* const SyncPositionTexts[] = {"no", "cartesian", "plane"};

int SyncPositionOf(const std::string& text)
{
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

std::string ChildText(const TiXmlElement& element, const char* name)
{
    return KXXMLUtils::GetElementTextValue(KXXMLUtils::FirstChildElement(&element, name), "");
}

TiXmlElement* Child(TiXmlElement& element, const char* name)
{
    return KXXMLUtils::FindChildElementByName(&element, name, 0, true);
}
} // namespace

ElementSynchronisationInfo::ElementSynchronisationInfo(const TiXmlElement& element,
                                                       const std::string& elementId)
{
    targetId.Set(elementId);
    FromXml(element);
}

void ElementSynchronisationInfo::FromXml(const TiXmlElement& element)
{
    const std::string target = ChildText(element, TargetChild);
    appliesToTarget = target.empty() || target == static_cast<const char*>(targetId);
    parentId.Set(ChildText(element, ParentChild));
    for (const Field<bool>& field : BoolFields)
        this->*field.member =
            KXXMLUtils::GetElementIntValue(KXXMLUtils::FirstChildElement(&element, field.xml), 0) != 0;
    for (const Field<double>& field : DoubleFields)
        this->*field.member =
            KXXMLUtils::GetElementDoubleValue(KXXMLUtils::FirstChildElement(&element, field.xml), 0.0);
    for (const Field<TLongStringId>& field : LongIdFields)
        (this->*field.member).Set(ChildText(element, field.xml));
    syncPosition = SyncPositionOf(ChildText(element, SyncPositionChild));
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
                KXXMLUtils::SetElementDoubleValue(Child(element, name), this->*field.member);
        }
    };
    for (const char* name : {"SyncHeading", "SyncInclination", "SyncFloor", "SyncParentMirror",
                             "SyncExistence", "SyncLength", "SyncHeight"})
        writeBool(name);
    KXXMLUtils::SetElementIntValue(Child(element, PositionReferenceChild), positionReference);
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
        offset->SetDoubleAttribute(OffsetAxes[axis], positionOffset[axis]);
    KXXMLUtils::SetElementTextValue(Child(element, "SyncLengthParam"), std::string(syncLengthParam), false);
    KXXMLUtils::SetElementTextValue(Child(element, "SyncHeightParam"), std::string(syncHeightParam), false);
    writeBool("SyncTopTexture");
}

void ElementSynchronisationInfo::SetFromJson(const Json::Value& json)
{
    if (!json.isObject())
        return;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        const std::string key = member.name();
        const Json::Value& value = *member;
        for (const Field<bool>& field : BoolFields)
        {
            if (key == field.json)
                this->*field.member = value.asInt() != 0;
        }
        for (const Field<double>& field : DoubleFields)
        {
            if (key == field.json)
                this->*field.member = value.asDouble();
        }
        for (const Field<TLongStringId>& field : LongIdFields)
        {
            if (key == field.json)
                (this->*field.member).Set(value.asString());
        }
        if (key == "parent")
            parentId.Set(value.asString());
        else if (key == "sync_position")
            syncPosition = SyncPositionOf(value.asString());
        else if (key == "position_reference")
            positionReference = value.isInt() ? value.asInt() : PositionReferenceOf(value.asString());
        else if (key == "position_offset" && value.isObject())
        {
            for (int axis = 0; axis < 3; ++axis)
            {
                if (value.isMember(OffsetAxes[axis]))
                    positionOffset[axis] = value[OffsetAxes[axis]].asDouble();
            }
        }
    }
}

bool ElementSynchronisationInfo::IsEnabled() const
{
    if (!appliesToTarget)
        return false;
    return syncHeading || syncInclination || syncFloor || syncExistence || syncLength || syncHeight ||
           preserveType || syncTopTexture || syncPosition != SyncPositionNone;
}
