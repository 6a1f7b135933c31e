#include "model/TElementInfo.h"

#include "Exceptions.h"
#include "JsonUtils.h"
#include "model/ElementJson.h"

#include <cstring>

namespace
{
// Words of the renovation states from -1 (undefined) on: a state's word is at state + 1.
const char* const RenovationWords[] = {"undefined", "new", "existing", "demolished"};

const char* RenovationToString(int32_t renovation)
{
    return renovation >= RenovationUndefined
               ? ElementJson::EnumText(RenovationWords, renovation + 1, "invalid renovation")
               : "invalid renovation";
}

template <class Info> std::unique_ptr<TElementInfo> Create(const TStringId& id)
{
    return std::unique_ptr<TElementInfo>(new Info(id));
}

// The records whose quantities deduct only openings of a minimum size.
template <class Info> std::unique_ptr<TElementInfo> CreateWithOpenings(const TStringId& id, double minOpeningSize)
{
    std::unique_ptr<Info> info(new Info(id));
    info->quantities.min_opening_size = minOpeningSize;
    return info;
}
} // namespace

int32_t RenovationStatusFromString(const std::string& text)
{
    // "undefined" and unknown words alike give -1.
    return ElementJson::EnumValue(RenovationWords, text, 0) - 1;
}

void TElementInfoHeader::ToJson(Json::Value& target) const
{
    ElementJson::WriteId(target, "id", id);
    target["type"] = ElementTypeToString(type);
    ElementJson::WriteIdIfSet(target, "group", group);
    ElementJson::WriteIdIfSet(target, "hotlink", hotlink);
    target["floor"] = floor;
    target["layer"] = layer;
    target["renovation"] = RenovationToString(renovation);
    ElementJson::WriteIdIfSet(target, "renovation_filter", renovation_filter);
    ElementJson::WriteIdIfSet(target, "team_owner", team_owner);
    ElementJson::WriteIdIfSet(target, "team_lock", team_lock);
    ElementJson::WriteIdIfSet(target, "design_option", design_option);
}

namespace
{
// Members in the order of the JSON library's objects (by key).
void WriteMemberName(const char* key, bool first, std::string& out)
{
    if (!first)
        out += ',';
    out += '"';
    out += key;
    out += "\":";
}

void AppendLiteral(std::string& out, const char* text)
{
    out.append(text, std::strlen(text));
}

void WriteText(const char* text, std::string& out)
{
    JsonUtils::WriteString(text, text + std::strlen(text), out);
}

template <size_t N> void WriteIdIfSet(const char* key, const TStringIdBase<N>& id, bool& first, std::string& out)
{
    if (!id)
        return;
    WriteMemberName(key, first, out);
    first = false;
    WriteText(id, out);
}
} // namespace

void TElementInfoHeader::WriteJson(std::string& out) const
{
    // A list writes thousands of headers: the fixed members go out as whole literals.
    bool first = true;
    out += '{';
    WriteIdIfSet("design_option", design_option, first, out);
    AppendLiteral(out, first ? "\"floor\":" : ",\"floor\":");
    JsonUtils::WriteInt(floor, out);
    first = false;
    WriteIdIfSet("group", group, first, out);
    WriteIdIfSet("hotlink", hotlink, first, out);
    AppendLiteral(out, ",\"id\":");
    WriteText(id, out);
    AppendLiteral(out, ",\"layer\":");
    JsonUtils::WriteInt(layer, out);
    AppendLiteral(out, ",\"renovation\":");
    WriteText(RenovationToString(renovation), out);
    WriteIdIfSet("renovation_filter", renovation_filter, first, out);
    WriteIdIfSet("team_lock", team_lock, first, out);
    WriteIdIfSet("team_owner", team_owner, first, out);
    AppendLiteral(out, ",\"type\":");
    WriteText(ElementTypeToString(type), out);
    out += '}';
}

void TElementInfoHeader::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "id", id);
    if (source.isMember("type"))
        type = ElementTypeFromString(source["type"].asString());
    JsonUtils::ReadMember(source, "group", group);
    JsonUtils::ReadMember(source, "hotlink", hotlink);
    floor = JsonUtils::GetMemberIntValue(source, "floor", floor);
    layer = JsonUtils::GetMemberIntValue(source, "layer", layer);
    if (source.isMember("renovation"))
        renovation = RenovationStatusFromString(source["renovation"].asString());
    JsonUtils::ReadMember(source, "renovation_filter", renovation_filter);
    JsonUtils::ReadMember(source, "team_owner", team_owner);
    JsonUtils::ReadMember(source, "team_lock", team_lock);
    JsonUtils::ReadMember(source, "design_option", design_option);
}

void TElementGeometry::ToJson(Json::Value& target) const
{
    outside_normal.ToJson(target["outside_normal"]);
    for (const Shape3D& shape : shapes)
        shape.ToJson(target["shapes"].append(Json::Value(Json::objectValue)));
    for (const MaterialStruct& material : materials)
        material.ToJson(target["materials"].append(Json::Value(Json::objectValue)));
}

TElementInfo::TElementInfo(const TStringId& id, TElementType type)
{
    header.id = id;
    header.type = type;
}

TElementInfo::~TElementInfo() = default;

std::unique_ptr<TElementInfo> CreateElementInfo(TElementType type, const TStringId& id, double minOpeningSize)
{
    switch (type)
    {
    case ElementTypeWall: return CreateWithOpenings<TWallInfo>(id, minOpeningSize);
    case ElementTypeSlab: return CreateWithOpenings<TSlabInfo>(id, minOpeningSize);
    case ElementTypeColumn: return Create<TColumnInfo>(id);
    case ElementTypeBeam: return Create<TBeamInfo>(id);
    case ElementTypeRoof: return CreateWithOpenings<TRoofInfo>(id, minOpeningSize);
    case ElementTypeShell: return CreateWithOpenings<TShellInfo>(id, minOpeningSize);
    case ElementTypeDoor: return Create<TDoorInfo>(id);
    case ElementTypeWindow: return Create<TWindowInfo>(id);
    case ElementTypeSkylight: return Create<TSkylightInfo>(id);
    case ElementTypeLamp: return Create<TLampInfo>(id);
    case ElementTypeObject: return Create<TObjectInfo>(id);
    case ElementTypeOpening: return Create<TOpeningInfo>(id);
    case ElementTypeZone: return Create<TZoneInfo>(id);
    default: throw KXException(0, "Unsupported element type");
    }
}
