// The stand-in host: drives the common library the way a host's add-on module does. Its
// add-on runs host calls on the main thread, which waits on the add-on's message window
// and on SIGINT/SIGTERM/SIGHUP; the add-on's local server serves on the loopback interface,
// every route behind the access token the host prints (which keeps working for the host's
// life; the browser gets tokens of its own). Without --server the host contacts nothing
// outside this machine. Dialogs are asked on the console, its browser's too (unless
// --dialogs screen leaves those to the browser's own windows).
//
//   korvex_standin_host [--port FIRST] [--range COUNT] [--cert CERT.pem --key KEY.pem] [--root DIR]
//                       [--user-data DIR] [--model MODEL.json] [--open-tool TOOL] [--server URL]
//                       [--dialogs console|screen] [--help]
#include "Addon/AddOnLogic.h"
#include "Addon/AddonBase.h"
#include "Addon/FileHandler.h"
#include "CUtils.h"
#include "Config.h"
#include "DialogRelay.h"
#include "KorvexBuiltPaths.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "StandinAttributeHandler.h"
#include "StandinElementHandler.h"
#include "StandinProjectSettings.h"
#include "StandinStatusHandler.h"
#include "json/JsonUtils.h"
#include "platform/ConsoleInput.h"
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "ui/NativeProgressWindow.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <json/json.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace
{
// The host's port range: the first free port of FirstPort ... FirstPort + PortRange - 1.
constexpr int DefaultFirstPort = 48080;
constexpr int DefaultPortRange = 20;
const char* const ServerName = "Korvex stand-in host";
// How long the host takes at most to end once its main loop has stopped (the server's stop,
// the browser's close, the add-on's end): a worker still waiting then for something that
// never comes (a file system that stopped answering) must not keep the host for good.
constexpr int DefaultStopBoundMs = 20000;
const wchar_t* const MainWindowTitle = L"Korvex stand-in host";

// Answers a small JSON object at once: the liveness probe of the web UI and the
// throughput measure of the benchmark.
class PingHandler : public MHTTPRequestHandler
{
public:
    PingHandler()
    {
        Json::Value value(Json::objectValue);
        value["status"] = "ok";
        value["server"] = ServerName;
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        m_body = Json::writeString(builder, value);
    }

    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondHttp(m_body, 200, "application/json", "");
    }

private:
    std::string m_body;
};

// The same answer through the host's main thread, whose step only hands back a value the
// worker then writes: the cost of the hand-off alone (worker, main thread, worker).
class MainThreadPingHandler : public MHTTPRequestHandler
{
public:
    MainThreadPingHandler()
    {
        m_answer["status"] = "ok";
        m_answer["server"] = ServerName;
    }

    void HandleRequest(HTTPRequest& request) override
    {
        request.RespondJson(std::make_unique<Answer>(m_answer), 200, "");
    }

private:
    // The handler's own value, written when the answer is sent.
    class Answer : public HTTPRequest::JsonAnswer
    {
    public:
        explicit Answer(const Json::Value& value) : m_value(value) {}
        void Write(std::string& body, int& /*code*/) override { JsonUtils::WriteCompact(m_value, body); }

    private:
        const Json::Value& m_value;
    };

    Json::Value m_answer{Json::objectValue};
};

// The queue's own figures since the last reading, answered on the worker (for the
// benchmark): the hand-off round trip of records a worker waited for, how long records and
// requests' later steps waited before the main thread took them and how long it ran them;
// durations in microseconds.
class MainThreadTimingHandler : public MHTTPRequestHandler
{
public:
    explicit MainThreadTimingHandler(AddonBase& addon) : m_addon(addon), m_last(addon.GetMainThreadTiming()) {}

