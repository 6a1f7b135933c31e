#include "platform/PluginLibrary.h"

#include "Addon/LauncherProtocol.h"

#include <cerrno>
#include <dlfcn.h>
#include <sys/stat.h>

namespace
{
// A bare name goes through the search order, and a failed search means not found; a
// path is missing only when nothing is there (a file that is there but does not load,
// or whose own dependencies are missing, is another failure).
bool IsMissing(const std::string& name)
{
    if (name.find('/') == std::string::npos)
        return true;
    struct stat info = {};
    return ::stat(name.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR);
}
} // namespace

PluginLibrary::~PluginLibrary()
{
    if (m_handle != nullptr)
        ::dlclose(m_handle);
}

int PluginLibrary::Load(const std::string& name)
{
    // Every symbol bound now: a plug-in with a missing dependency fails here, not in a call.
    m_handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (m_handle != nullptr)
        return 0;
    const char* reason = ::dlerror();
    m_loadError = reason != nullptr ? reason : "";
    return IsMissing(name) ? LauncherProtocol::PluginMissing : LauncherProtocol::PluginNotLoadable;
}

void* PluginLibrary::Find(const char* symbol) const
{
    return m_handle != nullptr ? ::dlsym(m_handle, symbol) : nullptr;
}
