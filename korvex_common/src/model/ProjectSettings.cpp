#include "model/ProjectSettings.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "text/CNumbers.h"
#include "xml/KXXMLUtils.h"

#include <atomic>
#include <climits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace
{
std::atomic<ProjectSettingsImpl::Factory> g_factory{nullptr};
// What a property takes besides its texts, by measure: its entry among the values (a
// pair of strings), and its element in the settings' document with the text node in it.
constexpr size_t ValueEntryBytes = sizeof(ProjectSettingsImpl::Values::value_type);
constexpr size_t PropertyElementBytes = 352;

// The decimals of the fixed form a real is stored in.
constexpr size_t StoredDecimals = 17;

// Earlier releases stored a real in that fixed form through the process's locale, so a
// German or Czech process wrote 2.5 as "2,50000000000000000": digits, a comma and exactly
// that many decimals, a form that can mean nothing but a decimal comma.
bool IsStoredWithDecimalComma(const std::string& text)
{
    const size_t comma = text.find(',');
    if (comma == std::string::npos || text.size() - comma - 1 != StoredDecimals)
        return false;
    const size_t first = text[0] == '-' || text[0] == '+' ? 1 : 0;
    if (comma == first)
        return false;
    for (size_t i = first; i < text.size(); ++i)
    {
        if (i != comma && (text[i] < '0' || text[i] > '9'))
            return false;
    }
    return true;
}
} // namespace

ProjectSettingsImpl::ProjectSettingsImpl() = default;

ProjectSettingsImpl::~ProjectSettingsImpl() = default;

void ProjectSettingsImpl::RegisterFactory(Factory factory)
{
    g_factory = factory;
}

std::wstring ProjectSettingsImpl::GetProperty(const std::string& name)
{
    Refresh();
    return userData.GetProperties().GetUniquePropertyValue(name.c_str(), std::wstring());
}

// The stored text as single bytes. A character beyond ASCII makes the text no number:
// keeping only its low byte could turn it into a digit.
std::string ProjectSettingsImpl::NarrowProperty(const std::string& name, bool& ascii)
{
    const std::wstring text = GetProperty(name);
    std::string narrow;
    narrow.reserve(text.size());
    ascii = true;
    for (const wchar_t c : text)
    {
        if (c > 0x7F)
            ascii = false;
        narrow += static_cast<char>(c);
    }
    return narrow;
}

// A stored number may stand between the blanks and line breaks XML allows around a value.
double ProjectSettingsImpl::GetPropertyAsDouble(const std::string& name, double defaultValue)
{
    bool ascii = false;
    const std::string text(KXXMLUtils::TrimXmlSpace(NarrowProperty(name, ascii)));
    if (!ascii || !CUtils::IsRealNumber(text.c_str()))
        return defaultValue;
    if (IsStoredWithDecimalComma(text))
        return CNumbers::LeadingDecimal(text.c_str()).value;
    return CUtils::ToDouble(text.c_str(), false, 0.0);
}

int ProjectSettingsImpl::GetPropertyAsInt(const std::string& name, int defaultValue)
{
    bool ascii = false;
    const std::string text(KXXMLUtils::TrimXmlSpace(NarrowProperty(name, ascii)));
    if (!ascii || !CUtils::IsIntegerNumber(text.c_str()))
        return defaultValue;
    const long long value = CUtils::ToLongLong(text.c_str(), 10, 0);
    return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : defaultValue;
}

bool ProjectSettingsImpl::StoreProperty(const std::string& name, const std::string& utf8Text)
{
    return userData.GetProperties().SetUniquePropertyValue(name.c_str(), utf8Text, false);
}

bool ProjectSettingsImpl::StoreProperties(const Values& values)
{
    return userData.GetProperties().SetUniquePropertyValues(values);
}

void ProjectSettingsImpl::RequireStorableName(const std::string& name)
{
    if (name.empty())
        throw KXException("XML Element with empty name is invalid");
    // A NUL would cut the name short: another setting would be set.
    if (name.find('\0') != std::string::npos)
        throw KXException("Invalid XML name: " + name);
    KXXMLUtils::RequireXmlName(name.c_str());
}

void ProjectSettingsImpl::RequireReadableName(const std::string& name)
{
    if (name.empty())
        throw KXException("XML Element with empty name is invalid");
    if (name.find('\0') != std::string::npos)
        throw KXException("Invalid XML name: " + name);
    if (!KXXMLUtils::IsValidXmlName(name.c_str()))
        KXXMLUtils::RequireXmlName(name.c_str());
}