    void HandleRequest(HTTPRequest& request) override
    {
        const AddonBase::MainThreadTiming now = m_addon.GetMainThreadTiming();
        Json::Value answer(Json::objectValue);
        {
            std::lock_guard<std::mutex> lock(m_lock);
            answer["requests"] = Json::UInt64(now.requests - m_last.requests);
            answer["steps"] = Json::UInt64(now.steps - m_last.steps);
            answer["busyMicroseconds"] = Json::UInt64(now.totalMicroseconds - m_last.totalMicroseconds);
            answer["roundTrip"] = Figures(now.roundTrip, m_last.roundTrip);
            answer["recordWait"] = Figures(now.recordWait, m_last.recordWait);
            answer["stepWait"] = Figures(now.stepWait, m_last.stepWait);
            answer["recordHold"] = Figures(now.recordHold, m_last.recordHold);
            answer["stepHold"] = Figures(now.stepHold, m_last.stepHold);
            m_last = now;
        }
        answer["queuedRecords"] = Json::UInt64(now.queuedRecords);
        answer["queuedSteps"] = Json::UInt64(now.queuedSteps);
        std::string body;
        JsonUtils::WriteCompact(answer, body);
        request.RespondHttp(body, 200, "application/json", "");
    }

private:
    static Json::Value Figures(LatencyHistogram since, const LatencyHistogram& earlier)
    {
        since -= earlier;
        Json::Value figures(Json::objectValue);
        figures["count"] = Json::UInt64(since.GetCount());
        figures["p50"] = static_cast<double>(since.GetPercentile(0.5)) / 1000;
        figures["p99"] = static_cast<double>(since.GetPercentile(0.99)) / 1000;
        return figures;
    }

    AddonBase& m_addon;
    std::mutex m_lock;
    AddonBase::MainThreadTiming m_last;
};

// Equal texts, in a time that does not depend on where they differ.
bool SameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    volatile unsigned char difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

// The host application: its main window, its model, and the add-on it loaded.
class StandinAddon : public AddonBase
{
public:
    explicit StandinAddon(Json::Value model)
        : AddonBase(true, true, 0, KXVersion(1, 0, 0, "")), m_model(std::move(model)),
          m_hostToken(CUtils::GetRandomASCIIString(BrowserTokenLength, 62))
    {
    }

    // The token the host prints for its user (curl, scripts): it admits requests on every
    // route but the browser's own for the host's whole life, whatever browsers start
    // meanwhile (each gets a token of its own, which replaces the one before).
    const std::string& GetHostToken() const { return m_hostToken; }

    void ReceivedRequest(HTTPRequest& request) override
    {
        if (request.GetURI().GetLocalPart() != BrowserPath &&
            SameSecret(request.GetHeaders().GetHeader(AccessTokenHeader), m_hostToken))
        {
            HTTPServer::ReceivedRequest(request);
            return;
        }
        AddonBase::ReceivedRequest(request);
    }

    // The browser process ended (it said so, or the host saw it end).
    void AddonFinished() override
    {
        std::cout << "The browser ended." << std::endl;
        AddonBase::AddonFinished();
    }

    // Workers read the host's token and model until the server has stopped.
    ~StandinAddon() override
    {
        StopServices();
        WindowSystem::Destroy(m_mainWindow);
    }

    void Start(int firstPort, int portRange, const std::string& certificate, const std::string& key,
               const std::string& server)
    {
        m_mainWindow = WindowSystem::Create(0, nullptr, MainWindowTitle, true);
        InitAddon(m_mainWindow, "standin", "", server.c_str(), false);
        InitServer(firstPort, portRange, certificate.data(), static_cast<int>(certificate.size()), key.data(),
                   static_cast<int>(key.size()));
    }

    const Json::Value& GetModel() const { return m_model; }

    // What the disk of the library's temporary folder keeps free, whatever request bodies
    // and the file routes' copies take.
    void KeepFree(int64_t bytes)
    {
        HTTPInputStream::Limits requests = GetRequestLimits();
        requests.spoolMinFreeBytes = bytes;
        SetRequestLimits(requests);
        CopyLimits files = GetFileHandler()->GetLimits();
        files.minFreeBytes = bytes;
        GetFileHandler()->SetLimits(files);
    }

    // The status routes and the attributes serve the model; the add-on's data stays the
    // base's files in the user's folder under the root.
    StatusHandlerBase* InitStatusHandler() override { return new StandinStatusHandler(*this, m_model); }
    AttributeHandlerBase* InitAttributeHandler() override { return new StandinAttributeHandler(m_model, this); }
    ElementHandlerBase* InitElementHandler() override { return new StandinElementHandler(m_model); }

protected:
    void OnBeforeBrowserStart() override {}
    void OnProcessCompleted() override {}

