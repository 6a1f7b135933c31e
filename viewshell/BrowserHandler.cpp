/*
 * Turns engine callbacks and host calls into window, load and dialog actions, with the browser
 * list and one held request as the state between them. A host load is moved to the UI thread as a
 * command, then goes to the first browser's main frame, either directly or behind a loading page.
 * When a load ends, the held request is taken and sent, so it is also the way a load requested
 * before the first window gets through. Every load start also arms a delayed check that closes the
 * browsers if no load has ended or failed in the process by then. Closing the last window stops
 * the background work and quits the message loop.
 */
#include "BrowserHandler.h"

#include "Signing/SignerRunStop.h"

#include "LoadingPage.h"
#include "platform/CefApp.h"
#include "platform/HtmlText.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "platform/UserInterface.h"
#include "Config.h"
#include "Network/CookiesManager.h"
#include "Network/URI.h"
#include "crypto/Base64.h"
#include "text/LocalizationManager.h"

#include <json/json.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace
{
// Set once any load ended or failed in the process; read by the watchdog.
bool g_pageLoaded = false;

std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

std::string U8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}

// The engine's URI encoding of a Base64 text: "+", "/" and "=" escaped, no plus signs.
std::string UriEncodeBase64(const std::string& text)
{
    // Base64 uses just these three characters that have a meaning of their own in an address;
    // letters and digits pass through unchanged. For example "a+b/c=" becomes "a%2Bb%2Fc%3D".
    std::string encoded;
    for (char c : text)
    {
        switch (c)
        {
        case '+': encoded += "%2B"; break;
        case '/': encoded += "%2F"; break;
        case '=': encoded += "%3D"; break;
        default: encoded += c;
        }
    }
    return encoded;
}

int ProcessorCount()
{
    // sysconf gives -1 when it cannot tell the count, so anything not above zero counts as one
    // processor and the worker pool is still sized from a usable number.
    const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<int>(count) : 1;
}

// A macro rather than a function, so that file, line and function name are those of the method
// being logged. The object lives until the end of the enclosing block, so one use per block is the
// limit.
#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))
} // namespace

// Checks, some time after a load started, that some load ended or failed.
class BrowserHandler::WatchdogTask : public CefTask
{
public:
    explicit WatchdogTask(CefRefPtr<BrowserHandler> handler) : m_handler(handler) {}
    void Execute() override
    {
        // The flag is not set back once a load has ended or failed, so the checks armed by later
        // loads do nothing. This detects an engine that never came up, not a slow page later on.
        if (!g_pageLoaded)
            m_handler->OnGPUProcessNotStarted();
    }

private:
    // A counted reference: the handler stays alive until the delay has passed and the task is
    // gone, even if every window has closed meanwhile.
    CefRefPtr<BrowserHandler> m_handler;
};

BrowserHandler::BrowserHandler(Korvec::CEFListener& listener) : m_listener(listener)
{
    VIEWSHELL_SCOPE("BrowserHandler::Contructor");
    m_schemeFactory = new SchemeFactory(CUtils::GetModuleDirPath(), W(m_listener.GetLanguage()));
    // The pool has to exist before the signing handler, which is given it two lines below.
    m_workerPool = new WorkerThreadPool(WorkerThreadPool::ThreadCountFor(ProcessorCount()));
    m_handOvers = CefThread::CreateThread("viewshell-hand-overs");
    m_signingHandler = new SigningRequestHandler(m_workerPool);
    MirrorClientDownload();
}

// Stops what still runs before the members it uses are destroyed. The icon loader comes first and
// is waited for, since it holds no reference that would keep this object alive. Signings are ended
// before the pool is stopped, because stopping the pool first would mean waiting for them to run
// to their end.
BrowserHandler::~BrowserHandler()
{
    VIEWSHELL_SCOPE("BrowserHandler::Destructor");
    StopFaviconLoader(true);
    // Signings in progress end now, and those still queued are refused: the workers end
    // after the tasks they hold.
    m_signingHandler->EndJobs();
    SignerRunStop::StopAll();
    m_handOvers->Stop();
    m_workerPool->Stop();
    m_pendingRequest = nullptr;
    m_browsers.clear();
}

