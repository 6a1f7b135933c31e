#include "Addon/ElementHandlerBase.h"

#include "Addon/PostRefusal.h"

#include "Addon/AddonBase.h"
#include "Addon/ModifyOperation.h"
#include "CUtils.h"
#include "ExceptionReport.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"
#include "model/PackedHeaders.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace
{
const std::string RoutePrefix = "element/";
const char* const HtmlContentType = "text/html; charset=utf-8";

// What the element handler does with one type, whatever the type's interface: the getter
// that finds the host's handler, and the four operations on it.
struct TypeBinding
{
    TElementType type;
    IElementHandler* (*find)(ElementHandlerBase& base);
    void (*list)(IElementHandler& handler, std::vector<std::string>& ids);
    void (*remove)(IElementHandler& handler, const std::vector<std::string>& ids);
    void (*get)(IElementHandler& handler, int flags, TElementInfo& info);
    std::string (*set)(IElementHandler& handler, int flags, TElementInfo& info);
};

// The binding of one typed interface. The handler reaches the operations as the
// IElementHandler its getter gave, and the record is of the type's class (made by
// CreateElementInfo for that type), so both casts go back to what they were.
template <class Handler, class Info, Handler* (ElementHandlerBase::*Getter)(),
          void (Handler::*List)(std::vector<std::string>&), void (Handler::*Delete)(const std::vector<std::string>&),
          void (Handler::*Get)(int, Info&), std::string (Handler::*Set)(int, Info&)>
struct Typed
{
    static TypeBinding Bind(TElementType type)
    {
        return {type,
                [](ElementHandlerBase& base) -> IElementHandler* { return (base.*Getter)(); },
                [](IElementHandler& handler, std::vector<std::string>& ids) { (static_cast<Handler&>(handler).*List)(ids); },
                [](IElementHandler& handler, const std::vector<std::string>& ids)
                { (static_cast<Handler&>(handler).*Delete)(ids); },
                [](IElementHandler& handler, int flags, TElementInfo& info)
                { (static_cast<Handler&>(handler).*Get)(flags, static_cast<Info&>(info)); },
                [](IElementHandler& handler, int flags, TElementInfo& info)
                { return (static_cast<Handler&>(handler).*Set)(flags, static_cast<Info&>(info)); }};
    }
};

using Base = ElementHandlerBase;

// In the order the routes are registered.
const TypeBinding Bindings[ElementHandlerBase::ServedTypeCount] = {
    Typed<IWallHandler, TWallInfo, &Base::GetWallHandler, &IWallHandler::ListWalls, &IWallHandler::DeleteWalls,
          &IWallHandler::GetWall, &IWallHandler::SetWall>::Bind(ElementTypeWall),
    Typed<ISlabHandler, TSlabInfo, &Base::GetSlabHandler, &ISlabHandler::ListSlabs, &ISlabHandler::DeleteSlabs,
          &ISlabHandler::GetSlab, &ISlabHandler::SetSlab>::Bind(ElementTypeSlab),
    Typed<IDoorHandler, TDoorInfo, &Base::GetDoorHandler, &IDoorHandler::ListDoors, &IDoorHandler::DeleteDoors,
          &IDoorHandler::GetDoor, &IDoorHandler::SetDoor>::Bind(ElementTypeDoor),
    Typed<IWindowHandler, TWindowInfo, &Base::GetWindowHandler, &IWindowHandler::ListWindows,
          &IWindowHandler::DeleteWindows, &IWindowHandler::GetWindow, &IWindowHandler::SetWindow>::Bind(ElementTypeWindow),
    Typed<IColumnHandler, TColumnInfo, &Base::GetColumnHandler, &IColumnHandler::ListColumns,
          &IColumnHandler::DeleteColumns, &IColumnHandler::GetColumn, &IColumnHandler::SetColumn>::Bind(ElementTypeColumn),
    Typed<IBeamHandler, TBeamInfo, &Base::GetBeamHandler, &IBeamHandler::ListBeams, &IBeamHandler::DeleteBeams,
          &IBeamHandler::GetBeam, &IBeamHandler::SetBeam>::Bind(ElementTypeBeam),
    Typed<IRoofHandler, TRoofInfo, &Base::GetRoofHandler, &IRoofHandler::ListRoofs, &IRoofHandler::DeleteRoofs,
          &IRoofHandler::GetRoof, &IRoofHandler::SetRoof>::Bind(ElementTypeRoof),
    Typed<IShellHandler, TShellInfo, &Base::GetShellHandler, &IShellHandler::ListShells, &IShellHandler::DeleteShells,
          &IShellHandler::GetShell, &IShellHandler::SetShell>::Bind(ElementTypeShell),
    Typed<ISkylightHandler, TSkylightInfo, &Base::GetSkylightHandler, &ISkylightHandler::ListSkylights,
          &ISkylightHandler::DeleteSkylights, &ISkylightHandler::GetSkylight,
          &ISkylightHandler::SetSkylight>::Bind(ElementTypeSkylight),
    Typed<ILampHandler, TLampInfo, &Base::GetLampHandler, &ILampHandler::ListLamps, &ILampHandler::DeleteLamps,
          &ILampHandler::GetLamp, &ILampHandler::SetLamp>::Bind(ElementTypeLamp),
    Typed<IObjectHandler, TObjectInfo, &Base::GetObjectHandler, &IObjectHandler::ListObjects,
          &IObjectHandler::DeleteObjects, &IObjectHandler::GetObject, &IObjectHandler::SetObject>::Bind(ElementTypeObject),
    Typed<IOpeningHandler, TOpeningInfo, &Base::GetOpeningHandler, &IOpeningHandler::ListOpenings,
          &IOpeningHandler::DeleteOpenings, &IOpeningHandler::GetOpening,
          &IOpeningHandler::SetOpening>::Bind(ElementTypeOpening),
    Typed<IZoneHandler, TZoneInfo, &Base::GetZoneHandler, &IZoneHandler::ListZones, &IZoneHandler::DeleteZones,
          &IZoneHandler::GetZone, &IZoneHandler::SetZone>::Bind(ElementTypeZone),
};

// The binding's position, or ServedTypeCount for a type that has none.
size_t BindingIndex(TElementType type)
{
    size_t index = 0;
    while (index < ElementHandlerBase::ServedTypeCount && Bindings[index].type != type)
        ++index;
    return index;
}

// The words of the Feature bits, lowest bit first.
const char* const FeatureWords[] = {"list", "get", "modify", "create", "delete", "sync-position"};

// The query switches of a read and their request flags.
struct ReadSwitch
{
    const wchar_t* name;
    int flag;
    bool onForOneElement; // on by default when one element is asked for
};
const ReadSwitch ReadSwitches[] = {
    {L"geometry", IElementHandler::FlagGeometry, false},
    {L"placement", IElementHandler::FlagPlacement, false},
    {L"attributes", IElementHandler::FlagAttributes, true},
    {L"quantities", IElementHandler::FlagQuantities, false},
    {L"user_data", IElementHandler::FlagUserData, true},
    {L"ifc", IElementHandler::FlagIfc, false},
    {L"array", IElementHandler::FlagArray, false},
    {L"solid_operations", IElementHandler::FlagSolidOperations, false},
};

// The members of a posted element that are read back, with the flags they add.
struct WrittenPart
{
    const char* member;
    int flag;
};
const WrittenPart WrittenParts[] = {
    {"placement", IElementHandler::FlagPlacement},
    {"attributes", IElementHandler::FlagAttributes},
    {"user_data", IElementHandler::FlagUserData},
    {"ifc", IElementHandler::FlagIfc},
    {"solid_operations", IElementHandler::FlagSolidOperations},
};

[[noreturn]] void ThrowUnsupportedType()
{
    throw KXException("Unsupported element type");
}

// One id of "delete_elements": a text, or an integer as its decimal text.
bool DeletedId(const Json::Value& value, std::string& id)
{
    if (value.isString())
        id = value.asString();
    else if (value.type() == Json::intValue)
        id = std::to_string(value.asLargestInt());
    else if (value.type() == Json::uintValue)
        id = std::to_string(value.asLargestUInt());
    else
        return false;
    return true;
}

// The answer to a post whose body the handler cannot take.
void RefusePost(HTTPRequest& request, const std::string& message)
{
    Json::Value answer(Json::objectValue);
    answer["message"] = message;
    answer["code"] = ElementHandlerBase::InvalidJsonCode;
    request.RespondJson(answer, 400, "");
}

// The text of a posted header's "id": a number as its decimal text, null as none.
std::string HeaderIdText(const Json::Value& id)
{
    return id.isNumeric() ? std::to_string(id.asInt()) : id.asString();
}

[[noreturn]] void ThrowNoSuchElement(TElementType type, const std::string& idText)
{
    throw KXException("No " + std::string(ElementTypeToString(type)) + " with the id " + idText);
}

// The element's members the flags ask for, "header" always, written into out.
void WriteElement(TElementInfo& info, int flags, Json::Value& out)
{
    info.header.ToJson(out["header"]);
    if ((flags & IElementHandler::FlagGeometry) != 0)
        info.geometry.ToJson(out["geometry"]);
    if ((flags & IElementHandler::FlagPlacement) != 0)
        info.GetPlacement().ToJson(out["placement"]);
    if ((flags & IElementHandler::FlagAttributes) != 0)
        info.GetAttributes().ToJson(out["attributes"]);
    if ((flags & IElementHandler::FlagQuantities) != 0)
        info.GetQuantities().ToJson(out["quantities"]);
    if ((flags & IElementHandler::FlagUserData) != 0)
        info.user_data.ToJson(out["user_data"]);
    if ((flags & IElementHandler::FlagIfc) != 0)
        info.ifc.ToJSON(out["ifc"]);
    if ((flags & IElementHandler::FlagSolidOperations) != 0)
        info.solid_operations.ToJson(out["solid_operations"]);
}

// The same element as compact JSON text: the bytes of WriteElement's object, its members
// in key order, the header written straight to text (a list is little else).
void WriteElementText(TElementInfo& info, int flags, std::string& out)
{
    bool first = true;
    const auto member = [&](const char* key) {
        out += first ? "{\"" : ",\"";
        out += key;
        out += "\":";
        first = false;
    };
    const auto part = [&](const char* key, int flag, auto write) {
        if ((flags & flag) == 0)
            return;
        member(key);
        Json::Value value;
        write(value);
        JsonUtils::WriteCompact(value, out);
    };
    part("attributes", IElementHandler::FlagAttributes, [&](Json::Value& v) { info.GetAttributes().ToJson(v); });
    part("geometry", IElementHandler::FlagGeometry, [&](Json::Value& v) { info.geometry.ToJson(v); });
    member("header");
    info.header.WriteJson(out);
    part("ifc", IElementHandler::FlagIfc, [&](Json::Value& v) { info.ifc.ToJSON(v); });
    part("placement", IElementHandler::FlagPlacement, [&](Json::Value& v) { info.GetPlacement().ToJson(v); });
    part("quantities", IElementHandler::FlagQuantities, [&](Json::Value& v) { info.GetQuantities().ToJson(v); });
    part("solid_operations", IElementHandler::FlagSolidOperations,
         [&](Json::Value& v) { info.solid_operations.ToJson(v); });
    part("user_data", IElementHandler::FlagUserData, [&](Json::Value& v) { info.user_data.ToJson(v); });
    out += '}';
}

// The parts of an element a read may ask for besides its header.
constexpr int PartFlags = IElementHandler::FlagGeometry | IElementHandler::FlagPlacement |
                          IElementHandler::FlagAttributes | IElementHandler::FlagQuantities |
                          IElementHandler::FlagUserData | IElementHandler::FlagIfc |
                          IElementHandler::FlagSolidOperations;

// What the host gave for one element: the whole record, or, when the read asks for the
// header only, a copy of the header, packed with the read's other headers (the record
// itself is then done with at once, on the thread that made it, as before).
struct ElementData
{
    int flags = 0;
    bool headerOnly = false;
    size_t headerAt = 0;
    std::unique_ptr<TElementInfo> record;

    bool Collected() const { return headerOnly || record; }

    // Keeps what the read needs of the record; gives the record back when that is only
    // its header.
    std::unique_ptr<TElementInfo> Take(std::unique_ptr<TElementInfo> info, int elementFlags,
                                       PackedHeaders& headers)
    {
        flags = elementFlags;
        headerOnly = (elementFlags & PartFlags) == 0;
        if (!headerOnly)
        {
            record = std::move(info);
            return nullptr;
        }
        headerAt = headers.Add(info->header);
        return info;
    }

    void WriteInto(Json::Value& target, const PackedHeaders& headers)
    {
        if (record)
            WriteElement(*record, flags, target);
        else if (headerOnly)
            headers.Get(headerAt).ToJson(target["header"]);
    }

    void WriteText(std::string& out, const PackedHeaders& headers)
    {
        if (record)
        {
            WriteElementText(*record, flags, out);
            return;
        }
        out += "{\"header\":";
        headers.WriteJson(headerAt, out);
        out += '}';
    }
};

// One element of a list: its id as listed, what the host gave, and what a handler that
// overrides HandleElement wrote itself (none when nothing: most lists have none).
struct CollectedElement
{
    std::string id;
    ElementData data;
    std::unique_ptr<Json::Value> written;

    // The element as the JSON value the read has always answered.
    void WriteInto(Json::Value& target, const PackedHeaders& headers)
    {
        data.WriteInto(target, headers);
        if (!written)
            return;
        if (written->isObject() && target.isObject())
        {
            for (auto member = written->begin(); member != written->end(); ++member)
                target[member.name()] = *member;
        }
        else
            target = *written;
    }

    void WriteText(std::string& out, const PackedHeaders& headers)
    {
        if (data.Collected() && !written)
        {
            data.WriteText(out, headers);
            return;
        }
        Json::Value value;
        WriteInto(value, headers);
        JsonUtils::WriteCompact(value, out);
    }
};
} // namespace

