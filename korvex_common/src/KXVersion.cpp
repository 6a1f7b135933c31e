/*
 * Builds version values, turns them into text or JSON and orders them, and serves the library's
 * own version and source revision from constants fixed at compile time. GetVersionW and
 * GetRevisionW take their values from GetVersion and GetRevision, so the wide and narrow forms
 * agree. The date sits in a fixed 16-byte field, read out through GetAssemblyDate, which bounds
 * its scan.
 */
#include "KXVersion.h"

#include "CUtils.h"

#include <cstring>

namespace
{
constexpr int32_t LibraryMajor = 2;
constexpr int32_t LibraryMinor = 6;
constexpr int32_t LibraryBuild = 5638;
constexpr int32_t StandaloneBuild = 0;
constexpr const char* LibraryAssemblyDate = "17.02.2026";

// The build passes the source tree's revision; a build outside a checkout has none.
#ifdef KORVEX_SOURCE_REVISION
constexpr const char* SourceRevision = KORVEX_SOURCE_REVISION;
#else
constexpr const char* SourceRevision = "0000000000000000000000000000000000000000";
#endif
constexpr size_t RevisionLength = 40;

bool IsRevisionText(const char* text)
{
    // An abbreviated hash fails here; upper-case digits fail in the loop.
    if (std::strlen(text) != RevisionLength)
        return false;
    for (const char* c = text; *c != '\0'; ++c)
    {
        if (!((*c >= '0' && *c <= '9') || (*c >= 'a' && *c <= 'f')))
            return false;
    }
    return true;
}
} // namespace

KXVersion::KXVersion(int32_t major, int32_t minor, int32_t build, const char* assemblyDate)
    : m_major(major), m_minor(minor), m_build(build)
{
    // A null date leaves the field zeroed by its member initializer, which counts as no date. A
    // 16-character date keeps its first 15.
    if (assemblyDate != nullptr)
        std::strncpy(m_assemblyDate, assemblyDate, DateSize);
    // The field always stays a terminated text, even when the date filled all of it.
    m_assemblyDate[DateSize - 1] = '\0';
}

std::string KXVersion::GetAssemblyDate() const
{
    // A host's record may fill the field without a terminating NUL.
    return std::string(m_assemblyDate, strnlen(m_assemblyDate, DateSize));
}

std::string KXVersion::ToString() const
{
    std::string text =
        std::to_string(m_major) + "." + std::to_string(m_minor) + "." + std::to_string(m_build);
    if (m_assemblyDate[0] != '\0')
        text += std::string(" ") + GetAssemblyDate();
    return text;
}

void KXVersion::ToJson(Json::Value& target) const
{
    target["major"] = m_major;
    target["minor"] = m_minor;
    target["build"] = m_build;
    if (m_assemblyDate[0] != '\0')
        target["assembly_date"] = GetAssemblyDate();
}

// The first part that differs decides, as numbers: 2.10.0 is greater than 2.9.7. Equal versions
// give false.
bool KXVersion::operator>(const KXVersion& other) const
{
    if (m_major != other.m_major)
        return m_major > other.m_major;
    if (m_minor != other.m_minor)
        return m_minor > other.m_minor;
    return m_build > other.m_build;
}

KXVersion Version::GetVersion()
{
    return KXVersion(LibraryMajor, LibraryMinor, LibraryBuild, LibraryAssemblyDate);
}

// Differs from GetVersion only in its build of 0, so it compares as the older of the two.
KXVersion Version::GetVersionStandalone()
{
    return KXVersion(LibraryMajor, LibraryMinor, StandaloneBuild, LibraryAssemblyDate);
}

// Leaves out the date, unlike ToString.
std::wstring Version::GetVersionW()
{
    const KXVersion version = GetVersion();
    return CUtils::StringUTF8ToWstring(std::to_string(version.GetMajor()) + "." +
                                       std::to_string(version.GetMinor()) + "." +
                                       std::to_string(version.GetBuild()));
}

std::string Version::GetRevision()
{
    // Checked once, on the first call; a revision of the wrong form becomes 40 zeros, so callers
    // can rely on the length and digits.
    static const std::string revision =
        IsRevisionText(SourceRevision) ? SourceRevision : std::string(RevisionLength, '0');
    return revision;
}

std::wstring Version::GetRevisionW()
{
    return CUtils::StringUTF8ToWstring(GetRevision());
}
