#pragma once
// The checks of the archive-entry-name fuzz target, shared with the regression test that
// replays its findings. A ZIP archive is made of the input's names (stored entries, written
// here byte by byte, so that every name reaches the reader as it stands) and extracted by
// CUtils::UnzipFile and by CUtils::ExtractArchive into a folder of its own: nothing may
// appear outside that folder and nothing there may be a link; a lone entry whose name is
// plainly safe arrives with its bytes.
//
// Input fields (separated by "\n--\n"): up to eight entry names; a name that begins with
// "U" is marked as UTF-8 (flag bit 11) and the "U" is dropped.

#include "CUtils.h"
#include "CopyLimits.h"
#include "Exceptions.h"
#include "FuzzSupport.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>
#include <zlib.h>

namespace KorvexFuzz
{
struct ArchiveEntry
{
    std::string name;
    bool utf8 = false;
    std::string data;
};

inline void PutLittleEndian(std::string& out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A ZIP archive of stored entries, names and all as given.
inline std::string MakeStoredArchive(const std::vector<ArchiveEntry>& entries)
{
    std::string archive;
    std::string directory;
    for (const ArchiveEntry& entry : entries)
    {
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()), static_cast<uInt>(entry.data.size())));
        const uint16_t flags = entry.utf8 ? 0x0800 : 0;
        const uint64_t offset = archive.size();
        std::string common;
        PutLittleEndian(common, 20, 2);    // version needed
        PutLittleEndian(common, flags, 2); // flags
        PutLittleEndian(common, 0, 2);     // stored
        PutLittleEndian(common, 0, 4);     // time and date
        PutLittleEndian(common, crc, 4);
        PutLittleEndian(common, entry.data.size(), 4);
        PutLittleEndian(common, entry.data.size(), 4);
        PutLittleEndian(common, entry.name.size(), 2);
        PutLittleEndian(common, 0, 2); // extra
        archive += std::string("PK\x03\x04", 4) + common + entry.name + entry.data;
        directory += std::string("PK\x01\x02", 4);
        PutLittleEndian(directory, 20, 2); // made by
        directory += common;
        PutLittleEndian(directory, 0, 2); // comment
        PutLittleEndian(directory, 0, 2); // disk
        PutLittleEndian(directory, 0, 2); // internal attributes
        PutLittleEndian(directory, 0, 4); // external attributes
        PutLittleEndian(directory, offset, 4);
        directory += entry.name;
    }
    const uint64_t directoryOffset = archive.size();
    archive += directory;
    archive += std::string("PK\x05\x06", 4);
    PutLittleEndian(archive, 0, 4);
    PutLittleEndian(archive, entries.size(), 2);
    PutLittleEndian(archive, entries.size(), 2);
    PutLittleEndian(archive, directory.size(), 4);
    PutLittleEndian(archive, directoryOffset, 4);
    PutLittleEndian(archive, 0, 2);
    return archive;
}

// Plain names every system takes as they are: letters, digits, "-", "_" and inner dots.
inline bool IsPlainName(const std::string& name)
{
    if (name.empty() || name.front() == '.' || name.size() > 64)
        return false;
    for (const char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

// "" when everything in the work folder is the archive or lies in the target folder and
// is no link.
inline std::string CheckContained(const std::filesystem::path& work, const std::filesystem::path& target)
{
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(work, error), end; !error && it != end;
         it.increment(error))
    {
        const std::filesystem::path& path = it->path();
        if (it->is_symlink())
            return "a link was made: " + path.string();
        if (path == work / "a.zip" || path == target)
            continue;
        const std::filesystem::path relative = path.lexically_relative(target);
        if (relative.empty() || *relative.begin() == "..")
            return "something was made outside the target: " + path.string();
    }
    return error ? "the work folder cannot be listed: " + error.message() : "";
}

// "" when the code behaved on the input, else what went wrong; the work goes on in a
// folder made (and removed) in the scratch folder.
inline std::string CheckEntryNameInput(const std::string& input, const std::string& scratch)
{
    std::vector<ArchiveEntry> entries;
    for (std::string name : SplitFields(input, 8))
    {
        if (name.empty() && entries.size() > 0)
            continue;
        ArchiveEntry entry;
        entry.utf8 = !name.empty() && name[0] == 'U';
        entry.name = entry.utf8 ? name.substr(1) : name;
        entry.data = "entry " + std::to_string(entries.size());
        entries.push_back(entry);
    }
    const std::filesystem::path work = std::filesystem::path(scratch) / "entry_names";
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    const std::filesystem::path archive = work / "a.zip";
    std::ofstream(archive, std::ios::binary) << MakeStoredArchive(entries);

    const std::filesystem::path lenient = work / "lenient";
    const bool allMade = CUtils::UnzipFile(CUtils::StringUTF8ToWstring(archive.string()),
                                           CUtils::StringUTF8ToWstring(lenient.string()), false);
    std::string problem = CheckContained(work, lenient);
    if (problem.empty() && entries.size() == 1 && IsPlainName(entries[0].name))
    {
        std::ifstream made(lenient / entries[0].name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(made)), std::istreambuf_iterator<char>());
        if (!allMade || bytes != entries[0].data)
            problem = "a plainly named entry did not arrive whole";
    }
    std::filesystem::remove_all(lenient);
    if (!problem.empty())
        return problem;

    const std::filesystem::path strict = work / "strict";
    try
    {
        CopyBudget budget(CopyLimits(), CUtils::StringUTF8ToWstring(work.string()), nullptr);
        CUtils::ExtractArchive(CUtils::StringUTF8ToWstring(archive.string()),
                               CUtils::StringUTF8ToWstring(strict.string()), budget);
    }
    catch (const KXThrowable&)
    {
        // A refusal is a documented outcome.
    }
    problem = CheckContained(work, strict);
    std::filesystem::remove_all(work);
    return problem;
}
} // namespace KorvexFuzz
