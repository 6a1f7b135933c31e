// The Java runtime that runs the signer jar: found once by a search of a few folder trees,
// then remembered for the rest of the process.

#include "Signing/JavaSignerHelper.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "DirEntry.h"
#include "ModuleFiles.h"
#include "platform/FolderTrust.h"
#include "platform/PlatformReports.h"
#include "text/CNumbers.h"

#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace
{
const wchar_t* const MakersRuntimeFolder = L"zulu-jre8";
const wchar_t* const SystemRuntimesFolder = L"/usr/lib/jvm";

// The remembered runtime and the roots, shared by every thread of the process. The lock
// guards them only: a search (which starts version probes) runs without it, so that a
// runtime that hangs holds up its own search alone. A search started under other roots
// keeps its result to itself.
struct JavaSearchState
{
    std::mutex mutex;
    std::wstring javaPath;
    std::vector<std::wstring> roots; // empty: the default ones
    unsigned generation = 0;        // changed with the roots
};

JavaSearchState& SearchState()
{
    static JavaSearchState state;
    return state;
}

// Remembers a runtime found under the roots of that generation; the one remembered.
std::wstring Remember(const std::wstring& found, unsigned generation)
{
    JavaSearchState& state = SearchState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!found.empty() && state.generation == generation && state.javaPath.empty())
        state.javaPath = found;
    return state.generation == generation && !state.javaPath.empty() ? state.javaPath : found;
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

// Depth first, in listing order.
std::wstring SearchTree(const std::wstring& folder)
{
    // A folder another user may write or mounted is not even listed: what it holds is theirs,
    // and a mount of theirs may never answer.
    const FolderTrust::Folder judged = FolderTrust::OpenForReading(CUtils::ToNativePath(folder));
    if (!judged.IsOpen())
    {
        if (judged.Error() != ENOENT)
            PlatformReports::Refuse("No Java runtime is taken from " + CUtils::WstringToStringUTF8(folder) +
                                    ": " + judged.WhyNot());
        return std::wstring();
    }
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
                // Run only where nobody but the administrator or the user could have put it:
                // the product folder is every user's, and a program found there runs as the
                // user.
                const FolderTrust::File program = FolderTrust::OpenFile(CUtils::ToNativePath(path));
                if (!program.IsOpen())
                {
                    PlatformReports::Refuse("The Java runtime " + CUtils::WstringToStringUTF8(path) +
                                            " is not run: " + program.WhyNot());
                    continue;
                }
                // Every step of the path was judged: nobody else can lead it elsewhere now.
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
    std::vector<std::wstring> roots;
    unsigned generation = 0;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (!state.javaPath.empty())
            return state.javaPath;
        roots = state.roots.empty() ? DefaultRoots() : state.roots;
        generation = state.generation;
    }
    std::wstring found;
    for (const std::wstring& root : roots)
    {
        found = SearchTree(root);
        if (!found.empty())
            break;
    }
    return Remember(found, generation);
}

std::wstring JavaSignerHelper::FindJavaInDirectory(const std::wstring& folder)
{
    unsigned generation = 0;
    {
        JavaSearchState& state = SearchState();
        std::lock_guard<std::mutex> lock(state.mutex);
        generation = state.generation;
    }
    const std::wstring found = SearchTree(folder);
    Remember(found, generation);
    return found;
}

bool JavaSignerHelper::IsVersionCompatible(const std::wstring& javaPath, std::wstring& version)
{
    const std::wstring command = Quoted(javaPath) + L" -version";
    SignerDummyProgressListener nobody;
    // The runtime prints its version on standard error, which shares the output pipe. A
    // runtime that does not end is ended: the search goes on.
    SignerRunLimits limits;
    limits.totalLimitMs = LimitSetting(VersionProbeLimitSetting, DefaultVersionProbeLimitMs);
    const CommandResult result =
        ExecuteCommand({CUtils::WstringToStringUTF8(javaPath), "-version"}, &nobody, limits);
    if (result.exitCode != 0 || result.ending != SignerRunEnding::Exited)
    {
        KX_LOG_INFO("Failed to execute Java command: {0}", command);
        return false;
    }
    if (!ReadVersionText(result.output, version))
    {
        KX_LOG_INFO("Java version not found in output: {0}", result.output);
        return false;
    }
    // Reads the leading number only: "1.8.0_292" is 1.8.
    // In the C locale whatever the process's is; a text without a number is refused as stof
    // refuses it.
    bool read = false;
    const double number = CNumbers::Leading(CUtils::WstringToStringUTF8(version).c_str(), &read);
    if (!read)
        throw std::invalid_argument("the Java version has no number: " + CUtils::WstringToStringUTF8(version));
    return number >= MinimumJavaVersion;
}

bool JavaSignerHelper::ReadVersionText(const std::wstring& output, std::wstring& version)
{
    static const std::wstring opening = L"version \"";
    for (size_t at = output.find(opening); at != std::wstring::npos; at = output.find(opening, at + 1))
    {
        const size_t begin = at + opening.size();
        size_t end = begin;
        while (end < output.size() && end - begin <= MaxVersionTextLength &&
               ((output[end] >= L'0' && output[end] <= L'9') || output[end] == L'.' || output[end] == L'_'))
            ++end;
        if (end > begin && end - begin <= MaxVersionTextLength && end < output.size() && output[end] == L'"')
        {
            version = output.substr(begin, end - begin);
            return true;
        }
    }
    return false;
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
    ++state.generation;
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
                                       ISignerProgressListener* listener, SignerRunStop* stop)
{
    const std::wstring java = FindJavaExecutable();
    if (java.empty())
        throw std::runtime_error("Java executable path is not configured.");
    const std::wstring jar = GetJarPath();
    // Java runs the jar as the user: only one nobody may change who may not change the library
    // (ModuleFiles, which says why where the user sees it); a missing one fails in Java, as it
    // always did.
    int refused = 0;
    if (ModuleFiles::Judged(CUtils::ToNativePath(jar), &refused).empty() && refused != ENOENT)
        throw std::runtime_error("The signer " + CUtils::WstringToStringUTF8(jar) +
                                 " is refused where it lies.");
    KX_LOG_INFO("Running the Java signer: {0}", JarCommandLine(java, jar, taskFile));
    SignerRunLimits limits;
    limits.silenceLimitMs = LimitSetting(SilenceLimitSetting, DefaultSilenceLimitMs);
    limits.stop = stop;
    limits.takenFile = taskFile;
    // Started from a ready argument vector: no path can split into further arguments.
    return ExecuteCommand({CUtils::WstringToStringUTF8(java), "-Dfile.encoding=UTF-8", "-Djava.awt.headless=true",
                           "-jar", CUtils::WstringToStringUTF8(jar), CUtils::WstringToStringUTF8(taskFile)},
                          listener, limits);
}

void JavaSignerHelper::CleanUpTempDirectory(const std::wstring& folder)
{
    CUtils::RemoveDirectoryKX(folder, true, true, false);
    KX_LOG_INFO("Temporary directory cleaned up: {0}", folder);
}
