#include "IFCUserDataJsonReader.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "UserDataXml.h"
#include "model/IFCUserData.h"
#include "model/IFCUserDataException.h"
#include "model/IFCUserDataJsonMerge.h"
#include "model/IFCUserDataNodes.h"
#include "model/IFCUserDataProperty.h"
#include "model/IFCUserDataPropertySet.h"
#include "model/IFCUserDataValue.h"
#include "model/IFCUserDataValueType.h"
#include "model/KorvexUserData.h"
#include "xml/KXXMLUtils.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>
#include <vector>

namespace
{
// The attribute of an attribute element that holds its type text (IFCUserData's).
const char* const AttributeTypeName = "type";

// One value of a property being built: its element, the primitive type of its column and
// the typed JSON the form shows for it (none where it shows none, as for a reference value).
struct Slot
{
    TiXmlElement* element;
    IFCPrimitiveType type;
    const Json::Value* typed;
    std::string path;
};

// Whether the value the data shows is the one the form shows: numbers alike by their value
// (a script writes 3.0 as 3), everything else as it stands.
bool SameValue(const Json::Value& shown, const Json::Value& form)
{
    if (shown.isInt64() && form.isInt64())
        return shown.asInt64() == form.asInt64();
    if (shown.isUInt64() && form.isUInt64())
        return shown.asUInt64() == form.asUInt64();
    if (shown.isDouble() && form.isDouble())
        return shown.asDouble() == form.asDouble();
    return shown == form;
}

// Whether two JSON values show the same data, numbers alike by their value.
bool SameJson(const Json::Value& a, const Json::Value& b)
{
    return IFCUserDataNodes::SameTree(a, b, SameValue);
}

// A name as a refusal's path shows it: its first bytes, so that a path costs no more than
// a few names however long they are.
std::string Shown(const std::string& name)
{
    constexpr size_t MaxShown = 64;
    if (name.size() <= MaxShown)
        return name;
    size_t end = MaxShown;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80)
        --end;
    return name.substr(0, end) + "...";
}

std::wstring Wide(const std::string& text)
{
    return KXXMLUtils::Utf8ToWchar(text.c_str());
}

std::string Utf8(const std::wstring& text)
{
    return KXXMLUtils::WcharToUtf8(text);
}

// The element's text is exactly text (none when empty); the value elements built here hold
// nothing else yet.
void SetOwnText(TiXmlElement& element, const std::string& text)
{
    element.Clear();
    if (!text.empty())
        element.LinkEndChild(new TiXmlText(text));
}

TiXmlElement* Append(TiXmlNode& parent, const char* name)
{
    return KXXMLUtils::NewChildElementByName(parent, name);
}

void AppendText(TiXmlNode& parent, const char* name, const std::string& text)
{
    SetOwnText(*Append(parent, name), text);
}

// Takes a joined text ("a, b" or "(a => b), (c => d)") apart again, value by value: a value
// whose text the form shows (a text) must stand where it is, any other runs to the next
// separator. Any mismatch leaves the parts unknown.
class JoinedText
{
public:
    explicit JoinedText(const std::string& text) : m_text(text) {}

    bool Literal(const char* literal)
    {
        const size_t length = std::char_traits<char>::length(literal);
        m_ok = m_ok && m_text.compare(m_at, length, literal) == 0;
        if (m_ok)
            m_at += length;
        return m_ok;
    }

    // The next part: known (the text the form gives the value) or up to the terminator (to
    // the end without one).
    std::string Part(const std::string* known, const char* terminator)
    {
        if (!m_ok)
            return std::string();
        if (known != nullptr)
        {
            m_ok = m_text.compare(m_at, known->size(), *known) == 0;
            m_at += m_ok ? known->size() : 0;
            return *known;
        }
        const size_t end = terminator != nullptr ? m_text.find(terminator, m_at) : m_text.size();
        m_ok = end != std::string::npos;
        if (!m_ok)
            return std::string();
        std::string part = m_text.substr(m_at, end - m_at);
        m_at = end;
        return part;
    }

    bool Whole() const { return m_ok && m_at == m_text.size(); }

private:
    const std::string& m_text;
    size_t m_at = 0;
    bool m_ok = true;
};

class Reader
{
public:
    // heldForm: the form the data the result replaces gives (null: none), which tells what a
    // page changed where the JSON does not.
    Reader(const std::string& member, const TiXmlNode* held, bool storedNames,
           const Json::Value* heldForm = nullptr)
        : m_member(member), m_storedNames(storedNames), m_heldForm(heldForm)
    {
        std::vector<const TiXmlNode*> pending;
        if (held != nullptr)
            pending.push_back(held);
        while (!pending.empty())
        {
            const TiXmlNode* node = pending.back();
            pending.pop_back();
            if (const TiXmlElement* element = node->ToElement())
            {
                m_heldNames.insert(element->ValueStr());
                for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
                    m_heldNames.insert(a->NameTStr());
            }
            for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
                pending.push_back(child);
        }
    }

    std::unique_ptr<TiXmlElement> Read(const Json::Value& json, const char* rootName)
    {
        if (!json.isObject())
            Refuse("", "IFC data is no JSON object");
        auto root = std::make_unique<TiXmlElement>(rootName);
        InOrder(
            json, "", "psets", "psets_in_order", "properties", *root, m_heldForm,
            [&](const std::string& name, const Json::Value& set, const std::string& where)
            { ReadSet(*root, name, set, where); },
            [](const std::vector<TiXmlElement*>& sets)
            {
                // As the writer writes sets of one name: into one member.
                Json::Value json;
                for (TiXmlElement* set : sets)
                    IFCUserDataPropertySet(*set).ToJSON(json);
                json.removeMember("properties_in_order");
                return json;
            });
        if (!json["updated"].isNull())
            AppendText(*root, UserDataXml::Updated, Text(json, "updated", ""));
        ReadAttributes(*root, Member(json, "attributes", Json::objectValue, ""));
        // What the form gave holds nothing XML cannot carry, and nests no deeper than a
        // document reads.
        const std::string problem = KXXMLUtils::XmlTreeProblem(*root);
        if (!problem.empty())
            Refuse("", problem);
        return root;
    }

private:
    // A name the data replaced holds is taken as it stands, as the form of it gives it back,
    // even one stored before the writers refused it (one beginning with U+FEFF, say); a new
    // one must be an XML name the writers take.
    void RequireName(const std::string& name, const std::string& path) const
    {
        if (KXXMLUtils::IsWritableXmlName(name.c_str()) ||
            (KXXMLUtils::IsValidXmlName(name.c_str()) && (m_storedNames || m_heldNames.count(name) != 0)))
            return;
        std::string reason = KXXMLUtils::NameCharacterProblem(name.c_str());
        if (const std::string_view skipped = KXXMLUtils::SkippedNameStart(name.c_str()); !skipped.empty())
            reason = "it begins with " + std::string(skipped) + ", which XML readers " +
                     (skipped == "U+FEFF" ? "skip there" : "refuse");
        Refuse(path, reason.empty() || !KXXMLUtils::IsValidXmlName(name.c_str()) ? "is no XML name"
                                                                                 : "is no XML name (" + reason + ")");
    }

