#include "Signing/SignerTaskFolder.h"

#include "CUtils.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <stdexcept>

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

SignerTaskFolder::SignerTaskFolder()
{
    const std::wstring temp = CUtils::GetTempPathKX();
    if (!temp.empty())
        m_folder = MakeNew(temp, FolderNameLength, CUtils::GetPathSeparatorW(), FileSystem::MakeDirectory);
    if (!m_folder.empty())
        m_taskFile = MakeNew(m_folder + TaskFilePrefix, TaskFileNameLength, TaskFileSuffix,
                             FileSystem::CreateNewPrivateFile);
    if (m_taskFile.empty())
    {
        if (!m_folder.empty())
            FileSystem::RemoveEmptyDirectory(Native(m_folder));
        throw std::runtime_error("Failed to create the signer task folder: " + CUtils::WstringToStringUTF8(temp));
    }
}

SignerTaskFolder::~SignerTaskFolder()
{
    // The signer may have left its own files in the folder.
    CUtils::RemoveDirectoryKX(m_folder, true, true, false);
}