// Lists collected for reads and written since, kept for the next reads: a list of 10^4
// elements takes megabytes, and memory the process takes afresh for every read costs the
// main thread more than the collecting itself.
struct ElementHandlerBase::CollectedBuffers
{
    static constexpr size_t MaxKept = 8;
    static constexpr size_t MaxKeptBytes = size_t(64) << 20;

    struct Kept
    {
        std::vector<CollectedElement> elements;
        PackedHeaders headers;
        std::vector<std::string> ids;

        size_t Bytes() const
        {
            return elements.capacity() * sizeof(CollectedElement) + headers.Capacity() +
                   ids.capacity() * sizeof(std::string);
        }
    };

    std::mutex lock;
    std::vector<Kept> kept;

    // The buffers of an earlier read, when some are kept.
    void Take(std::vector<CollectedElement>& elements, PackedHeaders& headers, std::vector<std::string>& ids)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (kept.empty())
            return;
        elements = std::move(kept.back().elements);
        headers = std::move(kept.back().headers);
        ids = std::move(kept.back().ids);
        kept.pop_back();
    }

    void Give(std::vector<CollectedElement>&& elements, PackedHeaders&& headers,
              std::vector<std::string>&& ids)
    {
        elements.clear();
        headers.Clear();
        ids.clear();
        Kept buffers{std::move(elements), std::move(headers), std::move(ids)};
        std::lock_guard<std::mutex> guard(lock);
        size_t bytes = buffers.Bytes();
        for (const Kept& other : kept)
            bytes += other.Bytes();
        if (kept.size() < MaxKept && bytes <= MaxKeptBytes)
            kept.push_back(std::move(buffers));
    }
};