    // The element and attribute names of markup taken, as RequireName takes them.
    void RequireNames(const TiXmlNode& root, const std::string& path) const
    {
        std::vector<const TiXmlNode*> pending{&root};
        while (!pending.empty())
        {
            const TiXmlNode* node = pending.back();
            pending.pop_back();
            if (const TiXmlElement* element = node->ToElement())
            {
                RequireName(element->ValueStr(), path);
                for (const TiXmlAttribute* a = element->FirstAttribute(); a != nullptr; a = a->Next())
                    RequireName(a->NameTStr(), path);
            }
            for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
                pending.push_back(child);
        }
    }

    [[noreturn]] void Refuse(const std::string& path, const std::string& reason) const
    {
        throw KXException("The " + m_member + " is not taken: " + (path.empty() ? "" : path + " ") + reason);
    }

    static std::string Within(const std::string& path, const char* key)
    {
        return path.empty() ? std::string(key) : path + "/" + key;
    }

    // A member of an object that must be of that type when present; null when absent.
    const Json::Value& Member(const Json::Value& object, const char* key, Json::ValueType type,
                              const std::string& path) const
    {
        const Json::Value& value = object[key];
        if (!value.isNull() && value.type() != type)
            Refuse(Within(path, key), type == Json::objectValue ? "is no JSON object" : "is no JSON array");
        return value;
    }

    // A member that must be a text when present; empty when absent.
    std::string Text(const Json::Value& object, const char* key, const std::string& path) const
    {
        const Json::Value& value = object[key];
        if (value.isNull())
            return std::string();
        if (!value.isString())
            Refuse(Within(path, key), "is no text");
        return Checked(value.asString(), Within(path, key));
    }

    // A text or name of the form, refused when XML cannot carry it.
    std::string Checked(const std::string& text, const std::string& path) const
    {
        const std::string problem = KXXMLUtils::XmlTextProblem(text);
        if (!problem.empty())
            Refuse(path, "holds what XML cannot carry: " + problem);
        return text;
    }

    // The text of an item of an array of texts.
    std::string Item(const Json::Value& array, Json::ArrayIndex i, const std::string& path) const
    {
        if (!array[i].isString())
            Refuse(path, "holds no text at " + std::to_string(i));
        return Checked(array[i].asString(), path + "/" + std::to_string(i));
    }

    const Json::Value& Object(const Json::Value& value, const std::string& path) const
    {
        if (!value.isObject())
            Refuse(path, "is no JSON object");
        return value;
    }

    // What the marks the writer gave the whole ones of a repeated name tell of the page's
    // change (IFCUserDataNodes::RepeatMark).
    enum class Marks
    {
        None,            // no whole one carries a mark (JSON of a page, or of earlier versions)
        MemberAsWritten, // the member is what the writer wrote: the whole ones changed, if any
        OrderAsWritten,  // the member changed; the whole ones stand where the writer put them
        Neither,         // both changed
    };

    using Wholes = std::vector<std::pair<const Json::Value*, std::string>>;

    static Marks ReadMarks(const Wholes& wholes, const Json::Value& member)
    {
        std::vector<IFCUserDataNodes::RepeatMark> marks;
        for (const auto& whole : wholes)
        {
            IFCUserDataNodes::RepeatMark mark;
            if (IFCUserDataNodes::ReadMark(*whole.first, mark))
                marks.push_back(mark);
        }
        if (marks.empty())
            return Marks::None;
        const std::string digest = IFCUserDataNodes::MemberDigest(member);
        if (std::all_of(marks.begin(), marks.end(), [&](const auto& mark) { return mark.memberDigest == digest; }))
            return Marks::MemberAsWritten;
        bool inPlace = marks.size() == wholes.size();
        for (size_t i = 0; inPlace && i < marks.size(); ++i)
            inPlace = marks[i].index == static_cast<int>(i) && marks[i].count == static_cast<int>(marks.size());
        return inPlace ? Marks::OrderAsWritten : Marks::Neither;
    }

