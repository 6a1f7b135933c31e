// The page's messages in the browser process: BrowserHandler::OnProcessMessageReceived and
// what each message does. Messages come on TID_UI from the frame that sent them; answers go
// back to that frame with the callback id of item 2.
#include "AdmittedOrigins.h"
#include "BrowserFiles.h"
#include "BrowserHandler.h"
#include "DragStart.h"
#include "PageAnswer.h"
#include "ResourceRouting.h"
#include "SigningJobs.h"
#include "platform/CefApp.h"
#include "platform/CefOriginWhitelist.h"
#include "platform/WindowStacking.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Network/Proxy.h"
#include "Network/SocketFactory.h"
#include "Signing/SignerInterface.h"

#include <json/json.h>

#include <algorithm>

namespace
{
#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

// The item of every request that carries the callback id.
constexpr size_t CallbackIdItem = 2;

std::wstring W(const std::string& text)
{
    return CUtils::StringUTF8ToWstring(text);
}

// Whether the frame's document may use the API: the rule the web process applies before it
// sends anything, checked again here on the origin of the document that sent it.
bool IsAdmittedSender(BrowserHandler& handler, CefRefPtr<CefFrame> frame)
{
    return frame && AdmittedOrigins::IsAdmittedOrigin(frame->GetSecurityOrigin(), handler.GetAdmittedOrigins());
}

// "enable_cors": each target's host (and its domain, when the host has one below it) is
// allowed across origins and enters the CORS table under the source's origin.
void EnableCors(BrowserHandler& handler, CefRefPtr<CefListValue> arguments)
{
    const std::string source = arguments->GetString(0);
    for (size_t i = 1; i < arguments->GetSize(); ++i)
    {
        const std::string target = arguments->GetString(i);
        const std::string scheme = target.substr(0, target.find("://"));
        for (const std::string& host : ResourceRouting::LiftedHosts(target))
        {
            CefAddCrossOriginWhitelistEntry(source, scheme, host, true);
            handler.AddCorsHost(source, host);
        }
    }
}

// "proxy": "reload" reads the proxy settings again; "get" the choices for an address.
CefRefPtr<CefValue> ProxyAnswer(Korvec::CEFListener& listener, CefRefPtr<CefListValue> arguments)
{
    Proxy& proxy = SocketFactory::GetDefault().GetProxy();
    const std::string action = arguments->GetString(0);
    if (action == "reload")
    {
        proxy.InitDefaultProxy();
        return PageAnswer::Bool(true);
    }
    if (action != "get")
        return nullptr;
    std::string address = arguments->GetString(1);
    if (address.empty())
        address = listener.GetStartUrl();
    std::string text;
    for (const ProxySetting& choice : proxy.GetProxyForHost(std::string(), address, proxy))
    {
        if (!text.empty())
            text += "\n";
        text += choice.address.empty() ? "DIRECT" : (choice.socks ? "SOCKS " : "PROXY ") + choice.address;
    }
    return PageAnswer::String(text.empty() ? "DIRECT" : text);
}

// A configuration value as text: members that are arrays or objects as compact JSON.
std::string ConfigText(const Json::Value& value)
{
    if (!value.isArray() && !value.isObject())
        return value.asString();
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

bool IsSettingControl(wchar_t c)
{
    return c < 0x20 || c == 0x7F;
}

// Whether a setting the page writes reads back as written. The settings file keeps keys
// stripped and in lower case and values stripped, and holds one setting a line: a key in
// another form would be stored as another key (or meet one of another case), a padded value
// would read back without its blanks, and a control character would end or break the line.
// A key the configuration itself answers under its own spelling (its own names, such as
// folders it reports) is taken as it is.
bool ReadsBackAsWritten(const std::string& key, const std::string& value, const Json::Value& current)
{
    std::wstring wideKey, wideValue;
    if (!CUtils::TryStringUTF8ToWstring(key, wideKey) || !CUtils::TryStringUTF8ToWstring(value, wideValue))
        return false;
    const auto control = [](const std::wstring& text) { return std::any_of(text.begin(), text.end(), IsSettingControl); };
    const auto padded = [](const std::wstring& text) {
        return !text.empty() && (text.front() == L' ' || text.back() == L' ');
    };
    if (wideKey.empty() || control(wideKey) || control(wideValue) || padded(wideKey) || padded(wideValue) ||
        wideKey.find_first_of(L"=[;") != std::wstring::npos)
        return false;
    return CUtils::ToLowerCase(wideKey) == wideKey || (current.isObject() && current.isMember(key));
}

// Whether the key names the setting of the admitted origins, in whatever case or padding the
// settings file would read it back under.
bool IsAdmissionSetting(const std::string& key)
{
    std::wstring wide;
    if (!CUtils::TryStringUTF8ToWstring(key, wide))
        return false;
    const size_t first = wide.find_first_not_of(L" \t");
    const size_t last = wide.find_last_not_of(L" \t");
    wide = first == std::wstring::npos ? std::wstring() : wide.substr(first, last - first + 1);
    return CUtils::ToLowerCase(wide) == W(AdmittedOrigins::SettingKey);
}

// "config": "reload" (and the start address loaded again when item 1 is true), "get", "set".
CefRefPtr<CefValue> ConfigAnswer(BrowserHandler& handler, CefRefPtr<CefListValue> arguments)
{
    Korvec::CEFListener& listener = handler.GetListener();
    const std::string action = arguments->GetString(0);
    if (action == "reload")
    {
        const bool changed = listener.ReloadConfig();
        if (changed)
            handler.GetSchemeFactory().SetLanguage(W(listener.GetLanguage()));
        if (arguments->GetBool(1))
            handler.LoadURL(W(listener.GetStartUrl()), std::string(), std::wstring());
        return PageAnswer::Bool(changed);
    }
    if (action == "get")
    {
        Json::Value configuration;
        if (!listener.GetConfig(configuration))
            return PageAnswer::Bool(false);
        CefRefPtr<CefDictionaryValue> values = CefDictionaryValue::Create();
        if (configuration.isObject())
        {
            for (const std::string& name : configuration.getMemberNames())
                values->SetString(name, ConfigText(configuration[name]));
        }
        return PageAnswer::Dictionary(values);
    }
    if (action == "set")
    {
        CefRefPtr<CefDictionaryValue> values = arguments->GetDictionary(1);
        if (!values)
            return PageAnswer::Bool(false); // the page gave no object
        Json::Value current;
        if (!listener.GetConfig(current))
            current = Json::Value();
        Json::Value configuration;
        CefDictionaryValue::KeyList keys;
        values->GetKeys(keys);
        for (const CefString& key : keys)
        {
            // Who is admitted is the user's or the administrator's setting: a page that could
            // write it could admit any origin for good.
            if (IsAdmissionSetting(key))
            {
                KX_LOG_ERROR("config set: a page may not change \"{0}\"; nothing is stored", key);
                return PageAnswer::Bool(false);
            }
            // The page is told false, and nothing is stored, rather than true for a setting
            // that would read back otherwise.
            if (!ReadsBackAsWritten(key, values->GetString(key), current))
            {
                KX_LOG_INFO("config set: the setting \"{0}\" would not read back as written; nothing is stored", key);
                return PageAnswer::Bool(false);
            }
            configuration[key] = values->GetString(key);
        }
        return PageAnswer::Bool(listener.SetConfig(configuration));
    }
    return nullptr;
}

CefRefPtr<CefValue> AddonApiConfig(Korvec::CEFListener& listener)
{
    CefRefPtr<CefDictionaryValue> values = CefDictionaryValue::Create();
    values->SetString("server", listener.GetServerUrl());
    values->SetString("token", listener.GetAccessToken());
    return PageAnswer::Dictionary(values);
}

PageAnswer::Reply DirectoryPicker(CefRefPtr<CefBrowser> browser, CefRefPtr<CefListValue> arguments)
{
    void* parent = browser ? browser->GetHost()->GetWindowHandle() : nullptr;
    std::wstring folder;
    if (!CUtils::ShowDirectoryPicker(parent, W(arguments->GetString(0)), folder))
        return PageAnswer::Bool(false);
    const std::string path = CUtils::WstringToStringUTF8(folder);
    CefRefPtr<CefDictionaryValue> picked = CefDictionaryValue::Create();
    picked->SetString("path", path);
    return PageAnswer::Reply(PageAnswer::Dictionary(picked), PageAnswer::DirAsync(path));
}
} // namespace

bool BrowserHandler::OnProcessMessageReceived(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                              cef_process_id_t, CefRefPtr<CefProcessMessage> message)
{
    VIEWSHELL_SCOPE("BrowserHandler::OnProcessMessageReceived");
    if (!message)
        return false;
    if (!IsAdmittedSender(*this, frame))
    {
        KX_LOG_ERROR("Message {0} from a page that is not admitted: {1} (origin \"{2}\")", message->GetName(),
                     frame ? frame->GetURL() : std::string(), frame ? frame->GetSecurityOrigin() : std::string());
        return false;
    }
    const std::string& name = message->GetName();
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    const int callbackId = arguments->GetInt(CallbackIdItem);
    auto answer = [&frame, callbackId](const PageAnswer::Reply& reply) {
        PageAnswer::Send(frame, PageAnswer::Last, callbackId, reply);
        return true;
    };

    if (name == "enable_cors")
    {
        EnableCors(*this, arguments);
        return true;
    }
    if (name == "always_on_top")
    {
        if (arguments->GetSize() >= 1)
        {
            void* window = m_listener.GetWindowHandle();
            m_listener.ShowAddon();
            WindowStacking::SetTopmost(window, arguments->GetBool(0));
        }
        return true;
    }
    if (name == "proxy")
        return answer(ProxyAnswer(m_listener, arguments));
    if (name == "config")
        return answer(ConfigAnswer(*this, arguments));
    if (name == "addon_api_config")
        return answer(AddonApiConfig(m_listener));
    if (name == "show_addon")
    {
        m_listener.ShowAddon();
        return true;
    }
    if (name == "close_window")
    {
        CloseAllBrowsers(true);
        return true;
    }
    if (name == "resize_window")
    {
        if (arguments->GetSize() < 2)
            return false;
        ResizeWindow(browser, arguments->GetInt(0), arguments->GetInt(1));
        return true;
    }
    if (name == "showDirectoryPicker")
        return answer(DirectoryPicker(browser, arguments));
    if (name == "readFileData")
        return CefPostTask(TID_FILE_BACKGROUND, new ReadFileDataTask(frame, W(arguments->GetString(0)), callbackId));
    if (name == "enumerateDir")
        return CefPostTask(TID_FILE_BACKGROUND, new EnumerateDirTask(this, frame, arguments->GetString(0),
                                                                     arguments->GetBool(1), callbackId));
    if (name == "listCertificates" || name == "signFiles" || name == "analyzeFileForSignature")
        return PostSigningJob(name, frame, arguments, m_signingHandler);
    if (name == "dragStart")
        return CefPostTask(TID_UI,
                           new DragStartTask(browser, W(arguments->GetString(0)), m_workerPool, m_dragDownloads));
    if (name == "isJavaInstalled")
        return answer(PageAnswer::Bool(SignerInterface::IsJavaInstalled()));
    if (name == "asset")
        return answer(BrowserFiles::Asset(*this, frame, arguments));
    return false;
}

// ---- The CORS table ----------------------------------------------------------------------

void BrowserHandler::AddCorsHost(const std::string& sourceOrigin, const std::string& host)
{
    // Keyed as the routing looks a request's Origin up; a source that is no origin stays as
    // written (no request's origin reads so).
    const std::string origin = AdmittedOrigins::OriginOf(sourceOrigin);
    const std::string key = origin.empty() ? sourceOrigin : origin;
    Json::Value table(Json::objectValue);
    {
        std::lock_guard<std::mutex> lock(m_corsMutex);
        if (!m_corsHosts[key].insert(host).second)
            return;
        for (const auto& lifted : m_corsHosts)
        {
            Json::Value& hosts = table[lifted.first] = Json::Value(Json::arrayValue);
            for (const std::string& known : lifted.second)
                hosts.append(known);
        }
    }
    // The web processes route requests by it.
    CefEngine::SetRenderState("corsHosts", table);
}

std::vector<std::string> BrowserHandler::GetAdmittedOrigins()
{
    Config config;
    return AdmittedOrigins::Collect(m_listener.GetServerUrl(), m_listener.GetStartUrl(),
                                    CUtils::WstringToStringUTF8(config->GetProperty(AdmittedOrigins::SettingKey)));
}

std::map<std::string, std::set<std::string>> BrowserHandler::GetCorsHosts()
{
    std::lock_guard<std::mutex> lock(m_corsMutex);
    return m_corsHosts;
}