namespace
{
// A read in progress on this thread. The base's HandleElement gives its record to it,
// instead of writing it, when its target is the one the read expects; the base's
// HandleElements does so for the whole list. A handler that overrides either and writes
// itself still gets its own JSON answered.
struct ElementCollector
{
    const ElementHandlerBase* handler = nullptr;
    const Json::Value* elementTarget = nullptr;
    // What the host gave for the element read; for the element of a list being collected,
    // where that goes instead (null otherwise).
    ElementData element;
    ElementData* listElement = nullptr;
    // What a handler that overrides HandleElement writes itself for the list's element.
    Json::Value written;
    // A record done with: the next element's record takes its memory.
    std::unique_ptr<TElementInfo> spent;
    const Json::Value* listTarget = nullptr;
    bool listed = false;
    std::vector<CollectedElement> elements;
    PackedHeaders headers;
    // The list being collected: the ids listed, the next to collect and the read's flags.
    std::vector<std::string> ids;
    size_t next = 0;
    TElementType type = ElementTypeUnknown;
    int flags = 0;
    double minOpeningSize = 0.0;
    // The list may be collected in steps, other main-thread work running in between.
    bool inSteps = false;

    bool ListLeft() const { return next < ids.size(); }
};

// A header packed: its numbers, and an id numbered from a short prefix.
constexpr size_t ExpectedPackedHeaderSize = 32;

// How long one main-thread step collects a list (microseconds).
std::atomic<int64_t> g_listStepMicroseconds{1000};
// The clock is read once per so many elements.
constexpr size_t ElementsPerClockReading = 8;

thread_local ElementCollector* t_collector = nullptr;

class CollectorScope : private NonCopyable
{
public:
    explicit CollectorScope(ElementCollector& collector) : m_previous(t_collector) { t_collector = &collector; }
    ~CollectorScope() { t_collector = m_previous; }

private:
    ElementCollector* m_previous;
};

ElementCollector* CollectorFor(const ElementHandlerBase* handler)
{
    return t_collector != nullptr && t_collector->handler == handler ? t_collector : nullptr;
}

// The answer of a read: on the host's main thread the records are only collected; the
// worker that sends the answer writes them, with the bytes the element values have always
// given, and lets them go.
class ElementAnswer : public HTTPRequest::JsonAnswer
{
public:
    ElementAnswer(Json::Value&& root, ElementCollector&& collected, bool single, bool array,
                  std::shared_ptr<ElementHandlerBase::CollectedBuffers> buffers)
        : m_root(std::move(root)), m_collected(std::move(collected)), m_single(single), m_array(array),
          m_buffers(std::move(buffers))
    {
    }

