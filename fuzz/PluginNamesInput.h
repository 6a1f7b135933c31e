#pragma once
// The checks of the plug-in-name fuzz target, shared with the regression test that replays
// its findings. A plug-in package (a ZIP archive of stored entries made of the input's names,
// as EntryNameInput.h makes it) is installed for the plug-in "Probe" into a folder that holds
// its library, the launcher, a readme and the file list of the plug-in (and of another one),
// the way the plug-in manager installs a download: PluginPackage::ReadNames, CheckNames, the
// archive unpacked, CheckTargets, Stage, PutInPlace.
//
// Input fields (cut at the line "--"): the plug-in's file list, another plug-in's file list
// (none when empty: the folder then holds no other plug-in), then up to eight entry names (a
// name that begins with "U" is marked as UTF-8 and the "U" dropped). The input's size chooses
// the folder: odd sizes make it the shared plug-in folder; sizes of 2 or 3 modulo 4 keep the
// digests of the files as the plug-in's package installed them beside its list; of 4 to 7
// modulo 8 the readme has changed since.
//
// The archive's names are read; names taken are files directly in the folder, none hidden
// and none with a control character, the library last; the launcher is replaced only where
// the plug-in's list names it. An installed package leaves each file it holds with the
// package's bytes; its file list, read again, names the files the package installed and
// nothing else, each with its digest. A line of the old list holding a control character
// (a NUL, at which the system cuts a name) names no file: nothing is done to a file of a name
// cut short. A file the old list named that the package no longer holds leaves the folder
// exactly when it is still as its package installed it and no other plug-in is there (nor is
// it the launcher beside the library); every other file stays as it was. Nothing of the
// install is left beside the plug-in once it is done.

#include "Addon/PluginPackage.h"
#include "CUtils.h"
#include "EntryNameInput.h"
#include "FuzzSupport.h"
#include "crypto/Sha.h"

#include <algorithm>
#include <cctype>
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

