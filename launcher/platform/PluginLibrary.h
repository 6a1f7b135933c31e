#pragma once
// The plug-in's shared library, loaded once for the launcher's life.

#include <string>

class PluginLibrary
{
public:
    PluginLibrary() = default;
    // Unloads the library.
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Loads the library (a bare name through the system's search order, else the path);
    // 0, LauncherProtocol::PluginMissing when no such file exists, or
    // LauncherProtocol::PluginNotLoadable. The loader's own reason is kept.
    int Load(const std::string& name);
    const std::string& GetLoadError() const { return m_loadError; }

    // The exported symbol, or null.
    void* Find(const char* symbol) const;

private:
    void* m_handle = nullptr;
    std::string m_loadError;
};