bool BrowserHandler::IsPageLoaded()
{
    return g_pageLoaded;
}

// ---- Life span ---------------------------------------------------------------------------

void BrowserHandler::OnAfterCreated(CefRefPtr<CefBrowser> browser)
{
    VIEWSHELL_SCOPE("BrowserHandler::OnAfterCreated");
    m_browsers.push_back(browser);
    // Reports the whole list again, not just the new window, and reads the cookie key afresh for
    // it.
    ReportWindowHandles();
}

bool BrowserHandler::DoClose(CefRefPtr<CefBrowser>)
{
    VIEWSHELL_SCOPE("BrowserHandler::DoClose");
    return m_listener.OnCloseRequested();
}

void BrowserHandler::OnBeforeClose(CefRefPtr<CefBrowser> browser)
{
    VIEWSHELL_SCOPE("BrowserHandler::OnBeforeClose");
    // Done first, while the browser still has its window and is still in the list.
    SaveWindowPlacement(browser);
    ClearLocalFiles(browser);
    for (auto it = m_browsers.begin(); it != m_browsers.end(); ++it)
    {
        // Compared with IsSame rather than by pointer, since two references may be different
        // objects for the same browser.
        if ((*it)->IsSame(browser))
        {
            m_browsers.erase(it);
            break;
        }
    }
    // Comes after the removal, so that the closing window is no longer among those reported. With
    // the last window gone the list is empty and the host gets no call.
    ReportWindowHandles();
    if (m_browsers.empty())
    {
        // The icon loader holds no reference: it ends with the last window. A fetch it
        // waits for does not hold the close; the handler's end waits for it.
        StopFaviconLoader(false);
        // Nothing is dragged from a window that is gone.
        m_dragDownloads->Stop();
        // Nor signed: the signings the page started end with its window, not after the
        // background thread has run them out behind a window that is gone.
        m_signingHandler->EndJobs();
        // Nor asked: a dialog a job still waits for (the certificate to sign with, on the
        // host's console or on the screen) has nobody left to answer it.
        UserInterface::CancelWaitingDialogs();
        CefQuitMessageLoop();
    }
}

void BrowserHandler::CloseAllBrowsers(bool force)
{
    KX_LOG_INFO("CloseAllBrowsers");
    if (!CefCurrentlyOn(TID_UI))
    {
        // The closure holds a counted reference, so the handler cannot go away between posting and
        // running.
        CefRefPtr<BrowserHandler> self(this);
        CefPostTask(TID_UI, CefCreateClosureTask([self, force] { self->CloseAllBrowsers(force); }));
        return;
    }
    // Closing changes the list: close from a copy.
    const std::list<CefRefPtr<CefBrowser>> browsers = m_browsers;
    for (const auto& browser : browsers)
        browser->GetHost()->CloseBrowser(force);
}

// ---- Loads -------------------------------------------------------------------------------

void BrowserHandler::OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_transition_type_t)
{
    // The numbers the browser's page was given go as the next page starts: the page keeps
    // those handed out while it loaded for as long as it is shown. A pop-up's load leaves its
    // opener's alone.
    if (frame && frame->IsMain())
        ClearLocalFiles(browser);
    // Armed for every frame's load start, not just the main frame's. Several checks may be pending
    // at once; with the default delay each looks 10 seconds after its own start.
    CefPostDelayedTask(TID_UI, new WatchdogTask(this), m_watchdogDelayMs);
}

std::string BrowserHandler::FirstPageAddress(const std::wstring& windowTitle) const
{
    if (!m_firstPageAddress.empty())
        return m_firstPageAddress;
    return LoadingPage::ToDataUrl(LoadingPage::WithWindowTitle(windowTitle));
}

