// The configuration read from an INI file, then changed from a JSON object (which
// rewrites the file) and read again.
//
// Input fields (separated by "\n--\n"): the INI file's text, the JSON text.
#include "Config.h"
#include "FuzzSupport.h"

#include <json/reader.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace
{
class FuzzConfig : public Config_Default
{
public:
    explicit FuzzConfig(const std::string& path) : Config_Default(CUtils::StringUTF8ToWstring(path))
    {
        Reset();
    }
};

// Folder settings ("Korvex objects", "ifcdb", ...) create the folders they name; without
// separators those can only be single names inside the working folder, which is the
// scratch folder while an input runs.
std::string WithoutSeparators(std::string text)
{
    std::replace(text.begin(), text.end(), '/', '_');
    std::replace(text.begin(), text.end(), '\\', '_');
    return text;
}

void ReadEverything(const ConfigImpl& config)
{
    for (const auto& [key, value] : config.GetProperties())
    {
        config.GetProperty(key);
        const std::string narrow = CUtils::WstringToStringUTF8(key);
        config.GetBoolProperty(narrow, false);
        config.GetIntProperty(narrow, 0);
    }
    Json::Value exported;
    config.ExportToJson(exported);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KorvexFuzz::WorkingFolder inScratch(KorvexFuzz::ScratchFolder());
    const std::vector<std::string> fields = KorvexFuzz::SplitFields(data, size, 2);
    const std::string ini = WithoutSeparators(fields[0]);
    const std::string json = WithoutSeparators(fields[1]);
    const std::string path =
        KorvexFuzz::WriteScratchFile("config.ini", reinterpret_cast<const uint8_t*>(ini.data()), ini.size());

    FuzzConfig config(path);
    ReadEverything(config);

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value values;
    if (!reader->parse(json.data(), json.data() + json.size(), &values, nullptr))
        return 0;
    bool proxyChanged = false, langChanged = false, restartNeeded = false;
    try
    {
        config.SetFromJson(values, proxyChanged, langChanged, restartNeeded);
    }
    catch (const std::runtime_error&)
    {
        return 0; // a member that could break the file's lines: refused whole
    }
    FuzzConfig reread(path);
    ReadEverything(reread);
    return 0;
}