// The names a file list names (one a line): lines holding a control character name none.
inline std::set<std::string> ListedNames(const std::string& list)
{
    std::set<std::string> names;
    size_t start = 0;
    for (size_t end = 0; start <= list.size(); start = end + 1)
    {
        end = std::min(list.find('\n', start), list.size());
        const std::string line = list.substr(start, end - start);
        if (!line.empty() &&
            std::none_of(line.begin(), line.end(),
                         [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
            names.insert(line);
    }
    return names;
}

// The digest line of a file's bytes as the plug-in's package installed them.
inline std::string SumLine(const std::string& name, const std::string& bytes)
{
    Sha256 hash;
    hash.Update(reinterpret_cast<const unsigned char*>(bytes.data()),
                static_cast<unsigned int>(bytes.size()));
    std::string digest(32, '\0');
    hash.Finish(reinterpret_cast<unsigned char*>(&digest[0]), 32);
    std::string hex = CUtils::StringToHex(digest);
    std::transform(hex.begin(), hex.end(), hex.begin(),
                   [](char c) { return static_cast<char>(std::tolower(c)); });
    return hex + "  " + name + "\n";
}

// The folder before the install: the files present, their bytes, and what tells which go.
struct FolderBefore
{
    bool shared = false;
    bool sums = false; // the digests of the files are kept beside the list
    bool readmeChanged = false;
    bool otherPlugin = false; // another plug-in's list lies there
    std::set<std::string> listed;
};

inline const std::vector<std::string> PresentFiles = {"Plugin_Probe.so", "Cradlerun", "readme.txt"};

inline std::string BytesBefore(const FolderBefore& before, const std::string& name)
{
    return name == "readme.txt" && before.readmeChanged ? "changed" : "old";
}

inline std::string CheckInstalled(const PluginPackage& package, const std::filesystem::path& folder,
                                  const FolderBefore& before)
{
    const std::set<std::string> listed = ListedNames(ReadWholeFile(folder / ".Plugin_Probe.files"));
    const std::vector<std::wstring> targets = package.Targets();
    std::set<std::string> installed;
    for (const std::wstring& target : targets)
    {
        const std::string name = CUtils::WstringToStringUTF8(target.substr(folder.string().size() + 1));
        installed.insert(name);
        if (ReadWholeFile(folder / name).compare(0, 10, "new entry ") != 0)
            return "an installed file does not hold the package's bytes";
    }
    if (listed != installed)
        return "the list does not name the files the package installed";
    std::string sums;
    for (const std::string& name : listed)
        sums += SumLine(name, ReadWholeFile(folder / name));
    std::string written = ReadWholeFile(folder / ".Plugin_Probe.sums");
    // In the list's order: compared as sets of lines.
    if (ListedNames(sums) != ListedNames(written))
        return "the digests beside the list are not those of the installed files";
    for (const std::string& name : PresentFiles)
    {
        if (installed.count(name) != 0)
            continue;
        std::error_code error;
        const bool there = std::filesystem::symlink_status(folder / name, error).type() !=
                           std::filesystem::file_type::not_found;
        const bool goes = before.listed.count(name) != 0 && before.sums && !before.otherPlugin &&
                          !(name == "readme.txt" && before.readmeChanged) &&
                          !(name == "Cradlerun" && !before.shared);
        if (there == goes)
            return goes ? "a file as its package installed it stayed: " + name
                        : "a file that is not as its package installed it, or not the plug-in's, went: " +
                              name;
        if (there && ReadWholeFile(folder / name) != BytesBefore(before, name))
            return "a file the package does not hold changed: " + name;
    }
    return "";
}

// A refused package leaves every file as it was.
inline std::string CheckUntouched(const std::filesystem::path& folder, const FolderBefore& before)
{
    for (const std::string& name : PresentFiles)
        if (ReadWholeFile(folder / name) != BytesBefore(before, name))
            return "a refused package changed " + name;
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
        const bool own =
            ListedNames(fields[0]).count(name) != 0 || (shared && ListedNames(fields[1]).count(name) == 0);
        if (replaced && !own)
            return "a file not the plug-in's would be replaced: " + std::string(name);
    }
    return "";
}

// The package installed as the plug-in manager installs a download; "" or what went wrong.
inline std::string CheckPackage(PluginPackage& package, const std::filesystem::path& work,
                                const std::vector<std::string>& fields, const FolderBefore& before)
{
    const std::filesystem::path folder = work / "plugins";
    const std::wstring archive = CUtils::StringUTF8ToWstring((work / "package.zip").string());
    const std::wstring unpacked = CUtils::StringUTF8ToWstring((work / "unpacked").string());
    if (!package.ReadNames(archive))
        return "an archive's names not read";
    // A refusal is a documented outcome, given with its reason.
    if (!package.CheckNames())
        return package.Error().empty() ? "a refusal without its reason" : CheckUntouched(folder, before);
    std::string problem = CheckTakenNames(package, folder);
    if (!problem.empty() || !CUtils::UnzipFile(archive, unpacked, true))
        return problem;
    if (!package.CheckTargets() || !package.CheckSharedFiles(unpacked))
        return package.Error().empty() ? "a refusal without its reason" : CheckUntouched(folder, before);
    if (!(problem = CheckReplacedOwnOnly(package, folder, fields, before.shared)).empty())
        return problem;
    if (!package.Stage(unpacked) || !package.PutInPlace())
        return "a package taken was not installed: " + package.Error();
    return CheckInstalled(package, folder, before);
}

// What an install left beside the plug-in that is no file of it: a staging folder, its mark.
inline std::string CheckNothingLeft(const std::filesystem::path& folder)
{
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".plg-", 0) == 0)
            return "the install left " + entry.path().filename().string();
    return "";
}

// "" when the code behaved on the input, else what went wrong; the work goes on in a folder
// made (and removed) in the scratch folder.
inline std::string CheckPluginNamesInput(const std::string& input, const std::string& scratch)
{
    const std::vector<std::string> fields = SplitFields(input, 10);
    FolderBefore before;
    before.shared = input.size() % 2 == 1;
    before.sums = input.size() % 4 >= 2;
    before.readmeChanged = input.size() % 8 >= 4;
    before.otherPlugin = !fields[1].empty();
    before.listed = ListedNames(fields[0]);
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
    if (before.otherPlugin)
        WriteWholeFile(folder / ".Plugin_Other.files", fields[1]);
    std::string sums;
    for (const std::string& name : PresentFiles)
    {
        WriteWholeFile(folder / name, BytesBefore(before, name));
        sums += SumLine(name, "old");
    }
    if (before.sums)
        WriteWholeFile(folder / ".Plugin_Probe.sums", sums);

    std::string problem;
    {
        PluginPackage package(L"Probe", CUtils::StringUTF8ToWstring(folder.string()) + L"/", before.shared);
        problem = CheckPackage(package, work, fields, before);
    }
    if (problem.empty())
        problem = CheckNothingLeft(folder);
    std::filesystem::remove_all(work);
    return problem;
}
} // namespace KorvexFuzz
