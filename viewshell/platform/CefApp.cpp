#include "platform/CefEngineInternal.h"
#include "platform/CefInternalAddress.h"
#include "platform/CefTask.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "UserDataFolder.h"
#include "platform/DataProtection.h"

#include <gtk/gtk.h>
#include <json/json.h>

#include <dlfcn.h>
#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

namespace
{
// The name of the library's link in the extension folder (the engine loads every ".so"), and
// how the folder's name begins.
const char* const ExtensionLinkName = "libViewshell.so";
// The libraries of ours the extension needs, by the names the loader asks for. The loader
// takes "$ORIGIN" from the path the engine opened, the link in the extension folder, not from
// the library's own folder: links to them there, under these names, find the ones beside the
// library wherever it is installed. None of them ends with ".so", so the engine loads none
// as an extension of its own.
const char* const ExtensionDependencies[] = {VIEWSHELL_COMMON_SONAME};
const wchar_t* const ExtensionFolderPrefix = L".viewshell-";

struct Engine
{
    CefSettings settings;
    CefRefPtr<CefApp> application;
    CefRefPtr<CefCommandLine> commandLine = CefCommandLine::CreateCommandLine();
    CefSchemeRegistrar registrar;
    WebKitWebContext* context = nullptr;
    std::map<std::string, WebKitNetworkSession*> sessions;
    // The preferences set on each session (by cache path), by name.
    std::map<std::string, std::map<std::string, CefRefPtr<CefValue>>> preferences;
    GMainLoop* loop = nullptr;
    std::string extensionLibrary;
    std::string extensionFolder;
    Json::Value renderState{Json::objectValue};
    // Why the engine could not start, when it says more than that it could not.
    std::string startFailure;
    CefEngine::MessageObserver messageObserver;
    bool initialized = false;
};

Engine& TheEngine()
{
    static Engine engine;
    return engine;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string RealPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// The module that holds this code (the library itself when the bridge loaded it).
std::string OwnModule()
{
    Dl_info info = {};
    if (::dladdr(reinterpret_cast<void*>(&CefInitialize), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    return RealPath(info.dli_fname);
}

std::string RenderStateText()
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, TheEngine().renderState);
}

// The extension folder holds one link to the library: the engine loads whatever lies there.
// It is made fresh in the process's own temporary folder (CUtils::CreateCodeDir), which a
// later start removes should this process be ended before CefShutdown: another user's
// folder, link or mount on the way leaves the engine without its extension rather than
// loading code from where that user could put it. The dot keeps it out of the emptying of
// that folder while the engine runs.
bool PrepareExtensionFolder(Engine& engine)
{
    if (engine.extensionLibrary.empty())
        engine.extensionLibrary = OwnModule();
    engine.extensionFolder = CUtils::ToNativePath(CUtils::CreateCodeDir(ExtensionFolderPrefix));
    if (engine.extensionFolder.empty() ||
        ::symlink(engine.extensionLibrary.c_str(), (engine.extensionFolder + "/" + ExtensionLinkName).c_str()) != 0)
        return false;
    const std::string beside = FolderOf(engine.extensionLibrary) + "/";
    for (const char* dependency : ExtensionDependencies)
    {
        // One the library's folder lacks is found where the loader looks besides (an
        // in-tree program's library linked in statically needs none).
        const std::string target = beside + dependency;
        if (::access(target.c_str(), F_OK) == 0 &&
            ::symlink(target.c_str(), (engine.extensionFolder + "/" + dependency).c_str()) != 0)
            return false;
    }
    return true;
}

void RemoveExtensionFolder(Engine& engine)
{
    if (engine.extensionFolder.empty())
        return;
    ::unlink((engine.extensionFolder + "/" + ExtensionLinkName).c_str());
    for (const char* dependency : ExtensionDependencies)
        ::unlink((engine.extensionFolder + "/" + dependency).c_str());
    ::rmdir(engine.extensionFolder.c_str());
    engine.extensionFolder.clear();
}

void OnInitializeWebProcessExtensions(WebKitWebContext* context, gpointer)
{
    Engine& engine = TheEngine();
    webkit_web_context_set_web_process_extensions_directory(context, engine.extensionFolder.c_str());
    const std::string state = RenderStateText();
    webkit_web_context_set_web_process_extensions_initialization_user_data(context,
                                                                            g_variant_new_string(state.c_str()));
}

void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer)
{
    CefEngineDetail::HandleSchemeRequest(request);
}

void AddToSandbox(WebKitWebContext* context, const std::wstring& folder, bool readOnly)
{
    std::string path = CUtils::WstringToStringUTF8(folder);
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    // The sandbox refuses to start over a folder (or file) that does not exist.
    if (path.empty() || path[0] != '/' || !CUtils::FileExists(folder))
        return;
    webkit_web_context_add_path_to_sandbox(context, path.c_str(), readOnly);
}

// The user's key to the web processes, read-only: its folder, or, where that folder holds the
// data folder (the user's own data folder in the home), the key file alone, made first when
// missing: of two nested folders the sandbox may bind either last, and the key folder bound
// read-only over the data folder would keep the pages' stored values from being written.
void AddUsersKeyToSandbox(WebKitWebContext* context)
{
    const std::wstring keys = CUtils::GetUserKeyFolder();
    const std::wstring data = Config::GetUserDataDir();
    if (keys.empty() || Config::IsInUserDataDir(keys + L"/") || keys + L"/" == data)
        return; // the data folder's own (a user without a home keeps the key there)
    if (data.compare(0, keys.size() + 1, keys + L"/") != 0)
    {
        AddToSandbox(context, keys, true);
        return;
    }
    std::string sealed;
    CUtils::OSEncryptString(std::string(), sealed, std::string());
    AddToSandbox(context, keys + L"/" + CUtils::StringUTF8ToWstring(DataProtection::UserKeyName), true);
}

// Everything that must be set before the first view: the engine refuses changes later.
WebKitWebContext* CreateWebContext(Engine& engine)
{
    if (engine.settings.remote_debugging_port > 0)
    {
        const std::string address = "127.0.0.1:" + std::to_string(engine.settings.remote_debugging_port);
        g_setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address.c_str(), TRUE);
    }
    WebKitWebContext* context = webkit_web_context_new();
    if (!engine.settings.locale.empty())
    {
        const char* languages[] = {engine.settings.locale.c_str(), nullptr};
        webkit_web_context_set_preferred_languages(context, languages);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const CefSchemeRegistrar::Scheme& scheme : engine.registrar.GetSchemes())
    {
        if ((scheme.options & CEF_SCHEME_OPTION_SECURE) != 0)
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.name.c_str());
        if ((scheme.options & CEF_SCHEME_OPTION_CORS_ENABLED) != 0)
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.name.c_str());
        webkit_web_context_register_uri_scheme(context, scheme.name.c_str(), &OnSchemeRequest, nullptr, nullptr);
    }
    // The scheme of the requests the web process hands to the browser process to answer.
    webkit_security_manager_register_uri_scheme_as_secure(security, CefInternalAddress::Scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, CefInternalAddress::Scheme);
    webkit_web_context_register_uri_scheme(context, CefInternalAddress::Scheme, &OnSchemeRequest, nullptr, nullptr);
    // The web processes read the library and the Korvex_Common beside it, and keep the
    // user's data (storage) and read the user's key.
    AddToSandbox(context, CUtils::StringUTF8ToWstring(FolderOf(engine.extensionLibrary)), true);
    Config::MakeUserDataDir();
    AddToSandbox(context, Config::GetUserDataDir(), false);
    AddUsersKeyToSandbox(context);
    // Set now, for the first web process, and again before each later one with the render
    // state of that moment: the engine reads what the signal sets only for the processes
    // it starts afterwards.
    OnInitializeWebProcessExtensions(context, nullptr);
    g_signal_connect(context, "initialize-web-process-extensions", G_CALLBACK(&OnInitializeWebProcessExtensions),
                     nullptr);
    return context;
}