// Runs on the UI thread from the watchdog. The setting is stored before the browsers are closed,
// because closing the last one ends the message loop. The close is forced, and goes over a copy
// since closing changes the list.
void BrowserHandler::OnGPUProcessNotStarted()
{
    KX_LOG_ERROR("Detected not started UI thread after timeout. Switching to software renderer");
    Config config;
    config->SetProperty(std::string("software_renderer"), std::string("1"));
    const std::list<CefRefPtr<CefBrowser>> browsers = m_browsers;
    for (const auto& browser : browsers)
        browser->GetHost()->CloseBrowser(true);
}

void BrowserHandler::OnLoadEnd(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int)
{
    // Set for any frame and any HTTP status: an error page from a server proves just as well that
    // the engine works.
    g_pageLoaded = true;
    VIEWSHELL_SCOPE("BrowserHandler::OnLoadEnd");
    if (m_pendingRequest)
    {
        // The member is emptied before the new load begins. Otherwise the end of that load would
        // find the same request here and send it again, without end.
        CefRefPtr<CefRequest> pending = m_pendingRequest;
        m_pendingRequest = nullptr;
        // The loading page (a data address) has just finished: the held request follows as
        // a plain navigation, its body, if any, dropped.
        if (frame->GetURL().compare(0, 5, "data:") == 0)
            frame->LoadURL(pending->GetURL());
        else
            frame->LoadRequest(pending);
    }
}

void BrowserHandler::OnLoadError(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame> frame, int errorCode,
                                 const CefString& errorText, const CefString& failedUrl)
{
    // A failed load also shows that the engine is running, so the watchdog is satisfied even by an
    // aborted one.
    g_pageLoaded = true;
    // An aborted load is one that was cancelled, for instance by another navigation taking its
    // place. An error page here would replace the page that is on its way.
    if (errorCode == ERR_ABORTED)
    {
        KX_LOG_INFO("OnLoadError");
        return;
    }
    KX_LOG_ERROR("OnLoadError({0}) {1}, url: {2}", errorCode, errorText, failedUrl);
    if (failedUrl.compare(0, 9, "client://") != 0 && frame->IsMain())
    {
        frame->LoadURL(BuildOfflineUrl(failedUrl, errorText, errorCode, m_listener.GetSoftware()));
        return;
    }
    LoadDataUrl(frame, BuildErrorPage(failedUrl, errorText, errorCode), "text/html");
}

// Puts the failed address and the error into the query of the offline page. The values go through
// SetParameter instead of being joined by hand, as a failed address may hold "&" or "=" of its
// own.
std::string BrowserHandler::BuildOfflineUrl(const std::string& failedUrl, const std::string& errorText, int errorCode,
                                            const std::string& software)
{
    URI offline(std::string("client://setting/offline"));
    offline.SetParameter(L"url", W(failedUrl));
    offline.SetParameter(L"error", W(errorText));
    offline.SetParameter(L"error_code", std::to_wstring(errorCode));
    offline.SetParameter(L"software", W(software));
    return offline.ToString();
}

std::wstring BrowserHandler::BuildErrorPage(const std::string& failedUrl, const std::string& errorText, int errorCode)
{
    // Address and error text come from outside, so both are escaped: a "<" in them is displayed
    // and does not start a tag. The number needs no escaping.
    return W("<html><head><title>Error</title></head><body bgcolor=\"white\"><h2>Failed to load URL " +
             HtmlEscape(failedUrl) + " with error " + HtmlEscape(errorText) + " (" + std::to_string(errorCode) +
             ").</h2></body></html>");
}

void BrowserHandler::LoadDataUrl(CefRefPtr<CefFrame> frame, const std::wstring& content, const std::string& mimeType)
{
    frame->LoadURL("data:" + mimeType + ";base64," + Base64::Encode(U8(content)));
}

void BrowserHandler::LoadURL(std::wstring url, std::string postData, std::wstring contentType)
{
    // The host's entry point asks for the loading page, but a load with a body goes without it, as
    // the four-argument form decides.
    LoadURL(url, postData, contentType, true);
}

