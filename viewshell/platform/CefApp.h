#pragma once
// The engine's life in the browser process: the application object, the settings, and
// the start, message loop and end. The engine starts its own web processes, which load
// this library as their extension; CefExecuteProcess therefore always answers -1 here.

#include "platform/CefBase.h"
#include "platform/CefCommandLine.h"
#include "platform/CefSchemeRegistrar.h"
#include "platform/CefValues.h"

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

class CefBrowser;
class CefFrame;
class CefProcessMessage;

struct CefMainArgs
{
    CefMainArgs() = default;
    CefMainArgs(int argcIn, char** argvIn) : argc(argcIn), argv(argvIn) {}
    int argc = 0;
    char** argv = nullptr;
};

struct CefSettings
{
    int no_sandbox = 0; // the engine's web processes always run in its sandbox
    int remote_debugging_port = 0; // the inspector's HTTP server on 127.0.0.1:port; 0 none
    CefString locale;              // the preferred language of the pages ("de")
    CefString cache_path;          // data, cache and cookies; empty: nothing is stored
    CefString root_cache_path;
};

class CefBrowserProcessHandler
{
public:
    virtual ~CefBrowserProcessHandler() = default;
    // On TID_UI, once the message loop runs.
    virtual void OnContextInitialized() {}
};

class CefApp : public CefBaseRefCounted
{
public:
    virtual void OnBeforeCommandLineProcessing(const CefString& /*processType*/,
                                               CefRefPtr<CefCommandLine> /*commandLine*/)
    {
    }
    virtual void OnRegisterCustomSchemes(CefSchemeRegistrar* /*registrar*/) {}
    virtual CefBrowserProcessHandler* GetBrowserProcessHandler() { return nullptr; }
};

// Settings of a request context: where its data lies and whether session cookies persist.
struct CefRequestContextSettings
{
    CefString cache_path;
    int persist_session_cookies = 0;
};

// A request context: the engine's network session (cookies, cache) of the browsers made
// with it. Contexts of the same cache path share one session.
class CefRequestContext : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefRequestContext> CreateContext(const CefRequestContextSettings& settings);
    const CefString& GetCachePath() const { return m_cachePath; }

    // A preference of the context's network session, for every browser of the session;
    // TID_UI. Known: "proxy", a dictionary with "mode" "direct" or "system", or
    // "fixed_servers" with "server" (a proxy address; a bare host:port is an HTTP proxy, an
    // empty one none). False with the error's text for anything else.
    bool SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error);
    // The value last set (null when none).
    CefRefPtr<CefValue> GetPreference(const CefString& name);

private:
    explicit CefRequestContext(CefString cachePath) : m_cachePath(std::move(cachePath)) {}
    CefString m_cachePath;
};

int CefExecuteProcess(const CefMainArgs& args, CefRefPtr<CefApp> application, void* windowsSandboxInfo);
// Starts GTK (X11 only) and the engine's web context; false when there is no display.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windowsSandboxInfo);
void CefRunMessageLoop();
void CefQuitMessageLoop();
void CefShutdown();

// What the engine was started with (for its browsers and for tests).
namespace CefEngine
{
// The pause before a display that refused the first connection is tried once more.
constexpr int DisplayRetryPauseMs = 500;
// The folder of the user's data that is the engine's home when the user's own does not
// exist.
constexpr const char* HomeFolderName = "browser-home";
// Why the last CefInitialize failed, when it knows more than that it did (empty otherwise).
std::string GetStartFailure();

const CefSettings& GetSettings();
CefRefPtr<CefCommandLine> GetCommandLine();
const std::vector<CefSchemeRegistrar::Scheme>& GetCustomSchemes();
// The library the web processes load as their extension; by default the module that
// holds this code. Programs that hold the code themselves name the built library.
void SetExtensionLibrary(const std::string& path);
// Render-side state: sent to every new web process at its start and to the running ones
// when it changes (a JSON object of named values).
void SetRenderState(const std::string& name, const Json::Value& value);
// Sees every process message from a page, with its browser and frame, before the client
// does (on TID_UI; for tests and diagnostics); true when it answers the message itself, which
// then never reaches the client. An empty function removes it.
using MessageObserver =
    std::function<bool(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, CefRefPtr<CefProcessMessage>)>;
void SetMessageObserver(MessageObserver observer);
const MessageObserver& GetMessageObserver();
} // namespace CefEngine
