// A host of the shared library: prints the module path the library reports, its folder,
// and whether the module handle it reports is the loaded library's. The foundation
// tests link the library's objects statically, so the library's own module is only
// seen from a program like this one.
#include "CUtils.h"

#include <dlfcn.h>

#include <cstdio>

int main()
{
    const std::string path = CUtils::WstringToStringUTF8(CUtils::GetModuleFilePath());
    const std::string dir = CUtils::WstringToStringUTF8(CUtils::GetModuleDirPath());
    void* handle = nullptr;
    CUtils::GetKXModuleHandle(&handle);
    void* loaded = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    const bool same = handle != nullptr && handle == loaded;
    if (loaded != nullptr)
        dlclose(loaded);
    std::printf("%s\n%s\n%s\n", path.c_str(), dir.c_str(), same ? "same handle" : "other handle");
    return 0;
}
