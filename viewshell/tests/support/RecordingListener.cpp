/*
 * Stands in for the browser's host in tests: it records what the browser reports or asks, and
 * replies with answers held in plain fields that a test can set. Callbacks store their arguments
 * under one mutex and wake m_changed; tests wait through WaitFor and then read the records through
 * getters that lock the same mutex and return copies. The mutex is not recursive, so nothing that
 * runs while it is held may call a getter or a recording callback.
 */
#include "RecordingListener.h"

#include "platform/CefBrowser.h"
#include "platform/CefTask.h"

#include <algorithm>
#include <future>
#include <memory>

namespace BrowserTest
{
// ---- RecordingListener -------------------------------------------------------------------

#define RECORD(statement)                                                                                             \
    do                                                                                                                \
    {                                                                                                                 \
        {                                                                                                             \
            std::lock_guard<std::mutex> lock(m_mutex);                                                                \
            statement;                                                                                                \
        }                                                                                                             \
        m_changed.notify_all();                                                                                       \
    } while (false)

// Returning a copy made under the lock lets a test compare or walk the list while the browser's
// threads go on adding to it.
std::vector<int> RecordingListener::States()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_states;
}

std::vector<RecordingListener::Window> RecordingListener::Windows()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_windows;
}

std::vector<std::wstring> RecordingListener::Alerts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_alerts;
}

int RecordingListener::CloseRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closeRequests;
}

bool RecordingListener::OnCloseRequested()
{
    // The count and the answer are handled under one lock instead of through RECORD. A waiter
    // woken by the notify gets the mutex only after this method has returned.
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_closeRequests;
    m_changed.notify_all();
    return closeRequestedAnswer;
}

std::vector<std::wstring> RecordingListener::Confirms()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_confirms;
}

std::vector<RecordingListener::CredentialsAsked> RecordingListener::Credentials()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_credentials;
}

int RecordingListener::UiCallbacks()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_uiCallbacks;
}

// The lock covers reading the pointer, not its later use. A close that must not race with the end
// of the browser goes through CloseIfRunning.
BrowserControl* RecordingListener::Control()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_control;
}

void RecordingListener::CloseIfRunning()
{
    // Under the lock: state 2 cannot be recorded (and the control released) meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    // The control is null until SetBrowserControl has been called, and state 2 means that the
    // browser has already ended; in both cases nothing is done. CloseAllBrowsers runs with the
    // mutex held, so it must not call back into this listener on the same thread.
    if (m_control != nullptr && std::find(m_states.begin(), m_states.end(), 2) == m_states.end())
        m_control->CloseAllBrowsers();
}

bool RecordingListener::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    // The condition is evaluated without the lock because conditions call getters that take it. It
    // is also tested before the deadline, so even a timeout of zero checks once.
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        // The wait is capped because many conditions, such as a page title or a file's content,
        // change without notifying m_changed, and a notify sent between the check and the wait
        // would be missed. With a timeout of 120 ms and no notify, the condition is checked at
        // about 0, 50, 100 and 150 ms before false is returned.
        m_changed.wait_for(lock, 50ms);
    }
    return true;
}

namespace
{
void Fill(Korvec::RequestResult& result, int status, const std::wstring& message)
{
    // The message is cut to the fixed array, with one element kept for the terminator: an array of
    // 8 would take 7 characters of a 10-character text and the zero at index 7. An empty text
    // leaves just the terminator.
    const size_t length = std::min(message.size(), sizeof result.message / sizeof result.message[0] - 1);
    std::copy(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length), result.message);
    result.message[length] = 0;
    result.status = status;
}
} // namespace

std::vector<RecordingListener::Fetch> RecordingListener::Fetches()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fetches;
}

std::vector<RecordingListener::Cookies> RecordingListener::CookiesReceived()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_cookies;
}

std::vector<std::wstring> RecordingListener::ProxyQuestions()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_proxyQuestions;
}

int RecordingListener::FetchUrl(std::wstring url, std::string& body, int timeoutMs)
{
    // An address without an entry in fetchAnswers is answered with 404 and an empty body. The
    // fetch is recorded either way, and the timeout is only noted, not acted on.
    std::pair<int, std::string> answer(404, std::string());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_fetches.push_back(Fetch{url, timeoutMs});
        auto found = fetchAnswers.find(url);
        if (found != fetchAnswers.end())
            answer = found->second;
    }
    m_changed.notify_all();
    body = answer.second;
    return answer.first;
}

void RecordingListener::OnCookiesReceived(std::wstring url, std::string cookieLines)
{
    RECORD(m_cookies.push_back(Cookies{url, cookieLines}));
}

bool RecordingListener::GetProxyForUrl(std::wstring url, std::wstring& proxy)
{
    RECORD(m_proxyQuestions.push_back(url));
    // The text is handed out even when the answer is false, so a caller has to go by the return
    // value.
    proxy = proxyText;
    return proxyAnswer;
}