void BrowserHandler::LoadURL(const std::wstring& url, const std::string& postData, const std::wstring& contentType,
                             bool showLoadingPage)
{
    if (!CefCurrentlyOn(TID_UI))
    {
        // The texts are copied to the heap because the command outlives this call. The command
        // takes them over and calls this method again on the UI thread with the same values, so
        // the rest of the method runs there. The choice of loading page travels in the command
        // number.
        HandleCommand(this, showLoadingPage ? CommandLoadUrlWithLoadingPage : CommandLoadUrl, url,
                      new std::string(postData), new std::wstring(contentType));
        return;
    }
    CefRefPtr<CefRequest> request = CefRequest::Create();
    request->SetURL(U8(url));
    if (!postData.empty())
    {
        CefRefPtr<CefPostDataElement> element = CefPostDataElement::Create();
        element->SetToBytes(postData.size(), postData.data());
        CefRefPtr<CefPostData> body = CefPostData::Create();
        body->AddElement(element);
        CefRequest::HeaderMap headers;
        headers.emplace("Content-Type", U8(contentType));
        // Sets address, method, body and headers together; the content type matters only with a
        // body.
        request->Set(U8(url), "POST", body, headers);
        // A request held behind the loading page is followed as a plain navigation, which would
        // lose the body. A POST therefore goes straight to the frame.
        showLoadingPage = false;
    }
    else
        request->SetMethod("GET");

    if (m_browsers.empty())
    {
        // Without a window the request waits for the first load that ends. There is one place for
        // it, so a second call before then replaces the first. The window placement is left alone
        // as well, having no window to apply to.
        m_pendingRequest = request;
        return;
    }
    CefRefPtr<CefFrame> frame = m_browsers.front()->GetMainFrame();
    if (showLoadingPage)
    {
        // The Base64 text is escaped here, as a bare "+" or "/" could be read differently inside
        // an address. The real request is held until OnLoadEnd sees that the data address has
        // finished.
        const std::string base64 = Base64::Encode(U8(LoadingPage::GetHtml()));
        frame->LoadURL("data:text/html;base64," + UriEncodeBase64(base64));
        m_pendingRequest = request;
    }
    else
        frame->LoadRequest(request);
    RestoreWindowPlacement(m_browsers.front());
}

void BrowserHandler::HandToHost(std::function<void()> work)
{
    // One thread runs the posted work, so jobs are done in the order they were handed in, and the
    // caller does not wait.
    m_handOvers->GetTaskRunner()->PostTask(CefCreateClosureTask(std::move(work)));
}

void BrowserHandler::CallOnUIThread()
{
    // This command uses neither text nor pointers, so empty values are enough.
    HandleCommand(this, CommandUiThreadCallback, std::wstring(), nullptr, nullptr);
}

void BrowserHandler::CloseAllBrowsers()
{
    CloseAllBrowsers(true);
}

// Called off the UI thread it posts itself and returns at once, so callers cannot take the command
// as done on return. Called on the UI thread it runs directly.
void BrowserHandler::HandleCommand(CefRefPtr<BrowserHandler> handler, int command, std::wstring text,
                                   std::string* bytes, std::wstring* secondText)
{
    if (!handler)
        return;
    if (!CefCurrentlyOn(TID_UI))
    {
        // The task holds the handler until the command has run.
        CefPostTask(TID_UI, CefCreateClosureTask([handler, command, text, bytes, secondText] {
                        HandleCommand(handler, command, text, bytes, secondText);
                    }));
        return;
    }
    Korvec::CEFListener& listener = handler->m_listener;
    listener.GetWindowHandle();
    switch (command)
    {
    case CommandUiThreadCallback: listener.OnUIThreadCallback(); break;
    case CommandDisableWindow: CefSetWindowInputEnabled(listener.GetWindowHandle(), false); break;
    case CommandEnableWindow: CefSetWindowInputEnabled(listener.GetWindowHandle(), true); break;
    case CommandShowError: listener.ShowMessage(text, true); break;
    case CommandShowMessage: listener.ShowMessage(text, false); break;
    case CommandLoadUrl:
    case CommandLoadUrlWithLoadingPage:
    {
        // Ownership is taken here, on the UI thread, and just for the two load commands, so the
        // texts are freed when the case ends. Null pointers stand for empty texts, which makes the
        // load a GET.
        std::unique_ptr<std::string> body(bytes);
        std::unique_ptr<std::wstring> type(secondText);
        handler->LoadURL(text, body ? *body : std::string(), type ? *type : std::wstring(),
                         command == CommandLoadUrlWithLoadingPage);
        break;
    }
    default: break;
    }
}

