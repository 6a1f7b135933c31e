#pragma once
// The checks of the plug-in-name fuzz target, shared with the regression test that replays
// its findings. A plug-in package (a ZIP archive of stored entries made of the input's names,
// as EntryNameInput.h makes it) is installed for the plug-in "Probe" into a folder that holds
// its library, the launcher and the file lists of the plug-in and of another one, the way the
// plug-in manager installs a download: PluginPackage::ReadNames, CheckNames, the archive
// unpacked, CheckTargets, Stage, PutInPlace.
//
// Input fields (cut at the line "--"): the plug-in's file list, another plug-in's file list,
// then up to eight entry names (a name that begins with "U" is marked as UTF-8 and the "U"
// dropped). An odd input size makes the folder the shared plug-in folder.
//
// The archive's names are read; names taken are files directly in the folder, none hidden
// and none with a control character,
// the library last; the launcher is replaced only where the plug-in's list names it; an
// installed package leaves each file with the package's bytes, and its file list, read again, names
// every file the package installed and every file it named before that is still there, and
// nothing else.

#include "CUtils.h"
#include "EntryNameInput.h"
#include "FuzzSupport.h"
#include "Addon/PluginPackage.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string ReadWholeFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteWholeFile(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// The lines of a file list as text (the list is one name a line).
inline std::set<std::string> ListLines(const std::string& list)
{
    std::set<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = list.find('\n', start)) != std::string::npos; start = end + 1)
        lines.insert(list.substr(start, end - start));
    lines.insert(list.substr(start));
    lines.erase("");
    return lines;
}

inline std::string CheckInstalled(const PluginPackage& package, const std::filesystem::path& folder,
                                  const std::string& ownList)
{
    const std::set<std::string> listed = ListLines(ReadWholeFile(folder / ".Plugin_Probe.files"));
    const std::set<std::string> before = ListLines(ownList);
    for (const std::string& line : before)
    {
        std::error_code error;
        if (std::filesystem::symlink_status(folder / line, error).type() != std::filesystem::file_type::not_found &&
            listed.count(line) == 0)
            return "a file the list named before is no longer listed";
    }
    const std::vector<std::wstring> targets = package.Targets();
    for (const std::string& line : listed)
    {
        const bool installed = std::any_of(targets.begin(), targets.end(), [&](const std::wstring& target) {
            return CUtils::WstringToStringUTF8(target) == (folder / line).string();
        });
        if (before.count(line) == 0 && !installed)
            return "the list names a file neither listed before nor installed: " + line;
    }
    for (const std::wstring& target : targets)
    {
        const std::string name = CUtils::WstringToStringUTF8(target.substr(folder.string().size() + 1));
        if (listed.count(name) == 0)
            return "an installed file is not listed as the plug-in's as it stands: " + name;
        if (ReadWholeFile(folder / name).compare(0, 10, "new entry ") != 0)
            return "an installed file does not hold the package's bytes";
    }
    return "";
}

inline std::string CheckTakenNames(const PluginPackage& package, const std::filesystem::path& folder)
{
    const std::vector<std::wstring> targets = package.Targets();
    const std::wstring prefix = CUtils::StringUTF8ToWstring(folder.string()) + L"/";
    for (size_t i = 0; i < targets.size(); ++i)
    {
        if (targets[i].compare(0, prefix.size(), prefix) != 0)
            return "a file outside the folder";
        const std::wstring name = targets[i].substr(prefix.size());
        if (name.empty() || name[0] == L'.' || name.find_first_of(L"/\\") != std::wstring::npos)
            return "a hidden, nested or unnamed file taken";
        if (std::any_of(name.begin(), name.end(), [](wchar_t c) { return c < 0x20 || c == 0x7F; }))
            return "a name with a control character taken";
        if (name == L"Plugin_Probe.so" && i + 1 != targets.size())
            return "the library does not go in last";
    }
    return "";
}

// A file that is there already is replaced only when it is the plug-in's: its library, one
// its list names, or in the shared folder one no other plug-in lists.
inline std::string CheckReplacedOwnOnly(const PluginPackage& package, const std::filesystem::path& folder,
                                        const std::vector<std::string>& fields, bool shared)
{
    const std::vector<std::wstring> targets = package.Targets();
    for (const std::string name : {"Cradlerun", "readme.txt"})
    {
        const bool replaced = std::find(targets.begin(), targets.end(),
                                        CUtils::StringUTF8ToWstring((folder / name).string())) != targets.end();
        const bool own = ListLines(fields[0]).count(name) != 0 || (shared && ListLines(fields[1]).count(name) == 0);
        if (replaced && !own)
            return "a file not the plug-in's would be replaced: " + std::string(name);
    }
    return "";
}

// The package installed as the plug-in manager installs a download; "" or what went wrong.
inline std::string CheckPackage(PluginPackage& package, const std::filesystem::path& work,
                                const std::vector<std::string>& fields, bool shared)
{
    const std::filesystem::path folder = work / "plugins";
    const std::wstring archive = CUtils::StringUTF8ToWstring((work / "package.zip").string());
    const std::wstring unpacked = CUtils::StringUTF8ToWstring((work / "unpacked").string());
    if (!package.ReadNames(archive))
        return "an archive's names not read";
    // A refusal is a documented outcome, given with its reason.
    if (!package.CheckNames())
        return package.Error().empty() ? "a refusal without its reason" : "";
    std::string problem = CheckTakenNames(package, folder);
    if (!problem.empty() || !CUtils::UnzipFile(archive, unpacked, true))
        return problem;
    if (!package.CheckTargets() || !package.CheckSharedFiles(unpacked))
        return package.Error().empty() ? "a refusal without its reason" : "";
    if (!(problem = CheckReplacedOwnOnly(package, folder, fields, shared)).empty())
        return problem;
    if (!package.Stage(unpacked) || !package.PutInPlace())
        return "a package taken was not installed: " + package.Error();
    return CheckInstalled(package, folder, fields[0]);
}

// "" when the code behaved on the input, else what went wrong; the work goes on in a folder
// made (and removed) in the scratch folder.
inline std::string CheckPluginNamesInput(const std::string& input, const std::string& scratch)
{
    const std::vector<std::string> fields = SplitFields(input, 10);
    const bool shared = input.size() % 2 == 1;
    std::vector<ArchiveEntry> entries;
    for (size_t i = 2; i < fields.size(); ++i)
    {
        if (fields[i].empty())
            continue;
        ArchiveEntry entry;
        entry.utf8 = fields[i][0] == 'U';
        entry.name = entry.utf8 ? fields[i].substr(1) : fields[i];
        entry.data = "new entry " + std::to_string(entries.size());
        entries.push_back(entry);
    }

    const std::filesystem::path work = std::filesystem::path(scratch) / "plugin_names";
    const std::filesystem::path folder = work / "plugins";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(folder);
    WriteWholeFile(work / "package.zip", MakeStoredArchive(entries));
    WriteWholeFile(folder / ".Plugin_Probe.files", fields[0]);
    WriteWholeFile(folder / ".Plugin_Other.files", fields[1]);
    const std::vector<std::string> present = {"Plugin_Probe.so", "Cradlerun", "readme.txt"};
    for (const std::string& name : present)
        WriteWholeFile(folder / name, "old");

    PluginPackage package(L"Probe", CUtils::StringUTF8ToWstring(folder.string()) + L"/", shared);
    const std::string problem = CheckPackage(package, work, fields, shared);
    std::filesystem::remove_all(work);
    return problem;
}
} // namespace KorvexFuzz
