#pragma once
// The engine's application object of the browser process: the switches and custom schemes
// of every start, and the creation of the browser window once the engine is ready.

#include "CEFBridge.h"
#include "platform/CefApp.h"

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
};