// ---- Windows and the cookie key ----------------------------------------------------------

void BrowserHandler::ReportWindowHandles()
{
    // Read once per report and given with each window, since the key belongs to the cookie folder
    // and not to a browser.
    const std::string key = ExtractCefEncryptionKey();
    for (const auto& browser : m_browsers)
        m_listener.OnBrowserWindow(browser->GetHost()->GetWindowHandle(), key);
}

std::string BrowserHandler::ExtractCefEncryptionKey()
{
    // Runs whenever a window opens or closes, so nothing thrown by the path, the parser or the
    // decoding may escape; the caller sees an empty key instead.
    try
    {
        return ExtractEncryptionKeyFromFile(W(CookiesManager::GetCookiesPath() + CUtils::GetPathSeparator() +
                                              "LocalPrefs.json"));
    }
    catch (...)
    {
        return std::string();
    }
}

// Reads os_crypt.encrypted_key from the JSON, decodes it from Base64, cuts the prefix and has the
// system unseal the rest. Each step that fails gives an empty string, so an empty result does not
// tell which one it was.
std::string BrowserHandler::ExtractEncryptionKeyFromFile(const std::wstring& path)
{
    // The key's format prefix ("v10"-style) before the sealed bytes.
    constexpr size_t PrefixBytes = 5;
    std::ifstream file(U8(path), std::ios::binary);
    if (!file)
        return std::string();
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    // The root must be an object before it is indexed by name: the JSON library rejects such
    // access on an array or a plain value. The same holds for os_crypt below.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject())
        return std::string();
    const Json::Value& crypt = root["os_crypt"];
    if (!crypt.isObject() || !crypt["encrypted_key"].isString())
        return std::string();
    const std::string decoded = Base64::Decode(crypt["encrypted_key"].asString());
    // Cutting from a position beyond the end would throw, so shorter data is turned away first.
    // With 37 decoded bytes, 32 go on to be unsealed; with exactly 5, an empty text does.
    if (decoded.size() < PrefixBytes)
        return std::string();
    std::string key;
    if (!CUtils::OSDecryptString(decoded.substr(PrefixBytes), key, std::string()))
        return std::string();
    return key;
}

// ---- Resources ---------------------------------------------------------------------------

CefResourceRequestHandler* BrowserHandler::GetResourceRequestHandler(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                                     CefRefPtr<CefRequest>, bool, bool,
                                                                     const CefString&, bool&)
{
    // Names this object for every request, which is what brings GetResourceHandler and
    // OnResourceResponse into play.
    return this;
}

// ---- Dialogs, menu, keys, authentication -------------------------------------------------

void BrowserHandler::BringListenerWindowToForeground()
{
    CUtils::BringApplicationToForeground(m_listener.GetWindowHandle());
}

// Alerts and confirmations are shown by the host in place of the engine's own dialogs. A
// confirmation is answered through the callback with the host's result. Other types, such as
// prompts, return false and are left to the engine.
bool BrowserHandler::OnJSDialog(CefRefPtr<CefBrowser>, const CefString&, cef_jsdialog_type_t dialogType,
                                const CefString& messageText, const CefString&,
                                CefRefPtr<CefJSDialogCallback> callback, bool&)
{
    if (dialogType == JSDIALOGTYPE_ALERT)
        m_listener.ShowAlert(W(messageText)); // the callback goes unanswered: dismissed
    else if (dialogType == JSDIALOGTYPE_CONFIRM)
        callback->Continue(m_listener.ShowConfirm(W(messageText)), CefString());
    else
        return false;
    BringListenerWindowToForeground();
    return true;
}