void ProjectSettingsImpl::RequireNewNamesStorable(const Values& values)
{
    // A name the settings hold is set again as it stands, even one stored before the writers
    // refused it; the setter checks them so too.
    KorvexXMLProperties properties = userData.GetProperties();
    std::unordered_set<std::string_view> held;
    for (const TiXmlElement* element = properties.GetFirstUniqueProperty(); element != nullptr;
         element = element->NextSiblingElement())
        held.insert(element->ValueStr());
    for (const auto& value : values)
    {
        if (held.count(value.first) == 0)
            RequireStorableName(value.first);
    }
}

void ProjectSettingsImpl::RequireStorableText(const std::string& utf8)
{
    // A NUL would cut the text short; another control character makes a document that no
    // XML reader reads again.
    if (!KXXMLUtils::IsXmlText(utf8))
        throw KXException(NotXmlTextMessage);
}

bool ProjectSettingsImpl::SetProperty(const std::string& name, const std::wstring& value)
{
    // A text that cannot be stored is refused, not stored as nothing or as another text.
    std::string utf8;
    if (!CUtils::TryWstringToStringUTF8(value, utf8))
        throw KXException(InvalidTextMessage);
    RequireStorableText(utf8);
    Refresh();
    const bool changed = StoreProperty(name, utf8);
    if (changed)
        SetDirty();
    return changed;
}

bool ProjectSettingsImpl::SetProperty(const std::string& name, int value)
{
    return SetProperty(name, CUtils::StringUTF8ToWstring(std::to_string(value)));
}

bool ProjectSettingsImpl::SetProperty(const std::string& name, double value)
{
    return SetProperty(name, CUtils::StringUTF8ToWstring(CUtils::FromDoubleFixed17Exact(value)));
}

void ProjectSettingsImpl::SetProperties(const TiXmlElement& properties)
{
    Refresh();
    Values values;
    for (const TiXmlElement* child = properties.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        values.emplace_back(child->ValueStr(), KXXMLUtils::GetElementTextValue(child, ""));
    if (StoreProperties(values))
        SetDirty();
}

void ProjectSettingsImpl::DumpPropertiesToJSON(Json::Value& out)
{
    Refresh();
    out = Json::Value(Json::objectValue);
    userData.GetProperties().KorvexXMLUniqueProperties::ToJson(out);
}

bool ProjectSettingsImpl::LoadPropertiesFromJSON(const Json::Value& json)
{
    // Checked whole first: a refused member leaves every setting as it was, rather than
    // the members before it stored and never saved.
    return LoadProperties(PropertiesFromJSON(json));
}

ProjectSettingsImpl::Values ProjectSettingsImpl::PropertiesFromJSON(const Json::Value& json)
{
    Values values;
    if (!json.isObject())
        return values;
    values.reserve(json.size());
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        if (member->isArray() || member->isObject())
            continue;
        // A real as the shortest text that reads back as the same double: the JSON library
        // writes 17 digits, so the 0.1 posted read back as "0.10000000000000001".
        values.emplace_back(member.name(), member->type() == Json::realValue
                                               ? CUtils::FromDoubleShortest(member->asDouble())
                                               : member->asString());
        // Whether a name no writer takes is one the settings already hold is known only where
        // they are: RequireNewNamesStorable, and the setter, judge it there.
        RequireReadableName(values.back().first);
        RequireStorableText(values.back().second);
    }
    return values;
}

size_t ProjectSettingsImpl::Footprint(const Values& values)
{
    size_t bytes = 0;
    // The texts twice: among the values and in the document.
    for (const auto& value : values)
        bytes += ValueEntryBytes + PropertyElementBytes + 2 * (value.first.size() + value.second.size());
    return bytes;
}

bool ProjectSettingsImpl::LoadProperties(const Values& values)
{
    Refresh();
    const bool changed = StoreProperties(values);
    if (changed)
        SetDirty();
    return changed;
}

bool ProjectSettingsDummy::GetBasePoint(double& x, double& y, double& z)
{
    x = y = z = 0.0;
    return true;
}

ProjectSettingsImpl* CreateProjectSettingsDummy()
{
    return new ProjectSettingsDummy();
}

ProjectSettings::ProjectSettings()
{
    ProjectSettingsImpl::Factory expected = nullptr;
    g_factory.compare_exchange_strong(expected, &CreateProjectSettingsDummy);
    impl = g_factory.load()();
}

ProjectSettings::~ProjectSettings()
{
    delete impl;
}
