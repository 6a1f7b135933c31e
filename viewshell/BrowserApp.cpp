/*
 * Prepares the browser engine for a start and opens the browser window once the engine reports its
 * context ready. Switches and custom schemes are supplied through callbacks that come before that
 * point. OnContextInitialized then takes title, cache path and start address from the listener,
 * creates the client and hands it back to the listener as its control. The window opens on the
 * client's own first page, with the start address queued behind it.
 */
#include "BrowserApp.h"

#include "BrowserHandler.h"
#include "platform/CefBrowser.h"
#include "platform/NativeWindow.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"

#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

BrowserApp::BrowserApp(Korvec::CEFListener& listener) : m_listener(listener)
{
    VIEWSHELL_SCOPE("BrowserApp::BrowserApp");
}

void BrowserApp::OnBeforeCommandLineProcessing(const CefString&, CefRefPtr<CefCommandLine> commandLine)
{
    Config config;
    if (config->GetBoolProperty("software_renderer", false))
    {
        commandLine->AppendSwitch("disable-gpu");
        commandLine->AppendSwitch("disable-gpu-compositing");
        commandLine->AppendSwitch("enable-begin-frame-scheduling");
    }
    commandLine->AppendSwitch("enable-html-drag-drop");
}

void BrowserApp::OnRegisterCustomSchemes(CefSchemeRegistrar* registrar)
{
    registrar->AddCustomScheme("client", CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_SECURE |
                                             CEF_SCHEME_OPTION_CORS_ENABLED);
    registrar->AddCustomScheme("filedata", CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_LOCAL |
                                               CEF_SCHEME_OPTION_SECURE | CEF_SCHEME_OPTION_CORS_ENABLED);
    registrar->AddCustomScheme("signing", CEF_SCHEME_OPTION_STANDARD | CEF_SCHEME_OPTION_LOCAL |
                                              CEF_SCHEME_OPTION_SECURE | CEF_SCHEME_OPTION_CORS_ENABLED);
}

void BrowserApp::EndListenerWork()
{
    // Null until OnContextInitialized has run, so an engine that ended before that has nothing to
    // wait for. The cast holds because m_handler is only ever assigned a BrowserHandler.
    if (m_handler)
        static_cast<BrowserHandler*>(m_handler.get())->EndListenerWork();
}

void BrowserApp::OnContextInitialized()
{
    VIEWSHELL_SCOPE("BrowserApp::OnContextInitialized");
    const std::wstring title = m_listener.GetWindowTitle();
    CefWindowInfo windowInfo;
    windowInfo.window_name = CUtils::WstringToStringUTF8(title);
    windowInfo.style = NativeWindow::BrowserWindowStyle;
    BrowserHandler::InitialWindowPlacement(windowInfo);

    CefRequestContextSettings contextSettings;
    contextSettings.cache_path = m_listener.GetCachePath();
    // Session cookies, which would otherwise end with the run, are kept in the cache path as well.
    contextSettings.persist_session_cookies = 1;
    CefRefPtr<CefRequestContext> context = CefRequestContext::CreateContext(contextSettings);

    CefRefPtr<BrowserHandler> handler(new BrowserHandler(m_listener));
    m_handler = handler;
    m_listener.SetBrowserControl(handler.get());
    const std::string startUrl = m_listener.GetStartUrl();

    CefBrowserSettings browserSettings;
    browserSettings.default_font_size = 16;
    browserSettings.default_fixed_font_size = 16;
    browserSettings.default_encoding = "utf-8";
    CefBrowserHost::CreateBrowser(windowInfo, handler, handler->FirstPageAddress(title), browserSettings, context);

    // The browser does not exist yet: the start address waits as the pending request until
    // the loading page has finished.
    handler->LoadURL(CUtils::StringUTF8ToWstring(startUrl), std::string(), std::wstring(), true);
}
