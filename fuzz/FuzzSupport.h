#pragma once
// Shared pieces of the fuzz targets (and of the regression tests that replay their
// findings): a private machine-wide root and user key folder (so a run never touches the
// machine's own state), a scratch file for readers that take a path, and splitting of one
// input into several fields.

#include "CUtils.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace KorvexFuzz
{
constexpr const char* ScratchPrefix = "korvex-fuzz-";

// Removes the scratch folders that runs which ended without cleaning up (a crash, a kill)
// left in the temporary folder. A live run holds a lock on its folder for its whole life
// (released by the system however it ends), so only folders nobody holds go; targets run
// side by side keep theirs.
inline void RemoveStaleScratchFolders()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", error))
    {
        const std::string name = entry.path().filename().string();
        if (name.rfind(ScratchPrefix, 0) != 0 || !entry.is_directory(error) || entry.is_symlink(error))
            continue;
        const int fd = open(entry.path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat info = {};
        if (fstat(fd, &info) == 0 && info.st_uid == geteuid() && flock(fd, LOCK_EX | LOCK_NB) == 0)
            std::filesystem::remove_all(entry.path(), error);
        close(fd);
    }
}

// A folder of mode 0700 that lives as long as the process; the library's roots point into it.
inline const std::string& ScratchFolder()
{
    static const std::string folder = []
    {
        RemoveStaleScratchFolders();
        // Made under a hidden name and locked before it takes its findable one, so that
        // another run's clean-up never sees it unlocked.
        std::string hidden = std::string("/tmp/.") + ScratchPrefix + "XXXXXX";
        if (mkdtemp(hidden.data()) == nullptr)
            std::abort();
        const int lock = open(hidden.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (lock < 0 || flock(lock, LOCK_SH) != 0)
            std::abort();
        std::string pattern = "/tmp/" + hidden.substr(6);
        if (rename(hidden.c_str(), pattern.c_str()) != 0)
            std::abort();
        static std::string created;
        created = pattern;
        // Gone when the run ends normally; a crashed run leaves it for a look until the
        // next run starts (the lock descriptor stays open for the life of the process).
        std::atexit([] { std::filesystem::remove_all(created); });
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(pattern + "/root"));
        CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(pattern + "/keys"));
        return pattern;
    }();
    return folder;
}

// Makes folder the working folder for its lifetime, then returns to the previous one
// (libFuzzer resolves relative corpus and artifact paths between inputs).
class WorkingFolder
{
public:
    explicit WorkingFolder(const std::string& folder)
        : m_previous(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_previous < 0 || chdir(folder.c_str()) != 0)
            std::abort();
    }
    ~WorkingFolder()
    {
        if (fchdir(m_previous) != 0)
            std::abort();
        close(m_previous);
    }
    WorkingFolder(const WorkingFolder&) = delete;
    WorkingFolder& operator=(const WorkingFolder&) = delete;

private:
    int m_previous;
};

// Replaces the file's bytes (created 0600 in the scratch folder) and returns its path.
inline std::string WriteScratchFile(const std::string& name, const uint8_t* data, size_t size)
{
    const std::string path = ScratchFolder() + "/" + name;
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        std::abort();
    size_t written = 0;
    while (written < size)
    {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0)
            std::abort();
        written += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

// The input cut at each occurrence of the separator line "\n--\n"; at most maxFields
// fields (the last keeps the rest). Seeds stay readable text files this way.
inline std::vector<std::string> SplitFields(const std::string& text, size_t maxFields)
{
    static const std::string separator = "\n--\n";
    std::vector<std::string> fields;
    size_t start = 0;
    while (fields.size() + 1 < maxFields)
    {
        const size_t found = text.find(separator, start);
        if (found == std::string::npos)
            break;
        fields.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    fields.push_back(text.substr(start));
    fields.resize(maxFields);
    return fields;
}

inline std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t maxFields)
{
    return SplitFields(std::string(reinterpret_cast<const char*>(data), size), maxFields);
}

// An address as the browser engine hands it on: every byte outside printable ASCII
// percent-encoded, as its URL parser writes it.
inline std::string AsEngineAddress(const std::string& text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string address;
    for (const char c : text)
    {
        const auto byte = static_cast<unsigned char>(c);
        if (byte > 0x20 && byte < 0x7F)
            address.push_back(c);
        else
            address += std::string("%") + digits[byte >> 4] + digits[byte & 15];
    }
    return address;
}

// A check that found a problem (a non-empty description) ends the run as a finding.
inline void AbortOnProblem(const std::string& problem)
{
    if (problem.empty())
        return;
    std::fprintf(stderr, "finding: %s\n", problem.c_str());
    std::abort();
}
} // namespace KorvexFuzz
