#include "Signing/SignerTaskFolder.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace
{
constexpr int FolderNameLength = 8;
constexpr int TaskFileNameLength = 6;
constexpr int RandomAlphabetSize = 62; // digits and Latin letters of both cases
const wchar_t* const TaskFilePrefix = L"sgncfg_";
const wchar_t* const TaskFileSuffix = L".bin";
// Names drawn before giving up; a clash is already unlikely once.
constexpr int NameAttempts = 10;

std::string Native(const std::wstring& path)
{
    return CUtils::ToNativePath(path);
}

// Removes a task folder whose mark is held: what is in it while the mark still says that
// the folder is taken, then the mark, then the folder.
void RemoveMarkedFolder(const std::wstring& folder, FileSystem::LiveMark& mark)
{
    CUtils::RemoveDirectoryKX(folder, true, true, true);
    mark.Release();
    FileSystem::RemoveEmptyDirectory(Native(folder));
}

// A task folder's name: exactly as the tasks draw them, so nothing else is ever taken for one.
bool IsTaskName(const std::string& name)
{
    if (name.size() != FolderNameLength)
        return false;
    for (const char c : name)
    {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return false;
    }
    return true;
}

// Draws names until make() succeeds with one; an empty text when none could be made.
template <typename Make> std::wstring MakeNew(const std::wstring& prefix, int randomLength,
                                              const std::wstring& suffix, Make make)
{
    for (int attempt = 0; attempt < NameAttempts; ++attempt)
    {
        const std::wstring path = prefix + CUtils::GetRandomASCIIWString(randomLength, RandomAlphabetSize) + suffix;
        const int error = make(Native(path));
        if (error == 0)
            return path;
        if (error != EEXIST)
            break;
    }
    return std::wstring();
}
} // namespace

SignerTaskFolder::SignerTaskFolder() : m_mark(std::make_unique<FileSystem::LiveMark>())
{
    static std::once_flag swept;
    std::call_once(swept, [] { RemoveAbandoned(); });
    const std::wstring temp = CUtils::GetTempPathKX();
    if (!temp.empty())
        m_folder = MakeNew(temp, FolderNameLength, CUtils::GetPathSeparatorW(), FileSystem::MakeDirectory);
    // Until its mark is there, nobody takes the folder for abandoned.
    if (!m_folder.empty() && m_mark->Make(Native(m_folder) + MarkName) == 0)
        m_taskFile = MakeNew(m_folder + TaskFilePrefix, TaskFileNameLength, TaskFileSuffix,
                             FileSystem::CreateNewPrivateFile);
    if (m_taskFile.empty())
    {
        if (!m_folder.empty())
            RemoveMarkedFolder(m_folder, *m_mark);
        throw std::runtime_error("Failed to create the signer task folder: " + CUtils::WstringToStringUTF8(temp));
    }
}

SignerTaskFolder::~SignerTaskFolder()
{
    // The signer may have left its own files in the folder.
    RemoveMarkedFolder(m_folder, *m_mark);
}

void SignerTaskFolder::RenewTaskFile()
{
    const std::string path = Native(m_taskFile);
    FileSystem::RemoveFile(path);
    if (FileSystem::CreateNewPrivateFile(path) != 0)
        throw std::runtime_error("Failed to create the signer task file: " + CUtils::WstringToStringUTF8(m_taskFile));
}

int SignerTaskFolder::RemoveAbandoned()
{
    // A run of another process that is gone went with that process's temporary folder.
    CUtils::RemoveEndedProcessesTempDirs();
    const std::wstring temp = CUtils::GetTempPathKX();
    if (temp.empty())
        return 0;
    std::vector<FileSystem::Entry> entries;
    FileSystem::ListDirectory(Native(temp), entries);
    int removed = 0;
    for (const FileSystem::Entry& entry : entries)
    {
        if (!entry.isRealDirectory || !IsTaskName(entry.name))
            continue;
        const std::wstring folder = temp + CUtils::StringUTF8ToWstring(entry.name) + CUtils::GetPathSeparatorW();
        FileSystem::LiveMark mark;
        // A folder without a mark is being made, or is none of a task; a mark counts only
        // when it is the folder's owner's.
        if (mark.TakeAbandoned(Native(folder) + MarkName, entry.status.owner) != 0)
            continue;
        RemoveMarkedFolder(folder, mark);
        KX_LOG_INFO("Removed the task folder of a signer run that is gone: {0}", folder);
        ++removed;
    }
    return removed;
}
