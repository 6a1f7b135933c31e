#include "ViewshellLibrary.h"

#include "CUtils.h"

#include <dlfcn.h>

namespace
{
// The library's two entries for the bridge, by their exported names.
const char* const StartViewshellSymbol = "_ZN6Korvec9CEFBridge14StartViewshellERNS_11CEFListenerER11CefMainArgs";
const char* const ExtractKeySymbol = "_ZN14BrowserHandler23ExtractCefEncryptionKeyB5cxx11Ev";
} // namespace

ViewshellLibrary& ViewshellLibrary::Get()
{
    static ViewshellLibrary library;
    return library;
}

ViewshellLibrary::ViewshellLibrary()
{
    const std::string path = CUtils::WstringToStringUTF8(CUtils::GetModuleDirPath()) + "/libViewshell.so";
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        const char* error = ::dlerror();
        m_error = error != nullptr ? error : path;
        return;
    }
    // The library stays for the life of the process.
    m_start = reinterpret_cast<int (*)(Korvec::CEFListener&, CefMainArgs&)>(::dlsym(handle, StartViewshellSymbol));
    m_key = reinterpret_cast<std::string (*)()>(::dlsym(handle, ExtractKeySymbol));
    if (!Loaded())
        m_error = path + " lacks the bridge's entries";
}