bool BrowserHandler::OnBeforeUnloadDialog(CefRefPtr<CefBrowser>, const CefString&, bool,
                                          CefRefPtr<CefJSDialogCallback> callback)
{
    const int answer = CUtils::ShowYesNoAskMessageBox(
        m_listener.GetWindowHandle(), LocalizationManager::GetW(LocalizedStringCode::STR_WARNING),
        LocalizationManager::GetW(LocalizedStringCode::STR_EXIT_WITHOUT_SAVE),
        LocalizationManager::GetW(LocalizedStringCode::STR_YES), LocalizationManager::GetW(LocalizedStringCode::STR_NO));
    // Leaving needs the explicit answer 1; every other result keeps the page, so unsaved input is
    // not lost by a dialog that ended some other way.
    if (answer == 1)
        callback->Continue(true, "Exit");
    else
        callback->Continue(false, "Canceled the leave");
    BringListenerWindowToForeground();
    return false;
}

void BrowserHandler::OnBeforeContextMenu(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                         CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model)
{
    // Port 0 means remote debugging is off. The menu is then emptied, so the page shows none at
    // all, not even the engine's entries.
    if (m_listener.GetRemoteDebuggingPort() == 0)
    {
        model->Clear();
        return;
    }
    // A click whose target carries neither the page nor the frame flag keeps the menu the engine
    // built.
    if ((params->GetTypeFlags() & (CM_TYPEFLAG_PAGE | CM_TYPEFLAG_FRAME)) == 0)
        return;
    // The separator sets the tools apart from entries above them; an empty menu would otherwise
    // begin with a line.
    if (model->GetCount() > 0)
        model->AddSeparator();
    model->AddItem(MenuShowDevTools, "&Show DevTools");
    model->AddItem(MenuCloseDevTools, "Close DevTools");
    model->AddSeparator();
    model->AddItem(MenuInspectElement, "Inspect Element");
}

bool BrowserHandler::OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame>,
                                          CefRefPtr<CefContextMenuParams> params, int commandId, int)
{
    // The same condition as when the menu is built: without debugging, no command opens the tools,
    // whatever its id.
    if (m_listener.GetRemoteDebuggingPort() == 0)
        return true;
    if (commandId == MenuShowDevTools)
        browser->GetHost()->ShowDevTools(CefPoint());
    else if (commandId == MenuCloseDevTools)
        browser->GetHost()->CloseDevTools();
    else if (commandId == MenuInspectElement)
        browser->GetHost()->ShowDevTools(CefPoint{params->GetXCoord(), params->GetYCoord()});
    return true;
}

bool BrowserHandler::OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void*, bool*)
{
    // One press of a key gives several events. Taking just the raw key-down keeps the character
    // and key-up events from reloading again. Returning true below marks the key as handled.
    if (event.type != KEYEVENT_RAWKEYDOWN || event.windows_key_code != KeyF5)
        return false;
    browser->Reload();
    return true;
}

bool BrowserHandler::GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString&, bool isProxy,
                                        const CefString& host, int port, const CefString& realm, const CefString&,
                                        CefRefPtr<CefAuthCallback> callback)
{
    std::wstring user;
    std::wstring password;
    // The host sees name and port as one text: "proxy" and 8080 become "proxy:8080". isProxy tells
    // it whether the proxy or the site itself is asking. The call returns with the answer, so this
    // thread waits for it.
    const bool given = m_listener.GetCredentials(W(host + ":" + std::to_string(port)), isProxy, W(realm), user, password);
    // Without credentials the browser is closed by force, skipping any question about leaving the
    // page. The callback stays unanswered and the false returned cancels the request.
    if (given)
        callback->Continue(U8(user), U8(password));
    else
        browser->GetHost()->CloseBrowser(true);
    BringListenerWindowToForeground();
    return given;
}