void Log(bool error, const char* function, const std::string& text)
{
    CKXLogger::Log(error, __FILE__, __LINE__, function, TFormatPackage("{0}", text));
}

bool IsFolder(const std::string& path)
{
    struct stat status = {};
    return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// The account's home folder as the password database names it; empty when it names none.
std::string AccountHome()
{
    std::vector<char> buffer(16384);
    passwd entry = {};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr)
        return std::string();
    return found->pw_dir;
}

// The engine takes the user's home folder from HOME (else from the account) and its
// sandbox set-up stops the process on one that does not exist, as a service or kiosk
// account may have. Before anything reads it, such a home is replaced by the account's own
// when that exists, else by a folder of the user's data. HOME set but empty names no
// folder: it counts as unset (the engine would take the empty text as it stands). The
// reason when the engine's home is still none (it was read before); empty when it exists.
std::string GiveTheEngineAHome()
{
    const char* set = g_getenv("HOME");
    const bool unset = set == nullptr || *set == '\0';
    const std::string home = unset ? AccountHome() : set;
    if (unset && IsFolder(home))
        g_setenv("HOME", home.c_str(), TRUE);
    else if (!IsFolder(home))
    {
        std::string usable = AccountHome();
        if (!IsFolder(usable))
        {
            std::string whyNot;
            usable = UserDataFolder::Get().MakeFolder(CefEngine::HomeFolderName, whyNot);
        }
        if (IsFolder(usable))
        {
            Log(false, "CefInitialize", "The home folder \"" + home + "\" does not exist: the browser's is \"" +
                                            usable + "\"");
            g_setenv("HOME", usable.c_str(), TRUE);
        }
    }
    const char* engines = g_get_home_dir();
    if (engines != nullptr && IsFolder(engines))
        return std::string();
    return "The browser cannot start: its home folder \"" + std::string(engines != nullptr ? engines : "") +
           "\" does not exist";
}