    ~ElementAnswer() override
    {
        m_buffers->Give(std::move(m_collected.elements), std::move(m_collected.headers),
                        std::move(m_collected.ids));
    }

    ElementCollector& Collected() { return m_collected; }
    Json::Value& Root() { return m_root; }
    // A later step failed: the answer is the error.
    void Fail(Json::Value&& error)
    {
        m_failure = std::move(error);
        m_failed = true;
    }

    void Write(std::string& body, int& code) override
    {
        if (m_failed)
        {
            code = 500;
            JsonUtils::WriteCompact(m_failure, body);
            return;
        }
        const size_t start = body.size();
        try
        {
            WriteAnswer(body);
        }
        catch (const KXException& e)
        {
            code = 500;
            body.resize(start);
            JsonUtils::WriteCompact(ElementHandlerBase::ErrorAnswer(e, true), body);
        }
    }

private:
    void WriteAnswer(std::string& out)
    {
        if (m_single)
            WriteSingle(out);
        else if (!m_collected.listed || !WriteList(out))
        {
            // Something besides the records is in the answer: build it whole.
            Json::Value& elements = m_root["elements"];
            for (size_t index = 0; index < m_collected.elements.size(); ++index)
            {
                CollectedElement& element = m_collected.elements[index];
                element.WriteInto(m_array ? elements[static_cast<Json::ArrayIndex>(index)]
                                          : elements[element.id],
                                  m_collected.headers);
            }
            JsonUtils::WriteCompact(m_root, out);
        }
    }

    void WriteSingle(std::string& out)
    {
        ElementData& element = m_collected.element;
        if (element.Collected() && m_root.isObject() && m_root.empty())
        {
            element.WriteText(out, m_collected.headers);
            return;
        }
        element.WriteInto(m_root, m_collected.headers);
        JsonUtils::WriteCompact(m_root, out);
    }

    // {"elements": ...} straight from the records; false (nothing written) when the
    // answer holds more than them or two elements share an id (the later one then merges
    // into the earlier's member, as the element values always did).
    bool WriteList(std::string& out)
    {
        if (m_root.size() != 1 || !m_root["elements"].isNull())
            return false;
        std::vector<CollectedElement>& elements = m_collected.elements;
        std::vector<CollectedElement*> order;
        order.reserve(elements.size());
        if (m_array)
        {
            for (CollectedElement& element : elements)
                order.push_back(&element);
        }
        else if (!InKeyOrder(elements, order))
            return false;
        out.reserve(out.size() + 96 * order.size());
        out += "{\"elements\":";
        if (order.empty())
            out += "null";
        out += order.empty() ? "" : m_array ? "[" : "{";
        for (size_t index = 0; index < order.size(); ++index)
        {
            if (index > 0)
                out += ',';
            if (!m_array)
            {
                JsonUtils::WriteString(order[index]->id.data(), order[index]->id.data() + order[index]->id.size(), out);
                out += ':';
            }
            order[index]->WriteText(out, m_collected.headers);
        }
        out += order.empty() ? "" : m_array ? "]" : "}";
        out += '}';
        return true;
    }

    // The elements in the order of their ids (the members of an object go in key order);
    // false when two share an id.
    static bool InKeyOrder(std::vector<CollectedElement>& elements, std::vector<CollectedElement*>& order)
    {
        // Sorted by the ids' first eight bytes as one number, the whole ids compared only
        // where those are equal: the same order as comparing the ids, at a fraction of the
        // cost, for a list of thousands.
        std::vector<Keyed> keyed;
        keyed.reserve(elements.size());
        for (CollectedElement& element : elements)
        {
            uint64_t prefix = 0;
            const std::string& id = element.id;
            for (size_t index = 0; index < sizeof prefix; ++index)
                prefix = (prefix << 8) | (index < id.size() ? static_cast<unsigned char>(id[index]) : 0u);
            keyed.push_back({prefix, &element});
        }
        SortByPrefix(keyed);
        // Ids sharing their prefix: in the order of the whole ids.
        for (size_t start = 0; start < keyed.size();)
        {
            size_t end = start + 1;
            while (end < keyed.size() && keyed[end].prefix == keyed[start].prefix)
                ++end;
            if (end - start > 1)
                std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(start),
                          keyed.begin() + static_cast<std::ptrdiff_t>(end),
                          [](const Keyed& a, const Keyed& b) { return a.element->id < b.element->id; });
            start = end;
        }
        for (size_t index = 0; index < keyed.size(); ++index)
        {
            if (index > 0 && keyed[index - 1].prefix == keyed[index].prefix &&
                keyed[index - 1].element->id == keyed[index].element->id)
                return false;
            order.push_back(keyed[index].element);
        }
        return true;
    }

