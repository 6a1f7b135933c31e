#include "BridgeListener.h"
#include "BrowserWindow.h"

#include "CUtils.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "Network/ExchangeDeadline.h"
#include "Network/HTTPConnector.h"
#include "Network/NetworkExceptions.h"
#include "Network/Proxy.h"
#include "Network/Socket.h"
#include "Network/SocketFactory.h"
#include "platform/UserInterface.h"

#include <glib.h>

#include <cstdlib>
#include <iostream>
#include <limits>
#include <memory>

namespace
{
const wchar_t* const DialogTitle = L"Korvex Tools";
// How long a page icon may take when the engine names no time.
constexpr int FetchTimeoutMs = 5000;

std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// The status a host request gets when the add-on cannot be reached.
constexpr int32_t StatusUnreachable = 502;
// The status a host request gets when the add-on made no progress for the bound.
constexpr int32_t StatusNoProgress = 504;
// The add-on's answer when it took a request's result over.
constexpr int32_t StatusAccepted = 202;

// Commands the add-on answers only once it has the answer: a login its user gave, a plug-in
// package its user agreed to and it installed.
bool WaitsForHost(const std::string& command)
{
    return command == "IPC_AUTHENTICATE" || command == "IPC_PLUGIN";
}

// The long poll for events, which the add-on answers within its own bound.
bool IsLongPoll(const std::string& command)
{
    return command == "IPC_LISTEN";
}

void Fill(Korvec::RequestResult& result, int status, const std::wstring& message)
{
    const size_t length = std::min<size_t>(message.size(), 511);
    message.copy(result.message, length);
    result.message[length] = 0;
    result.status = status;
}
} // namespace

// ---- BridgeConnection --------------------------------------------------------------------

std::unique_ptr<HTTPConnector> BridgeConnection::Connect(const std::string& url, int timeoutMs) const
{
    std::unique_ptr<HTTPConnector> connector(new HTTPConnector(URI(url), nullptr));
    connector->SetNoProxy();
    connector->SetRequestTimeoutMs(timeoutMs);
    // The add-on tells that a long job moves on by interim answers, as many as the job takes;
    // its silence for the time-out ends the wait.
    connector->SetMaxInterimAnswers(std::numeric_limits<int>::max());
    connector->AddHeader("X-Korvex-Access-Token", m_token);
    return connector;
}

int BridgeConnection::CommandTimeoutMs(const std::string& command) const
{
    if (IsLongPoll(command))
        return LongPollMs + m_commandTimeoutMs;
    return WaitsForHost(command) ? m_hostWaitMs : m_commandTimeoutMs;
}

int BridgeConnection::Send(const std::string& command, const MultipartBody* body, std::string* answer,
                           MultipartBody* parts)
{
    try
    {
        const std::unique_ptr<HTTPConnector> connector =
            Connect(m_url, CommandTimeoutMs(command));
        // The long poll waits for the add-on's events until the bridge stops listening.
        std::unique_ptr<Network::ConnectorGroup::Member> listening;
        if (IsLongPoll(command))
            listening.reset(new Network::ConnectorGroup::Member(m_polls, *connector));
        connector->AddHeader("X-Korvex-CEF-Command", command);
        if (body != nullptr)
            connector->AddMultipartData(*body);
        else
            connector->SetRequestMethod("GET");
        const int status = connector->GetResponseCode();
        if (answer != nullptr)
            *answer = connector->GetReceivedBody();
        // An event is a form body; "KeepAlive" is none.
        if (parts != nullptr && status == 200)
            connector->GetMultipartBody(*parts);
        return status;
    }
    catch (const std::exception& e)
    {
        // A long poll ended because the bridge stopped listening is no failure.
        if (!IsLongPoll(command) || !m_polls.IsStopped())
            std::cerr << "bridge: " << command << ": " << e.what() << std::endl;
        return -1;
    }
}

int BridgeConnection::SendText(const std::string& command, const std::string& body)
{
    try
    {
        const std::unique_ptr<HTTPConnector> connector =
            Connect(m_url, CommandTimeoutMs(command));
        connector->AddHeader("X-Korvex-CEF-Command", command);
        connector->AddHeader("Content-Type", "text/plain; charset=utf-8");
        connector->AddStringData(body);
        return connector->GetResponseCode();
    }
    catch (const std::exception& e)
    {
        std::cerr << "bridge: " << command << ": " << e.what() << std::endl;
        return -1;
    }
}