// Opens the display the windows go to. An X server that resets when its last client
// leaves (Xvfb does, unless told -noreset) drops a connection that comes during the
// reset: a start right after another browser ended then finds no display, although the
// server is there. A named display is therefore tried once more after a pause.
bool OpenDisplay()
{
    if (gtk_init_check())
        return true;
    const char* name = g_getenv("DISPLAY");
    if (name == nullptr || *name == '\0')
        return false;
    Log(false, "CefInitialize",
        std::string("The X11 display ") + name + " did not accept the connection; trying once more");
    g_usleep(static_cast<gulong>(CefEngine::DisplayRetryPauseMs) * 1000);
    // The toolkit counts itself initialised after the failed attempt: the display is
    // opened directly and made the default.
    GdkDisplay* display = gdk_display_open(nullptr);
    if (display == nullptr)
        return false;
    if (gdk_display_get_default() != display)
        gdk_display_manager_set_default_display(gdk_display_manager_get(), display);
    return true;
}
} // namespace

// ---- Request contexts --------------------------------------------------------------------

CefRefPtr<CefRequestContext> CefRequestContext::CreateContext(const CefRequestContextSettings& settings)
{
    return new CefRequestContext(settings.cache_path);
}

// ---- Start, loop and end -----------------------------------------------------------------

int CefExecuteProcess(const CefMainArgs&, CefRefPtr<CefApp>, void*)
{
    // The engine starts its web, network and GPU processes itself, from its own programs.
    return -1;
}

bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application, void*)
{
    Engine& engine = TheEngine();
    if (engine.initialized)
        return false;
    engine.settings = settings;
    engine.application = application;
    engine.startFailure.clear();
    CefTaskDetail::SetUiThread();
    const std::string homeless = GiveTheEngineAHome();
    if (!homeless.empty())
    {
        Log(true, "CefInitialize", homeless);
        engine.startFailure = homeless;
        return false;
    }

    // The window handle the host gets is an X11 window id.
    gdk_set_allowed_backends("x11");
    if (!OpenDisplay())
    {
        Log(true, "CefInitialize", "No X11 display: the browser cannot start");
        return false;
    }
    engine.commandLine->InitFromArgv(args.argc, args.argv);
    if (application)
    {
        application->OnBeforeCommandLineProcessing(CefString(), engine.commandLine);
        application->OnRegisterCustomSchemes(&engine.registrar);
    }
    if (!PrepareExtensionFolder(engine))
        Log(true, "CefInitialize", "The web-process extension folder cannot be made");
    engine.context = CreateWebContext(engine);
    // Messages of pages that no view hears (a page whose process is being replaced).
    g_signal_connect(engine.context, "user-message-received",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitUserMessage* message, gpointer) -> gboolean {
                         return CefEngineDetail::HandleContextMessage(message) ? TRUE : FALSE;
                     }),
                     nullptr);
    engine.loop = g_main_loop_new(nullptr, FALSE);
    engine.initialized = true;

    if (application && application->GetBrowserProcessHandler() != nullptr)
    {
        CefRefPtr<CefApp> keep = application;
        CefPostTask(TID_UI, CefCreateClosureTask([keep] { keep->GetBrowserProcessHandler()->OnContextInitialized(); }));
    }
    return true;
}

void CefRunMessageLoop()
{
    Engine& engine = TheEngine();
    if (engine.loop != nullptr)
        g_main_loop_run(engine.loop);
}

void CefQuitMessageLoop()
{
    Engine& engine = TheEngine();
    if (engine.loop != nullptr)
        g_main_loop_quit(engine.loop);
}