    struct Keyed
    {
        uint64_t prefix;
        CollectedElement* element;
    };

    // By prefix: lowest byte first, a stable pass for each byte in which the prefixes
    // differ (a list of ids numbered from one prefix differs in a few).
    static void SortByPrefix(std::vector<Keyed>& keyed)
    {
        constexpr size_t Bytes = sizeof(uint64_t);
        const auto byteOf = [](const Keyed& entry, size_t byte)
        { return static_cast<size_t>((entry.prefix >> (8 * byte)) & 0xFF); };
        if (keyed.size() < 64)
        {
            std::sort(keyed.begin(), keyed.end(),
                      [](const Keyed& a, const Keyed& b) { return a.prefix < b.prefix; });
            return;
        }
        std::vector<std::array<size_t, 256>> counts(Bytes, std::array<size_t, 256>{});
        for (const Keyed& entry : keyed)
        {
            for (size_t byte = 0; byte < Bytes; ++byte)
                ++counts[byte][byteOf(entry, byte)];
        }
        std::vector<Keyed> sorted(keyed.size());
        for (size_t byte = 0; byte < Bytes; ++byte)
        {
            std::array<size_t, 256>& count = counts[byte];
            if (count[byteOf(keyed.front(), byte)] == keyed.size())
                continue; // the same in every prefix
            size_t offset = 0;
            for (size_t& slot : count)
                offset += std::exchange(slot, offset);
            for (const Keyed& entry : keyed)
                sorted[count[byteOf(entry, byte)]++] = entry;
            keyed.swap(sorted);
        }
    }

    Json::Value m_root;
    ElementCollector m_collected;
    bool m_single;
    bool m_array;
    std::shared_ptr<ElementHandlerBase::CollectedBuffers> m_buffers;
    bool m_failed = false;
    Json::Value m_failure;
};

// Collects the list's elements from where it stands; in steps, only until the step's time
// is spent (at least a few elements). True when elements are left for another step.
bool CollectListElements(ElementHandlerBase& handler, ElementCollector& collector)
{
    const size_t count = collector.ids.size();
    const int countFlags = IElementHandler::CountFlags(count);
    const auto started = std::chrono::steady_clock::now();
    const std::chrono::microseconds stepTime(g_listStepMicroseconds.load(std::memory_order_relaxed));
    for (size_t collected = 0; collector.next < count; ++collector.next, ++collected)
    {
        if (collector.inSteps && collected != 0 && collected % ElementsPerClockReading == 0 &&
            std::chrono::steady_clock::now() - started >= stepTime)
            return true;
        const size_t index = collector.next;
        int elementFlags = collector.flags | countFlags;
        if (index == 0)
            elementFlags |= IElementHandler::FlagFirst;
        if (index + 1 == count)
            elementFlags |= IElementHandler::FlagLast;
        collector.elements.emplace_back();
        CollectedElement& element = collector.elements.back();
        collector.elementTarget = &collector.written;
        collector.listElement = &element.data;
        handler.HandleElement(collector.type, collector.ids[index], elementFlags, collector.minOpeningSize,
                              collector.written);
        collector.elementTarget = nullptr;
        collector.listElement = nullptr;
        if (!collector.written.isNull())
        {
            element.written = std::make_unique<Json::Value>();
            element.written->swap(collector.written);
        }
        element.id = std::move(collector.ids[index]);
    }
    collector.ids.clear();
    collector.next = 0;
    collector.spent.reset();
    return false;
}

void ReadListAgain(ElementHandlerBase& handler, ElementAnswer& answer)
{
    ElementCollector& collector = answer.Collected();
    Json::Value& elements = answer.Root()["elements"];
    elements = Json::Value();
    collector.elements.clear();
    collector.headers.Clear();
    collector.elementTarget = nullptr;
    collector.listElement = nullptr;
    collector.ids = std::vector<std::string>();
    collector.next = 0;
    collector.listed = false;
    collector.inSteps = false;
    collector.listTarget = &elements;
    collector.handler = &handler;
    try
    {
        const CollectorScope scope(collector);
        handler.HandleElements(collector.type, collector.flags, collector.minOpeningSize, elements);
    }
    catch (const KXException& e)
    {
        answer.Fail(ElementHandlerBase::ErrorAnswer(e, true));
    }
    collector.handler = nullptr;
    collector.listTarget = nullptr;
}

// Leaves the rest of a list for a later main-thread step of the request.
void LeaveListStep(ElementHandlerBase& handler, HTTPRequest& request, ElementAnswer& answer)
{
    request.SetMainThreadStep(
        [&handler, &request, &answer]
        {
            ElementCollector& collector = answer.Collected();
            bool left = false;
            try
            {
                collector.handler = &handler;
                const CollectorScope scope(collector);
                left = CollectListElements(handler, collector);
                collector.handler = nullptr;
            }
            catch (const KXException&)
            {
                // The model may have changed since the list began (an element listed then
                // deleted since): the list is read again, whole, in this step, so that it is
                // one read of the model; an error that stays answers as in one step.
                collector.handler = nullptr;
                ReadListAgain(handler, answer);
                return;
            }
            if (left)
                LeaveListStep(handler, request, answer);
        });
}
} // namespace

void ElementHandlerBase::SetListStepTime(std::chrono::microseconds time)
{
    g_listStepMicroseconds.store(std::max<int64_t>(0, time.count()), std::memory_order_relaxed);
}

ElementHandlerBase::ElementHandlerBase() : m_collectedBuffers(std::make_shared<CollectedBuffers>()) {}

ElementHandlerBase::~ElementHandlerBase()
{
    if (m_addon != nullptr)
        m_addon->UnregisterRequestHandler(this, L"");
}

