#include "SystemInfo.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>
#include <malloc.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace
{
// Limits of the buffers the system fills.
constexpr size_t PasswordBufferBytes = 16384;
constexpr size_t HostNameBytes = 512;

uint64_t g_loadingThread = 0;

// The kernel's id of the calling thread, asked once per thread: every lock records its
// owner, and a system call per lock was a large part of a small request's cost.
thread_local uint64_t t_threadId = 0;
// The forks the id was asked after.
thread_local uint32_t t_threadIdForks = 0;

// Forks of the process, counted in each child: a forked child runs on a thread of its own,
// which asks for its id again. The child counts without touching the thread's variables: a
// thread that never touched them has them made (allocated) on its first touch, and a forked
// child of a process with other threads may allocate nothing before it executes (another
// thread may have held the allocator's lock at the fork, as a sanitizer's or a host's own
// allocator does not release it there).
std::atomic<uint32_t> g_forks{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free, "counted in a forked child");

void CountForkInChild()
{
    g_forks.fetch_add(1, std::memory_order_relaxed);
}

// Runs when the library is loaded, like a module entry routine on process attach.
__attribute__((constructor)) void RememberLoadingThread()
{
    pthread_atfork(nullptr, nullptr, CountForkInChild);
    g_loadingThread = SystemInfo::ThreadId();
}

bool ReadPasswordEntry(std::string* name, std::string* home)
{
    std::vector<char> buffer(PasswordBufferBytes);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    if (name != nullptr && found->pw_name != nullptr)
        *name = found->pw_name;
    if (home != nullptr && found->pw_dir != nullptr)
        *home = found->pw_dir;
    return true;
}
} // namespace

namespace SystemInfo
{
std::string LibraryFilePath()
{
    // Asked on every message of the host's main thread (crash handling); the library stays
    // where it was loaded from, and dladdr walks the symbol tables each time.
    static const std::string path = []
    {
        Dl_info info{};
        link_map* object = nullptr;
        if (dladdr1(reinterpret_cast<void*>(&LibraryFilePath), &info, reinterpret_cast<void**>(&object),
                    RTLD_DL_LINKMAP) == 0 ||
            info.dli_fname == nullptr)
            return std::string();
        // Linked into the program itself: the loader names the program by its argv[0], which
        // is whatever its starter wrote there; the system knows the file.
        if (object != nullptr && object->l_name != nullptr && object->l_name[0] == '\0')
            return ExecutablePath();
        std::string found = info.dli_fname;
        if (!found.empty() && found[0] != '/')
        {
            std::string absolute;
            if (AbsolutePath(found, absolute))
                found = absolute;
        }
        return found;
    }();
    return path;
}

std::string ExecutablePath()
{
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
        return {};
    return std::string(buffer, static_cast<size_t>(length));
}

void* LibraryHandle()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryHandle), &info) == 0 || info.dli_fname == nullptr)
        return nullptr;
    // RTLD_NOLOAD finds the loaded object; closing again keeps its count as it was,
    // and the object stays loaded because it holds this very code.
    void* handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle != nullptr)
        dlclose(handle);
    return handle;
}

int ProcessId()
{
    return static_cast<int>(getpid());
}

uint64_t ThreadId()
{
    const uint32_t forks = g_forks.load(std::memory_order_relaxed);
    if (t_threadId == 0 || t_threadIdForks != forks)
    {
        t_threadId = static_cast<uint64_t>(syscall(SYS_gettid));
        t_threadIdForks = forks;
    }
    return t_threadId;
}

uint64_t LoadingThreadId()
{
    return g_loadingThread;
}

uint32_t UserId()
{
    return static_cast<uint32_t>(::geteuid());
}

std::string UserName()
{
    std::string name;
    return ReadPasswordEntry(&name, nullptr) ? name : std::string();
}

std::string HomeFolder()
{
    std::string home;
    return ReadPasswordEntry(nullptr, &home) ? home : std::string();
}

std::string DnsName()
{
    char host[HostNameBytes] = {};
    if (gethostname(host, sizeof(host) - 1) != 0)
        return {};
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &result) != 0 || result == nullptr)
        return host;
    std::string name = result->ai_canonname != nullptr ? result->ai_canonname : host;
    freeaddrinfo(result);
    return name;
}

void ReleaseFreeHeap()
{
    ::malloc_trim(0); // every arena, the free pages inside them too
}

bool CurrentDirectory(std::string& path)
{
    std::vector<char> buffer(PATH_MAX);
    if (getcwd(buffer.data(), buffer.size()) == nullptr)
        return false;
    path = buffer.data();
    return true;
}

bool AbsolutePath(const std::string& path, std::string& absolute)
{
    if (path.empty())
        return false;
    std::string full = path;
    if (full[0] != '/')
    {
        std::string current;
        if (!CurrentDirectory(current))
            return false;
        full = current + "/" + full;
    }
    // Fold "." and ".." textually, as the path need not exist.
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= full.size())
    {
        size_t end = full.find('/', start);
        if (end == std::string::npos)
            end = full.size();
        const std::string part = full.substr(start, end - start);
        if (part == "..")
        {
            if (!parts.empty())
                parts.pop_back();
        }
        else if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    absolute.clear();
    for (const std::string& part : parts)
        absolute += "/" + part;
    if (absolute.empty() || (full.size() > 1 && full.back() == '/'))
        absolute += "/";
    return true;
}
} // namespace SystemInfo