void CefShutdown()
{
    Engine& engine = TheEngine();
    CefTaskDetail::StopBackgroundThreads();
    // Tasks still queued (a watchdog's, a posted command) run no more; they release their
    // references here.
    while (g_main_context_iteration(nullptr, FALSE))
    {
    }
    for (auto& session : engine.sessions)
        g_object_unref(session.second);
    engine.sessions.clear();
    if (engine.context != nullptr)
        g_object_unref(engine.context);
    engine.context = nullptr;
    if (engine.loop != nullptr)
        g_main_loop_unref(engine.loop);
    engine.loop = nullptr;
    RemoveExtensionFolder(engine);
    engine.application = nullptr;
    engine.initialized = false;
}

// ---- What the engine was started with ----------------------------------------------------

std::string CefEngine::GetStartFailure()
{
    return TheEngine().startFailure;
}

const CefSettings& CefEngine::GetSettings()
{
    return TheEngine().settings;
}

CefRefPtr<CefCommandLine> CefEngine::GetCommandLine()
{
    return TheEngine().commandLine;
}

const std::vector<CefSchemeRegistrar::Scheme>& CefEngine::GetCustomSchemes()
{
    return TheEngine().registrar.GetSchemes();
}

void CefEngine::SetExtensionLibrary(const std::string& path)
{
    TheEngine().extensionLibrary = RealPath(path);
}

void CefEngine::SetRenderState(const std::string& name, const Json::Value& value)
{
    Engine& engine = TheEngine();
    engine.renderState[name] = value;
    if (engine.context == nullptr)
        return;
    const std::string state = RenderStateText();
    webkit_web_context_send_message_to_all_extensions(
        engine.context, webkit_user_message_new("render-state", g_variant_new_string(state.c_str())));
}

void CefEngine::SetMessageObserver(MessageObserver observer)
{
    TheEngine().messageObserver = std::move(observer);
}

const CefEngine::MessageObserver& CefEngine::GetMessageObserver()
{
    return TheEngine().messageObserver;
}

// ---- The engine layer's shared parts -----------------------------------------------------

WebKitWebContext* CefEngineDetail::GetWebContext()
{
    return TheEngine().context;
}

WebKitNetworkSession* CefEngineDetail::GetNetworkSession(const std::string& cachePath)
{
    Engine& engine = TheEngine();
    auto found = engine.sessions.find(cachePath);
    if (found != engine.sessions.end())
        return found->second;
    WebKitNetworkSession* session = nullptr;
    if (cachePath.empty())
        session = webkit_network_session_new_ephemeral();
    else
    {
        // In the user's data folder the session's folder is the user's alone, judged along its
        // whole way; the engine keeps the cookies (cookies.sqlite), the cache and the HSTS
        // store there by the walked path, which nobody else can change (nobody but the user
        // may replace a folder on it). One that cannot be had keeps nothing on disk: another
        // user's folder would hold what the user's browser stores.
        std::string folder = cachePath;
        const UserDataFolder& data = UserDataFolder::Get();
        if (data.Holds(cachePath))
        {
            std::string whyNot;
            folder = data.MakeFolder(data.Inside(cachePath), whyNot);
            if (folder.empty())
                Log(true, "GetNetworkSession",
                    "The browser keeps nothing of this run on disk: its folder " + cachePath + " cannot be had (" +
                        whyNot + ")");
        }
        else
        {
            CUtils::CreateDirectories(CUtils::StringUTF8ToWstring(cachePath), false);
        }
        if (folder.empty())
            session = webkit_network_session_new_ephemeral();
        else
        {
            const std::string cache = folder + "/Cache";
            session = webkit_network_session_new(folder.c_str(), cache.c_str());
            // Cookies are kept unencrypted in SQLite under the cache path.
            const std::string cookies = folder + "/cookies.sqlite";
            webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(session),
                                                         cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        }
    }
    CefEngineDetail::WatchDownloads(session);
    engine.sessions.emplace(cachePath, session);
    return session;
}

std::string CefEngineDetail::CachePathOfSession(WebKitNetworkSession* session)
{
    for (const auto& known : TheEngine().sessions)
    {
        if (known.second == session)
            return known.first;
    }
    return TheEngine().settings.cache_path;
}

WebKitSettings* CefEngineDetail::CreateViewSettings(const CefBrowserSettings& browserSettings)
{
    Engine& engine = TheEngine();
    WebKitSettings* settings = webkit_settings_new();
    if (browserSettings.default_font_size > 0)
        webkit_settings_set_default_font_size(settings, browserSettings.default_font_size);
    if (browserSettings.default_fixed_font_size > 0)
        webkit_settings_set_default_monospace_font_size(settings, browserSettings.default_fixed_font_size);
    if (!browserSettings.default_encoding.empty())
        webkit_settings_set_default_charset(settings, browserSettings.default_encoding.c_str());
    if (engine.commandLine->HasSwitch("disable-gpu"))
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The inspector exists only with a debugging port.
    webkit_settings_set_enable_developer_extras(settings, engine.settings.remote_debugging_port > 0);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    return settings;
}