// ---- Routes ----------------------------------------------------------------------------

void ElementHandlerBase::RegisterRoutes(AddonBase& addon)
{
    m_addon = &addon;
    for (size_t index = 0; index < ServedTypeCount; ++index)
        m_handlers[index] = Bindings[index].find(*this);
    for (size_t index = 0; index < ServedTypeCount; ++index)
    {
        IElementHandler* handler = m_handlers[index];
        if (handler == nullptr)
            continue;
        const TElementType type = Bindings[index].type;
        const std::string route = RoutePrefix + ElementTypeToString(type) + "/(id)" +
                                  FeatureListText(handler->GetFeatures(type));
        addon.RegisterRequestHandler(*this, CUtils::StringUTF8ToWstring(route),
                                     HTTPRoute::FlagFilter | HTTPRoute::FlagJsonBody);
    }
}

std::string ElementHandlerBase::FeatureListText(int features)
{
    std::string words;
    for (size_t bit = 0; bit < sizeof FeatureWords / sizeof FeatureWords[0]; ++bit)
    {
        if ((features & (1 << bit)) == 0)
            continue;
        words += words.empty() ? "[" : ",";
        words += FeatureWords[bit];
    }
    return words.empty() ? words : words + "]";
}

void ElementHandlerBase::HandleRequest(HTTPRequest& request)
{
    const URI& uri = request.GetURI();
    // The dispatcher leaves the route's path here ("element/wall") and the id among the
    // parameters.
    const std::string path = CUtils::WstringToStringUTF8(uri.GetLocalPart());
    const std::string typeText = path.size() > RoutePrefix.size() ? path.substr(RoutePrefix.size()) : std::string();
    const TElementType type = ElementTypeFromString(typeText);
    if (type == ElementTypeUnknown)
    {
        request.RespondHttp(typeText + " is not supported element type", 400, HtmlContentType, "");
        return;
    }
    std::wstring id;
    uri.GetParameter(L"id", id);
    if (request.GetMethod() == "POST")
        ModifyElements(request, type, CUtils::WstringToStringUTF8(id));
    else
        ReadElements(request, type, CUtils::WstringToStringUTF8(id));
}

void ElementHandlerBase::ReadElements(HTTPRequest& request, TElementType type, const std::string& id)
{
    const URI& uri = request.GetURI();
    int flags = 0;
    for (const ReadSwitch& entry : ReadSwitches)
    {
        if (uri.GetFlagParameter(entry.name, entry.onForOneElement && !id.empty()))
            flags |= entry.flag;
    }
    double minOpeningSize = 0.0;
    uri.GetParameter(L"min_opening_size", minOpeningSize);

    Json::Value answer(Json::objectValue);
    ElementCollector collector;
    collector.handler = this;
    // A worker waits for this main-thread step: a long list may take several.
    collector.inSteps = request.IsAnswerDeferred();
    try
    {
        const CollectorScope scope(collector);
        if (id.empty())
        {
            Json::Value& elements = answer["elements"];
            collector.listTarget = &elements;
            HandleElements(type, flags, minOpeningSize, elements);
        }
        else
        {
            // A text that reduces to no id (a null GUID, "0") names no element: answered
            // as an element the host does not have, by the id as the page wrote it.
            if (!TStringId(id))
                ThrowNoSuchElement(type, id);
            collector.elementTarget = &answer;
            HandleElement(type, id, flags | SingleElementFlags, minOpeningSize, answer);
        }
    }
    catch (const KXException& e)
    {
        request.RespondJson(ErrorAnswer(e, true), 500, "");
        return;
    }
    collector.handler = nullptr;
    const bool listLeft = collector.ListLeft();
    auto written = std::make_unique<ElementAnswer>(std::move(answer), std::move(collector), !id.empty(),
                                                   (flags & IElementHandler::FlagArray) != 0, m_collectedBuffers);
    // The deferred answer stays with the request until the worker sends it, after the
    // last step.
    ElementAnswer& kept = *written;
    request.RespondJson(std::move(written), 200, "");
    if (listLeft)
        LeaveListStep(*this, request, kept);
}

void ElementHandlerBase::ModifyElements(HTTPRequest& request, TElementType type, const std::string& id)
{
    Json::Value body;
    std::string errors;
    if (!JsonUtils::Parse(request.GetBody(), body, &errors))
    {
        RefusePost(request, errors);
        return;
    }
    // Elements to set that are no list of them are refused as a body that does not parse
    // is, before the host is handed an undo step that would do nothing.
    if (id.empty() && body.isObject() && body.isMember("elements") && !body["elements"].isArray() &&
        !body["elements"].isObject())
    {
        RefusePost(request, "Invalid elements syntax. It must be an array of elements or an object of elements "
                            "keyed by id");
        return;
    }
    std::unique_ptr<ModifyOperation> operation(
        new ModifyOperation(*this, request, type, std::move(body), id, L"Modify elements"));
    // The add-on owns it from here; whoever performs it answers the request.
    if (m_addon != nullptr)
        m_addon->ExecuteUndoableOperation(operation.release());
    else
        operation->Perform();
}

Json::Value ElementHandlerBase::ErrorAnswer(const KXException& exception, bool errorText)
{
    Json::Value answer(Json::objectValue);
    answer["error"] = exception.GetErrorCode();
    answer["error_message"] = errorText ? CUtils::WstringToStringUTF8(exception.GetError()) : exception.what();
    answer["exception"] = ReportWithoutAddresses(exception, 0);
    return answer;
}

// ---- Reading ---------------------------------------------------------------------------

