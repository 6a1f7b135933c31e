#include "Addon/PluginUpdateRemovals.h"

#include "Addon/PluginPackageDetail.h"
#include "Addon/PluginUpdateJournal.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "json/JsonUtils.h"
#include "platform/FileSystem.h"

#include <json/value.h>
#include <json/writer.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sstream>
#include <unistd.h>

using namespace PluginPackageDetail;

namespace
{
constexpr size_t DigestHexLength = 64;
// Bytes a line of the digests takes before its name: the digest and two marks.
constexpr size_t SumLineBytes = DigestHexLength + 2;
} // namespace

namespace PluginPackageDetail
{
// The digests beside a file list: "<SHA-256 in hex>  <name>" a line (UTF-8), as sha256sum
// writes and reads them, at most maxNames of them. A line of another form names nothing, and
// digests that cannot be read are none: a file without one is not known to be as its package
// installed it.
std::map<std::wstring, std::string> ReadSums(const std::wstring& path, size_t maxNames)
{
    std::map<std::wstring, std::string> sums;
    std::string bytes;
    if (ReadBounded(path, maxNames * (SumLineBytes + PluginPackage::MaxNameBytes + 1), bytes) != 0)
        return sums;
    std::istringstream lines(bytes);
    for (std::string line; std::getline(lines, line) && sums.size() < maxNames;)
    {
        std::wstring name;
        if (line.size() <= SumLineBytes ||
            line.find_first_not_of("0123456789abcdefABCDEF") != DigestHexLength ||
            line[DigestHexLength] != ' ' ||
            (line[DigestHexLength + 1] != ' ' && line[DigestHexLength + 1] != '*') ||
            !CUtils::TryStringUTF8ToWstring(line.substr(SumLineBytes), name) || !IsPlainName(name))
            continue;
        std::string digest = line.substr(0, DigestHexLength);
        std::transform(digest.begin(), digest.end(), digest.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        sums[name] = digest;
    }
    return sums;
}

// The record of the files of a plug-in's packages that stayed, no longer listed: a JSON
// object whose members, named by the files, hold the digest each was installed with
// ("installed", hex, empty when not known) and why it stayed ("why"), or, "listed": true,
// that the list named it when the record was written, at most 2 * maxNames of them (what
// stayed and what was listed). False when a record is there that does not read as one (a
// link, no JSON, past its bound); none is an empty one.
bool ReadStayed(const std::wstring& path, size_t maxNames, PluginPackage::StayedFiles& stayed)
{
    stayed.clear();
    std::string bytes;
    const int error =
        ReadBounded(path, 2 * maxNames * (2 * PluginPackage::MaxNameBytes + DigestHexLength + 256), bytes);
    if (error != 0)
        return error == ENOENT;
    Json::Value record;
    if (!JsonUtils::Parse(bytes, record) || !record.isObject() || record.size() > 2 * maxNames)
        return false;
    for (const std::string& member : record.getMemberNames())
    {
        const Json::Value& file = record[member];
        std::wstring name;
        if (!CUtils::TryStringUTF8ToWstring(member, name) || !IsPlainName(name) || !file.isObject() ||
            !file["installed"].isString() || !file["why"].isString() ||
            !(file["listed"].isNull() || file["listed"].isBool()))
            return false;
        std::string installed = file["installed"].asString();
        if (!installed.empty() && (installed.size() != DigestHexLength ||
                                   installed.find_first_not_of("0123456789abcdef") != std::string::npos))
            return false;
        stayed[name] = PluginPackage::StayedFile{installed, file["why"].asString(), file["listed"].asBool()};
    }
    return true;
}

// Writes the record beside the staged files (in place of one an earlier attempt left there),
// to go in place with them: an empty one where nothing stays. 0 or the error.
int StageStayed(const std::wstring& staging, const PluginPackage::StayedFiles& stayed)
{
    Json::Value record(Json::objectValue);
    for (const auto& file : stayed)
    {
        Json::Value& entry = record[Utf8(file.first)];
        entry["installed"] = file.second.installed;
        entry["why"] = file.second.why;
        if (file.second.listed)
            entry["listed"] = true;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    const std::string staged = Native(staging + L"/" + StagedRecordName);
    FileSystem::RemoveFile(staged);
    return FileSystem::WriteNewFile(staged, Json::writeString(builder, record) + "\n");
}

// Copies of one file at most that the folder of what was kept holds under numbered names.
constexpr int MaxKeptCopies = 100;

// Keeps what the file of the plug-in's folder holds, under its name, in the hidden folder
// beside the list (made private when missing; numbered names once taken): a second name of
// the same file, or a copy where the file system makes none. 0 or the error; keptAs names it.
int KeepFile(const std::wstring& folder, const std::wstring& plugin, const std::wstring& name, std::wstring& keptAs)
{
    const std::wstring keptFolder = folder + PluginPackage::KeptFolderName(plugin);
    if (const int error = FileSystem::MakePrivateDirectory(Native(keptFolder)))
        return error;
    const std::string source = Native(folder + name);
    for (int copy = 0; copy <= MaxKeptCopies; ++copy)
    {
        keptAs = keptFolder + L"/" + name + (copy == 0 ? std::wstring() : L"." + std::to_wstring(copy));
        const std::string kept = Native(keptAs);
        int error = ::link(source.c_str(), kept.c_str()) == 0 ? 0 : errno;
        if (error != 0 && error != EEXIST)
        {
            error = FileSystem::CopyFile(source, kept, true);
            if (error == 0)
                error = FileSystem::SyncFile(kept);
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}
} // namespace PluginPackageDetail

void PluginPackage::SettleRemovals()
{
    m_removed.clear();
    m_stays.clear();
    const std::map<std::wstring, std::string> sums = ReadSums(m_folder + SumsFileName(m_plugin), m_maxListedFiles);
    for (const std::wstring& name : m_dropped)
    {
        const std::wstring path = m_folder + name;
        FileSystem::Status status;
        if (FileSystem::GetStatus(Native(path), status, false) != 0)
            continue; // gone already
        // The digest it was installed with: beside the list while it was listed, else on the
        // record of what stayed.
        std::string installed;
        const auto sum = sums.find(name);
        const auto stayed = m_stayedBefore.find(name);
        if (sum != sums.end())
            installed = sum->second;
        else if (stayed != m_stayedBefore.end())
            installed = stayed->second.installed;
        std::string now;
        std::string kept;
        bool ownFile = true; // a file of the plug-in's that stays is recorded
        if (!NameRefusal(name).empty() || IsModuleProgram(name))
        {
            kept = "no package of the plugin installs it";
            ownFile = false;
        }
        else if (status.isDirectory || status.isSymbolicLink)
        {
            kept = "it is no file of its own";
            ownFile = false;
        }
        else if (!m_otherPlugin.empty())
        {
            kept = "the plugin " + Utf8(m_otherPlugin) + " in its folder may open it";
            ownFile = m_othersFiles.count(name) == 0;
        }
        else if (installed.empty())
            kept = "what its package installed is not known";
        else if (!DigestOfFile(path, now) || now != installed)
            kept = "it has changed since its package installed it";
        if (kept.empty())
        {
            m_removed.push_back(name);
            continue;
        }
        if (ownFile)
            m_stays[name] = StayedFile{installed, kept};
        // Logged once, when it leaves the list (an earlier release's update may have taken it
        // off the list since the record was written).
        if (stayed == m_stayedBefore.end() || stayed->second.listed)
            KX_LOG_INFO("Plugin {0}: \"{1}\" stays, no longer listed: {2}", m_plugin, path, kept);
    }
}

int PluginPackage::PutInPlaceKeeping(const std::wstring& staging, std::wstring& failed)
{
    // The files of the new list are on the record too, with the digests they are installed with.
    for (const std::wstring& name : m_list)
    {
        const auto sum = m_sums.find(name);
        m_stays[name] = StayedFile{sum != m_sums.end() ? sum->second : std::string(), std::string(), true};
    }
    if (m_stays.size() > m_list.size() + m_maxListedFiles)
    {
        failed = m_folder + StayedFileName(m_plugin);
        return EFBIG; // more files would stay than a record is read with
    }
    for (const auto& reclaimed : m_reclaimed)
    {
        const std::wstring& name = reclaimed.first;
        const std::wstring path = m_folder + name;
        const std::string& installed = reclaimed.second;
        std::string now;
        if (!FileSystem::Exists(Native(path)) || (!installed.empty() && DigestOfFile(path, now) && now == installed))
            continue;
        std::wstring keptAs;
        if (const int error = KeepFile(m_folder, m_plugin, name, keptAs))
        {
            failed = path;
            return error;
        }
        KX_LOG_INFO("Plugin {0}: \"{1}\" is kept as \"{2}\" before its package replaces it: {3}", m_plugin, path,
                    keptAs,
                    installed.empty() ? "what its package installed is not known"
                                      : "it has changed since its package installed it");
    }
    // The record goes in place with the list; a change put back puts the earlier one back.
    if (const int error = StageStayed(staging, m_stays))
    {
        failed = staging + L"/" + StagedRecordName;
        return error;
    }
    if (const int error = PutStagedInPlace(staging, m_folder, m_plugin, m_names, m_removed, true, failed))
        return error;
    return 0;
}
