#include "model/ProjectSettings.h"

#include "CUtils.h"
#include "KXXMLUtils.h"

#include <atomic>
#include <climits>

namespace
{
std::atomic<ProjectSettingsImpl::Factory> g_factory{nullptr};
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

double ProjectSettingsImpl::GetPropertyAsDouble(const std::string& name, double defaultValue)
{
    bool ascii = false;
    const std::string text = NarrowProperty(name, ascii);
    if (!ascii || !CUtils::IsRealNumber(text.c_str()))
        return defaultValue;
    return CUtils::ToDouble(text.c_str(), false, 0.0);
}

int ProjectSettingsImpl::GetPropertyAsInt(const std::string& name, int defaultValue)
{
    bool ascii = false;
    const std::string text = NarrowProperty(name, ascii);
    if (!ascii || !CUtils::IsIntegerNumber(text.c_str()))
        return defaultValue;
    const long long value = CUtils::ToLongLong(text.c_str(), 10, 0);
    return value >= INT_MIN && value <= INT_MAX ? static_cast<int>(value) : defaultValue;
}

bool ProjectSettingsImpl::StoreProperty(const std::string& name, const std::string& utf8Text)
{
    return userData.GetProperties().SetUniquePropertyValue(name.c_str(), utf8Text, false);
}

bool ProjectSettingsImpl::SetProperty(const std::string& name, const std::wstring& value)
{
    // Text without a UTF-8 form is refused, not stored as nothing.
    std::string utf8;
    if (!CUtils::TryWstringToStringUTF8(value, utf8))
        return false;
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
    return SetProperty(name, CUtils::StringUTF8ToWstring(CUtils::FromDoubleFixed17(value)));
}

void ProjectSettingsImpl::SetProperties(const TiXmlElement& properties)
{
    Refresh();
    bool changed = false;
    for (const TiXmlElement* child = properties.FirstChildElement(); child != nullptr;
         child = child->NextSiblingElement())
        changed |= StoreProperty(child->ValueStr(), KXXMLUtils::GetElementTextValue(child, ""));
    if (changed)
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
    Refresh();
    if (!json.isObject())
        return false;
    bool changed = false;
    for (auto member = json.begin(); member != json.end(); ++member)
    {
        if (member->isArray() || member->isObject())
            continue;
        changed |= StoreProperty(member.name(), member->asString());
    }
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