    // The host's import of a folder handed over by the web UI: the folder is prepared
    // and its files are listed; the host accepts them without a message.
    bool DoProcessFilesOfDirectory(const std::wstring& folder, std::wstring& /*resultText*/,
                                   MKXProgressListener* /*listener*/) override
    {
        PreprocessDirectory(folder);
        std::vector<std::wstring> files;
        CUtils::GetFilesInDirectory(files, folder);
        std::cout << "Processing files:" << std::endl;
        for (const std::wstring& file : files)
            std::cout << "  " << UserInterface::ConsoleText(CUtils::GetFileNameFromPath(file)) << std::endl;
        return true;
    }

    bool DoRavelcourtExportRRFFile() override
    {
        std::cout << "Exporting the RRF file." << std::endl;
        return true;
    }

    // The export asked for from a worker thread arrives here, on the main thread.
    int HandleCustomUserMessage(UserMessage code, int value, void* data) override
    {
        if (code == MessageExportRRFFile)
            return DoRavelcourtExportRRFFile() ? 1 : 0;
        return AddonBase::HandleCustomUserMessage(code, value, data);
    }

    void InitAdditionalHandlers(std::vector<MHTTPRequestHandler*>& handlers) override
    {
        handlers.push_back(new PingHandler());
        RegisterRequestHandler(*handlers.back(), L"ping");
        handlers.push_back(new MainThreadPingHandler());
        RegisterRequestHandler(*handlers.back(), L"ping/main", HTTPRoute::FlagFilter);
        handlers.push_back(new MainThreadTimingHandler(*this));
        RegisterRequestHandler(*handlers.back(), L"ping/main/timing");
    }

    CProgressWindowBase* CreateProgressWindow(void* mainWindow) override
    {
        return new NativeProgressWindow(*this, mainWindow, MainWindowTitle);
    }

private:
    // Changed by the page (selection, attributes, elements) on the main thread only.
    Json::Value m_model;
    void* m_mainWindow = nullptr;
    const std::string m_hostToken;
};

