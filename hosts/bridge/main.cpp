// Korvex Tools, the bridge: the browser process the add-on starts. It reads its launch
// parameters by name from its command line and its access token from its standard input,
// runs Viewshell's browser on its main thread (its listener answers the browser from the
// launch parameters) while a thread long-polls the route "cef" for events ("open tool"
// loads the tool's page and shows the window, "config" reloads the host's settings and the
// page, "exit" closes the browser), reports the browser's window (its X11 id) and the
// storage password, and tells the add-on when the browser has ended. It ends with its host
// (the launch's "pid"), however the host ends: the browser closes as on "exit"; so it does on
// SIGINT, SIGTERM and SIGHUP, and the add-on is told it finished. Events go
// to "standin_bridge.log" beside it. Run with --get-password --output="<path>" it writes
// the password bytes to the file and ends. The machine-wide data folder comes from
// KORVEX_ROOT when the host sets it, and the user's own data folder (where the add-on keeps
// what is the user's alone when the product folder cannot, and the user's key) from
// KORVEX_USER_DATA when the host sets one (CUtils::SetUserKeyFolder) and hands it on. The
// page's dialogs are GTK windows, or asked of the host when it listens for them on a socket
// of its own (the stand-in host asks them on its console; DialogRelay).
//
// "standin_bridge.json" beside it may set "password" (the bytes; by default the browser's
// cookie key, which the engine does not keep, so none; "standin-password" without a
// browser), "browser": false (no browser: the
// process id stands for the window), "misbehaviour": "exit-early" (ends before
// reporting), "silent" (never reports, runs until ended or its host ends) or "ignore-exit" (polls on after
// "exit"), "command_timeout_ms" and "host_wait_ms": how long the add-on's answers are
// waited for (BridgeConnection; its defaults when absent), and "fetch_timeout_ms": how long
// a page icon may take (by default the time the engine names).

#include "BridgeListener.h"
#include "DialogRelay.h"
#include "GtkDialogs.h"
#include "HostWatch.h"
#include "StopSignals.h"

#include "CUtils.h"
#include "Config.h"
#include "Network/HTTPConnector.h"
#include "Network/MultipartBody.h"
#include "ViewshellLibrary.h"
#include "platform/CefApp.h"

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace
{
const char* const DefaultPassword = "standin-password";
// Polls that fail in a row before the bridge gives up (the add-on is gone).
constexpr int MaxFailedPolls = 5;
constexpr int FailedPollPauseMs = 200;
// How long the browser may take to close once its host has ended, before the bridge ends at
// once; and how often it is asked to close meanwhile.
constexpr int HostGoneCloseMs = 10000;
constexpr int HostGoneLookMs = 100;
// The exit status of a bridge whose host ended first.
constexpr int HostGoneExitCode = 8;

struct Settings
{
    std::string password = DefaultPassword;
    bool passwordSet = false;
    bool browser = true;
    std::string misbehaviour;
    // 0: the connection's default.
    int commandTimeoutMs = 0;
    int hostWaitMs = 0;
    int fetchTimeoutMs = 0;
};

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string ReadFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

Settings ReadSettings(const std::string& folder)
{
    Settings settings;
    const std::string text = ReadFile(folder + "/standin_bridge.json");
    if (text.empty())
        return settings;
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &root, &errors) || !root.isObject())
    {
        std::cerr << "standin_bridge.json: " << errors << std::endl;
        return settings;
    }
    settings.passwordSet = root.isMember("password");
    settings.password = root.get("password", DefaultPassword).asString();
    settings.browser = root.get("browser", true).asBool();
    settings.misbehaviour = root.get("misbehaviour", "").asString();
    // A value that is no whole number leaves the default.
    const auto milliseconds = [&root](const char* name) { return root[name].isInt() ? root[name].asInt() : 0; };
    settings.commandTimeoutMs = milliseconds("command_timeout_ms");
    settings.hostWaitMs = milliseconds("host_wait_ms");
    settings.fetchTimeoutMs = milliseconds("fetch_timeout_ms");
    return settings;
}

void AppendLog(const std::string& folder, const std::string& text)
{
    std::ofstream log(folder + "/standin_bridge.log", std::ios::app | std::ios::binary);
    log << text << '\n';
}

