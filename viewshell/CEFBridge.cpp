#include "CEFBridge.h"

#include "AdmittedOrigins.h"
#include "BrowserApp.h"
#include "platform/CefApp.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"

namespace
{
void Info(const char* text)
{
    CKXLogger::Log(false, __FILE__, __LINE__, "CEFBridge::StartViewshell", TFormatPackage(text));
}
} // namespace

int Korvec::CEFBridge::StartViewshell(CEFListener& listener, CefMainArgs& args)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("CEFBridge::StartViewshell"));
    listener.OnStateChanged(0);
    CefRefPtr<BrowserApp> application(new BrowserApp(listener));

    Info("CEFBridge::StartViewshell - before CefExecuteProcess");
    const int code = CefExecuteProcess(CefMainArgs(), application, nullptr);
    KX_LOG_INFO("CEFBridge::StartViewshell - after CefExecuteProcess code: {0}", code);
    if (code != -1)
    {
        Info("CEFBridge::StartViewshell - return");
        return code;
    }

    CefSettings settings;
    settings.no_sandbox = 1;
    const int port = listener.GetRemoteDebuggingPort();
    if (port != 0)
        settings.remote_debugging_port = port;
    settings.locale = std::string(listener.GetLanguage()).substr(0, 2);
    settings.cache_path = listener.GetCachePath();
    settings.root_cache_path = settings.cache_path;

    // The web processes take the library's roots over, so both sides find the same folders.
    CefEngine::SetRenderState("programDataRoot", CUtils::WstringToStringUTF8(CUtils::GetSystemProgramDataPath()));
    CefEngine::SetRenderState("keyFolder", CUtils::WstringToStringUTF8(CUtils::GetUserKeyFolder()));
    // And the user's data folder this process chose (and carried the user's earlier data into):
    // from inside their sandbox they could neither judge the way to it nor carry anything.
    CefEngine::SetRenderState("userDataFolder", CUtils::WstringToStringUTF8(Config::GetUserDataDir()));
    CefEngine::SetRenderState("moduleFilePath", CUtils::WstringToStringUTF8(CUtils::GetModuleFilePath()));
    // The web processes read the user's key but cannot write it: it is made here, by one
    // seal, before the first page.
    std::string sealed;
    if (!CUtils::OSEncryptString(std::string(), sealed, std::string()))
        Info("CEFBridge::StartViewshell - the user's data-protection key cannot be made");
    Json::Value admitted(Json::arrayValue);
    Config config;
    for (const std::string& origin :
         AdmittedOrigins::Collect(listener.GetServerUrl(), listener.GetStartUrl(),
                                  CUtils::WstringToStringUTF8(config->GetProperty(AdmittedOrigins::SettingKey))))
        admitted.append(origin);
    CefEngine::SetRenderState(AdmittedOrigins::RenderStateKey, admitted);

    Info("CEFBridge::StartViewshell - before CefInitialize");
    const bool started = CefInitialize(args, settings, application, nullptr);
    // A failure the user can act on is shown, not only logged.
    if (!started && !CefEngine::GetStartFailure().empty())
        listener.ShowMessage(CUtils::StringUTF8ToWstring(CefEngine::GetStartFailure()), true);
    if (started)
    {
        listener.OnStateChanged(1);
        Info("CEFBridge::StartViewshell - before CefRunMessageLoop");
        CefRunMessageLoop();
        Info("CEFBridge::StartViewshell - after CefRunMessageLoop");
    }
    // Without a display there is no loop to run: the bridge learns it from the result
    // instead of waiting on a loop that no window will ever end.
    CefShutdown();
    // Ends the fetches still under way, then waits for the threads that made them: the
    // listener is not used once this returns.
    listener.OnStateChanged(2);
    application->EndListenerWork();
    return started ? 0 : 1;
}
