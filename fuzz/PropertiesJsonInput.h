#pragma once
// The checks of the project-properties fuzz target, shared with the regression test that
// replays its findings. Input fields (cut at the line "--"): the project's stored settings
// (a user-data document as a host keeps it, none when empty), and the JSON a page posts to
// "properties" (ProjectSettingsImpl::LoadPropertiesFromJSON).
//
// Settings whose stored document does not read take no change and store nothing. A post
// the settings refuse (KXException) stores nothing. A post they take is stored as a
// document that reads again, as the library's reader judges it, to exactly the stored
// properties with the texts taken for the posted members over them.

#include "Exceptions.h"
#include "FuzzSupport.h"
#include "json/JsonUtils.h"
#include "model/ProjectSettings.h"
#include "xml/KXXMLUtils.h"

#include <json/value.h>

#include <memory>
#include <string>
#include <vector>

namespace KorvexFuzz
{
// Settings as a host keeps them: the document's text, read at the first use and stored
// at each change.
class StoredSettings : public ProjectSettingsImpl
{
public:
    explicit StoredSettings(std::string stored) : m_stored(std::move(stored)) {}
    ~StoredSettings() override = default;

    void Refresh() override
    {
        if (m_loaded)
            return;
        if (userData.ReadFromMemory(m_stored.c_str()) != 0)
            throw KXException(std::string("unreadable: ") + userData.GetLastParseErrorMsg());
        m_loaded = true;
    }
    void SetDirty() override
    {
        userData.Serialize(m_stored);
        ++m_stores;
    }
    bool GetBasePoint(double& x, double& y, double& z) override
    {
        x = y = z = 0.0;
        return true;
    }
    void Invalidate() override { m_loaded = false; }

    const std::string& Stored() const { return m_stored; }
    int Stores() const { return m_stores; }

private:
    std::string m_stored;
    bool m_loaded = false;
    int m_stores = 0;
};

// The settings' properties as a fresh reader of the stored text finds them.
inline bool ReadStoredProperties(const std::string& stored, Json::Value& properties)
{
    StoredSettings reader(stored);
    try
    {
        reader.DumpPropertiesToJSON(properties);
    }
    catch (const KXException&)
    {
        return false;
    }
    return true;
}

inline std::string CheckPropertiesJsonInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    const std::string& stored = fields[0];
    if (stored.find('\0') != std::string::npos)
        return ""; // a host hands its text NUL-terminated
    Json::Value posted;
    if (!JsonUtils::Parse(fields[1], posted))
        return "";
    Json::Value before;
    const bool readable = ReadStoredProperties(stored, before);
    StoredSettings settings(stored);
    try
    {
        settings.LoadPropertiesFromJSON(posted);
    }
    catch (const KXException&)
    {
        if (settings.Stores() != 0 || settings.Stored() != stored)
            return "a refused post stored something";
        return "";
    }
    if (!readable)
        return "settings whose document does not read took a change";
    if (settings.Stores() > 1)
        return "one post stored more than once";
    const std::string problem = KXXMLUtils::WrittenXmlProblem(settings.Stored());
    if (settings.Stores() == 1 && !problem.empty())
        return "the stored settings are no XML the reader takes: " + problem;
    Json::Value after;
    if (!ReadStoredProperties(settings.Stored(), after))
        return "the stored settings do not read again";
    // The texts the settings took for the posted members, a later one of a name winning.
    Json::Value expected = before;
    for (const auto& [name, text] : ProjectSettingsImpl::PropertiesFromJSON(posted))
        expected[name] = text;
    return after == expected ? "" : "the stored settings read back other than posted";
}
} // namespace KorvexFuzz
