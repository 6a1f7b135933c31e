// The Java runtime that runs the signer jar: found once by a search of a few folder trees,
// then remembered for the rest of the process.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"

#include <exception>
#include <mutex>
#include <regex>
#include <stdexcept>

namespace
{
const wchar_t* const MakersRuntimeFolder = L"zulu-jre8";
const wchar_t* const SystemRuntimesFolder = L"/usr/lib/jvm";

// The remembered runtime and the roots, shared by every thread of the process. Searches
// run under the lock: a second caller waits for the first one's result instead of
// starting its own probes.
struct JavaSearchState
{
    std::mutex mutex;
    std::wstring javaPath;
    std::vector<std::wstring> roots; // empty: the default ones
};

JavaSearchState& SearchState()
{
    static JavaSearchState state;
    return state;
}

std::vector<std::wstring> DefaultRoots()
{
    return {CUtils::GetProgramDataKorvexPath() + CUtils::GetPathSeparatorW() + MakersRuntimeFolder,
            SystemRuntimesFolder};
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

// Depth first, in listing order; the caller holds the search lock.
std::wstring SearchTree(const std::wstring& folder)
{
    try
    {
        std::vector<DirEntry> entries;
        CUtils::GetEntriesInDirectory(entries, folder);
        for (const DirEntry& entry : entries)
        {
            const std::wstring path = folder + CUtils::GetPathSeparatorW() + entry.name;
            if (entry.attributes & DirEntry::AttributeDirectory)
            {
                // A link may lead back up the tree.
                if (entry.attributes & DirEntry::AttributeSymbolicLink)
                    continue;
                const std::wstring found = SearchTree(path);
                if (!found.empty())
                    return found;
            }
            else if (entry.name == JavaSignerHelper::JavaProgramName)
            {
                std::wstring version;
                if (JavaSignerHelper::IsVersionCompatible(path, version))
                    return path;
            }
        }
    }
    catch (const std::exception& e)
    {
        KX_LOG_INFO("Error scanning directory: {0}, Exception: {1}", folder, e.what());
    }
    return std::wstring();
}
} // namespace

std::wstring JavaSignerHelper::FindJavaExecutable()
{
    JavaSearchState& state = SearchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.javaPath.empty())
        return state.javaPath;
    for (const std::wstring& root : state.roots.empty() ? DefaultRoots() : state.roots)
    {
        state.javaPath = SearchTree(root);
        if (!state.javaPath.empty())
            break;
    }
    return state.javaPath;
}

std::wstring JavaSignerHelper::FindJavaInDirectory(const std::wstring& folder)
{
    JavaSearchState& state = SearchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    const std::wstring found = SearchTree(folder);
    if (!found.empty())
        state.javaPath = found;
    return found;
}

bool JavaSignerHelper::IsVersionCompatible(const std::wstring& javaPath, std::wstring& version)
{
    const std::wstring command = Quoted(javaPath) + L" -version";
    SignerDummyProgressListener nobody;
    // The runtime prints its version on standard error, which shares the output pipe.
    const CommandResult result =
        ExecuteCommand({CUtils::WstringToStringUTF8(javaPath), "-version"}, &nobody);
    if (result.exitCode != 0)
    {
        KX_LOG_INFO("Failed to execute Java command: {0}", command);
        return false;
    }
    static const std::wregex versionText(L"version \"([\\d._]+)\"");
    std::wsmatch match;
    if (!std::regex_search(result.output, match, versionText))
    {
        KX_LOG_INFO("Java version not found in output: {0}", result.output);
        return false;
    }
    version = match[1].str();
    // Reads the leading number only: "1.8.0_292" is 1.8.
    return std::stof(version) >= MinimumJavaVersion;
}

std::vector<std::wstring> JavaSignerHelper::GetJavaSearchRoots()
{
    JavaSearchState& state = SearchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.roots.empty() ? DefaultRoots() : state.roots;
}

void JavaSignerHelper::SetJavaSearchRoots(const std::vector<std::wstring>& roots)
{
    JavaSearchState& state = SearchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.roots = roots;
    state.javaPath.clear();
}

std::wstring JavaSignerHelper::GetJarPath()
{
    return CUtils::GetModuleDirPath() + CUtils::GetPathSeparatorW() + SignerJarName;
}

std::wstring JavaSignerHelper::JarCommandLine(const std::wstring& java, const std::wstring& jar,
                                              const std::wstring& taskFile)
{
    return Quoted(java) + L" -Dfile.encoding=UTF-8" + L" -Djava.awt.headless=true" + L" -jar " + Quoted(jar) +
           L" " + Quoted(taskFile);
}

CommandResult JavaSignerHelper::RunJar(const std::wstring& taskFile, const std::wstring& /*workFolder*/,
                                       ISignerProgressListener* listener)
{
    const std::wstring java = FindJavaExecutable();
    if (java.empty())
        throw std::runtime_error("Java executable path is not configured.");
    const std::wstring jar = GetJarPath();
    KX_LOG_INFO("Running the Java signer: {0}", JarCommandLine(java, jar, taskFile));
    // Started from a ready argument vector: no path can split into further arguments.
    return ExecuteCommand({CUtils::WstringToStringUTF8(java), "-Dfile.encoding=UTF-8", "-Djava.awt.headless=true",
                           "-jar", CUtils::WstringToStringUTF8(jar), CUtils::WstringToStringUTF8(taskFile)},
                          listener);
}

void JavaSignerHelper::CleanUpTempDirectory(const std::wstring& folder)
{
    CUtils::RemoveDirectoryKX(folder, true, true, false);
    KX_LOG_INFO("Temporary directory cleaned up: {0}", folder);
}
