#include "JsonUtils.h"

#include "CUtils.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <json/reader.h>
#include <memory>
#include <locale.h>

namespace
{
// The member of that name, or null when the value is not an object holding it. The
// lenient readers accept any value, so a non-object simply has no members.
const Json::Value* FindMember(const Json::Value& object, const std::string& name)
{
    if (!object.isObject())
        return nullptr;
    return object.find(name.data(), name.data() + name.size());
}

// The C locale, so that a host's process locale never changes the decimal separator.
locale_t CLocale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// The number at the start of the text (leading blanks skipped, the rest ignored); false
// when there is none or it lies outside the range of double.
bool ReadLeadingDouble(const std::string& text, double& value)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const double read = strtod_l(begin, &end, CLocale());
    if (end == begin || errno == ERANGE)
        return false;
    value = read;
    return true;
}

void DumpCoordinates(const Point3DKX& point, Json::Value& target, const char* x, const char* y, const char* z)
{
    target[x] = Json::Value(point.x);
    target[y] = Json::Value(point.y);
    target[z] = Json::Value(point.z);
}

template <size_t N> void ReadStringId(const Json::Value& object, const char* name, TStringIdBase<N>& out)
{
    if (!object.isMember(name))
        return;
    const Json::Value& value = object[name];
    if (value.isNumeric())
        out.Set(value.asInt());
    else
        out.Set(value.asString());
}

Point3DKX ReadCoordinates(const Json::Value& object, const char* x, const char* y, const char* z)
{
    Point3DKX point;
    if (object.isMember(x))
        point.x = object[x].asDouble();
    if (object.isMember(y))
        point.y = object[y].asDouble();
    if (object.isMember(z))
        point.z = object[z].asDouble();
    return point;
}
} // namespace

bool JsonUtils::GetMemberBoolValue(const Json::Value& object, const std::string& name, bool defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    if (member->isConvertibleTo(Json::booleanValue))
        return member->asBool();
    if (!member->isString())
        return defaultValue;
    const std::string text = member->asString();
    if (text == "true" || text == "on" || text == "1")
        return true;
    if (text == "false" || text == "off" || text == "0")
        return false;
    return defaultValue;
}

double JsonUtils::GetMemberDoubleValue(const Json::Value& object, const std::string& name,
                                       double defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    if (member->isConvertibleTo(Json::realValue))
        return member->asDouble();
    if (!member->isString())
        return defaultValue;
    std::string text = member->asString();
    std::replace(text.begin(), text.end(), ',', '.');
    double value = 0.0;
    return ReadLeadingDouble(text, value) ? value : defaultValue;
}

int JsonUtils::GetMemberIntValue(const Json::Value& object, const std::string& name, int defaultValue)
{
    const Json::Value* member = FindMember(object, name);
    if (member == nullptr)
        return defaultValue;
    // A real number is convertible only within the int range; beyond it (1e20) the
    // default stands.
    if (member->isConvertibleTo(Json::intValue))
        return member->asInt();
    if (!member->isString())
        return defaultValue;
    const long long value = CUtils::ToLongLong(member->asString().c_str(), 10, defaultValue);
    if (value < INT_MIN || value > INT_MAX)
        return defaultValue;
    return static_cast<int>(value);
}

std::string JsonUtils::MemberKey(const Json::ValueConstIterator& member)
{
    const Json::Value key = member.key();
    return key.isString() ? key.asString() : std::to_string(key.asLargestUInt());
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, int& out)
{
    if (object.isMember(name))
        out = object[name].asInt();
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, double& out)
{
    if (object.isMember(name))
        out = object[name].asDouble();
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, bool& out)
{
    if (object.isMember(name))
        out = object[name].asBool();
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, TStringId& out)
{
    ReadStringId(object, name, out);
}

void JsonUtils::ReadMember(const Json::Value& object, const char* name, TLongStringId& out)
{
    ReadStringId(object, name, out);
}

Point3DKX JsonUtils::ReadPoint3D(const Json::Value& object)
{
    return ReadCoordinates(object, "x", "y", "z");
}

Point3DKX JsonUtils::ReadVector3D(const Json::Value& object)
{
    return ReadCoordinates(object, "dx", "dy", "dz");
}

void JsonUtils::DumpPoint3D(const Point3DKX& point, Json::Value& target)
{
    DumpCoordinates(point, target, "x", "y", "z");
}

void JsonUtils::DumpVector3D(const Point3DKX& vector, Json::Value& target)
{
    DumpCoordinates(vector, target, "dx", "dy", "dz");
}

void JsonUtils::DumpPath3DVertices(const Path3D& path, Json::Value& target)
{
    for (const Point3DKX& vertex : path)
    {
        Json::Value item(Json::objectValue);
        DumpPoint3D(vertex, item);
        target.append(item);
    }
}

bool JsonUtils::Parse(const std::string& text, Json::Value& value, std::string* errors)
{
    const std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    Json::Value parsed;
    std::string messages;
    bool parsedWhole = false;
    try
    {
        parsedWhole = reader->parse(text.data(), text.data() + text.size(), &parsed, &messages);
    }
    catch (const Json::Exception& e)
    {
        // The reader throws, instead of reporting, when the text nests deeper than its
        // stack limit: that is a text that is no JSON this library takes, like any other.
        messages = e.what();
    }
    if (!parsedWhole)
    {
        if (errors != nullptr)
            *errors = messages;
        return false;
    }
    value.swap(parsed);
    return true;
}