// A loopback port that is bound and never listens (kept for the host's life, so no one
// else takes it): the maker's services when --server names none, so that the start-up work
// (plug-in updates, tool pages by name) reaches nothing outside this machine.
std::string ClosedLoopbackUrl(int& descriptor)
{
    descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (descriptor < 0 || ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return std::string();
    return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
}

struct Options
{
    int firstPort = DefaultFirstPort;
    int portRange = DefaultPortRange;
    std::string certificateFile;
    std::string keyFile;
    std::string root;
    std::string userData; // empty: the user's own data folder in the home
    std::string model = KORVEX_STANDIN_SAMPLE_MODEL;
    std::string openTool; // opened in the browser once the server runs
    std::string server; // the maker's services; empty: none (a closed loopback port)
    int workerIdleMs = HTTPServer::DefaultWorkerIdleMs;
    int minFreeMiB = static_cast<int>(CopyLimits::DefaultMinFreeBytes >> 20);
    int stopBoundMs = DefaultStopBoundMs;
    // The browser's dialogs on the host's console (else in the browser's own windows).
    bool consoleDialogs = true;
};

void PrintUsage(std::ostream& out)
{
    out << "usage: korvex_standin_host [--port FIRST] [--range COUNT] [--cert CERT.pem --key KEY.pem]\n"
        << "                           [--root DIR] [--user-data DIR] [--model MODEL.json]\n"
        << "                           [--open-tool TOOL] [--server URL]\n"
        << "  --port   first port to try (default " << DefaultFirstPort << "; 0: the system chooses)\n"
        << "  --range  number of ports to try, negative to probe downwards, 0 for the first port\n"
        << "           only (default " << DefaultPortRange << ")\n"
        << "  --cert, --key  serve TLS with this certificate (chain) and private key (PEM)\n"
        << "  --root   the machine-wide data folder (default /var/lib)\n"
        << "  --user-data  the user's own data folder: the user's key, and what is the user's alone\n"
        << "           where the root cannot keep it (default ~/.local/share/Korvex)\n"
        << "  --model  the host's model (default the sample model beside the sources)\n"
        << "  --open-tool  opens the tool in the browser (an address such as client://ui/index.html)\n"
        << "  --server the address of the maker's services (plug-in server, tool pages; default\n"
        << "           none: nothing outside this machine is contacted)\n"
        << "  --worker-idle-ms  how long an idle worker of the server stays (default "
        << HTTPServer::DefaultWorkerIdleMs << ")\n"
        << "  --min-free-mib  what the disk of the root keeps free whatever uploads, file jobs\n"
        << "           and the browser's exports take, in MiB (default "
        << (CopyLimits::DefaultMinFreeBytes >> 20) << ")\n"
        << "  --stop-bound-ms  how long the host may take to end after a stop signal before it\n"
        << "           ends at once, with status 1 (default " << DefaultStopBoundMs << ")\n"
        << "  --dialogs  where the browser's dialogs (the page's folder and save dialogs, the\n"
        << "           certificate choice, its message boxes) are asked: console (default), as the\n"
        << "           host's own, or screen, in the browser's windows\n"
        << "  --help   print this text\n";
}

// The ports a range covers, as the refusal names them.
std::string PortsText(int firstPort, int portRange)
{
    if (portRange == 0 || portRange == 1 || portRange == -1)
        return "on port " + std::to_string(firstPort);
    const int last = firstPort + portRange + (portRange > 0 ? -1 : 1);
    return "on the ports " + std::to_string(firstPort) + " to " + std::to_string(last);
}

bool ParseInt(const std::string& text, int& value)
{
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || parsed < -65536 || parsed > 65536)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

enum class Parsed
{
    Run,
    Help,
    Wrong,
};

Parsed ParseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string name = argv[i];
        if (name == "--help" || name == "-h")
            return Parsed::Help;
        if (i + 1 >= argc)
            return Parsed::Wrong;
        const std::string value = argv[++i];
        if (name == "--port")
        {
            if (!ParseInt(value, options.firstPort))
                return Parsed::Wrong;
        }
        else if (name == "--range")
        {
            if (!ParseInt(value, options.portRange))
                return Parsed::Wrong;
        }
        else if (name == "--cert")
            options.certificateFile = value;
        else if (name == "--key")
            options.keyFile = value;
        else if (name == "--root")
            options.root = value;
        else if (name == "--user-data")
            options.userData = value;
        else if (name == "--model")
            options.model = value;
        else if (name == "--open-tool")
            options.openTool = value;
        else if (name == "--server")
            options.server = value;
        else if (name == "--worker-idle-ms")
        {
            if (!ParseInt(value, options.workerIdleMs) || options.workerIdleMs < 1)
                return Parsed::Wrong;
        }
        else if (name == "--min-free-mib")
        {
            if (!ParseInt(value, options.minFreeMiB) || options.minFreeMiB < 0)
                return Parsed::Wrong;
        }
        else if (name == "--stop-bound-ms")
        {
            if (!ParseInt(value, options.stopBoundMs) || options.stopBoundMs < 1)
                return Parsed::Wrong;
        }
        else if (name == "--dialogs")
        {
            if (value != "console" && value != "screen")
                return Parsed::Wrong;
            options.consoleDialogs = value == "console";
        }
        else
            return Parsed::Wrong;
    }
    return options.certificateFile.empty() == options.keyFile.empty() ? Parsed::Run : Parsed::Wrong;
}

// The numeric address as it goes into a URL ("127.0.0.1", "[::1]"): the name "localhost"
// may lead a client to the other address family, where nothing listens.
std::string UrlHost(const Network::NetAddress& address)
{
    char text[INET6_ADDRSTRLEN] = {};
    const bool ipv6 = address.GetType() == Network::NetAddress::IPv6;
    if (inet_ntop(ipv6 ? AF_INET6 : AF_INET, address.GetBytes(), text, sizeof text) == nullptr)
        return "localhost";
    return ipv6 ? "[" + std::string(text) + "]" : std::string(text);
}

bool ReadFile(const std::string& path, std::string& bytes)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return false;
    std::ostringstream content;
    content << file.rdbuf();
    bytes = content.str();
    return true;
}

