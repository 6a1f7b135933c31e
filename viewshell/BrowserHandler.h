#pragma once
// The client of the browser window in the browser process: one object receives every
// browser event (creation and closing, loads and their errors, script dialogs, the context
// menu, keys, authentication) and is the BrowserControl the bridge drives. Work for the
// UI thread goes there as numbered commands or tasks; blocking jobs go to the worker pool.

#include "CEFBridge.h"
#include "DragStart.h"
#include "IconCache.h"
#include "SchemeFactory.h"
#include "SigningRequestHandler.h"
#include "WorkerThreadPool.h"
#include "platform/CefBrowser.h"
#include "platform/CefClient.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefRequest.h"

#include <cstdint>
#include "MTUtils.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Hands a web address to the desktop's opener (other addresses are refused).
void OpenWithShell(const std::wstring& url);

class BrowserHandler : public CefClient,
                       public CefContextMenuHandler,
                       public CefDialogHandler,
                       public CefDownloadHandler,
                       public CefDisplayHandler,
                       public CefJSDialogHandler,
                       public CefKeyboardHandler,
                       public CefLifeSpanHandler,
                       public CefLoadHandler,
                       public CefRequestHandler,
                       public CefResourceRequestHandler,
                       public BrowserControl
{
public:
    // Commands carried to the UI thread (HandleCommand).
    enum Command
    {
        CommandUiThreadCallback = 1,
        CommandDisableWindow = 2,
        CommandEnableWindow = 3,
        CommandShowError = 4,
        CommandShowMessage = 5,
        // (6: the page icons go by a task of their own, which holds their bytes)
        CommandLoadUrl = 7,
        CommandLoadUrlWithLoadingPage = 8,
    };

    // A load start with no load ended or failed in the process this long after it means
    // the page never came up: the next start uses software rendering.
    static constexpr int DefaultWatchdogDelayMs = 10000;
    // The ids of the developer-tools entries of the context menu.
    static constexpr int MenuShowDevTools = 26500;
    static constexpr int MenuCloseDevTools = 26501;
    static constexpr int MenuInspectElement = 26502;
    // Windows' virtual-key code of F5.
    static constexpr int KeyF5 = 116;

    explicit BrowserHandler(Korvec::CEFListener& listener);
    ~BrowserHandler() override;

    // CefClient
    CefContextMenuHandler* GetContextMenuHandler() override { return this; }
    CefDialogHandler* GetDialogHandler() override { return this; }
    CefDownloadHandler* GetDownloadHandler() override { return this; }
    CefDisplayHandler* GetDisplayHandler() override { return this; }
    CefJSDialogHandler* GetJSDialogHandler() override { return this; }
    CefKeyboardHandler* GetKeyboardHandler() override { return this; }
    CefLifeSpanHandler* GetLifeSpanHandler() override { return this; }
    CefLoadHandler* GetLoadHandler() override { return this; }
    CefRequestHandler* GetRequestHandler() override { return this; }

    // CefLifeSpanHandler
    // (BrowserHandlerNavigation.cpp) A link's new window goes to the desktop's opener; a
    // script's pop-up is made.
    bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& targetUrl,
                       const CefString& targetFrameName, cef_window_open_disposition_t targetDisposition,
                       bool userGesture, const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                       CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                       CefRefPtr<CefDictionaryValue>& extraInfo, bool* noJavascriptAccess) override;
    void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
    bool DoClose(CefRefPtr<CefBrowser> browser) override;
    void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;

    // CefLoadHandler
    void OnLoadStart(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, cef_transition_type_t transition) override;
    void OnLoadEnd(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int httpStatusCode) override;
    void OnLoadError(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int errorCode,
                     const CefString& errorText, const CefString& failedUrl) override;

    // CefDisplayHandler (BrowserHandlerWindow.cpp)
    bool OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
    void OnFaviconURLChange(CefRefPtr<CefBrowser> browser, const std::vector<CefString>& iconUrls) override;

    // CefJSDialogHandler
    bool OnJSDialog(CefRefPtr<CefBrowser> browser, const CefString& originUrl, cef_jsdialog_type_t dialogType,
                    const CefString& messageText, const CefString& defaultPromptText,
                    CefRefPtr<CefJSDialogCallback> callback, bool& suppressMessage) override;
    bool OnBeforeUnloadDialog(CefRefPtr<CefBrowser> browser, const CefString& messageText, bool isReload,
                              CefRefPtr<CefJSDialogCallback> callback) override;

    // CefContextMenuHandler
    void OnBeforeContextMenu(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                             CefRefPtr<CefContextMenuParams> params, CefRefPtr<CefMenuModel> model) override;
    bool OnContextMenuCommand(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                              CefRefPtr<CefContextMenuParams> params, int commandId, int eventFlags) override;

    // CefKeyboardHandler
    bool OnPreKeyEvent(CefRefPtr<CefBrowser> browser, const CefKeyEvent& event, void* osEvent,
                       bool* isKeyboardShortcut) override;

    // CefRequestHandler
    // (BrowserHandlerNavigation.cpp) Main-frame documents of XML go to the host, of PDF to
    // the desktop's opener; every other navigation goes on through the proxy the host names.
    bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                        bool userGesture, bool isRedirect) override;
    CefResourceRequestHandler* GetResourceRequestHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                         CefRefPtr<CefRequest> request, bool isNavigation,
                                                         bool isDownload, const CefString& initiator,
                                                         bool& disableDefaultHandling) override;
    // On a worker thread.
    bool GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString& originUrl, bool isProxy,
                            const CefString& host, int port, const CefString& realm, const CefString& scheme,
                            CefRefPtr<CefAuthCallback> callback) override;

    // CefResourceRequestHandler (BrowserHandlerNavigation.cpp): the cookies a response
    // sets go to the host.
    bool OnResourceResponse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                            CefRefPtr<CefResponse> response) override;
    // CefResourceRequestHandler: the resource routing (ResourceRouting.h) picks who answers.
    CefRefPtr<CefResourceHandler> GetResourceHandler(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                     CefRefPtr<CefRequest> request) override;

    // ---- The page's messages (BrowserMessages.cpp) and local files (BrowserFiles.cpp) ----
    // The page's messages, on TID_UI: handled at once, or posted to the file thread or the
    // worker pool, whose answers go to the frame that asked. False for unknown names and
    // for frames whose origin is not admitted to the page's API.
    bool OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                  cef_process_id_t sourceProcess, CefRefPtr<CefProcessMessage> message) override;
    // Sends the frame one "js_callback_iteration" per subfolder and file of the folder,
    // subfolders first; with recursive, a subfolder's contents right after its entry, file
    // names prefixed with the folders below the first ("sub\\file.txt"). Files get numbers
    // of the filedata address. The folder is named in the system's own bytes (as a listing's
    // `dirAsync` names a folder whose name is no UTF-8); the page gets names with such bytes
    // replaced by U+FFFD, the prefix among them. Any thread (the file thread).
    void EnumerateDirectory(CefRefPtr<CefFrame> frame, const std::string& folder, bool recursive,
                            int callbackId, const std::string& prefix);
    // Registers the file for the filedata address, served only to the frame's origin in the
    // frame's browser, under a fresh number no page can guess (1 to the largest 32-bit
    // value); the number.
    uint32_t RegisterLocalFile(const std::wstring& path, CefRefPtr<CefFrame> frame);
    // The same for a path in the system's own bytes, which need not be UTF-8.
    uint32_t RegisterLocalFile(const std::string& nativePath, CefRefPtr<CefFrame> frame);
    // The same for the owner FileOwnerOf gave (a listing registers its files for the frame
    // that asked, found once).
    uint32_t RegisterLocalFile(const std::string& nativePath, const SchemeFactory::FileOwner& owner);
    // The frame's origin and browser, whom its registered files are served to.
    static SchemeFactory::FileOwner FileOwnerOf(CefRefPtr<CefFrame> frame);
    // Forgets the files registered for the browser's pages (a main-frame load, its close).
    void ClearLocalFiles(CefRefPtr<CefBrowser> browser);
    // The hosts whose cross-origin checks a page lifted, by the page's origin (the source
    // of its disableCors); only grows.
    void AddCorsHost(const std::string& sourceOrigin, const std::string& host);
    std::map<std::string, std::set<std::string>> GetCorsHosts();
    // The origins whose pages have the API besides client:// pages (the local server's, the
    // start address's and the setting's).
    std::vector<std::string> GetAdmittedOrigins();
    // Lets the host perform the request (blocking; the host window takes no input
    // meanwhile) and shows its outcome; never on the UI thread, which the host may need.
    // fileName: the name the page gave the file, which the host's file takes where the
    // answer names none (empty: none given).
    void DownloadURL(const std::wstring& url, const std::wstring& method, const std::wstring& contentType,
                     const std::string& body, const std::wstring& fileName = std::wstring());
    // Runs work that hands the host a file or a request, after those handed before: the
    // host's file routes turn a second job away while one runs, so the browser's own come
    // one at a time, in order, on a thread of their own (never the UI thread).
    void HandToHost(std::function<void()> work);
    SigningRequestHandler& GetSigningHandler() { return *m_signingHandler; }

    // CefDownloadHandler: by the host, interactively, or into the host's download folder.
    void OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                          const CefString& suggestedName, CefRefPtr<CefBeforeDownloadCallback> callback) override;
    void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> item,
                           CefRefPtr<CefDownloadItemCallback> callback) override;
    // CefDialogHandler: the save dialog of interactive downloads.
    bool OnFileDialog(CefRefPtr<CefBrowser> browser, cef_file_dialog_mode_t mode, const CefString& title,
                      const CefString& defaultFilePath, const std::vector<CefString>& acceptFilters,
                      int selectedAcceptFilter, CefRefPtr<CefFileDialogCallback> callback) override;
    // Whether the browser is the first of the handler's browsers.
    bool IsMainBrowser(CefRefPtr<CefBrowser> browser);

    // BrowserControl
    void LoadURL(std::wstring url, std::string postData, std::wstring contentType) override;
    void CallOnUIThread() override;
    void CloseAllBrowsers() override;

    // Closes every browser; from any thread (the work runs on the UI thread).
    void CloseAllBrowsers(bool force);
    // Loads into the main frame of the first browser, or keeps the request as the pending
    // one while there is none; from any thread.
    void LoadURL(const std::wstring& url, const std::string& postData, const std::wstring& contentType,
                 bool showLoadingPage);
    // Generated content as a data address (Base64 of its UTF-8 form).
    static void LoadDataUrl(CefRefPtr<CefFrame> frame, const std::wstring& content, const std::string& mimeType);
    // A command for the UI thread; from any thread. Commands 7 and 8 take over the two
    // pointers (allocated by the sender); command 6's bytes stay the sender's.
    static void HandleCommand(CefRefPtr<BrowserHandler> handler, int command, std::wstring text,
                              std::string* bytes, std::wstring* secondText);
    // Reports every open browser's window and the cookie-encryption key to the bridge.
    void ReportWindowHandles();
    // The watchdog's action: software rendering from the next start, every browser closed.
    void OnGPUProcessNotStarted();

    // The key of the browser's cookie database, read from "LocalPrefs.json" in the cookie
    // folder; empty on any failure (the engine writes no such file: cookies lie unencrypted).
    VIEWSHELL_EXPORT static std::string ExtractCefEncryptionKey();
    // The same from the file at the path (the part that reads and unseals).
    static std::string ExtractEncryptionKeyFromFile(const std::wstring& path);

    // The offline page address for a failed load of the web UI.
    static std::string BuildOfflineUrl(const std::string& failedUrl, const std::string& errorText, int errorCode,
                                       const std::string& software);
    // The inline page of a failed load; the address and the text are shown as text.
    static std::wstring BuildErrorPage(const std::string& failedUrl, const std::string& errorText, int errorCode);

    void SetWatchdogDelay(int milliseconds) { m_watchdogDelayMs = milliseconds; }
    int GetWatchdogDelay() const { return m_watchdogDelayMs; }
    // The address the first browser opens before the start address: the loading page with
    // the window's title, or the address a test put in its place.
    std::string FirstPageAddress(const std::wstring& windowTitle) const;
    // For tests: the first browser opens this address in place of the loading page (one that
    // never answers holds the start at its first load). Before the first browser exists.
    void SetFirstPageAddress(const std::string& address) { m_firstPageAddress = address; }
    WorkerThreadPool& GetWorkerPool() { return *m_workerPool; }
    // The downloads of dragged addresses (their bound may be set); ended with the last window.
    DragDownloads& GetDragDownloads() { return *m_dragDownloads; }
    SchemeFactory& GetSchemeFactory() { return *m_schemeFactory; }
    Korvec::CEFListener& GetListener() { return m_listener; }
    // The first open browser (null when none); UI thread.
    CefRefPtr<CefBrowser> FirstBrowser() const { return m_browsers.empty() ? nullptr : m_browsers.front(); }
    // Whether any load ended or failed in the process (the watchdog's question).
    static bool IsPageLoaded();

    // ---- The window (BrowserHandlerWindow.cpp) ----------------------------------------
    // The stored placement into the record; false (the record untouched) when none is stored.
    static bool LoadWindowPlacement(CefWindowInfo& windowInfo);
    // The stored placement, or the first start's on the primary screen, kept on the screen.
    static void InitialWindowPlacement(CefWindowInfo& windowInfo);
    // Stores the window's outer rectangle, unless the page has it at a size of its own.
    void SaveWindowPlacement(CefRefPtr<CefBrowser> browser);
    // The page's size for the window: centred where it is, fixed until the next host load.
    void ResizeWindow(CefRefPtr<CefBrowser> browser, int width, int height);
    // After a host load: the stored placement back, when the page had resized the window.
    void RestoreWindowPlacement(CefRefPtr<CefBrowser> browser);
    void SetWindowBounds(CefRefPtr<CefBrowser> browser, int x, int y, int width, int height, bool fixed);
    // The page's icon file as the window's small and big icons; false when it holds none.
    bool SetWindowIcons(CefRefPtr<CefBrowser> browser, const std::string& bytes);
    // From any thread: the icon on every browser's window, on the UI thread (the task holds
    // the bytes, whatever the cache drops meanwhile).
    void ShowPageIcon(std::shared_ptr<const std::string> icon);
    // A page title without the web addresses in it, and without the spaces, bars and
    // dashes left at its ends.
    static std::wstring TitleWithoutAddresses(std::wstring title);

    // Stops the page icons' loader and waits for it: once the engine has ended, as the
    // handler itself may outlive the run (tasks the engine never ran still hold it).
    void EndListenerWork() { StopFaviconLoader(true); }

