/*
 * Makes the info record for an element type and converts element headers between three forms: the
 * struct, JSON and a packed byte record. A header becomes JSON either as a Json::Value through
 * ToJson or directly as text through WriteJson. The text path first gathers the members in
 * HeaderFields, from a struct or from packed bytes, so both sources share one writer.
 * PackedHeaders appends records to a single growing buffer and names each by its byte offset,
 * which Add returns and WriteJson and Get take. CreateElementInfo can reuse the memory of a spent
 * record of the same class.
 */
#include "model/TElementInfo.h"
#include "model/PackedHeaders.h"

#include "Exceptions.h"
#include "json/JsonUtils.h"
#include "model/ElementJson.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace
{
// Words of the renovation states from -1 (undefined) on: a state's word is at state + 1.
const char* const RenovationWords[] = {"undefined", "new", "existing", "demolished"};

// The shift by one makes -1 index 0, so 2 gives index 3, "demolished". Values below -1 are turned
// away before the table is asked.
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
    // The null test must come first, as typeid of a null pointer's target throws. typeid compares
    // the exact class, so the storage is known to have the right size for Info.
    if (spent == nullptr || typeid(*spent) != typeid(Info))
    {
        // Frees the old record before the new one is allocated, so the two do not take memory at
        // the same time.
        spent.reset();
        return std::unique_ptr<Info>(new Info(id));
    }
    // Ownership is given up before the destructor runs; otherwise spent would destroy the record a
    // second time.
    Info* storage = static_cast<Info*>(spent.release());
    storage->~Info();
    try
    {
        return std::unique_ptr<Info>(new (storage) Info(id));
    }
    catch (...)
    {
        ::operator delete(storage);
        // The old object has already ended and the new one was not completed, so only the raw
        // memory is given back, with no destructor call.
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

// The reverse of RenovationToString: "existing" is at index 2 and gives 1. The fallback index 0 is
// the place of "undefined".
int32_t RenovationStatusFromString(const std::string& text)
{
    // "undefined" and unknown words alike give -1.
    return ElementJson::EnumValue(RenovationWords, text, 0) - 1;
}

// WriteHeaderJson writes these same members as text, so a member added or renamed here must be
// changed there too, and in FromJson.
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
// HeaderText does not check its bounds, so this sum must cover every member. The names and
// punctuation take 132 bytes with all identifiers set, and MaxWordsText leaves the rest for the
// two words and their quotes. A new member must be added to the sum.
constexpr size_t MaxHeaderText = MaxWordsText + 2 * JsonUtils::MaxIntText +
                                 6 * JsonUtils::MaxStringText(TStringId::Capacity - 1) +
                                 JsonUtils::MaxStringText(TLongStringId::Capacity - 1);

// A view into the identifier's own storage, valid only while that lives. The length stops at N
// when no terminator is found, and an empty text skips the search.
template <size_t N> std::string_view View(const TStringIdBase<N>& id)
{
    const char* text = id;
    return std::string_view(text, text[0] == '\0' ? 0 : strnlen(text, N));
}

// A header's members as its text needs them, wherever they are kept.
struct HeaderFields
{
    // The identifiers in the order PackedHeaders keeps them.
    enum IdIndex
    {
        Id,
        Group,
        Hotlink,
        RenovationFilter,
        TeamOwner,
        TeamLock,
        DesignOption,
        IdCount
    };

    // Plain int32_t for the type too, so that the four numbers can be copied to and from the
    // packed form as one block.
    int32_t type = 0;
    int32_t floor = 0;
    int32_t layer = 0;
    int32_t renovation = 0;
    // These borrow their text from the header or the packed bytes, which must outlive this object.
    std::string_view ids[IdCount];

    // The views must be listed in the order of IdIndex, since they are matched by position alone.
    explicit HeaderFields(const TElementInfoHeader& header)
        : type(header.type), floor(header.floor), layer(header.layer),
          renovation(header.renovation), ids{View(header.id),           View(header.group),
                                             View(header.hotlink),      View(header.renovation_filter),
                                             View(header.team_owner),   View(header.team_lock),
                                             View(header.design_option)}
    {
    }
    HeaderFields() = default;
};

// A buffer with a write position: each method writes at m_end and moves it on, without checking
// for space. MaxHeaderText alone keeps the writes inside.
class HeaderText
{
public:
    template <size_t N> void Literal(const char (&text)[N])
    {
        // N counts the literal's terminating NUL, which is not copied.
        std::memcpy(m_end, text, N - 1);
        m_end += N - 1;
    }
    void Text(std::string_view text)
    {
        m_end = JsonUtils::WriteString(text.data(), text.data() + text.size(), m_end);
    }
    // A word of the type and renovation tables: plain ASCII, nothing to escape.
    void Word(const char* word)
    {
        const size_t length = std::strlen(word);
        *m_end++ = '"';
        std::memcpy(m_end, word, length);
        m_end += length;
        *m_end++ = '"';
    }
    void Int(long long value) { m_end = JsonUtils::WriteInt(value, m_end); }
    template <size_t K> void IdIfSet(const char (&member)[K], std::string_view id)
    {
        if (id.empty())
            return;
        Literal(member);
        Text(id);
    }
    void AppendTo(std::string& out) const { out.append(m_text, static_cast<size_t>(m_end - m_text)); }

private:
    char m_text[MaxHeaderText];
    char* m_end = m_text;
};

// The header's object as compact JSON text: its members in key order, the fixed ones as
// whole literals, written in one piece (a list writes thousands).
void WriteHeaderJson(const HeaderFields& header, std::string& out)
{
    HeaderText text;
    // "design_option" sorts first but may be absent, so either it or "floor" opens the object. As
    // "floor" is written in both cases, each later literal can begin with a comma: with floor 2
    // and no optional identifiers the text starts {"floor":2,"id":
    if (!header.ids[HeaderFields::DesignOption].empty())
    {
        text.Literal("{\"design_option\":");
        text.Text(header.ids[HeaderFields::DesignOption]);
        text.Literal(",\"floor\":");
    }
    else
        text.Literal("{\"floor\":");
    text.Int(header.floor);
    text.IdIfSet(",\"group\":", header.ids[HeaderFields::Group]);
    text.IdIfSet(",\"hotlink\":", header.ids[HeaderFields::Hotlink]);
    text.Literal(",\"id\":");
    text.Text(header.ids[HeaderFields::Id]);
    text.Literal(",\"layer\":");
    text.Int(header.layer);
    text.Literal(",\"renovation\":");
    text.Word(RenovationToString(header.renovation));
    text.IdIfSet(",\"renovation_filter\":", header.ids[HeaderFields::RenovationFilter]);
    text.IdIfSet(",\"team_lock\":", header.ids[HeaderFields::TeamLock]);
    text.IdIfSet(",\"team_owner\":", header.ids[HeaderFields::TeamOwner]);
    text.Literal(",\"type\":");
    text.Word(ElementTypeToString(static_cast<TElementType>(header.type)));
    text.Literal("}");
    text.AppendTo(out);
}

// Packed: the four numbers, then each identifier's length in one byte and its text.
constexpr size_t PackedNumbers = 4 * sizeof(int32_t);
// A terminated text is at most Capacity - 1 long, so a capacity of 256 gives 255, the largest
// length one byte holds.
static_assert(TLongStringId::Capacity <= 256, "an identifier's length must fit a byte");

// Reads the layout that PackedHeaders::Add writes; the two must change together. The identifiers
// returned point into the packed bytes, so they are lost when the buffer is replaced by Reserve.
HeaderFields Unpack(const char* packed)
{
    HeaderFields header;
    int32_t numbers[4];
    // Copied and not read through an int32_t pointer, because a record may start at any offset,
    // aligned or not.
    std::memcpy(numbers, packed, sizeof numbers);
    header.type = numbers[0];
    header.floor = numbers[1];
    header.layer = numbers[2];
    header.renovation = numbers[3];
    packed += PackedNumbers;
    for (std::string_view& id : header.ids)
    {
        // The cast undoes the sign: a length of 200 may be held as char -56 and must come back as
        // 200.
        const size_t length = static_cast<unsigned char>(*packed++);
        id = std::string_view(packed, length);
        packed += length;
    }
    return header;
}
} // namespace

void TElementInfoHeader::WriteJson(std::string& out) const
{
    WriteHeaderJson(HeaderFields(*this), out);
}

namespace
{
// The longest a header packs into.
constexpr size_t MaxPackedHeader =
    PackedNumbers + HeaderFields::IdCount + 6 * TStringId::Capacity + TLongStringId::Capacity;
} // namespace

// The source's size and capacity go to 0 along with its bytes, so a later Add to it reserves new
// memory and does not write through a null pointer.
PackedHeaders::PackedHeaders(PackedHeaders&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_capacity(std::exchange(other.m_capacity, 0)),
      m_size(std::exchange(other.m_size, 0))
{
}

PackedHeaders& PackedHeaders::operator=(PackedHeaders&& other) noexcept
{
    m_bytes = std::move(other.m_bytes);
    m_capacity = std::exchange(other.m_capacity, 0);
    m_size = std::exchange(other.m_size, 0);
    return *this;
}

size_t PackedHeaders::Add(const TElementInfoHeader& header)
{
    // Room for the longest possible header is secured once, so the writes below need no checks.
    // Doubling keeps the number of copies low over many calls; with a capacity of 0 the second
    // value applies.
    if (m_capacity - m_size < MaxPackedHeader)
        Reserve(std::max(2 * m_capacity, m_size + MaxPackedHeader));
    // An offset stays right when the buffer grows, where a pointer would not. A header with no
    // identifiers takes 16 + 7 = 23 bytes, so the one added after it at offset 0 gets 23.
    const size_t at = m_size;
    char* packed = m_bytes.get() + at;
    const HeaderFields fields(header);
    const int32_t numbers[4] = {fields.type, fields.floor, fields.layer, fields.renovation};
    std::memcpy(packed, numbers, PackedNumbers);
    packed += PackedNumbers;
    for (const std::string_view& id : fields.ids)
    {
        *packed++ = static_cast<char>(id.size());
        if (id.empty())
            continue; // most are
        std::memcpy(packed, id.data(), id.size());
        packed += id.size();
    }
    m_size = static_cast<size_t>(packed - m_bytes.get());
    return at;
}

// Allocates before changing anything, so a failed allocation leaves the records as they were. Only
// the m_size bytes in use are copied, and none when there is no buffer yet to copy from.
void PackedHeaders::Reserve(size_t bytes)
{
    if (bytes <= m_capacity)
        return;
    std::unique_ptr<char[]> grown(new char[bytes]);
    if (m_size != 0)
        std::memcpy(grown.get(), m_bytes.get(), m_size);
    m_bytes = std::move(grown);
    m_capacity = bytes;
}

// The offset must be one that Add of this object returned; it is not checked, and any other would
// take arbitrary bytes for lengths.
void PackedHeaders::WriteJson(size_t at, std::string& out) const
{
    WriteHeaderJson(Unpack(m_bytes.get() + at), out);
}

// Each identifier goes through a std::string because the packed texts have no terminator; the
// header returned no longer depends on the buffer.
TElementInfoHeader PackedHeaders::Get(size_t at) const
{
    const HeaderFields fields = Unpack(m_bytes.get() + at);
    TElementInfoHeader header;
    header.type = static_cast<TElementType>(fields.type);
    header.floor = fields.floor;
    header.layer = fields.layer;
    header.renovation = fields.renovation;
    header.id.Set(std::string(fields.ids[HeaderFields::Id]));
    header.group.Set(std::string(fields.ids[HeaderFields::Group]));
    header.hotlink.Set(std::string(fields.ids[HeaderFields::Hotlink]));
    header.renovation_filter.Set(std::string(fields.ids[HeaderFields::RenovationFilter]));
    header.team_owner.Set(std::string(fields.ids[HeaderFields::TeamOwner]));
    header.team_lock.Set(std::string(fields.ids[HeaderFields::TeamLock]));
    header.design_option.Set(std::string(fields.ids[HeaderFields::DesignOption]));
    return header;
}

void TElementInfoHeader::FromJson(const Json::Value& source)
{
    JsonUtils::ReadMember(source, "id", id);
    if (source.isMember("type"))
        type = ElementTypeFromString(source["type"].asString());
    JsonUtils::ReadMember(source, "group", group);
    JsonUtils::ReadMember(source, "hotlink", hotlink);
    JsonUtils::ReadWholeNumber(source, "floor", floor);
    JsonUtils::ReadWholeNumber(source, "layer", layer);
    // Without the member the state stays as it was, while an unknown word sets it to -1,
    // undefined.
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
    // Indexing the target creates "shapes" at the first append, so no shapes means no member; the
    // same goes for "materials". append returns the new array element, which is filled in place.
    // Calling this twice on one target would add the entries again.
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

// Takes spent by value, so a record that is not reused is gone when this returns or throws. Reuse
// needs the same class as the one made here: a spent wall serves the next wall, but is deleted
// when a slab follows. minOpeningSize reaches only walls, slabs, roofs and shells.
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
        // A type without a case ends in an exception, so callers get a record or a KXException,
        // not null.
        throw KXException(0, "Unsupported element type");
    }
}
