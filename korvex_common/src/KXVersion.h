#pragma once
// A version number with its build date, and the library's own version and source
// revision.

#include "KXExport.h"
#include <json/value.h>

#include <cstdint>
#include <string>

class KX_EXPORT KXVersion
{
public:
    static constexpr size_t DateSize = 16; // bytes, the terminating NUL included

    KXVersion() = default;
    // The date (day.month.year) is cut to the field's 16 bytes.
    KXVersion(int32_t major, int32_t minor, int32_t build, const char* assemblyDate = "");

    // "major.minor.build", then a blank and the date when there is one.
    std::string ToString() const;
    // Sets "major", "minor", "build" and, with a date, "assembly_date"; other members stay.
    void ToJson(Json::Value& target) const;
    // Compares major, minor and build; the date takes no part.
    bool operator>(const KXVersion& other) const;

    int32_t GetMajor() const { return m_major; }
    int32_t GetMinor() const { return m_minor; }
    int32_t GetBuild() const { return m_build; }
    std::string GetAssemblyDate() const;

private:
    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_build = 0;
    char m_assemblyDate[DateSize] = {};
};

class KX_EXPORT Version
{
public:
    Version() = delete;

    static KXVersion GetVersion();
    static KXVersion GetVersionStandalone();
    static std::wstring GetVersionW();
    // The source revision the library was built from: 40 lower-case hexadecimal digits.
    static std::string GetRevision();
    static std::wstring GetRevisionW();
};