int BridgeConnection::Post(const std::string& route, const MultipartBody* form, const std::string& text,
                           std::string& answer)
{
    try
    {
        const std::unique_ptr<HTTPConnector> connector = Connect(m_server + "/" + route, m_hostWaitMs);
        if (form != nullptr)
            connector->AddMultipartData(*form);
        else
        {
            connector->AddHeader("Content-Type", "text/plain; charset=utf-8");
            connector->AddStringData(text);
        }
        const int status = connector->GetResponseCode();
        answer = connector->GetReceivedBody();
        return status;
    }
    catch (const KXIOException& e)
    {
        std::cerr << "bridge: " << route << ": " << e.what() << std::endl;
        return e.GetErrorCode() == Network::Socket::ReceiveTimedOut ? NoProgress : Unreachable;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bridge: " << route << ": " << e.what() << std::endl;
        return Unreachable;
    }
}

// ---- BridgeListener ----------------------------------------------------------------------

BridgeListener::BridgeListener(CEFLaunchParameters parameters, BridgeConnection& connection, std::string password,
                               Log log)
    : m_parameters(std::move(parameters)), m_connection(connection), m_password(std::move(password)),
      m_log(std::move(log)), m_startTool(m_parameters.tool), m_startUrl(m_parameters.BuildToolUrl()),
      // The page joins its routes straight after the address: it ends in one "/".
      m_serverUrl("http://" + m_parameters.server + ":" + std::to_string(m_parameters.port) + "/"),
      m_cachePath(CookiesManager::GetCookiesPath()), m_downloads(CUtils::WstringToStringUTF8(CUtils::GetTempPathKX()))
{
}

BridgeListener::~BridgeListener()
{
    std::lock_guard<std::mutex> lock(m_handOverLock);
    for (std::thread& handOver : m_handOvers)
        handOver.join();
}

void BridgeListener::OnUiThread(std::function<void()> work)
{
    g_main_context_invoke(
        nullptr,
        +[](gpointer data) -> gboolean {
            std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(data));
            (*run)();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)));
}

void BridgeListener::LoadTool()
{
    const std::wstring url = W(m_parameters.BuildToolUrl());
    std::lock_guard<std::mutex> lock(m_controlLock);
    if (m_control != nullptr && !m_ended)
        m_control->LoadURL(url, std::string(), std::wstring());
}

void BridgeListener::OpenTool(const std::string& tool)
{
    OnUiThread([this, tool] {
        m_parameters.tool = tool;
        LoadTool();
        ShowWindow();
    });
}

void BridgeListener::ShowWindow()
{
    if (!m_ended && m_window != nullptr && BrowserWindow::Show(m_window))
        ReportWindowShown(true);
}

void BridgeListener::ReportWindowShown(bool shown)
{
    MultipartBody state;
    state.AddPart(L"window_shown", std::wstring(shown ? L"1" : L"0"));
    const int status = m_connection.Send("IPC_UPDATE", &state);
    m_log(std::string("window ") + (shown ? "shown" : "hidden") + " (" + std::to_string(status) + ")");
}

void BridgeListener::ReloadTool()
{
    OnUiThread([this] {
        const bool changed = ReloadConfig();
        m_log(std::string("settings reloaded") + (changed ? ", language " + m_parameters.language : ""));
        LoadTool();
    });
}

void BridgeListener::CloseBrowser()
{
    m_exiting = true;
    std::lock_guard<std::mutex> lock(m_controlLock);
    if (m_control != nullptr && !m_ended)
        m_control->CloseAllBrowsers();
}

bool BridgeListener::OnCloseRequested()
{
    // Pop-ups close; the tool's own window hides (when the engine's pages cannot be told
    // apart, whatever closes counts as the tool's window).
    void* closing = BrowserWindow::Closing();
    if (!m_parameters.close || m_exiting || (closing != nullptr && closing != m_window) ||
        !BrowserWindow::Hide(m_window))
        return false;
    ReportWindowShown(false);
    return true;
}

void BridgeListener::SetBrowserControl(BrowserControl* control)
{
    std::lock_guard<std::mutex> lock(m_controlLock);
    m_control = control;
}