int WritePassword(const std::string& line, const Settings& settings)
{
    std::string path;
    const size_t at = line.find("--output=");
    if (at != std::string::npos)
        path = line.substr(at + 9);
    // The quotes around the path split the arguments there: what follows the name,
    // without the blank of the join or quotes, is the path.
    const size_t first = path.find_first_not_of(" \"");
    const size_t last = path.find_last_not_of(" \"");
    path = first == std::string::npos ? std::string() : path.substr(first, last - first + 1);
    if (path.empty())
        return 2;
    // With a browser the password is the browser's cookie key, unless the settings name one.
    std::string password = settings.password;
    if (settings.browser && !settings.passwordSet)
        password = ViewshellLibrary::Get().Loaded() ? ViewshellLibrary::Get().ExtractCefEncryptionKey() : std::string();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << password;
    return file ? 0 : 1;
}

// Closes the browser as on the add-on's "exit", asked again until the engine has ended (a
// browser still being made closes too); one that has not closed within the bound ends the
// bridge at once (the next start removes what its engine left).
void CloseInOrder(BridgeListener& listener, const std::string& folder, const std::string& after)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(HostGoneCloseMs);
    while (!listener.HasEnded())
    {
        if (std::chrono::steady_clock::now() >= deadline)
        {
            AppendLog(folder, "the browser did not close within " + std::to_string(HostGoneCloseMs) + " ms " + after +
                                  ": ending now");
            std::_Exit(HostGoneExitCode);
        }
        listener.CloseBrowser();
        std::this_thread::sleep_for(std::chrono::milliseconds(HostGoneLookMs));
    }
}

// The browser on this thread, the long poll on another; IPC_CEF_FINISHED once it ended. When
// the host ends first, however it ends, the browser closes as on the add-on's "exit", so that
// its engine ends in order and removes what it made; one that has not closed within the
// bound ends the bridge at once (the next start removes what its engine left).
int RunBrowser(const std::string& line, const std::string& token, const Settings& settings, const std::string& folder,
               BridgeConnection& bridge)
{
    const ViewshellLibrary& viewshell = ViewshellLibrary::Get();
    if (!viewshell.Loaded())
    {
        std::cerr << "bridge: no browser: " << viewshell.GetError() << std::endl;
        return 7;
    }
    // The settings file the launch names (the host's).
    const CEFLaunchParameters parameters = CEFLaunchParameters::FromCommandLine(line, token);
    Config_Default::Initialize(parameters.config);
    // A host that asks its dialogs itself listens for them (the stand-in host, on its console).
    const std::string hostDialogs = DialogRelay::FindHostSocket(static_cast<pid_t>(parameters.pid));
    if (!hostDialogs.empty())
        InstallHostDialogs(hostDialogs, static_cast<pid_t>(parameters.pid));
    else
        InstallGtkDialogs();
    // Without a password of its own the bridge hands over the engine's cookie key, as
    // --get-password does.
    BridgeListener listener(parameters, bridge,
                            settings.passwordSet ? settings.password : std::string(),
                            [folder](const std::string& text) { AppendLog(folder, text); });
    listener.SetFetchTimeoutMs(settings.fetchTimeoutMs);
    const HostWatch host(parameters.pid, [&listener, &bridge, folder] {
        AppendLog(folder, "host ended: closing the browser");
        bridge.StopListening();
        CloseInOrder(listener, folder, "of its host's end");
    });
    // A Ctrl-C, a logout or a closed terminal closes the browser as the add-on's "exit" does:
    // the page's last writes are kept, and the add-on hears of the end.
    const StopSignals stop([&listener, folder](int signal) {
        AppendLog(folder, "stop signal " + std::to_string(signal) + ": closing the browser");
        CloseInOrder(listener, folder, "of the stop signal");
    });
    std::thread poll([&listener, &bridge, &settings, folder] {
        int failures = 0;
        while (!listener.HasEnded() && !bridge.IsListeningStopped() && failures < MaxFailedPolls)
        {
            MultipartBody event;
            std::string answer;
            const int status = bridge.Send("IPC_LISTEN", nullptr, &answer, &event);
            if (status != 200)
            {
                ++failures;
                std::this_thread::sleep_for(std::chrono::milliseconds(FailedPollPauseMs));
                continue;
            }
            failures = 0;
            if (event.GetParts().empty())
                continue; // "KeepAlive"
            const std::string name = event.GetPartData(L"event");
            AppendLog(folder, "event " + name + " tool=[" + event.GetPartData(L"tool") + "]");
            if (name == "open tool")
                listener.OpenTool(event.GetPartData(L"tool"));
            else if (name == "config")
                listener.ReloadTool();
            else if (name == "exit" && settings.misbehaviour != "ignore-exit")
            {
                listener.CloseBrowser();
                return;
            }
        }
    });
    char program[] = "Korvex Tools";
    char* argv[] = {program, nullptr};
    CefMainArgs args(1, argv);
    const int result = viewshell.StartViewshell(listener, args);
    AppendLog(folder, "browser ended " + std::to_string(result));
    // The poll uses the listener and the connection: it ends before they go.
    bridge.StopListening();
    poll.join();
    // A host that has gone hears nothing (another program may have its port by now).
    if (!host.HostEnded())
        bridge.Send("IPC_CEF_FINISHED", nullptr);
    return result;
}