void ElementHandlerBase::HandleElements(TElementType type, int flags, double minOpeningSize, Json::Value& out)
{
    ElementCollector* collector = CollectorFor(this);
    if (collector != nullptr && collector->listTarget != &out)
        collector = nullptr;
    // Memory the process takes afresh costs the main thread a page fault for every few
    // kilobytes it first touches: a read takes that of an earlier read, ids included.
    std::vector<std::string> ids;
    if (collector != nullptr)
        m_collectedBuffers->Take(collector->elements, collector->headers, ids);
    ListElements(type, ids);
    if (collector != nullptr)
    {
        collector->listTarget = nullptr;
        collector->listed = true;
        collector->elements.reserve(ids.size());
        collector->headers.Reserve(ids.size() * ExpectedPackedHeaderSize);
        collector->ids = std::move(ids);
        collector->next = 0;
        collector->type = type;
        collector->flags = flags;
        collector->minOpeningSize = minOpeningSize;
        // In steps, the step that takes the read in only lists the ids: the elements are
        // collected in later steps, which other work queued meanwhile goes before.
        if (!collector->inSteps)
            CollectListElements(*this, *collector);
        return;
    }
    const int countFlags = IElementHandler::CountFlags(ids.size());
    for (size_t index = 0; index < ids.size(); ++index)
    {
        int elementFlags = flags | countFlags;
        if (index == 0)
            elementFlags |= IElementHandler::FlagFirst;
        if (index + 1 == ids.size())
            elementFlags |= IElementHandler::FlagLast;
        Json::Value& target = (flags & IElementHandler::FlagArray) != 0
                                  ? out[static_cast<Json::ArrayIndex>(index)]
                                  : out[ids[index]];
        HandleElement(type, ids[index], elementFlags, minOpeningSize, target);
    }
}

void ElementHandlerBase::HandleElement(TElementType type, const std::string& id, int flags, double minOpeningSize,
                                       Json::Value& out)
{
    ElementCollector* collector = CollectorFor(this);
    if (collector != nullptr && collector->elementTarget == &out)
    {
        // Written by the worker that sends the answer.
        collector->elementTarget = nullptr;
        std::unique_ptr<TElementInfo> info =
            CreateElementInfo(type, TStringId(id), minOpeningSize, std::move(collector->spent));
        FetchElement(*info, flags);
        ElementData& target =
            collector->listElement != nullptr ? *collector->listElement : collector->element;
        collector->spent = target.Take(std::move(info), flags, collector->headers);
        return;
    }
    const std::unique_ptr<TElementInfo> info = CreateElementInfo(type, TStringId(id), minOpeningSize);
    FetchElement(*info, flags);
    WriteElement(*info, flags, out);
}

IElementHandler* ElementHandlerBase::ServedHandler(TElementType type, size_t& index) const
{
    index = BindingIndex(type);
    return index != ServedTypeCount ? m_handlers[index] : nullptr;
}

void ElementHandlerBase::FetchElement(TElementInfo& info, int flags)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(info.header.type, index);
    if (handler == nullptr)
        ThrowUnsupportedType();
    Bindings[index].get(*handler, flags, info);
}

void ElementHandlerBase::ListElements(TElementType type, std::vector<std::string>& ids)
{
    ids.clear();
    size_t index = 0;
    if (IElementHandler* handler = ServedHandler(type, index))
        Bindings[index].list(*handler, ids);
}

int ElementHandlerBase::GetFeatures(TElementType type)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(type, index);
    return handler != nullptr ? handler->GetFeatures(type) : 0;
}

// ---- Writing ---------------------------------------------------------------------------

namespace
{
// The id the element set names: the route's, else the header's (a modification); empty
// when it names none (a creation). Refuses the element's shape where it is wrong.
TStringId ElementToSet(TElementType type, const std::string& id, const Json::Value& element, std::string& idText)
{
    if (!element.isObject() || !element["header"].isObject())
        throw KXException("Missing header info");
    const Json::Value& header = element["header"];
    if (header.isMember("type") &&
        (!header["type"].isString() || ElementTypeFromString(header["type"].asString()) != type))
        throw KXException("Type of the object doesn't match handler type");
    idText = !id.empty() || !header.isMember("id") ? id : HeaderIdText(header["id"]);
    const TStringId recordId(idText);
    // A text that reduces to no id (a null GUID, "0") names no element: modifying it must
    // not create one.
    if (!idText.empty() && !recordId)
        ThrowNoSuchElement(type, idText);
    return recordId;
}

// The element's IFC data and the IFC properties of its user data.
const char* const IfcMember = "ifc";
const char* const IfcPropertiesMember = "ifc_properties";

// Reads data a page posts with a reader that takes it as it says or refuses it: a refusal is
// the page's (PostRefusal), thrown outside the handler so that it carries no cause.
template <typename Read> void TakenOrRefused(Read read)
{
    std::optional<std::pair<int, std::string>> refused;
    try
    {
        read();
    }
    catch (const PostRefusal&)
    {
        throw;
    }
    catch (const KXException& e)
    {
        refused.emplace(e.GetErrorCode(), e.what());
    }
    if (refused)
        throw PostRefusal(refused->first, refused->second);
}

// Reads the members of the element's JSON form that the flags name into the record. The user
// data and the IFC data of an element the post names (the record holds the host's) take what
// the form changed and keep the rest; a new element takes them as the form shows them.
void ReadElement(TElementInfo& info, int flags, const Json::Value& element)
{
    info.header.FromJson(element["header"]);
    if ((flags & IElementHandler::FlagPlacement) != 0)
        info.GetPlacement().FromJson(element["placement"]);
    if ((flags & IElementHandler::FlagAttributes) != 0)
        info.GetAttributes().FromJson(element["attributes"]);
    if ((flags & IElementHandler::FlagUserData) != 0)
        TakenOrRefused([&] { info.user_data.SetFromJson(element["user_data"]); });
    if ((flags & IElementHandler::FlagIfc) != 0)
        TakenOrRefused([&] { info.ifc.SetFromJson(element[IfcMember]); });
    if ((flags & IElementHandler::FlagSolidOperations) != 0)
        info.solid_operations.FromJson(element["solid_operations"]);
}

// The content flags of the members present in the element's JSON form.
int WrittenFlags(const Json::Value& element)
{
    int flags = 0;
    for (const WrittenPart& part : WrittenParts)
    {
        if (element.isMember(part.member))
            flags |= part.flag;
    }
    return flags;
}
} // namespace