bool LoadModel(const std::string& path, Json::Value& model)
{
    std::string text;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    return ReadFile(path, text) && reader->parse(text.data(), text.data() + text.size(), &model, &errors) &&
           model.isObject();
}

// What the progress window of a long operation shows, as it changes.
void PrintProgress(const UserInterface::ProgressWindowState& state)
{
    if (!state.visible)
    {
        std::cout << "Progress: hidden" << std::endl;
        return;
    }
    std::cout << "Progress: " << UserInterface::ConsoleText(state.title) << " - "
              << UserInterface::ConsoleText(state.label) << " " << state.position / 10 << "%" << std::endl;
}

// The console's dialogs, one at a time whichever thread asks.
std::mutex g_consoleLock;
std::thread::id g_mainThread;

// Open once the stop has answered the host calls queued on the main thread as stopped.
class StopGate
{
public:
    void Open()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Bounded by the add-on's stop, which waits for nothing the main thread holds.
    void WaitOpen()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_open = false;
};
StopGate g_queueStopped;

UserInterface::Answer AskOnTheConsole(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    {
        std::lock_guard<std::mutex> lock(g_consoleLock);
        answer = UserInterface::AskOnConsole(request);
    }
    // A dialog of a host call that the stop cancelled returns once the calls queued behind
    // that one are answered as stopped: none of them runs first.
    if (ConsoleInput::Standard().IsCancelled() && std::this_thread::get_id() == g_mainThread)
        g_queueStopped.WaitOpen();
    return answer;
}

// Takes the stop signals on a thread of its own, while the main thread works: a host call
// under way runs to its end (a dialog it waits for on the console is cancelled), but those
// queued behind it are answered at once as stopped (the add-on's queue stops) rather than
// run first, and the main loop then ends.
class StopWatcher
{
public:
    StopWatcher(StandinAddon& addon, int signals)
        : m_addon(addon), m_signals(signals), m_stopped(::eventfd(0, EFD_CLOEXEC)),
          m_quit(::eventfd(0, EFD_CLOEXEC))
    {
        if (m_stopped < 0 || m_quit < 0)
        {
            Close();
            throw std::runtime_error("Cannot wait for signals");
        }
        m_thread = std::thread([this] { Run(); });
    }

    ~StopWatcher()
    {
        Notify(m_quit);
        m_thread.join();
        Close();
    }

    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // Readable once the stop came.
    int GetDescriptor() const { return m_stopped; }
    // The signal that stopped the host; -1 when it could not be read.
    int GetSignal() const { return m_signal; }

private:
    void Run()
    {
        pollfd sources[2] = {{m_signals, POLLIN, 0}, {m_quit, POLLIN, 0}};
        for (;;)
        {
            if (::poll(sources, 2, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                break;
            }
            if (sources[1].revents != 0)
                return;
            if (sources[0].revents != 0)
            {
                signalfd_siginfo received = {};
                if (::read(m_signals, &received, sizeof received) == sizeof received)
                    m_signal = static_cast<int>(received.ssi_signo);
                break;
            }
        }
        // A dialog waiting on the console is answered as its user's cancel, and none asks
        // there any more: the stop runs as it does without one (also where a worker's dialog
        // would hold the end of the plug-in start-up work).
        ConsoleInput::Standard().Cancel();
        m_addon.StopConcurrentServices();
        g_queueStopped.Open();
        Notify(m_stopped);
    }

    static void Notify(int descriptor)
    {
        const uint64_t one = 1;
        while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }

    void Close()
    {
        for (const int descriptor : {m_stopped, m_quit})
            if (descriptor >= 0)
                ::close(descriptor);
    }

    StandinAddon& m_addon;
    const int m_signals;
    const int m_stopped;
    const int m_quit;
    std::atomic<int> m_signal{-1};
    std::thread m_thread;
};

// Bounds the host's end: started once the main loop has stopped, it ends the process at once
// when the rest of the stop has not finished within the bound.
class StopBound
{
public:
    explicit StopBound(int boundMs) : m_boundMs(boundMs), m_thread([this] { Run(); }) {}

    ~StopBound()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_finished = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    StopBound(const StopBound&) = delete;
    StopBound& operator=(const StopBound&) = delete;