void BridgeListener::OnStateChanged(int state)
{
    m_log("state " + std::to_string(state));
    if (state == 2)
    {
        m_fetches.Stop();
        // The control goes with the engine: no poll may use it from here on.
        std::lock_guard<std::mutex> lock(m_controlLock);
        m_ended = true;
        m_control = nullptr;
    }
}

void BridgeListener::OnBrowserWindow(void* window, std::string key)
{
    // The engine reports its windows one after another without a break, the tool's own
    // window first, its pop-ups after it: a report that starts anew names the tool's window.
    const bool first = !m_reportingWindows;
    if (first)
    {
        m_reportingWindows = true;
        g_idle_add(
            +[](gpointer listener) -> gboolean {
                static_cast<BridgeListener*>(listener)->m_reportingWindows = false;
                return G_SOURCE_REMOVE;
            },
            this);
        if (!BrowserWindow::WatchCloses())
            m_log("closes of pop-ups cannot be told apart");
    }
    const std::string id = std::to_string(reinterpret_cast<uintptr_t>(window));
    // The add-on knows one window: a pop-up's, or the one it knows already, is not news.
    if (!first || window == m_window)
    {
        m_log((first ? "window " : "pop-up window ") + id);
        return;
    }
    m_window = window;
    MultipartBody handles;
    handles.AddPart(L"window_handle", W(id));
    handles.AddPart(L"storage_password", m_password.empty() ? key : m_password);
    const int status = m_connection.Send("IPC_HANDLES", &handles);
    m_log("reported window " + id + " (" + std::to_string(status) + ")");
}

bool BridgeListener::GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm, std::wstring& user,
                                    std::wstring& password)
{
    MultipartBody question;
    question.AddPart(L"resource", hostAndPort);
    question.AddPart(L"proxy", std::wstring(isProxy ? L"1" : L"0"));
    question.AddPart(L"realm", realm);
    MultipartBody answer;
    if (m_connection.Send("IPC_AUTHENTICATE", &question, nullptr, &answer) != 200 || !answer.HasPart(L"username"))
        return false;
    user = answer.GetPart(L"username");
    password = answer.GetPart(L"password");
    return true;
}

void BridgeListener::SendRequest(Korvec::RequestResult& result, std::wstring url, std::wstring method,
                                 std::wstring contentType, std::string body)
{
    SendDownloadRequest(result, std::move(url), std::move(method), std::move(contentType), std::move(body),
                        std::wstring());
}

void BridgeListener::SendDownloadRequest(Korvec::RequestResult& result, std::wstring url, std::wstring method,
                                         std::wstring contentType, std::string body, std::wstring fileName)
{
    MultipartBody request;
    request.AddPart(L"url", url);
    request.AddPart(L"method", method);
    request.AddPart(L"content-type", contentType);
    request.AddPart(L"post", body);
    if (!fileName.empty())
        request.AddPart(L"file-name", fileName);
    std::string answer;
    FillFromHost(result, m_connection.Post("download", &request, std::string(), answer), answer);
    m_log("host request " + CUtils::WstringToStringUTF8(url) + " (" + std::to_string(result.status) + ")");
}

void BridgeListener::FillFromHost(Korvec::RequestResult& result, int status, const std::string& answer) const
{
    if (status == BridgeConnection::NoProgress)
        Fill(result, StatusNoProgress,
             L"The add-on made no progress for " + std::to_wstring(m_connection.GetHostWaitMs() / 1000) + L" s.");
    else if (status < 0)
        Fill(result, StatusUnreachable, L"The add-on cannot be reached.");
    else
        Fill(result, status, W(answer));
}

void BridgeListener::OnPluginDownloaded(std::wstring path)
{
    const std::string package = CUtils::WstringToStringUTF8(path);
    std::lock_guard<std::mutex> lock(m_handOverLock);
    m_handOvers.emplace_back([this, package] {
        const int status = m_connection.SendText("IPC_PLUGIN", package);
        m_log("plug-in package " + package + " (" + std::to_string(status) + ")");
    });
}

void BridgeListener::OnFileDownloaded(Korvec::RequestResult& result, std::wstring path)
{
    std::string answer;
    const int status = m_connection.Post("process-file", nullptr, CUtils::WstringToStringUTF8(path), answer);
    if (status == StatusAccepted)
        Fill(result, 200, std::wstring());
    else
        FillFromHost(result, status, answer);
    m_log("downloaded " + CUtils::WstringToStringUTF8(path) + " (" + std::to_string(result.status) + ")");
}

