// PluginProbe: describes one plug-in library for the plug-in manager, which never loads
// a plug-in into the host (a fault while loading would end the host). It loads the
// library, and writes one JSON line to its standard output:
//   {"loaded":false,"error":"REASON"}                      the library does not load
//   {"loaded":true,"entry":false}                           no ExecutePlugin: no plug-in
//   {"loaded":true,"entry":true[,"version":{"major":N,"minor":N,"build":N}]
//    [,"version_fault":true][,"revision":"TEXT"]}
// "version" is there when the library exports PluginVersion, with the numbers written
// before a fault inside it ("version_fault"). A fault elsewhere ends the probe without a
// line.

#include "Addon/LauncherProtocol.h"
#include "platform/CrashGuard.h"
#include "platform/PluginLibrary.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <json/value.h>
#include <json/writer.h>
#include <cstdlib>

namespace
{
extern "C" typedef void (*PluginVersionFunction)(int32_t* major, int32_t* minor, int32_t* build);
extern "C" typedef const char* (*PluginRevisionFunction)();

void Report(const Json::Value& description)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    std::cout << Json::writeString(builder, description) << '\n' << std::flush;
}

void DescribeVersion(const PluginLibrary& library, Json::Value& description)
{
    const auto version = reinterpret_cast<PluginVersionFunction>(library.Find("PluginVersion"));
    if (version == nullptr)
        return;
    volatile int32_t numbers[3] = {0, 0, 0};
    CrashGuard::CrashRecord record;
    // The plug-in writes straight into them, so a fault keeps what it wrote before.
    const bool returned = CrashGuard::Run(
        [&]() {
            version(const_cast<int32_t*>(&numbers[0]), const_cast<int32_t*>(&numbers[1]),
                    const_cast<int32_t*>(&numbers[2]));
        },
        record);
    Json::Value& out = description["version"];
    out["major"] = numbers[0];
    out["minor"] = numbers[1];
    out["build"] = numbers[2];
    if (!returned)
        description["version_fault"] = true;
}

void DescribeRevision(const PluginLibrary& library, Json::Value& description)
{
    const auto revision = reinterpret_cast<PluginRevisionFunction>(library.Find("PluginRevision"));
    if (revision == nullptr)
        return;
    const char* text = nullptr;
    CrashGuard::CrashRecord record;
    if (CrashGuard::Run([&]() { text = revision(); }, record) && text != nullptr)
        description["revision"] = text;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: PluginProbe LIBRARY\n");
        return 2;
    }
    Json::Value description(Json::objectValue);
    PluginLibrary library;
    if (library.Load(argv[1]) != 0)
    {
        description["loaded"] = false;
        description["error"] = library.GetLoadError();
        Report(description);
        return 1;
    }
    description["loaded"] = true;
    description["entry"] = library.Find(LauncherProtocol::EntryName) != nullptr;
    if (description["entry"].asBool())
    {
        CrashGuard::Install();
        DescribeVersion(library, description);
        DescribeRevision(library, description);
    }
    Report(description);
    // The plug-in's unloading and static destructors are not its description's business.
    std::_Exit(0);
}
