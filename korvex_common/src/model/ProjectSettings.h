#pragma once
// Named values of the open host project (texts, integers, reals) and its base point.
// Code reaches them through a short-lived ProjectSettings handle, which asks the
// registered factory for its own implementation object: the built-in one keeps values
// in memory only; a host registers one that loads and saves them with the project.

#include "KXExport.h"
#include "model/KorvexUserData.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>
#include <utility>
#include <vector>

class KX_EXPORT ProjectSettingsImpl
{
public:
    using Factory = ProjectSettingsImpl* (*)();

    ProjectSettingsImpl(const ProjectSettingsImpl&) = delete;
    ProjectSettingsImpl& operator=(const ProjectSettingsImpl&) = delete;

    // Used by every handle made afterwards.
    static void RegisterFactory(Factory factory);

    // Every read and write below first calls Refresh. Names are UTF-8; a name XML cannot
    // carry throws KXException "Invalid XML name: NAME" when set, an empty one "XML
    // Element with empty name is invalid".
    std::wstring GetProperty(const std::string& name);
    // The default unless the whole text is a number of that kind (a real may be followed
    // by other text, and then reads as 0); an integer must fit 32 bits. A real stored by an
    // earlier release in a process with a decimal comma ("2,50000000000000000", the fixed
    // form with 17 decimals) reads as it was meant, in every locale.
    double GetPropertyAsDouble(const std::string& name, double defaultValue);
    int GetPropertyAsInt(const std::string& name, int defaultValue);
    // True when the stored text changed (and SetDirty was called). A text the settings
    // cannot hold and read again (a lone surrogate: InvalidTextMessage; a NUL or another
    // control character: NotXmlTextMessage) throws KXException, nothing stored.
    bool SetProperty(const std::string& name, const std::wstring& value);
    bool SetProperty(const std::string& name, int value);
    // Fixed notation with 17 decimals where that holds the value exactly (0.5 is stored as
    // "0.50000000000000000"), else the shortest form that does ("1e-300"); infinities and
    // NaN as "inf", "-inf" and "nan", which read back as they were.
    bool SetProperty(const std::string& name, double value);
    // Each child element sets the property of its name to its text.
    void SetProperties(const TiXmlElement& properties);
    // One member per property, its text as a JSON string.
    void DumpPropertiesToJSON(Json::Value& out);
    // Each member that is no array or object sets the property of its name to its text
    // form (a real the shortest text that reads back as it); true when a value changed. The members are checked first: a name or a text
    // the settings cannot hold throws KXException before any member is stored.
    bool LoadPropertiesFromJSON(const Json::Value& json);

    // Names and UTF-8 texts of properties, in order (a later one of a name wins).
    using Values = std::vector<std::pair<std::string, std::string>>;
    // What LoadPropertiesFromJSON would set, checked as it checks them (KXException for a
    // name or text the settings cannot hold): made apart from any settings, where the post
    // arrives, so that only setting them takes the settings' thread.
    static Values PropertiesFromJSON(const Json::Value& json);
    // Throws KXException for a name among values that the settings (as last refreshed) do not
    // hold and no writer takes (PropertiesFromJSON takes every name a stored document may
    // hold), writing nothing.
    void RequireNewNamesStorable(const Values& values);
    // What the values take in memory with the settings' elements made for them, by
    // estimate: a post's part of the settings' cost.
    static size_t Footprint(const Values& values);
    // Sets them all, each name found once (a post may hold hundreds of thousands), and
    // calls SetDirty once when a value changed; true then.
    bool LoadProperties(const Values& values);

    static constexpr const char* InvalidTextMessage = "Invalid UTF-16 text";
    static constexpr const char* NotXmlTextMessage = "A setting's text holds a character XML cannot carry";

    // Brings the values up to date from the implementation's storage.
    virtual void Refresh() = 0;
    // A value changed.
    virtual void SetDirty() = 0;
    virtual bool GetBasePoint(double& x, double& y, double& z) = 0;
    // Forgets what was loaded, so that the next Refresh reloads.
    virtual void Invalidate() = 0;

protected:
    ProjectSettingsImpl();
    virtual ~ProjectSettingsImpl();

    KorvexUserData userData;

    // Throw KXException for a property name, or a UTF-8 text, that the settings document
    // cannot hold and read again as it was given.
    static void RequireStorableName(const std::string& name);
    // A name a stored settings document may hold (KXException otherwise).
    static void RequireReadableName(const std::string& name);
    static void RequireStorableText(const std::string& utf8);

private:
    friend class ProjectSettings;
    // Store the texts without Refresh or SetDirty; true when one changed.
    bool StoreProperty(const std::string& name, const std::string& utf8Text);
    bool StoreProperties(const Values& values);
    std::string NarrowProperty(const std::string& name, bool& ascii);
};

// Values in memory only, as long as the handle that made it lives; base point 0, 0, 0.
class KX_EXPORT ProjectSettingsDummy : public ProjectSettingsImpl
{
public:
    ProjectSettingsDummy() = default;

    void Refresh() override {}
    void SetDirty() override {}
    bool GetBasePoint(double& x, double& y, double& z) override;
    void Invalidate() override {}

protected:
    ~ProjectSettingsDummy() override = default;
};

KX_EXPORT ProjectSettingsImpl* CreateProjectSettingsDummy();

// A handle for one use: each owns the implementation object the factory made for it.
class KX_EXPORT ProjectSettings
{
public:
    // Registers CreateProjectSettingsDummy first when no factory is registered.
    ProjectSettings();
    ~ProjectSettings();
    ProjectSettings(const ProjectSettings&) = delete;
    ProjectSettings& operator=(const ProjectSettings&) = delete;

    // Not to be used when the factory made nothing (IsValid false).
    ProjectSettingsImpl& operator()() { return *impl; }
    bool IsValid() const { return impl != nullptr; }

private:
    ProjectSettingsImpl* impl;
};