bool BridgeListener::GetProxyForUrl(std::wstring url, std::wstring& proxy)
{
    Proxy& settings = SocketFactory::GetDefault().GetProxy();
    const std::vector<ProxySetting> choices =
        settings.GetProxyForHost(std::string(), CUtils::WstringToStringUTF8(url), settings);
    if (choices.empty() || choices.front().address.empty())
        return false;
    proxy = W((choices.front().socks ? "socks5://" : "http://") + choices.front().address);
    return true;
}

void BridgeListener::OnCookiesReceived(std::wstring url, std::string cookieLines)
{
    // The add-on's store keys cookies by host: the first line names it.
    const std::string host = CUtils::WstringToStringUTF8(URI(url).GetServer());
    if (host.empty() || cookieLines.empty())
        return;
    m_connection.SendText("IPC_COOKIES", host + "\n" + cookieLines);
}

int BridgeListener::FetchUrl(std::wstring url, std::string& body, int timeoutMs)
{
    int status = 0;
    try
    {
        const int boundMs = m_fetchTimeoutMs > 0 ? m_fetchTimeoutMs : timeoutMs > 0 ? timeoutMs : FetchTimeoutMs;
        HTTPConnector connector(URI(url), nullptr);
        connector.SetRequestMethod("GET");
        connector.SetRequestTimeoutMs(boundMs);
        Network::ConnectorGroup::Member fetching(m_fetches, connector);
        Network::ExchangeDeadline deadline(connector, boundMs);
        status = connector.GetResponseCode();
        // No more than an icon can be: a longer answer is refused before it is read whole.
        body = HTTPInputStream::ReadBodyInMemory(connector.GetInputStream(),
                                                 static_cast<int64_t>(MaxFetchBytes));
        return status;
    }
    catch (const Network::KXHTTPLimitException& e)
    {
        // An icon too large is so at every fetch: the browser remembers it as none.
        body.clear();
        m_log("page icon " + CUtils::WstringToStringUTF8(url) + " not fetched: " + e.what());
        return status == 200 ? FetchTooLarge : -1;
    }
    catch (const std::exception& e)
    {
        // Cut (ended at its bound, or by the browser's end), refused or failed: no icon.
        body.clear();
        m_log("page icon " + CUtils::WstringToStringUTF8(url) + " not fetched: " + e.what());
        return -1;
    }
}

void BridgeListener::ShowAddon()
{
    ShowWindow();
}

void BridgeListener::ShowMessage(std::wstring text, bool isError)
{
    m_log((isError ? "error shown: " : "message shown: ") + CUtils::WstringToStringUTF8(text));
    UserInterface::ShowMessage(DialogTitle, text, isError ? UserInterface::Icon::Warning : UserInterface::Icon::Information);
}

void BridgeListener::ShowAlert(std::wstring text)
{
    m_log("alert " + CUtils::WstringToStringUTF8(text));
    UserInterface::ShowMessage(DialogTitle, text, UserInterface::Icon::Information);
}

bool BridgeListener::ShowConfirm(std::wstring text)
{
    const bool confirmed = UserInterface::AskYesNo(DialogTitle, text);
    m_log("confirm " + CUtils::WstringToStringUTF8(text) + (confirmed ? " (yes)" : " (no)"));
    return confirmed;
}

bool BridgeListener::ReloadConfig()
{
    Config config;
    const std::string language = CUtils::WstringToStringUTF8(config->GetProperty("lang"));
    SocketFactory::GetDefault().GetProxy().InitDefaultProxy();
    if (language.empty() || language == m_parameters.language)
        return false;
    m_parameters.language = language;
    // A start address built from the language follows it.
    CEFLaunchParameters start = m_parameters;
    start.tool = m_startTool;
    m_startUrl = start.BuildToolUrl();
    return true;
}

bool BridgeListener::GetConfig(Json::Value& configuration)
{
    Config config;
    return config->ExportToJson(configuration);
}

bool BridgeListener::SetConfig(Json::Value values)
{
    try
    {
        Config config;
        bool proxyChanged = false;
        bool languageChanged = false;
        bool restartNeeded = false;
        return config->SetFromJson(values, proxyChanged, languageChanged, restartNeeded);
    }
    catch (const std::exception&)
    {
        return false;
    }
}