void ElementHandlerBase::CheckElementSet(TElementType type, const std::string& id, const Json::Value& element) const
{
    std::string idText;
    const TStringId recordId = ElementToSet(type, id, element, idText);
    const bool existing = static_cast<bool>(recordId);
    const int flags = WrittenFlags(element);
    const Json::Value& userData = element["user_data"];
    const bool ifcData =
        (userData.isObject() && userData.isMember(IfcPropertiesMember)) || element.isMember(IfcMember);
    // Read into a record of its own, as the set reads it. An element's IFC data is laid over
    // what the host has: judged against the host's record before anything of the post is
    // set, so that a refusal leaves every element of it as it was. (Reading the host's record
    // changes nothing of the handler's.)
    const int heldData = flags & (IElementHandler::FlagUserData | IElementHandler::FlagIfc);
    if (existing && ifcData)
    {
        const std::unique_ptr<TElementInfo> held = CreateElementInfo(type, recordId, 0.0);
        const_cast<ElementHandlerBase*>(this)->FetchElement(*held, heldData);
        ReadElement(*held, flags, element);
        return;
    }
    const std::unique_ptr<TElementInfo> info = CreateElementInfo(type, recordId, 0.0);
    try
    {
        ReadElement(*info, flags, element);
    }
    catch (const KXException&)
    {
        // A name the element's user data held when the host stored them is taken again as
        // it stands, which the host's record alone shows: judged against it, as the set
        // judges.
        if (!existing || (flags & IElementHandler::FlagUserData) == 0)
            throw;
        const std::unique_ptr<TElementInfo> held = CreateElementInfo(type, recordId, 0.0);
        const_cast<ElementHandlerBase*>(this)->FetchElement(*held, IElementHandler::FlagUserData);
        ReadElement(*held, flags, element);
    }
}

std::string ElementHandlerBase::HandleElementSet(TElementType type, int flags, const std::string& id,
                                                 const Json::Value& element)
{
    std::string idText;
    const TStringId recordId = ElementToSet(type, id, element, idText);
    const std::unique_ptr<TElementInfo> info = CreateElementInfo(type, recordId, 0.0);
    flags |= WrittenFlags(element);
    // Members the page left out keep the host's values.
    if (recordId)
        FetchElement(*info, flags);

    ReadElement(*info, flags, element);
    // The element stays the one the request named, whatever id the header carries.
    info->header.id = recordId;
    info->header.type = type;

    const std::string storedId = StoreElement(*info, flags);
    return !storedId.empty() && storedId != id ? storedId : std::string();
}

std::string ElementHandlerBase::StoreElement(TElementInfo& info, int flags)
{
    size_t index = 0;
    IElementHandler* handler = ServedHandler(info.header.type, index);
    if (handler == nullptr)
        ThrowUnsupportedType();
    return Bindings[index].set(*handler, flags, info);
}

std::vector<std::string> ElementHandlerBase::DeletedIds(const Json::Value& ids)
{
    static const char* const SyntaxError =
        "Invalid elements_delete syntax. It must be either id directly or an array of ids";
    std::vector<std::string> deleted;
    std::string id;
    if (ids.isArray())
    {
        for (const Json::Value& item : ids)
        {
            if (!DeletedId(item, id))
                throw KXException(SyntaxError);
            deleted.push_back(id);
        }
    }
    else if (DeletedId(ids, id))
        deleted.push_back(id);
    else
        throw KXException(SyntaxError);
    return deleted;
}

void ElementHandlerBase::HandleElementsDelete(TElementType type, const Json::Value& ids)
{
    DeleteElements(type, DeletedIds(ids));
}

void ElementHandlerBase::DeleteElements(TElementType type, const std::vector<std::string>& ids)
{
    size_t index = 0;
    if (IElementHandler* handler = ServedHandler(type, index))
        Bindings[index].remove(*handler, ids);
}

// ---- The host's handlers (none by default) -------------------------------------------

IWallHandler* ElementHandlerBase::GetWallHandler()
{
    return nullptr;
}

ISlabHandler* ElementHandlerBase::GetSlabHandler()
{
    return nullptr;
}

IShellHandler* ElementHandlerBase::GetShellHandler()
{
    return nullptr;
}

IRoofHandler* ElementHandlerBase::GetRoofHandler()
{
    return nullptr;
}

IColumnHandler* ElementHandlerBase::GetColumnHandler()
{
    return nullptr;
}

IBeamHandler* ElementHandlerBase::GetBeamHandler()
{
    return nullptr;
}

IDoorHandler* ElementHandlerBase::GetDoorHandler()
{
    return nullptr;
}

IWindowHandler* ElementHandlerBase::GetWindowHandler()
{
    return nullptr;
}

ISkylightHandler* ElementHandlerBase::GetSkylightHandler()
{
    return nullptr;
}

ILampHandler* ElementHandlerBase::GetLampHandler()
{
    return nullptr;
}

IObjectHandler* ElementHandlerBase::GetObjectHandler()
{
    return nullptr;
}

IOpeningHandler* ElementHandlerBase::GetOpeningHandler()
{
    return nullptr;
}

IZoneHandler* ElementHandlerBase::GetZoneHandler()
{
    return nullptr;
}
