#include "RecordingListener.h"

#include <algorithm>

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

BrowserControl* RecordingListener::Control()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_control;
}

void RecordingListener::CloseIfRunning()
{
    // Under the lock: state 2 cannot be recorded (and the control released) meanwhile.
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_control != nullptr && std::find(m_states.begin(), m_states.end(), 2) == m_states.end())
        m_control->CloseAllBrowsers();
}

bool RecordingListener::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 50ms);
    }
    return true;
}

void RecordingListener::SendRequest(Korvec::RequestResult& result, std::wstring, std::wstring, std::wstring,
                                    std::string)
{
    result.message[0] = 0;
    result.status = 404;
}

void RecordingListener::OnFileDownloaded(Korvec::RequestResult& result, std::wstring)
{
    result.message[0] = 0;
    result.status = 404;
}

void RecordingListener::OnStateChanged(int state)
{
    RECORD(m_states.push_back(state));
}

void* RecordingListener::GetWindowHandle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_windows.empty() ? nullptr : m_windows.back().handle;
}

void RecordingListener::OnBrowserWindow(void* window, std::string key)
{
    RECORD(m_windows.push_back(Window{window, key}));
}

void RecordingListener::SetBrowserControl(BrowserControl* control)
{
    RECORD(m_control = control);
    if (onControl)
        onControl(control);
}

bool RecordingListener::GetCredentials(std::wstring hostAndPort, bool isProxy, std::wstring realm,
                                       std::wstring& userOut, std::wstring& passwordOut)
{
    RECORD(m_credentials.push_back(CredentialsAsked{hostAndPort, isProxy, realm}));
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
    if (configGetAnswer)
        values = configuration;
    return configGetAnswer;
}

bool RecordingListener::SetConfig(Json::Value values)
{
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
    RECORD(m_confirms.push_back(text));
    return confirmAnswer;
}

} // namespace BrowserTest
