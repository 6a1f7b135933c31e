#pragma once
// Test helpers: a settings file of the test's own, served to every Config handle of the
// process while the helper lives.

#include "CUtils.h"
#include "Config.h"
#include "TestSupport.h"

#include <string>

namespace KorvexTest
{
// A Config_Default on any file, for tests that need more than the process's one path.
class FileConfig : public Config_Default
{
public:
    explicit FileConfig(const std::string& path) : Config_Default(CUtils::StringUTF8ToWstring(path))
    {
        Reset();
    }

    // Every Config made from now on reads path; Release() returns to the file-less settings.
    static void Serve(const std::string& path)
    {
        ServedPath() = path;
        RegisterFactory([]() -> ConfigImpl* { return new FileConfig(ServedPath()); });
    }
    static void Release() { Config_Dummy::Initialize(); }

private:
    static std::string& ServedPath()
    {
        static std::string path;
        return path;
    }
};

// Serves a settings file with the given text for its lifetime.
class ServedSettings
{
public:
    ServedSettings(const std::string& path, const std::string& text)
    {
        WriteFileBytes(path, text);
        FileConfig::Serve(path);
    }
    ~ServedSettings() { FileConfig::Release(); }
    ServedSettings(const ServedSettings&) = delete;
    ServedSettings& operator=(const ServedSettings&) = delete;
};
} // namespace KorvexTest
