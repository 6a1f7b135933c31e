// The stand-in bridge: the browser process as the add-on sees it, without a browser. It
// reads its launch parameters by name from its command line and its access token from
// its standard input, reports its window (its process id) and the storage password on
// the route "cef", long-polls for events, appends each to "standin_bridge.log" beside
// itself and ends on "exit". Run with --get-password --output="<path>" it writes the
// password bytes to the file and ends.
//
// "standin_bridge.json" beside it may set "password" (the bytes, default
// "standin-password") and "misbehaviour": "exit-early" (ends before reporting), "silent"
// (never reports, runs until ended) or "ignore-exit" (polls on after "exit").

#include "Network/HTTPConnector.h"
#include "Network/MultipartBody.h"

#include <json/reader.h>
#include <json/value.h>

#include <chrono>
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

struct Settings
{
    std::string password = DefaultPassword;
    std::string misbehaviour;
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
    settings.password = root.get("password", DefaultPassword).asString();
    settings.misbehaviour = root.get("misbehaviour", "").asString();
    return settings;
}

// The value of name=[value] in the joined command line; empty when absent.
std::string Parameter(const std::string& line, const std::string& name)
{
    const std::string opening = name + "=[";
    size_t start = 0;
    while ((start = line.find(opening, start)) != std::string::npos)
    {
        if (start == 0 || line[start - 1] == ' ')
            break;
        start += opening.size();
    }
    if (start == std::string::npos)
        return std::string();
    start += opening.size();
    const size_t end = line.find(']', start);
    return end == std::string::npos ? std::string() : line.substr(start, end - start);
}

void AppendLog(const std::string& folder, const std::string& text)
{
    std::ofstream log(folder + "/standin_bridge.log", std::ios::app | std::ios::binary);
    log << text << '\n';
}

class Bridge
{
public:
    Bridge(std::string url, std::string token) : m_url(std::move(url)), m_token(std::move(token)) {}

    // Sends one command; the answer's status, or -1 when the add-on cannot be reached.
    int Send(const std::string& command, const MultipartBody* body, std::string* answer = nullptr,
             MultipartBody* parts = nullptr)
    {
        try
        {
            HTTPConnector connector(URI(m_url), nullptr);
            connector.SetNoProxy();
            connector.AddHeader("X-Korvex-Access-Token", m_token);
            connector.AddHeader("X-Korvex-CEF-Command", command);
            if (body != nullptr)
                connector.AddMultipartData(*body);
            else
                connector.SetRequestMethod("GET");
            const int status = connector.GetResponseCode();
            if (answer != nullptr)
                *answer = connector.GetReceivedBody();
            // An event is a form body; "KeepAlive" is none.
            if (parts != nullptr && status == 200)
                connector.GetMultipartBody(*parts);
            return status;
        }
        catch (const std::exception& e)
        {
            std::cerr << "standin bridge: " << command << ": " << e.what() << std::endl;
            return -1;
        }
    }

private:
    std::string m_url;
    std::string m_token;
};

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
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << settings.password;
    return file ? 0 : 1;
}

int Run(const std::string& line, const Settings& settings, const std::string& folder)
{
    if (settings.misbehaviour == "exit-early")
        return 3;
    std::string token = Parameter(line, "token");
    if (token == "stdin" && !std::getline(std::cin, token))
        return 4;
    if (settings.misbehaviour == "silent")
    {
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    Bridge bridge("http://" + Parameter(line, "server") + ":" + Parameter(line, "port") + "/cef", token);

    MultipartBody handles;
    handles.AddPart(L"window_handle", std::to_wstring(::getpid()));
    handles.AddPart(L"storage_password", settings.password);
    if (bridge.Send("IPC_HANDLES", &handles) != 200)
        return 5;
    AppendLog(folder, "reported " + std::to_string(::getpid()));

    int failures = 0;
    while (failures < MaxFailedPolls)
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
    return 6;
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
    if (line.rfind("--get-password", 0) == 0)
        return WritePassword(line, settings);
    AppendLog(folder, "pid " + std::to_string(::getpid()));
    AppendLog(folder, "started " + line);
    return Run(line, settings, folder);
}
