#include "model/TElementInfo.h"

#include "Exceptions.h"
#include "JsonUtils.h"
#include "model/ElementJson.h"

#include <cstring>
#include <new>
#include <typeinfo>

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

// A new record of class Info, made in the storage of spent when that is a record of the
// same class (which it ends first): a list of thousands then takes its records' memory
// once.
template <class Info> std::unique_ptr<Info> Create(const TStringId& id, std::unique_ptr<TElementInfo>& spent)
{
    if (spent == nullptr || typeid(*spent) != typeid(Info))
    {
        spent.reset();
        return std::unique_ptr<Info>(new Info(id));
    }
    Info* storage = static_cast<Info*>(spent.release());
    storage->~Info();
    try
    {
        return std::unique_ptr<Info>(new (storage) Info(id));
    }
    catch (...)
    {
        ::operator delete(storage);
        throw;
    }
}

// The records whose quantities deduct only openings of a minimum size.
template <class Info>
std::unique_ptr<Info> CreateWithOpenings(const TStringId& id, double minOpeningSize,
                                         std::unique_ptr<TElementInfo>& spent)
{
    std::unique_ptr<Info> info = Create<Info>(id, spent);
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
// A header's text, written into memory with room for the longest: the member names and
// words, the two numbers and every identifier at its longest, each byte escaped.
constexpr size_t MaxWordsText = 256;
constexpr size_t MaxHeaderText = MaxWordsText + 2 * JsonUtils::MaxIntText +
                                 6 * JsonUtils::MaxStringText(TStringId::Capacity - 1) +
                                 JsonUtils::MaxStringText(TLongStringId::Capacity - 1);

class HeaderText
{
public:
    template <size_t N> void Literal(const char (&text)[N])
    {
        std::memcpy(m_end, text, N - 1);
        m_end += N - 1;
    }
    // Identifiers and the words of the type and renovation tables.
    void Text(const char* text) { m_end = JsonUtils::WriteString(text, text + std::strlen(text), m_end); }
    void Int(long long value) { m_end = JsonUtils::WriteInt(value, m_end); }
    template <size_t K, size_t N> void IdIfSet(const char (&member)[K], const TStringIdBase<N>& id)
    {
        if (!id)
            return;
        Literal(member);
        Text(id);
    }
    void AppendTo(std::string& out) const { out.append(m_text, static_cast<size_t>(m_end - m_text)); }

private:
    char m_text[MaxHeaderText];
    char* m_end = m_text;
};
} // namespace

void TElementInfoHeader::WriteJson(std::string& out) const
{
    // A list writes thousands of headers: each is written in one piece, its members in key
    // order, the fixed ones as whole literals.
    HeaderText text;
    if (design_option)
    {
        text.Literal("{\"design_option\":");
        text.Text(design_option);
        text.Literal(",\"floor\":");
    }
    else
        text.Literal("{\"floor\":");
    text.Int(floor);
    text.IdIfSet(",\"group\":", group);
    text.IdIfSet(",\"hotlink\":", hotlink);
    text.Literal(",\"id\":");
    text.Text(id);
    text.Literal(",\"layer\":");
    text.Int(layer);
    text.Literal(",\"renovation\":");
    text.Text(RenovationToString(renovation));
    text.IdIfSet(",\"renovation_filter\":", renovation_filter);
    text.IdIfSet(",\"team_lock\":", team_lock);
    text.IdIfSet(",\"team_owner\":", team_owner);
    text.Literal(",\"type\":");
    text.Text(ElementTypeToString(type));
    text.Literal("}");
    text.AppendTo(out);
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
    return CreateElementInfo(type, id, minOpeningSize, nullptr);
}

std::unique_ptr<TElementInfo> CreateElementInfo(TElementType type, const TStringId& id, double minOpeningSize,
                                                std::unique_ptr<TElementInfo> spent)
{
    switch (type)
    {
    case ElementTypeWall:
        return CreateWithOpenings<TWallInfo>(id, minOpeningSize, spent);
    case ElementTypeSlab:
        return CreateWithOpenings<TSlabInfo>(id, minOpeningSize, spent);
    case ElementTypeColumn:
        return Create<TColumnInfo>(id, spent);
    case ElementTypeBeam:
        return Create<TBeamInfo>(id, spent);
    case ElementTypeRoof:
        return CreateWithOpenings<TRoofInfo>(id, minOpeningSize, spent);
    case ElementTypeShell:
        return CreateWithOpenings<TShellInfo>(id, minOpeningSize, spent);
    case ElementTypeDoor:
        return Create<TDoorInfo>(id, spent);
    case ElementTypeWindow:
        return Create<TWindowInfo>(id, spent);
    case ElementTypeSkylight:
        return Create<TSkylightInfo>(id, spent);
    case ElementTypeLamp:
        return Create<TLampInfo>(id, spent);
    case ElementTypeObject:
        return Create<TObjectInfo>(id, spent);
    case ElementTypeOpening:
        return Create<TOpeningInfo>(id, spent);
    case ElementTypeZone:
        return Create<TZoneInfo>(id, spent);
    default:
        throw KXException(0, "Unsupported element type");
    }
}