    void Start()
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_started = true;
        }
        m_changed.notify_all();
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait(lock, [this] { return m_started || m_finished; });
        if (m_changed.wait_for(lock, std::chrono::milliseconds(m_boundMs), [this] { return m_finished; }))
            return;
        std::cout.flush();
        std::cerr << "The stop did not end within " << m_boundMs << " ms: ending now." << std::endl;
        std::_Exit(1);
    }

    const int m_boundMs;
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_started = false;
    bool m_finished = false;
    std::thread m_thread;
};

// A dialog of the browser, asked as the host's own (recorded, then answered on the console).
UserInterface::Answer AskForTheBrowser(const UserInterface::Request& request)
{
    UserInterface::Answer answer;
    switch (request.kind)
    {
    case UserInterface::Kind::MessageBox:
        UserInterface::ShowMessage(request.title, request.text, request.icon);
        answer.accepted = true;
        break;
    case UserInterface::Kind::YesNoBox:
        answer.accepted = UserInterface::AskYesNo(request.title, request.text);
        break;
    case UserInterface::Kind::SaveFileDialog:
        answer = UserInterface::ShowSaveFileDialog(request.text, request.fileTypes, request.defaultExtension);
        break;
    case UserInterface::Kind::DirectoryPicker:
        answer = UserInterface::ShowDirectoryPicker(request.text, request.initialFolder);
        break;
    case UserInterface::Kind::ListChoice:
        answer = UserInterface::ShowListChoice(request.title, request.text, request.columns, request.rows);
        break;
    }
    return answer;
}