    // Calls read (name, JSON, path) for each member of the object objectKey of json (at path),
    // in the order the array orderKey gives when json holds one (a name: the object's member
    // of that name; an object: a whole one of a name that repeats), else in the order of the
    // text the JSON was read from (key order for JSON built in memory). A page that edits the
    // JSON may add, remove or change members without touching the order: a name the object
    // no longer has is gone, members the order does not give follow in the text's order.
    // Where the object's member of a repeated name is no longer what its whole ones write
    // (merged), the marks of the whole ones tell what the page changed: the whole ones or
    // their order (dropped, moved, added, edited: each stands as listed with its own
    // values), or the member, whose changes go to the whole ones (TakeMergedEdits; entriesKey
    // names the object of a member's own entries, as "properties" of a set); both cannot be
    // told apart and are refused. read appends one element to parent; merged gives the JSON
    // the writer makes of elements of one name.
    // heldLevel: the form of the held data at this level (the root's, a set's), or null.
    template <typename Read, typename Merged>
    void InOrder(const Json::Value& json, const std::string& path, const char* objectKey,
                 const char* orderKey, const char* entriesKey, TiXmlElement& parent,
                 const Json::Value* heldLevel, Read read, Merged merged) const
    {
        const Json::Value& object = Member(json, objectKey, Json::objectValue, path);
        const Json::Value& order = Member(json, orderKey, Json::arrayValue, path);
        const std::string objectPath = Within(path, objectKey);
        const std::string orderPath = Within(path, orderKey);
        std::set<std::string> taken;
        std::map<std::string, std::vector<TiXmlElement*>> repeated;
        std::map<std::string, Wholes> wholes;
        // How many whole ones the order gives of each name.
        std::map<std::string, int> wholeCounts;
        // The whole ones the order gives of each member the object holds, by the member's
        // digest; made once, when a whole one of a name the object lacks needs it.
        std::optional<std::map<std::string, int>> byDigest;
        for (Json::ArrayIndex i = 0; !order.isNull() && i < order.size(); ++i)
        {
            if (order[i].isObject() && order[i]["name"].isString())
                ++wholeCounts[order[i]["name"].asString()];
        }
        for (Json::ArrayIndex i = 0; !order.isNull() && i < order.size(); ++i)
        {
            const std::string where = orderPath + "/" + std::to_string(i);
            const Json::Value& item = order[i];
            if (item.isObject())
            {
                const std::string name = Text(item, "name", where);
                if (!object.isMember(name))
                {
                    // The writer gives two or more whole ones of a name: those of a name the
                    // page removed from the object go with it. One alone was renamed in the
                    // order: taken under its new name only where its mark shows it a whole
                    // one of a member still there, else the page's intent cannot be told.
                    if (wholeCounts[name] > 1)
                        continue;
                    if (!RenamedWhole(item, object, wholeCounts, byDigest))
                        Refuse(where, "gives the repeated " + std::string(objectKey == std::string("psets") ? "set" : "property") +
                                          " \"" + Shown(name) + "\" alone, which \"" + objectKey +
                                          "\" does not hold: one renamed in the order alone cannot be told from one "
                                          "dropped (rename it in \"" + objectKey + "\" too, or send the order with the \"" +
                                          IFCUserDataNodes::RepeatedKey + "\" marks it was written with)");
                    read(name, item, where);
                    continue;
                }
                taken.insert(name);
                read(name, item, where);
                repeated[name].push_back(parent.LastChild()->ToElement());
                wholes[name].emplace_back(&item, where);
                continue;
            }
            if (!item.isString())
                Refuse(where, "is no name nor JSON object");
            const std::string name = Checked(item.asString(), where);
            if (object.isMember(name) && taken.insert(name).second)
                read(name, object[name], objectPath + "/" + Shown(name));
        }
        std::vector<Json::Value::const_iterator> rest;
        for (auto member = object.begin(); member != object.end(); ++member)
        {
            if (taken.count(member.name()) == 0)
                rest.push_back(member);
        }
        std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b)
                         { return (*a).getOffsetStart() < (*b).getOffsetStart(); });
        for (const auto& member : rest)
            read(Checked(member.name(), objectPath), *member, objectPath + "/" + Shown(member.name()));

        for (const auto& [name, elements] : repeated)
        {
            const Json::Value shown = merged(elements);
            if (SameJson(shown, object[name]))
                continue;
            const Marks marks = ReadMarks(wholes[name], object[name]);
            if (marks == Marks::MemberAsWritten)
                continue;
            // Without marks, a member that no longer shows its whole ones may be a change of
            // the member (to go to the whole ones holding it) or of the whole ones (dropped,
            // moved, added, edited: the member as written then): the data held tells which,
            // where it holds the wholes the page was given; taken on a guess, a value would
            // move, be lost or not be applied.
            if (marks == Marks::None)
            {
                const Markless told = TellMarkless(name, object[name], wholes[name], elements, heldLevel,
                                                   objectKey, orderKey, merged);
                if (told == Markless::WholesAsGiven)
                    continue;
                if (told == Markless::BothChanged)
                    Refuse(objectPath + "/" + Shown(name),
                           "changed, and so did the whole \"" + Shown(name) +
                               "\" the order gives, which carry no \"" + IFCUserDataNodes::RepeatedKey +
                               "\" marks: which change is meant for the repeated \"" + Shown(name) +
                               "\" cannot be told (send the order with the \"" +
                               IFCUserDataNodes::RepeatedKey + "\" marks it was written with)");
                if (told == Markless::NothingHeld)
                    Refuse(objectPath + "/" + Shown(name),
                           "differs from the whole \"" + Shown(name) +
                               "\" the order gives, which carry no \"" + IFCUserDataNodes::RepeatedKey +
                               "\" marks, and the data taking it holds no \"" + Shown(name) +
                               "\" to tell by: whether the repeated \"" + Shown(name) +
                               "\" or the member was changed cannot be told (send the order with the \"" +
                               IFCUserDataNodes::RepeatedKey + "\" marks it was written with)");
            }
            if (marks == Marks::Neither)
                Refuse(objectPath + "/" + Shown(name),
                       "changed, and so did the whole \"" + Shown(name) + "\" the order gives (one dropped, "
                       "added or moved): which change is meant for the repeated \"" + Shown(name) +
                           "\" cannot be told");
            // Each whole one as the writer writes it alone, to tell which holds what.
            std::vector<Json::Value> alone;
            std::vector<Json::Value> edited;
            for (size_t i = 0; i < elements.size(); ++i)
            {
                alone.push_back(merged(std::vector<TiXmlElement*>{elements[i]}));
                edited.push_back(*wholes[name][i].first);
            }
            TakeMergedEdits(name, shown, Object(object[name], objectPath + "/" + Shown(name)), entriesKey, alone,
                            edited, objectPath + "/" + Shown(name));
            for (size_t i = 0; i < elements.size(); ++i)
            {
                read(name, edited[i], wholes[name][i].second);
                TiXmlNode* taken = parent.LastChild();
                parent.InsertBeforeChild(elements[i], *taken);
                parent.RemoveChild(taken);
                parent.RemoveChild(elements[i]);
            }
        }
    }

    // What a page that sent the whole ones of a repeated name without their marks changed,
    // where its member no longer shows them.
    enum class Markless
    {
        WholesAsGiven, // the whole ones (or their order): the member is as the page was given it
        MemberChanged, // the member: the whole ones are those the page was given
        BothChanged,   // both, as the data held shows
        NothingHeld,   // the data held repeats no such name: nothing tells which
    };

    template <typename Merged>
    static Markless TellMarkless(const std::string& name, const Json::Value& member, const Wholes& given,
                                 const std::vector<TiXmlElement*>& elements, const Json::Value* heldLevel,
                                 const char* objectKey, const char* orderKey, Merged merged)
    {
        // A whole one or a member without its order of properties and its mark.
        const auto unmarked = [](Json::Value json)
        {
            if (json.isObject())
            {
                json.removeMember(IFCUserDataNodes::RepeatedKey);
                json.removeMember("properties_in_order");
            }
            return json;
        };
        // The member as pages wrote it before the marks, the later whole one's own: the order
        // as written.
        if (!elements.empty() &&
            IFCUserDataNodes::SameForm(unmarked(merged(std::vector<TiXmlElement*>{elements.back()})),
                                       unmarked(member)))
            return Markless::WholesAsGiven;
        std::vector<const Json::Value*> heldWholes;
        const Json::Value& heldOrder =
            heldLevel != nullptr ? (*heldLevel)[orderKey] : Json::Value::nullSingleton();
        for (Json::ArrayIndex i = 0; heldOrder.isArray() && i < heldOrder.size(); ++i)
        {
            if (heldOrder[i].isObject() && heldOrder[i]["name"] == name)
                heldWholes.push_back(&heldOrder[i]);
        }
        // Nothing held to tell by (a new element, a copy): the member shows what the order
        // does not.
        if (heldWholes.size() < 2)
            return Markless::NothingHeld;
        // The page was given what the data holds: whichever side still shows it is the one
        // the page left.
        const auto withoutMark = [](Json::Value json)
        {
            if (json.isObject())
                json.removeMember(IFCUserDataNodes::RepeatedKey);
            return json;
        };
        bool wholesAsHeld = heldWholes.size() == given.size();
        for (size_t i = 0; wholesAsHeld && i < given.size(); ++i)
            wholesAsHeld =
                IFCUserDataNodes::SameForm(withoutMark(*given[i].first), withoutMark(*heldWholes[i]));
        if (wholesAsHeld)
            return Markless::MemberChanged;
        if (IFCUserDataNodes::SameForm(withoutMark(member), withoutMark((*heldLevel)[objectKey][name])))
            return Markless::WholesAsGiven;
        return Markless::BothChanged;
    }

    // Whether a whole one the order gives under a name the object does not hold carries the
    // mark of a member the object holds under another name, whose whole ones the order gives
    // fewer of than were written: it was renamed in the order.
    static bool RenamedWhole(const Json::Value& whole, const Json::Value& object,
                             const std::map<std::string, int>& wholeCounts,
                             std::optional<std::map<std::string, int>>& byDigest)
    {
        IFCUserDataNodes::RepeatMark mark;
        if (!IFCUserDataNodes::ReadMark(whole, mark))
            return false;
        if (!byDigest)
        {
            byDigest.emplace();
            for (const auto& [name, count] : wholeCounts)
            {
                if (object.isMember(name))
                    (*byDigest)[IFCUserDataNodes::MemberDigest(object[name])] = count;
            }
        }
        const auto found = byDigest->find(mark.memberDigest);
        return found != byDigest->end() && found->second < mark.count;
    }

    // An entry of a member: one of its own (a property's "value", a set's "display_name"),
    // or, with entriesKey, one of the object of that name (a set's property).
    struct Entry
    {
        std::string key;
        bool nested;
    };

    static const Json::Value* FindEntry(const Json::Value& member, const Entry& entry, const char* entriesKey)
    {
        const Json::Value* holder = &member;
        if (entry.nested)
        {
            const Json::Value& entries = member[entriesKey];
            if (!entries.isObject())
                return nullptr;
            holder = &entries;
        }
        return holder->isMember(entry.key) ? &(*holder)[entry.key] : nullptr;
    }

    static Json::Value& EntryHolder(Json::Value& member, const Entry& entry, const char* entriesKey)
    {
        if (!entry.nested)
            return member;
        Json::Value& entries = member[entriesKey];
        if (!entries.isObject())
            entries = Json::Value(Json::objectValue);
        return entries;
    }

    // The page changed the member that stands for the whole ones of a repeated name (shown is
    // what they write merged): each entry it changed goes to the whole ones that hold it
    // (when they all held the value shown), one it removed leaves each, one it added goes to
    // the last (whose entries the merged member shows where names meet); entries it left
    // alone stay as each whole one has them. Where the whole ones held an entry with values
    // of their own, or the order gives one whole alone (the writer gives two or more), which
    // is meant cannot be told: refused, naming the member.
    void TakeMergedEdits(const std::string& name, const Json::Value& shown, const Json::Value& edited,
                         const char* entriesKey, const std::vector<Json::Value>& alone,
                         std::vector<Json::Value>& wholes, const std::string& path) const
    {
        if (wholes.size() < 2)
            Refuse(path, "differs from the one whole \"" + Shown(name) + "\" the order gives for it: which "
                         "change is meant for the repeated \"" + Shown(name) + "\" cannot be told");
        if (entriesKey != nullptr && edited.isMember(entriesKey))
            Object(edited[entriesKey], Within(path, entriesKey));
        std::vector<Entry> entries;
        std::set<std::pair<std::string, bool>> seen;
        for (const Json::Value* member : {&shown, &edited})
        {
            for (const std::string& key : member->getMemberNames())
            {
                const bool own = key != "name" && (entriesKey == nullptr || (key != entriesKey && key != "properties_in_order"));
                if (own && seen.emplace(key, false).second)
                    entries.push_back({key, false});
            }
            const Json::Value& nested = entriesKey != nullptr ? (*member)[entriesKey] : Json::Value::nullSingleton();
            if (!nested.isObject())
                continue;
            for (const std::string& key : nested.getMemberNames())
            {
                if (seen.emplace(key, true).second)
                    entries.push_back({key, true});
            }
        }
        for (const Entry& entry : entries)
        {
            const Json::Value* before = FindEntry(shown, entry, entriesKey);
            const Json::Value* after = FindEntry(edited, entry, entriesKey);
            if (before != nullptr && after != nullptr && SameJson(*before, *after))
                continue;
            const std::string where = entry.nested ? Within(Within(path, entriesKey), Shown(entry.key).c_str())
                                                   : Within(path, Shown(entry.key).c_str());
            if (before == nullptr)
            {
                // After the last one's own entries, where the text's order places it.
                Json::Value added = *after;
                added.setOffsetStart(std::numeric_limits<ptrdiff_t>::max());
                added.setOffsetLimit(std::numeric_limits<ptrdiff_t>::max());
                EntryHolder(wholes.back(), entry, entriesKey)[entry.key] = added;
                continue;
            }
            std::vector<size_t> holders;
            for (size_t i = 0; i < alone.size(); ++i)
            {
                if (FindEntry(alone[i], entry, entriesKey) != nullptr)
                    holders.push_back(i);
            }
            if (after == nullptr)
            {
                for (const size_t i : holders)
                    EntryHolder(wholes[i], entry, entriesKey).removeMember(entry.key);
                continue;
            }
            for (const size_t i : holders)
            {
                if (!SameJson(*FindEntry(alone[i], entry, entriesKey), *before))
                    Refuse(where, "is held by " + std::to_string(holders.size()) + " of the repeated \"" +
                                      Shown(name) + "\" with values of their own: which to change cannot be told "
                                      "(change them where the order gives each)");
            }
            for (const size_t i : holders)
            {
                // In the place the whole one's own entry had in the text.
                Json::Value& held = EntryHolder(wholes[i], entry, entriesKey)[entry.key];
                Json::Value changed = *after;
                changed.setOffsetStart(held.getOffsetStart());
                changed.setOffsetLimit(held.getOffsetLimit());
                held = changed;
            }
        }
    }

    // A set or property element with its name, and its display name where the form shows
    // another than the name.
    TiXmlElement* AppendNamed(TiXmlElement& parent, const char* element, const std::string& name,
                              const Json::Value& json, const std::string& path) const
    {
        Object(json, path);
        TiXmlElement* named = Append(parent, element);
        AppendText(*named, UserDataXml::Name, name);
        const std::string display = Text(json, "display_name", path);
        if (!display.empty() && display != name)
            AppendText(*named, UserDataXml::DisplayName, display);
        return named;
    }

    // The form of the set of that name the data held gives, where it holds one alone.
    const Json::Value* HeldSet(const std::string& name) const
    {
        if (m_heldForm == nullptr || !(*m_heldForm)["psets"].isMember(name))
            return nullptr;
        for (const Json::Value& whole : (*m_heldForm)["psets_in_order"])
        {
            if (whole.isObject() && whole["name"] == name)
                return nullptr;
        }
        return &(*m_heldForm)["psets"][name];
    }

    void ReadSet(TiXmlElement& root, const std::string& name, const Json::Value& json,
                 const std::string& path)
    {
        TiXmlElement* set = AppendNamed(root, UserDataXml::IFCPropertySet, name, json, path);
        const Json::Value& entities = Member(json, "entities", Json::arrayValue, path);
        if (!entities.empty())
        {
            TiXmlElement* holder = Append(*set, UserDataXml::IFCEntities);
            for (Json::ArrayIndex i = 0; i < entities.size(); ++i)
                AppendText(*holder, UserDataXml::IFCEntity, Item(entities, i, Within(path, "entities")));
        }
        InOrder(
            json, path, "properties", "properties_in_order", nullptr, *set, HeldSet(name),
            [&](const std::string& name, const Json::Value& property, const std::string& where)
            { ReadProperty(*set, name, property, where); },
            [](const std::vector<TiXmlElement*>& properties)
            {
                // As the writer writes properties of one name: into one member of their set.
                TiXmlElement alone(UserDataXml::IFCPropertySet);
                for (TiXmlElement* property : properties)
                    alone.InsertEndChild(*property);
                Json::Value json;
                IFCUserDataPropertySet(alone).ToJSON(json);
                return json["properties"][Utf8(IFCUserDataProperty(*properties.front()).GetPropertyName())];
            });
    }

    void ReadAttributes(TiXmlElement& root, const Json::Value& attributes)
    {
        TiXmlElement* holder = nullptr;
        for (auto attribute = attributes.begin(); attribute != attributes.end(); ++attribute)
        {
            const std::string name = attribute.name();
            const std::string path = "attributes/" + Shown(name);
            if (name.find('\0') != std::string::npos)
                Refuse(path, "is no XML name");
            RequireName(name, path);
            Object(*attribute, path);
            const std::string type = Text(*attribute, AttributeTypeName, path);
            const Json::Value& value = (*attribute)["value"];
            std::vector<std::string> texts;
            if (value.isArray())
            {
                for (Json::ArrayIndex i = 0; i < value.size(); ++i)
                    texts.push_back(Item(value, i, path + "/value"));
            }
            else
            {
                texts.push_back(Text(*attribute, "value", path));
            }
            if (holder == nullptr)
                holder = Append(root, UserDataXml::Attributes);
            for (const std::string& text : texts)
            {
                TiXmlElement* element = Append(*holder, name.c_str());
                SetOwnText(*element, text);
                element->SetAttribute(std::string(AttributeTypeName), type);
            }
        }
    }

    void ReadProperty(TiXmlElement& set, const std::string& name, const Json::Value& json,
                      const std::string& path)
    {
        TiXmlElement* property = AppendNamed(set, UserDataXml::IFCProperty, name, json, path);
        const std::string kindText = Text(json, "type", path);
        if (!kindText.empty())
            property->SetAttribute(std::string("Type"), kindText);
        const Json::Value& custom = json["custom"];
        if (custom.isBool() && custom.asBool())
            property->SetAttribute(UserDataXml::Custom, "1");
        // A property whose kind or types did not resolve is written with its names and kind
        // text alone: kept so.
        if (ShowsOnlyNames(json))
            return;
        IFCPropertyType kind = IFCPropertyTypeSingle;
        try
        {
            kind = IFCUserDataProperty(*property).GetPropertyTypeEnum();
        }
        catch (IFCUserDataException* error)
        {
            const std::unique_ptr<IFCUserDataException> owned(error);
            Refuse(Within(path, "type"), "is no property kind");
        }

        IFCPrimitiveType types[2] = {IFCPrimitiveTypeString, IFCPrimitiveTypeString};
        if (kind == IFCPropertyTypeTable)
        {
            types[0] = ReadValueType(*property, UserDataXml::IFCDefiningValueType,
                                     json["defining_value_type"], Within(path, "defining_value_type"), 0);
            types[1] = ReadValueType(*property, UserDataXml::IFCDefinedValueType, json["defined_value_type"],
                                     Within(path, "defined_value_type"), 0);
        }
        else
        {
            types[0] = ReadValueType(*property, UserDataXml::IFCValueType, json["value_type"],
                                     Within(path, "value_type"), 0);
        }

        const std::vector<Slot> slots = ReadValues(*property, kind, types, json, path);
        const Json::Value& markup = Member(json, "value_markup", Json::arrayValue, path);
        if (slots.empty())
            return;
        const std::string value = Text(json, "value", path);
        TakeShownTexts(kind, slots, value);
        KeepEmptyWhereShownSo(kind, slots, value);
        TakeMarkup(kind, slots, markup, Within(path, "value_markup"));
        TakeDisplayTexts(kind, slots, Text(json, "display_value", path));
    }

    // What complex values hold beyond their texts, as the form gives it beside the values:
    // the value's whole content, taken where it still reads as the value the form shows. A
    // page that changed the values (their number, a type or a text) leaves markup that no
    // longer fits them: the values are then taken as the form shows them.
    void TakeMarkup(IFCPropertyType kind, const std::vector<Slot>& slots, const Json::Value& markup,
                    const std::string& path) const
    {
        if (markup.isNull())
            return;
        if (markup.size() != slots.size())
            return;
        const std::string joined = Joined(kind, slots, false);
        for (Json::ArrayIndex i = 0; i < markup.size(); ++i)
        {
            if (markup[i].isNull())
                continue;
            const std::string where = path + "/" + std::to_string(i);
            const Slot& slot = slots[i];
            if (slot.type != IFCPrimitiveTypeComplex)
                continue;
            const std::string text = Item(markup, i, path);
            const std::string wrapped = "<v>" + text + "</v>";
            TiXmlDocument content;
            std::string rest;
            bool parsed = false;
            try
            {
                parsed = KXXMLUtils::ParseDocument(content, wrapped, TIXML_ENCODING_UTF8, &rest);
            }
            catch (const KXException& error)
            {
                Refuse(where, std::string("is no XML content: ") + error.what());
            }
            // One element holding the content: TinyXML takes a second root element too.
            if (!parsed || !rest.empty() || content.RootElement() == nullptr || content.FirstChild() != content.LastChild())
                Refuse(where, std::string("is no XML content") + (parsed ? "" : std::string(": ") + content.ErrorDesc()));
            // Taken only as the user-data reader would take it back once written: TinyXML
            // keeps markup (a document type, a declaration inside) that the reader refuses.
            const std::string problem = KorvexUserData::MarkupProblem(wrapped, content);
            if (!problem.empty())
                Refuse(where, "is no XML content the user data reads back: " + problem);
            RequireNames(*content.RootElement(), where);
            const std::unique_ptr<TiXmlNode> shownByForm(slot.element->Clone());
            const auto takeChildren = [&](const TiXmlNode& from)
            {
                slot.element->Clear();
                for (const TiXmlNode* child = from.FirstChild(); child != nullptr; child = child->NextSibling())
                    slot.element->LinkEndChild(child->Clone());
            };
            takeChildren(*content.RootElement());
            Json::Value shown;
            IFCUserDataValue(*slot.element).ToJSON(shown);
            if ((slot.typed != nullptr && !SameValue(shown, *slot.typed)) || Joined(kind, slots, false) != joined)
                takeChildren(*shownByForm);
        }
    }

    static bool ShowsOnlyNames(const Json::Value& property)
    {
        for (const std::string& key : property.getMemberNames())
        {
            if (key != "name" && key != "display_name" && key != "type")
                return false;
        }
        return true;
    }

    // The value elements of the kind, each with the text its typed value gives.
    std::vector<Slot> ReadValues(TiXmlElement& property, IFCPropertyType kind,
                                 const IFCPrimitiveType (&types)[2], const Json::Value& json,
                                 const std::string& path)
    {
        std::vector<Slot> slots;
        // A value without its typed form (a reference's, or one the JSON leaves out) takes
        // its text from the property's text alone.
        const auto add = [&](TiXmlNode& parent, const char* name, int column, const Json::Value* typed,
                             const std::string& where)
        {
            Slot slot{Append(parent, name), types[column],
                      typed != nullptr && !typed->isNull() ? typed : nullptr, where};
            if (slot.typed != nullptr)
                SetOwnText(*slot.element, TypedText(slot));
            slots.push_back(slot);
        };
        switch (kind)
        {
        case IFCPropertyTypeSingle:
            add(property, UserDataXml::NominalValue, 0, &json["nominal_value"],
                Within(path, "nominal_value"));
            break;
        case IFCPropertyTypeBounded:
            add(property, UserDataXml::LowerBoundValue, 0, &json["lower_bound_value"],
                Within(path, "lower_bound_value"));
            add(property, UserDataXml::UpperBoundValue, 0, &json["upper_bound_value"],
                Within(path, "upper_bound_value"));
            break;
        case IFCPropertyTypeList:
        {
            const Json::Value& items = Member(json, "list_value", Json::arrayValue, path);
            for (Json::ArrayIndex i = 0; i < items.size(); ++i)
                add(property, UserDataXml::ListValue, 0, &items[i],
                    Within(path, "list_value/") + std::to_string(i));
            break;
        }
        case IFCPropertyTypeEnumerated:
        {
            // The text of an enumeration is that of an item: one without items shows none.
            const Json::Value& items = Member(json, "enumeration_value", Json::arrayValue, path);
            if (items.empty() && !(Text(json, "value", path).empty() && Text(json, "display_value", path).empty()))
                Refuse(Within(path, "enumeration_value"), "holds no item");
            for (Json::ArrayIndex i = 0; i < items.size(); ++i)
            {
                const std::string where = Within(path, "enumeration_value/") + std::to_string(i);
                const Json::Value& item = Object(items[i], where);
                add(property, UserDataXml::EnumerationValue, 0, &item["value"], Within(where, "value"));
                const Json::Value& referenced = item["referenced"];
                if (referenced.isBool() && referenced.asBool())
                    slots.back().element->SetAttribute(UserDataXml::Referenced, "1");
            }
            break;
        }
        case IFCPropertyTypeTable:
        {
            const Json::Value& rows = Member(json, "enumeration_value", Json::arrayValue, path);
            for (Json::ArrayIndex i = 0; i < rows.size(); ++i)
            {
                const std::string where = Within(path, "enumeration_value/") + std::to_string(i);
                const Json::Value& row = Object(rows[i], where);
                TiXmlElement* rowElement = Append(property, UserDataXml::TableValue);
                add(*rowElement, UserDataXml::DefiningValue, 0, &row["defining"], Within(where, "defining"));
                add(*rowElement, UserDataXml::DefinedValue, 1, &row["defined"], Within(where, "defined"));
            }
            break;
        }
        case IFCPropertyTypeReference:
            add(property, UserDataXml::ReferenceValue, 0, nullptr, Within(path, "value"));
            break;
        }
        return slots;
    }

    // The text a typed value is stored as, as the value setters write it.
    std::string TypedText(const Slot& slot) const
    {
        const Json::Value& typed = *slot.typed;
        switch (slot.type)
        {
        case IFCPrimitiveTypeInteger:
            if (typed.isInt64())
                return std::to_string(typed.asInt64());
            Refuse(slot.path, "is no integer");
        case IFCPrimitiveTypeReal:
            if (typed.isDouble())
                return CUtils::FromDoubleFixed17Exact(typed.asDouble());
            Refuse(slot.path, "is no number");
        case IFCPrimitiveTypeBoolean:
            if (typed.isBool())
                return typed.asBool() ? "true" : "false";
            Refuse(slot.path, "is no boolean");
        case IFCPrimitiveTypeLogical:
            if (typed == "true" || typed == "false" || typed == "unknown")
                return typed.asString();
            Refuse(slot.path, "is no logical (\"true\", \"false\" or \"unknown\")");
        default:
            if (typed.isString())
                return Checked(typed.asString(), slot.path);
            Refuse(slot.path, "is no text");
        }
    }

    // A text the data shows for the value: taken when the value then reads as the form
    // shows it, else the typed value's own text stays.
    static void TakeText(const Slot& slot, const std::string& text)
    {
        if (slot.typed == nullptr)
        {
            SetOwnText(*slot.element, text);
            return;
        }
        const std::string typedText = slot.element->GetText() != nullptr ? slot.element->GetText() : "";
        SetOwnText(*slot.element, text);
        Json::Value shown;
        IFCUserDataValue(*slot.element).ToJSON(shown);
        if (!SameValue(shown, *slot.typed))
            SetOwnText(*slot.element, typedText);
    }

    // The text the form shows for a value, known where the typed value is itself that text.
    static const std::string* KnownText(const Slot& slot, std::string& text)
    {
        if (slot.typed == nullptr ||
            (slot.type != IFCPrimitiveTypeString && slot.type != IFCPrimitiveTypeComplex))
            return nullptr;
        text = slot.typed->asString();
        return &text;
    }

    // The index of the enumeration item whose text the property's text is: the first
    // referenced one with a text, else the first (the rule of IFCUserDataProperty's texts).
    static size_t ShownItem(const std::vector<Slot>& slots, bool display)
    {
        for (size_t i = 0; i < slots.size(); ++i)
        {
            const IFCUserDataValue value(*slots[i].element);
            if (value.IsReferenced() &&
                !(display ? value.GetValueDisplayString() : value.GetValueAsString()).empty())
                return i;
        }
        return 0;
    }

    // The value texts taken apart from the property's text, when it comes apart into them.
    static std::vector<std::string> SplitTexts(IFCPropertyType kind, const std::vector<Slot>& slots,
                                               const std::string& text, bool known)
    {
        JoinedText joined(text);
        std::vector<std::string> parts;
        std::string knownText;
        const auto part = [&](const Slot& slot, const char* terminator)
        { parts.push_back(joined.Part(known ? KnownText(slot, knownText) : nullptr, terminator)); };
        for (size_t i = 0; i < slots.size(); ++i)
        {
            const bool last = i + 1 == slots.size();
            if (kind == IFCPropertyTypeTable)
            {
                // Rows of two: "(" defining " => " defined ")".
                joined.Literal("(");
                part(slots[i], " => ");
                joined.Literal(" => ");
                part(slots[++i], ")");
                joined.Literal(")");
                if (i + 1 < slots.size())
                    joined.Literal(", ");
            }
            else
            {
                part(slots[i], last ? nullptr : ", ");
                if (!last)
                    joined.Literal(", ");
            }
        }
        return joined.Whole() ? parts : std::vector<std::string>();
    }

    // The property's text as IFCUserDataProperty joins its values' texts or display texts.
    static std::string Joined(IFCPropertyType kind, const std::vector<Slot>& slots, bool display)
    {
        const auto text = [display](const Slot& slot)
        {
            const IFCUserDataValue value(*slot.element);
            return Utf8(display ? value.GetValueDisplayString() : value.GetValueAsString());
        };
        if (kind == IFCPropertyTypeEnumerated)
            return text(slots[ShownItem(slots, display)]);
        std::string joined;
        for (size_t i = 0; i < slots.size(); ++i)
        {
            if (i > 0)
                joined += ", ";
            if (kind == IFCPropertyTypeTable)
            {
                joined += "(" + text(slots[i]) + " => " + text(slots[i + 1]) + ")";
                ++i;
            }
            else
            {
                joined += text(slots[i]);
            }
        }
        return joined;
    }

    // Hands each value its part of a property's text: the whole text to a single or a
    // reference value, to the item an enumeration shows, and to the values of the other
    // kinds the parts of the joined text, when it comes apart into them.
    template <typename Take>
    static void ForEachPart(IFCPropertyType kind, const std::vector<Slot>& slots, const std::string& text,
                            bool display, Take take)
    {
        if (kind == IFCPropertyTypeSingle || kind == IFCPropertyTypeReference)
        {
            take(slots.front(), text);
            return;
        }
        if (kind == IFCPropertyTypeEnumerated)
        {
            take(slots[ShownItem(slots, display)], text);
            return;
        }
        const std::vector<std::string> parts = SplitTexts(kind, slots, text, !display);
        for (size_t i = 0; i < parts.size(); ++i)
            take(slots[i], parts[i]);
    }

    // The property's text ("value") gives the values' own texts where the typed form leaves
    // them open: a real's digits, an integer's or a boolean's spelling, a reference's text.
    // Taken only where the property then shows that text; else the typed values' texts stay.
    static void TakeShownTexts(IFCPropertyType kind, const std::vector<Slot>& slots, const std::string& text)
    {
        if (Joined(kind, slots, false) == text)
            return;
        std::vector<std::string> typedTexts;
        for (const Slot& slot : slots)
            typedTexts.emplace_back(slot.element->GetText() != nullptr ? slot.element->GetText() : "");
        ForEachPart(kind, slots, text, false, TakeText);
        if (Joined(kind, slots, false) == text)
            return;
        for (size_t i = 0; i < slots.size(); ++i)
            SetOwnText(*slots[i].element, typedTexts[i]);
    }

    // A number, boolean or logical the form shows as a value without text shows (0, FALSE
    // and its typed default) is kept without text: the data it came from held none (an
    // empty real, a bound left open), or a text that reads the same wherever it is read.
    static void KeepEmptyWhereShownSo(IFCPropertyType kind, const std::vector<Slot>& slots, const std::string& text)
    {
        if (Joined(kind, slots, false) != text)
            return;
        for (const Slot& slot : slots)
        {
            const char* own = slot.element->GetText();
            if (slot.typed == nullptr || own == nullptr || slot.type == IFCPrimitiveTypeString ||
                slot.type == IFCPrimitiveTypeComplex)
                continue;
            const std::string kept = own;
            SetOwnText(*slot.element, std::string());
            Json::Value shown;
            IFCUserDataValue(*slot.element).ToJSON(shown);
            if (!SameValue(shown, *slot.typed) || Joined(kind, slots, false) != text)
                SetOwnText(*slot.element, kept);
        }
    }

    // A display text other than the value's own is the value's display name. A boolean's or
    // logical's display text is a word of the language it was shown in: not kept.
    static void TakeDisplayText(const Slot& slot, const std::string& display)
    {
        if (display.empty() || slot.type == IFCPrimitiveTypeBoolean || slot.type == IFCPrimitiveTypeLogical)
            return;
        if (Utf8(IFCUserDataValue(*slot.element).GetValueDisplayString()) != display)
            AppendText(*slot.element, UserDataXml::DisplayName, display);
    }

    // Display names are kept only where the property then shows the display text given.
    static void TakeDisplayTexts(IFCPropertyType kind, const std::vector<Slot>& slots,
                                 const std::string& display)
    {
        if (Joined(kind, slots, true) == display)
            return;
        ForEachPart(kind, slots, display, true, TakeDisplayText);
        if (Joined(kind, slots, true) == display)
            return;
        for (const Slot& slot : slots)
            KXXMLUtils::RemoveChildElementsByName(slot.element, UserDataXml::DisplayName);
    }

    // A value type (and its chain of bases) as the form shows it; what a derived type
    // shows as its base's (units, allowed texts, limits) is left to the base. Returns the
    // primitive type its values have.
    IFCPrimitiveType ReadValueType(TiXmlNode& parent, const char* elementName, const Json::Value& json,
                                   const std::string& path, int depth)
    {
        TiXmlElement* type = Append(parent, elementName);
        if (json.isNull())
            return IFCPrimitiveTypeString;
        Object(json, path);
        if (depth > IFCUserDataJsonReader::MaxBaseTypes)
            Refuse(path,
                   "has more than " + std::to_string(IFCUserDataJsonReader::MaxBaseTypes) + " base types");
        const std::string primitive = Text(json, "primitive_type", path);
        if (!primitive.empty())
            type->SetAttribute(std::string(UserDataXml::PrimitiveType), primitive);
        if (!json["base"].isNull())
            ReadValueType(*type, UserDataXml::IFCValueType, json["base"], Within(path, "base"), depth + 1);
        const IFCUserDataValueType view(*type);
        IFCPrimitiveType resolved = IFCPrimitiveTypeString;
        try
        {
            resolved = view.GetPrimitiveTypeAsEnum();
        }
        catch (IFCUserDataException* error)
        {
            const std::unique_ptr<IFCUserDataException> owned(error);
            Refuse(Within(path, "primitive_type"), "names no primitive type, nor does a base");
        }

        const std::string definition = Text(json, "definition", path);
        if (!definition.empty())
            AppendText(*type, UserDataXml::Definition, definition);
        const std::string unitName = Text(json, "unit_name", path);
        const std::string unit = Text(json, "unit", path);
        if (Utf8(view.GetValueUnitName()) != unitName || Utf8(view.GetValueUnitUnit()) != unit)
        {
            TiXmlElement* valueUnit = Append(*type, UserDataXml::ValueUnit);
            SetOwnText(*valueUnit, unitName);
            if (!unit.empty())
                valueUnit->SetAttribute(std::string(UserDataXml::Unit), unit);
        }
        ReadPossibleValues(*type, view, Member(json, "possible_values", Json::arrayValue, path),
                           Within(path, "possible_values"));
        ReadLimits(*type, view, resolved, json, path);

        const std::string name = Text(json, "type", path);
        const std::string display = Text(json, "display_name", path);
        if (!display.empty() && display != name)
            AppendText(*type, UserDataXml::DisplayName, display);
        // The type name is the element's own text, or its "Name" once it has children.
        if (type->FirstChildElement() != nullptr)
            AppendText(*type, UserDataXml::Name, name);
        else
            SetOwnText(*type, name);
        return resolved;
    }

    void ReadPossibleValues(TiXmlElement& type, const IFCUserDataValueType& view, const Json::Value& values,
                            const std::string& path) const
    {
        std::vector<std::wstring> inherited;
        view.GetPossibleStringValues(inherited);
        std::vector<std::wstring> texts;
        std::vector<std::string> items;
        for (Json::ArrayIndex i = 0; i < values.size(); ++i)
        {
            items.push_back(Item(values, i, path));
            texts.push_back(Wide(items.back()));
        }
        if (texts.empty() || texts == inherited)
            return;
        TiXmlElement* allowed = Append(type, UserDataXml::AllowedValues);
        for (const std::string& item : items)
            AppendText(*allowed, UserDataXml::Value, item);
    }

    // The limits the form shows for the type's values, those its base gives left to it.
    void ReadLimits(TiXmlElement& type, const IFCUserDataValueType& view, IFCPrimitiveType resolved,
                    const Json::Value& json, const std::string& path) const
    {
        const auto limit = [&](const char* key, const char* attribute, auto inherited, auto read, auto text)
        {
            const Json::Value& value = json[key];
            if (value.isNull())
                return;
            const auto taken = read(value, Within(path, key));
            if (taken != inherited)
                type.SetAttribute(attribute, text(taken).c_str());
        };
        const auto integer = [&](const Json::Value& value, const std::string& where)
        {
            if (!value.isInt64())
                Refuse(where, "is no integer");
            return static_cast<long long>(value.asInt64());
        };
        const auto real = [&](const Json::Value& value, const std::string& where)
        {
            if (!value.isDouble())
                Refuse(where, "is no number");
            return value.asDouble();
        };
        const auto decimal = [](long long value) { return std::to_string(value); };
        switch (resolved)
        {
        case IFCPrimitiveTypeInteger:
            limit("min_value", UserDataXml::Min, view.GetIntMinValue(), integer, decimal);
            limit("max_value", UserDataXml::Max, view.GetIntMaxValue(), integer, decimal);
            break;
        case IFCPrimitiveTypeReal:
            limit("min_value", UserDataXml::Min, view.GetRealMinValue(), real, CUtils::FromDoubleShortest);
            limit("max_value", UserDataXml::Max, view.GetRealMaxValue(), real, CUtils::FromDoubleShortest);
            break;
        case IFCPrimitiveTypeString:
        {
            const auto length = [&](const Json::Value& value, const std::string& where)
            {
                if (!value.isInt())
                    Refuse(where, "is no length");
                return value.asInt();
            };
            limit("max_length", UserDataXml::MaxLength, view.GetMaxLength(), length,
                  [](int value) { return std::to_string(value); });
            break;
        }
        default:
            break;
        }
    }

    std::string m_member;
    // Whether every name a document may hold is taken (the JSON is what the data gave when
    // it was stored).
    const bool m_storedNames;
    // The element and attribute names of the data the result replaces.
    std::set<std::string> m_heldNames;
    const Json::Value* m_heldForm;
};
} // namespace

