#pragma once
// The engine's application object of the browser process: the switches and custom schemes
// of every start, and the creation of the browser window once the engine is ready. Its
// render half runs in the pages' web processes: the page's API object "korvex" and the
// answers of the browser process to the page's callbacks.

#include "CEFBridge.h"
#include "platform/CefApp.h"
#include "platform/CefBrowser.h"
#include "platform/CefClient.h"
#include "platform/CefV8.h"
#include "platform/CefValues.h"

class BrowserApp : public CefApp, public CefBrowserProcessHandler
{
public:
    explicit BrowserApp(Korvec::CEFListener& listener);

    // CefApp
    void OnBeforeCommandLineProcessing(const CefString& processType, CefRefPtr<CefCommandLine> commandLine) override;
    void OnRegisterCustomSchemes(CefSchemeRegistrar* registrar) override;
    CefBrowserProcessHandler* GetBrowserProcessHandler() override { return this; }

    // CefBrowserProcessHandler
    void OnContextInitialized() override;

    // Once the engine has ended: waits for the browser's work on threads of its own that
    // uses the listener (the page icons' loader), which is not used after the engine's run.
    void EndListenerWork();

    // ---- Render half (web processes) -------------------------------------------------
    // Behind every function of one "korvex" object; one per context.
    class MyV8Handler;
    // Behind the functions that answers create ("dirAsync", "readFileAsBlob").
    class CallbackV8Handler : public CefV8Handler
    {
    public:
        CallbackV8Handler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDictionaryValue> dictionary);
        bool Execute(const CefString& name, CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                     CefRefPtr<CefV8Value>& retval, CefString& exception) override;

    private:
        CefRefPtr<CefBrowser> m_browser;
        CefRefPtr<CefDictionaryValue> m_dictionary;
    };

    // A new window object of the page's script world: installs "korvex" when the frame's
    // origin is admitted.
    static void OnContextCreated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                 CefRefPtr<CefV8Context> context);
    // The browser process's answers; true for "js_callback" and "js_callback_iteration".
    static bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                         cef_process_id_t sourceProcess, CefRefPtr<CefProcessMessage> message);
    // korvex.storage: values by name in the encrypted storage, as the page's JSON texts.
    static bool HandleStorage(CefRefPtr<CefV8Context> context, CefRefPtr<CefV8Value> object,
                              const CefV8ValueList& arguments, CefRefPtr<CefV8Value>& retval, CefString& exception);
    // korvex.credentials: list, read or write the page's credentials; throws only for a
    // target, user or password that is no string or holds a lone surrogate (nothing stored).
    static bool HandleCredentials(CefRefPtr<CefV8Value> object, const CefV8ValueList& arguments,
                                  CefRefPtr<CefV8Value>& retval, CefString& exception);

private:
    Korvec::CEFListener& m_listener;
    // The client handed to the bridge as its BrowserControl: held until the application
    // goes, after the engine ended, so the bridge's pointer stays valid until state 2.
    CefRefPtr<CefClient> m_handler;
};
