#pragma once
// The engine's application object of the browser process: the switches and custom schemes
// of every start, and the creation of the browser window once the engine is ready.

#include "CEFBridge.h"
#include "platform/CefApp.h"
#include "platform/CefClient.h"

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

private:
    Korvec::CEFListener& m_listener;
    // The client handed to the bridge as its BrowserControl: held until the application
    // goes, after the engine ended, so the bridge's pointer stays valid until state 2.
    CefRefPtr<CefClient> m_handler;
};