void RecordingListener::SendRequest(Korvec::RequestResult& result, std::wstring url, std::wstring method,
                                    std::wstring contentType, std::string body)
{
    // Whether the window takes input now, asked where the window lives.
    bool inputEnabled = true;
    // On the UI thread itself the question is skipped and the flag stays true: waiting there for a
    // task queued to the same thread would block until the timeout.
    if (!CefCurrentlyOn(TID_UI))
    {
        // The promise is shared with the task because the task may run after the wait has timed
        // out and this method has returned.
        auto asked = std::make_shared<std::promise<bool>>();
        std::future<bool> answer = asked->get_future();
        // Fetched before the task is posted and outside RECORD, since GetWindowHandle takes the
        // mutex itself.
        void* window = GetWindowHandle();
        CefPostTask(TID_UI, CefCreateClosureTask([asked, window] { asked->set_value(CefIsWindowInputEnabled(window)); }));
        // If the UI thread does not answer in time, the request is still recorded, with
        // inputEnabled left at true.
        if (answer.wait_for(StepTimeout) == std::future_status::ready)
            inputEnabled = answer.get();
    }
    // Recorded only after the answer is known, so a test that waits for the request finds the flag
    // already filled in.
    RECORD(m_hostRequests.push_back(HostRequest{url, method, contentType, body, inputEnabled}));
    Fill(result, requestStatus, requestMessage);
}

void RecordingListener::OnFileDownloaded(Korvec::RequestResult& result, std::wstring fullPath)
{
    RECORD(m_fileDownloads.push_back(fullPath));
    Fill(result, fileDownloadedStatus, fileDownloadedMessage);
}

void RecordingListener::OnPluginDownloaded(std::wstring fullPath)
{
    RECORD(m_pluginDownloads.push_back(fullPath));
}

void RecordingListener::OnDownloadProgress(int received, int total)
{
    RECORD(m_progress.emplace_back(received, total));
}

void RecordingListener::ShowMessage(std::wstring text, bool isError)
{
    RECORD(m_messages.push_back(Message{text, isError}));
}

std::vector<RecordingListener::HostRequest> RecordingListener::HostRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostRequests;
}

std::vector<RecordingListener::Message> RecordingListener::Messages()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

std::vector<std::wstring> RecordingListener::PluginDownloads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pluginDownloads;
}

std::vector<std::wstring> RecordingListener::FileDownloads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_fileDownloads;
}

std::vector<std::pair<int, int>> RecordingListener::Progress()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_progress;
}

void RecordingListener::OnStateChanged(int state)
{
    RECORD(m_states.push_back(state));
}

void* RecordingListener::GetWindowHandle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The window reported last, which with a pop-up open need not be the main one; null before the
    // first report.
    return m_windows.empty() ? nullptr : m_windows.back().handle;
}

void RecordingListener::OnBrowserWindow(void* window, std::string key)
{
    // One entry is added per report, not per window, so the same handle can appear several times.
    RECORD(m_windows.push_back(Window{window, key}));
}

void RecordingListener::SetBrowserControl(BrowserControl* control)
{
    RECORD(m_control = control);
    // RECORD has released the mutex by now, so the hook may use the getters. It also runs when the
    // control is set to null.
    if (onControl)
        onControl(control);
}

bool RecordingListener::GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm,
                                       std::wstring& userOut, std::wstring& passwordOut)
{
    RECORD(m_credentials.push_back(CredentialsAsked{hostAndPort, isProxy, realm}));
    // Both values are filled in even when the credentials are declined; only the return value
    // tells the two cases apart.
    userOut = user;
    passwordOut = password;
    return credentialsAnswer;
}

void RecordingListener::OnUIThreadCallback()
{
    RECORD(++m_uiCallbacks);
}

void RecordingListener::ShowAddon()
{
    RECORD(++m_showAddonCalls);
}

int RecordingListener::ShowAddonCalls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_showAddonCalls;
}

bool RecordingListener::ReloadConfig()
{
    // The call is counted whatever the answer is, so a refused reload can be waited for as well.
    RECORD(++m_configReloads);
    return configReloadAnswer;
}

int RecordingListener::ConfigReloads()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configReloads;
}

bool RecordingListener::GetConfig(Json::Value& values)
{
    // On a refusal the caller's values stay untouched. The call leaves no record and wakes no
    // waiter.
    if (configGetAnswer)
        values = configuration;
    return configGetAnswer;
}

bool RecordingListener::SetConfig(Json::Value values)
{
    // The values are kept even when the answer is false, and configuration is not changed, so a
    // later GetConfig still returns what the test had put there.
    RECORD(m_configsSet.push_back(values));
    return configSetAnswer;
}

std::vector<Json::Value> RecordingListener::ConfigsSet()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_configsSet;
}

void RecordingListener::ShowAlert(std::wstring text)
{
    RECORD(m_alerts.push_back(text));
}

bool RecordingListener::ShowConfirm(std::wstring text)
{
    // The question is recorded before the answer is returned, so it is already in Confirms when
    // the page's script goes on.
    RECORD(m_confirms.push_back(text));
    return confirmAnswer;
}

} // namespace BrowserTest