GQuark CefEngineDetail::CefNetErrorQuark()
{
    return g_quark_from_static_string("cef-net-error-quark");
}

std::string CefEngineDetail::ResolveRedirect(const std::string& answered, const std::string& location)
{
    char* target = g_uri_resolve_relative(answered.c_str(), location.c_str(), G_URI_FLAGS_NONE, nullptr);
    std::string resolved = target != nullptr ? target : "";
    g_free(target);
    return resolved;
}

bool CefEngineDetail::RedirectDropsBody(int status, const std::string& method)
{
    return (status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST");
}

int CefEngineDetail::ToCefErrorCode(const GError* error)
{
    if (error == nullptr)
        return ERR_NONE;
    if (error->domain == CefNetErrorQuark())
        return error->code;
    if (error->domain == WEBKIT_NETWORK_ERROR)
    {
        if (error->code == WEBKIT_NETWORK_ERROR_CANCELLED)
            return ERR_ABORTED;
        if (error->code == WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST)
            return ERR_FILE_NOT_FOUND;
        return ERR_FAILED;
    }
    if (error->domain == WEBKIT_POLICY_ERROR)
        return error->code == WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE ? ERR_ABORTED : ERR_FAILED;
    if (error->domain == WEBKIT_DOWNLOAD_ERROR)
        return ERR_ABORTED;
    if (error->domain == G_IO_ERROR)
    {
        if (error->code == G_IO_ERROR_CONNECTION_REFUSED)
            return ERR_CONNECTION_REFUSED;
        if (error->code == G_IO_ERROR_CANCELLED)
            return ERR_ABORTED;
        if (error->code == G_IO_ERROR_NOT_FOUND)
            return ERR_FILE_NOT_FOUND;
        return ERR_FAILED;
    }
    if (error->domain == G_RESOLVER_ERROR)
        return error->code == G_RESOLVER_ERROR_NOT_FOUND ? ERR_NAME_NOT_RESOLVED : ERR_FAILED;
    return ERR_FAILED;
}

// ---- Request context preferences ----------------------------------------------------------

bool CefRequestContext::SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error)
{
    if (!CefCurrentlyOn(TID_UI))
    {
        error = "Must be called on the UI thread";
        return false;
    }
    if (name != "proxy")
    {
        error = "Trying to modify an unregistered preference: " + name;
        return false;
    }
    CefRefPtr<CefDictionaryValue> proxy = value ? value->GetDictionary() : nullptr;
    if (!proxy)
    {
        error = "Wrong type for preference: proxy";
        return false;
    }
    const std::string mode = proxy->GetString("mode");
    const std::string server = proxy->GetString("server");
    // The same setting again changes nothing: a change of the session's proxy ends the loads
    // under way, the navigation that sets it among them.
    CefRefPtr<CefValue> current = GetPreference(name);
    CefRefPtr<CefDictionaryValue> known = current ? current->GetDictionary() : nullptr;
    if (known && known->GetString("mode") == mode && known->GetString("server") == server &&
        known->HasKey("server") == proxy->HasKey("server"))
        return true;
    WebKitNetworkSession* session = CefEngineDetail::GetNetworkSession(m_cachePath);
    // The browser's own requests (the CORS relay) take the same proxy.
    if (mode == "direct" || (mode == "fixed_servers" && server.empty()))
    {
        webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
        CefEngineDetail::SetRelayProxy(session, nullptr);
    }
    else if (mode == "system")
    {
        webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
        CefEngineDetail::SetRelayProxy(session, g_proxy_resolver_get_default());
    }
    else if (mode == "fixed_servers")
    {
        const std::string uri = server.find("://") == std::string::npos ? "http://" + server : server;
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(uri.c_str(), nullptr);
        webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
        GProxyResolver* resolver = g_simple_proxy_resolver_new(uri.c_str(), nullptr);
        CefEngineDetail::SetRelayProxy(session, resolver);
        g_object_unref(resolver);
    }
    else
    {
        error = "Invalid proxy mode: " + mode;
        return false;
    }
    TheEngine().preferences[m_cachePath][name] = value;
    return true;
}

CefRefPtr<CefValue> CefRequestContext::GetPreference(const CefString& name)
{
    auto& preferences = TheEngine().preferences[m_cachePath];
    auto found = preferences.find(name);
    return found != preferences.end() ? found->second : nullptr;
}