// The host's main loop: runs the add-on's window messages and the browser's dialogs until
// the stop comes.
int RunMainLoop(StandinAddon& addon, const StopWatcher& stop, DialogRelay::Server* dialogs)
{
    pollfd sources[3] = {{addon.GetMessageWindowDescriptor(), POLLIN, 0},
                         {stop.GetDescriptor(), POLLIN, 0},
                         {dialogs != nullptr ? dialogs->GetDescriptor() : -1, POLLIN, 0}};
    for (;;)
    {
        if (::poll(sources, 3, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (sources[1].revents != 0)
            return stop.GetSignal();
        if (sources[0].revents != 0)
            addon.DispatchWindowMessages();
        if (dialogs != nullptr && sources[2].revents != 0)
            dialogs->AnswerWaiting(&AskForTheBrowser);
    }
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    switch (ParseOptions(argc, argv, options))
    {
    case Parsed::Help:
        PrintUsage(std::cout);
        return 0;
    case Parsed::Wrong:
        PrintUsage(std::cerr);
        return 2;
    case Parsed::Run:
        break;
    }
    std::string certificate;
    std::string key;
    if (!options.certificateFile.empty() &&
        (!ReadFile(options.certificateFile, certificate) || !ReadFile(options.keyFile, key)))
    {
        std::cerr << "Cannot read the certificate or the key file.\n";
        return 2;
    }
    Json::Value model;
    if (!LoadModel(options.model, model))
    {
        std::cerr << "Cannot read the model " << options.model << ".\n";
        return 1;
    }
    if (!options.root.empty())
    {
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(options.root));
        // The browser process takes the same root.
        ::setenv("KORVEX_ROOT", options.root.c_str(), 1);
    }
    if (!options.userData.empty())
    {
        CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(options.userData));
        // So does the bridge, which keeps the browser's data there when the root cannot.
        ::setenv("KORVEX_USER_DATA", options.userData.c_str(), 1);
    }
    // The user's settings live under the root, as the add-on's data does, in a folder of the
    // user's own; what the choice of that folder refused, where the data went instead and what
    // was carried over from an earlier release show on the console, as the log has them.
    Config::MakeUserDataDir();
    for (const std::string& notice : Config::GetUserDataDirNotices())
        std::cerr << UserInterface::ConsoleText(CUtils::StringUTF8ToWstring(notice)) << std::endl;
    Config_Default::Initialize(L"");
    // The open project's properties, kept in a project folder of the user's own, as a host
    // keeps them in the user's project (a folder under the root that others may write would
    // hand the user's project to them, and theirs to the user).
    std::string whyNoProject;
    const std::string project = StandinProjectSettings::UsersProjectFolder(whyNoProject);
    if (project.empty())
        std::cerr << "The project properties cannot be kept: " << whyNoProject << std::endl;
    StandinProjectSettings::Install(project.empty() ? std::string() : project + "/properties.xml");
    g_mainThread = std::this_thread::get_id();
    UserInterface::SetAnswerer(&AskOnTheConsole);
    UserInterface::SetCredentialsAnswerer(
        [](const UserInterface::CredentialsRequest& request) { return UserInterface::AskCredentialsOnConsole(request); });
    UserInterface::SetProgressObserver(&PrintProgress);

    // Every thread the library starts inherits this mask, so the signals reach the
    // main loop's descriptor.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Its terminal going away stops it as a stop does: the browser closes in order.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const int signals = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signals < 0)
    {
        std::cerr << "Cannot wait for signals.\n";
        return 1;
    }

    int closedPort = -1;
    if (options.server.empty())
    {
        options.server = ClosedLoopbackUrl(closedPort);
        if (options.server.empty())
        {
            std::cerr << "No loopback port to stand for the maker's services.\n";
            return 1;
        }
    }

    int stopSignal = -1;
    StopBound stopBound(options.stopBoundMs);
    // The browser the add-on starts asks its dialogs here, on the console: it finds the socket
    // by this process's id.
    std::unique_ptr<DialogRelay::Server> dialogs;
    if (options.consoleDialogs)
    {
        dialogs = std::make_unique<DialogRelay::Server>();
        if (!dialogs->IsListening())
        {
            std::cerr << "No socket for the browser's dialogs.\n";
            ::close(signals);
            return 1;
        }
    }
    try
    {
        auto addon = std::make_unique<StandinAddon>(std::move(model));
        addon->SetWorkerIdleMs(options.workerIdleMs);
        addon->Start(options.firstPort, options.portRange, certificate, key, options.server);
        addon->KeepFree(static_cast<int64_t>(options.minFreeMiB) << 20);
        const std::vector<Network::NetAddress> addresses = addon->GetLocalAddresses();
        if (addresses.empty())
        {
            std::cerr << "No free port " << PortsText(options.firstPort, options.portRange)
                      << (certificate.empty() ? "" : ", or the certificate and key were refused") << ".\n";
            return 1;
        }
        std::cout << "Korvex stand-in host serving on " << (certificate.empty() ? "http" : "https") << "://"
                  << UrlHost(addresses.front()) << ":" << addresses.front().GetPort() << "/" << std::endl;
        std::cout << "Access token: " << addon->GetHostToken() << std::endl;
        if (!options.openTool.empty())
        {
            const int opened = addon->GetAddOnLogic()->RunCEFCommand(options.openTool);
            std::cout << "Browser " << (opened == 0 ? "opened " : "failed to open ") << options.openTool << " (window "
                      << reinterpret_cast<uintptr_t>(addon->GetAddOnLogic()->GetBridgeWindowHandle()) << ")"
                      << std::endl;
        }

        {
            const StopWatcher stop(*addon, signals);
            stopSignal = RunMainLoop(*addon, stop, dialogs.get());
        }
        std::cout << "Stopping on signal " << stopSignal << "." << std::endl;
        stopBound.Start();
        // The main loop answers no more dialogs: what the browser asks while it closes is
        // cancelled.
        dialogs.reset();
        // The browser closes as its user would close it, so that its engine ends in order and
        // leaves nothing behind; the add-on ends it only when it has not closed in time.
        addon->CloseCefWindow();
        const AddonBase::MainThreadTiming timing = addon->GetMainThreadTiming();
        std::cout << "Main thread: " << timing.requests << " requests in " << timing.steps << " steps, "
                  << (timing.requests == 0 ? 0 : timing.totalMicroseconds / timing.requests)
                  << " us per request on average, " << timing.longestMicroseconds << " us at most in one step."
                  << std::endl;
        addon.reset();
    }
    catch (const std::exception& e)
    {
        std::cerr << "Korvex stand-in host failed: " << e.what() << "\n";
        ::close(signals);
        return 1;
    }
    ::close(signals);
    return stopSignal > 0 ? 0 : 1;
}