std::unique_ptr<TiXmlElement> IFCUserDataJsonReader::Read(const Json::Value& json, const char* rootName,
                                                          const std::string& member, const TiXmlNode* held,
                                                          bool storedNames)
{
    if (json.isNull() || (json.isObject() && json.empty()))
        return nullptr;
    return Reader(member, held, storedNames).Read(json, rootName);
}

namespace
{
// Data that holds nothing but the empty time a view gives it: nothing to keep.
bool HoldsNothing(const TiXmlElement& root)
{
    for (const TiXmlNode* child = root.FirstChild(); child != nullptr; child = child->NextSibling())
    {
        const TiXmlElement* element = child->ToElement();
        if (element == nullptr || element->ValueStr() != UserDataXml::Updated ||
            element->FirstChildElement() != nullptr || element->FirstAttribute() != nullptr ||
            !KXXMLUtils::GetElementTextValue(element, "").empty())
            return false;
    }
    return true;
}
} // namespace

std::unique_ptr<TiXmlElement> IFCUserDataJsonReader::Take(const Json::Value& json, const char* rootName,
                                                          const std::string& member, const TiXmlNode* held,
                                                          bool storedNames)
{
    if (json.isNull() || (json.isObject() && json.empty()))
        return nullptr;
    // The data held, brought into place as a view brings it, and the form it gives (written
    // from a copy: writing appends the elements it reads).
    std::unique_ptr<TiXmlElement> result;
    Json::Value heldForm;
    bool formed = false;
    if (held != nullptr && held->ToElement() != nullptr)
    {
        result.reset(held->Clone()->ToElement());
        IFCUserData placed(*result);
        const std::unique_ptr<TiXmlNode> copy(result->Clone());
        try
        {
            IFCUserData(*copy).ToJSON(heldForm);
            formed = true;
        }
        catch (IFCUserDataException* error)
        {
            delete error; // data that writes no form is shown by no JSON
        }
        catch (const std::exception&)
        {
        }
        if (formed && json.isObject() && IFCUserDataNodes::SameForm(json, heldForm))
            return nullptr;
    }
    std::unique_ptr<TiXmlElement> built =
        Reader(member, held, storedNames, formed ? &heldForm : nullptr).Read(json, rootName);
    if (!result || HoldsNothing(*result))
        return built;
    IFCUserDataJsonMerge::Lay(*result, *built, json, member);
    return result;
}

bool IFCUserDataJsonReader::ShowsHeld(const Json::Value& json, const TiXmlNode* held)
{
    if (held == nullptr || !json.isObject() || json.empty())
        return false;
    // Written from a copy, as the data's own JSON is written: the view brings merged data
    // into place, which is a change of its own.
    const std::unique_ptr<TiXmlNode> copy(held->Clone());
    Json::Value written;
    try
    {
        IFCUserData(*copy).ToJSON(written);
    }
    catch (IFCUserDataException* error)
    {
        delete error;
        return false; // data that writes no form is shown by no JSON
    }
    catch (const std::exception&)
    {
        return false;
    }
    return IFCUserDataNodes::SameForm(json, written);
}

void IFCUserDataJsonReader::Replace(TiXmlNode& target, const TiXmlElement& data)
{
    target.Clear();
    for (const TiXmlNode* child = data.FirstChild(); child != nullptr; child = child->NextSibling())
        target.LinkEndChild(child->Clone());
}