int Run(const std::string& line, const Settings& settings, const std::string& folder)
{
    if (settings.misbehaviour == "exit-early")
        return 3;
    const CEFLaunchLine fields(line);
    std::string token = fields.Parameter("token");
    if (token == "stdin" && !std::getline(std::cin, token))
        return 4;
    const pid_t hostId = static_cast<pid_t>(std::strtol(fields.Parameter("pid").c_str(), nullptr, 10));
    if (settings.misbehaviour == "silent")
    {
        const HostWatch host(hostId, {});
        while (!host.HostEnded())
            std::this_thread::sleep_for(std::chrono::milliseconds(HostGoneLookMs));
        return HostGoneExitCode;
    }
    BridgeConnection bridge("http://" + fields.Parameter("server") + ":" + fields.Parameter("port"), token);
    // Waits the settings shorten below the HTTP client's floor are taken as they stand.
    for (const int waitMs : {settings.commandTimeoutMs, settings.hostWaitMs})
    {
        if (waitMs > 0 && waitMs < HTTPConnector::GetMinimumRequestTimeoutMs())
            HTTPConnector::SetMinimumRequestTimeoutMs(waitMs);
    }
    if (settings.commandTimeoutMs > 0)
        bridge.SetCommandTimeoutMs(settings.commandTimeoutMs);
    if (settings.hostWaitMs > 0)
        bridge.SetHostWaitMs(settings.hostWaitMs);
    if (settings.browser)
        return RunBrowser(line, token, settings, folder, bridge);

    const HostWatch host(hostId, [&bridge, folder] {
        AppendLog(folder, "host ended");
        bridge.StopListening();
    });
    const StopSignals stop([&bridge, folder](int signal) {
        AppendLog(folder, "stop signal " + std::to_string(signal));
        bridge.StopListening();
    });
    MultipartBody handles;
    handles.AddPart(L"window_handle", std::to_wstring(::getpid()));
    handles.AddPart(L"storage_password", settings.password);
    if (bridge.Send("IPC_HANDLES", &handles) != 200)
        return 5;
    AppendLog(folder, "reported " + std::to_string(::getpid()));

    int failures = 0;
    while (failures < MaxFailedPolls && !host.HostEnded() && stop.Signal() == 0)
    {
        std::string answer;
        MultipartBody event;
        const int status = bridge.Send("IPC_LISTEN", nullptr, &answer, &event);
        if (status != 200)
        {
            ++failures;
            std::this_thread::sleep_for(std::chrono::milliseconds(FailedPollPauseMs));
            continue;
        }
        failures = 0;
        if (event.GetParts().empty())
            continue; // "KeepAlive"
        std::string text = "event";
        for (const auto& part : event.GetParts())
            text += " " + std::string(part.first.begin(), part.first.end()) + "=[" + part.second.data + "]";
        AppendLog(folder, text);
        if (event.GetPartData(L"event") == "exit" && settings.misbehaviour != "ignore-exit")
        {
            bridge.Send("IPC_CEF_FINISHED", nullptr);
            return 0;
        }
    }
    if (stop.Signal() != 0 && !host.HostEnded())
    {
        // Ended in order: the add-on hears of it as of a browser that closed.
        bridge.Send("IPC_CEF_FINISHED", nullptr);
        AppendLog(folder, "ended on stop signal " + std::to_string(stop.Signal()));
        return 0;
    }
    return host.HostEnded() ? HostGoneExitCode : 6;
}
} // namespace

int main(int argc, char** argv)
{
    std::string line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + std::string(argv[i]);
    // Beside the name it was started by (a link to this program counts as its own folder).
    const std::string folder = FolderOf(argc > 0 ? argv[0] : "");
    const Settings settings = ReadSettings(folder);
    // The host's machine-wide data folder.
    if (const char* root = std::getenv("KORVEX_ROOT"))
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(root));
    if (const char* own = std::getenv("KORVEX_USER_DATA"))
        CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(own));
    if (line.rfind("--get-password", 0) == 0)
        return WritePassword(line, settings);
    AppendLog(folder, "pid " + std::to_string(::getpid()));
    AppendLog(folder, "started " + line);
    return Run(line, settings, folder);
}