private:
    static void FaviconLoaderProcedure(void* handler);
    // The icon loader thread: fetches the page's icons in order and shows the first.
    void RunFaviconLoader();
    // Tells the loader to end: it applies no icon from now on. With wait, waits for it; a
    // fetch still under way ends within the bridge's bound.
    void StopFaviconLoader(bool wait);

    class WatchdogTask;
    void BringListenerWindowToForeground();
    // Hands the client-downloads flag to the web processes, which route by it with the CORS
    // table (RequestRewriting.h).
    void MirrorClientDownload();
    // The name a download of the main browser is stored under: the page's (the engine's
    // suggestion), else the response's, else "download" with its type's extension.
    static std::wstring DownloadFileName(CefDownloadItem& item, const std::string& suggestedName);

    // A download the browser stores for the host, counted against the disk's reserve from
    // its start to its end (UI thread only).
    struct StoredDownload;
    // Counts what the download stored since it was last counted; a failed or cancelled one,
    // or one that would pass the reserve (cancelled here), loses its file and is no longer
    // followed: false.
    bool CountStoredDownload(CefRefPtr<CefDownloadItem> item, CefRefPtr<CefDownloadItemCallback> callback);
    // Hands a finished download of the main browser to the host and shows its answer (in
    // its turn, HandToHost).
    void HandOverFile(const std::wstring& path);
    std::map<uint32_t, std::shared_ptr<StoredDownload>> m_storedDownloads; // by the download's id

    std::list<CefRefPtr<CefBrowser>> m_browsers;
    Korvec::CEFListener& m_listener;
    CefRefPtr<SchemeFactory> m_schemeFactory;
    CefRefPtr<WorkerThreadPool> m_workerPool;
    CefRefPtr<CefThread> m_handOvers;
    CefRefPtr<SigningRequestHandler> m_signingHandler;
    std::shared_ptr<DragDownloads> m_dragDownloads = std::make_shared<DragDownloads>();
    CefRefPtr<CefRequest> m_pendingRequest;
    std::mutex m_corsMutex;
    std::map<std::string, std::set<std::string>> m_corsHosts;
    int m_watchdogDelayMs = DefaultWatchdogDelayMs;
    std::string m_firstPageAddress; // empty: the loading page
    // Set while the page has the window at a size of its own.
    bool m_resizedByPage = false;
    // The page icons: the list, its generation and the loader's state, under the lock.
    MTUtils::Mutex m_iconLock;
    MTUtils::CondVar m_iconChanged;
    std::vector<std::wstring> m_iconUrls;
    int m_iconGeneration = 0;
    bool m_iconLoaderRunning = true;
    std::unique_ptr<MTUtils::Thread> m_iconLoader;
    // Fetched icons by address (bytes of 200 answers, within the cache's bounds).
    IconCache m_iconCache;
};
