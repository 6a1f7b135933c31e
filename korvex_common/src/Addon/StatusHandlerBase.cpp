#include "Addon/StatusHandlerBase.h"

#include "Addon/AddonBase.h"
#include "Addon/ProjectSettingsCS.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Config.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"
#include "Network/HTTPRoute.h"
#include "Network/HandlerCalls.h"
#include "Network/Proxy.h"
#include "Network/SocketFactory.h"
#include "Network/URI.h"
#include "json/JsonUtils.h"
#include "model/ProjectSettings.h"
#include "text/LocalizationManager.h"

#include <utility>
#include <vector>

namespace
{
// The code and text of a long poll that saw no change.
constexpr int ListenTimedOutCode = 204;
constexpr const char* ListenTimedOutText = "Listen timed out";
// A long poll the server cannot park (its bounds on waiting requests are reached).
constexpr int TooManyWaitsCode = 503;
constexpr const char* TooManyWaitsText = "Too many waiting requests";
// What one followed key of an event wait keeps, besides its name (by estimate).
constexpr size_t KnownCounterFootprint = 96;
// A post whose hand-over to the host (its settings, a copy of its value) would take it past
// the JSON bound of its body.
constexpr int HandOverTooLargeCode = 413;
constexpr const char* HandOverTooLargeText = "Request takes too much memory";

const char* const KeyAddon = "addon";
const char* const KeyConfig = "config";
const char* const KeyLocalization = "localization";
const char* const KeyProperties = "properties";
const char* const KeyPens = "pens";
const char* const KeySelection = "selection";

// The counter of a key as the waiters compare it (missing: 0).
int CounterOf(const Json::Value& versions, const std::string& key)
{
    const Json::Value* counter = versions.find(key.data(), key.data() + key.size());
    return counter != nullptr && counter->isInt() ? counter->asInt() : 0;
}
// A settings post past the bounds of the settings.
constexpr int PayloadTooLargeStatus = 413;
// A post the page got wrong: a value the route cannot keep, a name it cannot store.
constexpr int InvalidInputStatus = 400;

// A failure the route did not foresee (a property the settings cannot hold, a host call
// that failed), or a refusal: its text in the status line, as every status answer gives
// it, and in the body, where a page that reads bodies finds it.
void RespondFailure(HTTPRequest& request, const char* text, int status = 500)
{
    request.RespondHttp(text, status, "text/plain; charset=utf-8", text);
}

// The JSON body of a POST. A missing body or one that does not parse is answered 400 with
// the route's own text; false then.
bool ReadJsonBody(HTTPRequest& request, const char* invalidText, Json::Value& value)
{
    const std::string& body = request.GetBody();
    if (body.empty())
    {
        request.Respond(400, "Missing request body");
        return false;
    }
    if (!JsonUtils::Parse(body, value))
    {
        request.Respond(400, invalidText);
        return false;
    }
    return true;
}

// The JSON type of a value as a page's author names it.
const char* JsonTypeName(const Json::Value& value)
{
    return value.isArray() ? "a list" : value.isObject() ? "an object" : "a value";
}

// A properties post that is no object, or a member a property cannot hold (a list or an
// object has no one text): refused whole with its reason, so that the page is never told
// that what was dropped was kept. True when refused.
bool RefuseUnstorableProperties(HTTPRequest& request, const Json::Value& members)
{
    if (!members.isObject())
    {
        RespondFailure(request, "Invalid properties data sent. Data must be a JSON object",
                       InvalidInputStatus);
        return true;
    }
    for (auto member = members.begin(); member != members.end(); ++member)
    {
        if (!member->isArray() && !member->isObject())
            continue;
        const std::string text = "Invalid property \"" + member.name() + "\": its value is " +
                                 JsonTypeName(*member) +
                                 "; a property holds a text, a number, true, false or null";
        RespondFailure(request, text.c_str(), InvalidInputStatus);
        return true;
    }
    return false;
}

// A read of the project properties for the state.
struct PropertiesRead
{
    Json::Value properties{Json::objectValue};
    bool fetched = false; // the settings were there and read
    bool kept = false;    // and are now the state's "properties"
    std::exception_ptr failure;
};

// Reads the project settings' properties into the state, whose lock the caller holds once:
// it is let go while the host's storage takes its time, so that waiters and host events go
// on meanwhile. A change marked during the read may have come after the read saw the old
// values: then they are not kept, or a page woken by that change would read them as the
// changed ones and show them until the next change. A failed read removes the entry.
PropertiesRead FillProperties(MTUtils::Mutex& lock, Json::Value& state, const Json::Value& versions)
{
    PropertiesRead read;
    const int counter = CounterOf(versions, KeyProperties);
    {
        MTUtils::UnlockedSection unlocked(lock);
        try
        {
            ProjectSettings settings;
            if (settings.IsValid())
            {
                settings().DumpPropertiesToJSON(read.properties);
                read.fetched = true;
            }
        }
        catch (const std::exception& e)
        {
            KX_LOG_ERROR("StatusHandlerBase::EnsureProperties: {0}", std::string(e.what()));
            read.failure = std::current_exception();
        }
    }
    if (!read.fetched)
        state.removeMember(KeyProperties);
    else if (CounterOf(versions, KeyProperties) == counter)
    {
        state[KeyProperties].swap(read.properties);
        read.kept = true;
    }
    return read;
}
} // namespace

// The part of a request that needs the host's main thread, prepared where the request
// arrived: run there through the add-on's queue.
class StatusHandlerBase::MainThreadPart : public MHTTPRequestHandler
{
public:
    MainThreadPart(StatusHandlerBase& handler, std::function<void()> part)
        : m_handler(handler), m_part(std::move(part))
    {
    }
    void HandleRequest(HTTPRequest& request) override { m_handler.Guarded(request, m_part); }

private:
    StatusHandlerBase& m_handler;
    std::function<void()> m_part;
};

// The state of a waiting event request: the counters the page knows.
class StatusHandlerBase::EventWait : public MHTTPWaiter
{
public:
    EventWait(StatusHandlerBase& handler, Json::Value&& known) : handler(handler), known(std::move(known)) {}
    bool Resume(HTTPRequest& request, bool timedOut) override
    {
        return handler.ResumeEvents(*this, request, timedOut);
    }
    size_t Footprint() const override
    {
        size_t bytes = sizeof(*this);
        for (const std::string& key : known.getMemberNames())
            bytes += KnownCounterFootprint + key.size();
        return bytes;
    }

    StatusHandlerBase& handler;
    Json::Value known;
};

// The state of a waiting listen request: its key and the counter it saw.
class StatusHandlerBase::ListenWait : public MHTTPWaiter
{
public:
    ListenWait(StatusHandlerBase& handler, const std::string& key, int known)
        : handler(handler), key(key), known(known)
    {
    }
    bool Resume(HTTPRequest& request, bool timedOut) override
    {
        return handler.ResumeListen(*this, request, timedOut);
    }
    size_t Footprint() const override { return sizeof(*this) + key.size(); }

    StatusHandlerBase& handler;
    std::string key;
    int known;
};

StatusHandlerBase::StatusHandlerBase(AddonBase& addon) : m_addon(addon), m_waitList(addon)
{
    for (const wchar_t* route : {L"info", L"addon", L"localization"})
        HandlerCalls::RegisterWhenWhole(m_addon, *this, route);
    // Routes that parse their bodies as JSON hold them to the JSON bounds.
    for (const wchar_t* route : {L"properties", L"config", L"event"})
        HandlerCalls::RegisterWhenWhole(m_addon, *this, route, HTTPRoute::FlagJsonBody);
    HandlerCalls::RegisterWhenWhole(m_addon, *this, L"dialog", HTTPRoute::FlagFilter);
}

StatusHandlerBase::~StatusHandlerBase()
{
    ReleaseWaiters();
    m_addon.UnregisterRequestHandler(this, L"");
}

void StatusHandlerBase::RegisterSelectionAndPens()
{
    RegisterSelection();
    RegisterPens();
}

void StatusHandlerBase::RegisterSelection()
{
    HandlerCalls::RegisterWhenWhole(m_addon, *this, L"selection", HTTPRoute::FlagJsonBody);
}

void StatusHandlerBase::RegisterPens()
{
    HandlerCalls::RegisterWhenWhole(m_addon, *this, L"pens");
}

void StatusHandlerBase::ReleaseWaiters()
{
    MTUtils::LockedSection lock(m_lock);
    m_released = true;
    for (const std::string& key : m_versions.getMemberNames())
        m_versions[key] = -1;
    m_waitList.Notify();
}

void StatusHandlerBase::SetWaitDeadlineMs(int milliseconds)
{
    m_waitDeadlineMs = std::max(milliseconds, 1);
}

// ---- Routes ---------------------------------------------------------------------------

void StatusHandlerBase::HandleRequest(HTTPRequest& request)
{
    Guarded(request, [&] { Route(request); });
}

void StatusHandlerBase::Guarded(HTTPRequest& request, const std::function<void()>& part)
{
    try
    {
        part();
    }
    catch (const KXException& e)
    {
        if (e.GetErrorCode() == ListenTimedOutCode)
        {
            request.Respond(ListenTimedOutCode, ListenTimedOutText);
            return;
        }
        if (!request.IsResponded())
            RespondFailure(request, e.what());
        throw;
    }
    catch (const std::exception& e)
    {
        if (!request.IsResponded())
            RespondFailure(request, e.what());
        throw;
    }
    catch (...)
    {
        if (!request.IsResponded())
            request.Respond(500, "");
    }
}

void StatusHandlerBase::Route(HTTPRequest& request)
{
    const std::wstring key = request.GetURI().GetLocalPart();
    if (key == L"event")
    {
        HandleEvents(request);
        return;
    }
    if (key == L"properties" && request.GetMethod() == "POST")
    {
        PostProperties(request);
        return;
    }
    if (m_addon.IsCurrentThreadMain())
    {
        Serve(key, request);
        return;
    }
    int listen = 0;
    if (request.GetMethod() == "GET" && request.GetURI().GetParameter(L"listen", listen) && listen != 0 &&
        WaitForStateChange(CUtils::WstringToStringUTF8(key), request))
        return; // served when the key changes or the wait ends
    ServeOffMainThread(key, request);
}

void StatusHandlerBase::ServeOffMainThread(const std::wstring& key, HTTPRequest& request)
{
    if (m_addon.HandleRequestInMainThread(*this, request, false))
        return;
    Serve(key, request);
}

void StatusHandlerBase::Serve(const std::wstring& key, HTTPRequest& request)
{
    // A message box waits for its user as long as it likes: the state, which every event
    // and long poll reads, is not held meanwhile.
    if (key == L"dialog")
    {
        HandleDialog(request);
        return;
    }
    MTUtils::LockedSection lock(m_lock);
    if (key == L"info")
        request.RespondJson(GetCurrentState(), 200, "");
    else if (key == L"addon")
    {
        EnsureAddonInfo();
        AnswerEntry(request, KeyAddon);
    }
    else if (key == L"config")
        HandleConfig(request);
    else if (key == L"localization")
        HandleLocalization(request);
    else if (key == L"properties")
        HandleProperties(request);
    else if (key == L"selection")
        HandleSelection(request);
    else if (key == L"pens")
    {
        EnsurePens();
        AnswerEntry(request, KeyPens);
    }
}

// A failed fetch left no entry: reading it caches a null until the key goes stale.
void StatusHandlerBase::AnswerEntry(HTTPRequest& request, const char* key)
{
    request.RespondJson(m_state[key], 200, "");
}

void StatusHandlerBase::HandleConfig(HTTPRequest& request)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("StatusHandlerBase::HandleConfig"));
    if (request.GetMethod() != "POST")
    {
        KX_LOG_INFO("StatusHandlerBase::HandleConfig GET");
        EnsureConfig();
        AnswerEntry(request, KeyConfig);
        return;
    }
    KX_LOG_INFO("StatusHandlerBase::HandleConfig POST");
    Json::Value values;
    if (!ReadJsonBody(request, "Invalid properties data sent. Data must be valid JSON", values))
        return;
    // The settings are named entries: a page's list or single value holds none, and is told
    // so rather than answered as stored.
    if (!values.isObject())
    {
        const std::string text = std::string("Invalid configuration sent: it is ") + JsonTypeName(values) +
                                 "; the settings are a JSON object of entries";
        RespondFailure(request, text.c_str(), InvalidInputStatus);
        return;
    }
    bool proxyChanged = false;
    bool languageChanged = false;
    bool restartNeeded = false;
    try
    {
        // Every member or none: a write that fails answers its failure (500).
        Config config;
        config().SetFromJson(values, proxyChanged, languageChanged, restartNeeded);
    }
    catch (const ConfigTooLargeError& refusal)
    {
        RespondFailure(request, refusal.what(), PayloadTooLargeStatus);
        return;
    }
    catch (const ConfigEntryError& refusal)
    {
        RespondFailure(request, refusal.what(), InvalidInputStatus);
        return;
    }
    // The settings are stored: their changes are marked before anything that may fail
    // after them, so that a page hears of what was stored whatever this post answers.
    MarkStateChanged(KeyConfig);
    if (languageChanged)
        MarkStateChanged(KeyLocalization);
    if (proxyChanged)
        SocketFactory::GetDefault().GetProxy().InitDefaultProxy();
    if (languageChanged)
        ReloadLocalizations();
    if (restartNeeded)
    {
        // The restart only asks the plug-in start-up work to run again and returns; it is
        // asked outside this lock all the same, as that work reads the add-on's description,
        // which takes it.
        MTUtils::UnlockedSection unlocked(m_lock);
        m_addon.ExecuteAddonCommand(Korvec::CommandRestartPlugins);
    }
    request.Respond(200, "");
}

void StatusHandlerBase::HandleLocalization(HTTPRequest& request)
{
    if (request.GetMethod() != "POST")
    {
        EnsureLocalization();
        AnswerEntry(request, KeyLocalization);
        return;
    }
    const std::string& body = request.GetBody();
    if (body.empty())
    {
        request.Respond(400, "Missing request body");
        return;
    }
    // Each byte is one character of the name or code.
    const std::wstring name(body.begin(), body.end());
    const TLang language = LocalizationManager::GetLang(name.c_str());
    bool changed = false;
    try
    {
        Config config;
        changed = config().SetProperty("lang", language.short_code);
    }
    catch (const std::runtime_error&)
    {
        // A code the settings file cannot hold: it was not written.
        changed = false;
    }
    // Read anew: the handle that failed to write keeps the value in memory.
    const std::string configured = CUtils::WstringToStringUTF8(Config()().GetProperty(std::string("lang")));
    if (changed)
    {
        // Marked before the reload, which may fail: the language is stored either way.
        MarkStateChanged(KeyLocalization);
        ReloadLocalizations();
        request.Respond(200, "");
        return;
    }
    if (!language.short_code.empty() && configured == language.short_code)
    {
        Broadcast();
        request.Respond(200, "");
        return;
    }
    request.Respond(500, "Unable to modify config file");
}

void StatusHandlerBase::HandleProperties(HTTPRequest& request)
{
    if (!m_state.isMember(KeyProperties))
    {
        PropertiesRead read = FillProperties(m_lock, m_state, m_versions);
        // Properties that did not read are never answered as none: the page would take the
        // empty answer for the project's and post it back.
        if (read.failure)
            std::rethrow_exception(read.failure);
        // Read before a change that came meanwhile: this request, which began before the
        // change, is answered them, but they are not kept for the next.
        if (read.fetched && !read.kept)
        {
            request.RespondJson(read.properties, 200, "");
            return;
        }
    }
    AnswerEntry(request, KeyProperties);
}

// The members are read and checked where the post arrives, which for many of them takes a
// while; the main thread only sets them, all at once, and its host stores them.
void StatusHandlerBase::PostProperties(HTTPRequest& request)
{
    ProjectSettingsImpl::Values values;
    {
        Json::Value members;
        if (!ReadJsonBody(request, "Invalid properties data sent. Data must be valid JSON", members) ||
            RefuseUnstorableProperties(request, members))
            return;
        try
        {
            values = ProjectSettingsImpl::PropertiesFromJSON(members);
        }
        catch (const KXException& refusal)
        {
            // A name or text the settings cannot hold and read back is the page's to mend.
            RespondFailure(request, refusal.what(), InvalidInputStatus);
            return;
        }
    } // the parse goes before the settings take the values
    if (!request.HoldsJsonHandOver(ProjectSettingsImpl::Footprint(values)))
    {
        request.Respond(HandOverTooLargeCode, HandOverTooLargeText);
        return;
    }
    MainThreadPart part(*this, [&] { StoreProperties(values, request); });
    if (m_addon.IsCurrentThreadMain() || !m_addon.HandleRequestInMainThread(part, request, false))
        StoreProperties(values, request);
}

void StatusHandlerBase::StoreProperties(const ProjectSettingsImpl::Values& values, HTTPRequest& request)
{
    {
        // The host stores the settings as long as it takes (releasing them stores them):
        // waiters and host events go on meanwhile, the lock is not held.
        ProjectSettings settings;
        if (!settings.IsValid())
            throw KXException("Project settings are not available");
        settings().Refresh();
        try
        {
            settings().RequireNewNamesStorable(values);
        }
        catch (const KXException& refusal)
        {
            // A new name no writer takes is the page's to mend, as a text is.
            RespondFailure(request, refusal.what(), InvalidInputStatus);
            return;
        }
        settings().LoadProperties(values);
        // A managed host answers its save: a refusal is the post's failure, so the page
        // hears of it (other settings store as their handle goes).
        if (auto* managed = dynamic_cast<ProjectSettingsCS*>(&settings()))
            managed->SaveChanges();
    }
    MarkStateChanged(KeyProperties);
    request.Respond(200, "");
}

void StatusHandlerBase::HandleSelection(HTTPRequest& request)
{
    LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage("StatusHandlerBase::HandleSelection"));
    if (request.GetMethod() != "POST")
    {
        EnsureSelection();
        AnswerEntry(request, KeySelection);
        return;
    }
    Json::Value selection;
    if (!ReadJsonBody(request, "Invalid selection data sent. Data must be valid JSON", selection))
        return;
    // The host gets it as a constant value and keeps a copy: the copy counts with the parse.
    if (!request.HoldsJsonHandOver(request.GetJsonCost()))
    {
        request.Respond(HandOverTooLargeCode, HandOverTooLargeText);
        return;
    }
    // The host reports the change through SelectionChanged.
    try
    {
        DoSetSelection(selection);
    }
    catch (const KXException& e)
    {
        if (e.GetErrorCode() != InvalidSelectionCode)
            throw;
        RespondFailure(request, e.what(), InvalidInputStatus);
        return;
    }
    request.Respond(200, "");
}

void StatusHandlerBase::HandleDialog(HTTPRequest& request)
{
    const URI& uri = request.GetURI();
    std::wstring message;
    std::wstring title;
    std::wstring type;
    uri.GetParameter(L"message", message);
    uri.GetParameter(L"title", title);
    uri.GetParameter(L"type", type);
    const char* button = "ok";
    if (type == L"approval")
        button = m_addon.ShowApproval(message, title) ? "yes" : "no";
    else if (type == L"warning")
        m_addon.ShowWarning(message);
    else if (type == L"alert" || type.empty())
        m_addon.ShowAlert(message, title);
    else
    {
        request.Respond(400, "Invalid type");
        return;
    }
    Json::Value answer(Json::objectValue);
    answer["clicked_button"] = button;
    request.RespondJson(answer, 200, "");
}

// ---- Long polls -----------------------------------------------------------------------

void StatusHandlerBase::Park(HTTPRequest& request, std::unique_ptr<MHTTPWaiter> wait, int64_t deadline)
{
    if (!m_waitList.Park(request, std::move(wait), deadline))
        request.Respond(TooManyWaitsCode, TooManyWaitsText);
}

bool StatusHandlerBase::WaitForStateChange(const std::string& key, HTTPRequest& request)
{
    MTUtils::LockedSection lock(m_lock);
    // A key that is not cached is answered at once, which fills it.
    if (m_released || !m_state.isMember(key))
        return false;
    Park(request, std::unique_ptr<MHTTPWaiter>(new ListenWait(*this, key, CounterOf(m_versions, key))),
         HTTPWaitList::NowMs() + m_waitDeadlineMs);
    return true;
}

bool StatusHandlerBase::ResumeListen(ListenWait& wait, HTTPRequest& request, bool timedOut)
{
    {
        MTUtils::LockedSection lock(m_lock);
        if (!m_released && m_state.isMember(wait.key) && CounterOf(m_versions, wait.key) == wait.known)
        {
            if (!timedOut)
                return false;
            if (CKXLogger::IsLogToOutputDebugViewEnabled())
                KX_LOG_INFO("{0}", "Wait for state change timedout: " + wait.key);
            request.Respond(ListenTimedOutCode, ListenTimedOutText);
            return true;
        }
    }
    Guarded(request, [&] { ServeOffMainThread(CUtils::StringUTF8ToWstring(wait.key), request); });
    return true;
}

bool StatusHandlerBase::IsUnchanged(const Json::Value& known) const
{
    for (const std::string& key : known.getMemberNames())
    {
        const Json::Value* counter = m_versions.find(key.data(), key.data() + key.size());
        if (counter != nullptr && *counter != known[key])
            return false;
    }
    return true;
}

Json::Value StatusHandlerBase::ChangedCounters(const Json::Value& known) const
{
    Json::Value answer(Json::objectValue);
    for (const std::string& key : known.getMemberNames())
    {
        const Json::Value* counter = m_versions.find(key.data(), key.data() + key.size());
        if (counter != nullptr && counter->asInt() != known[key].asInt())
            answer[key] = *counter;
    }
    return answer;
}

void StatusHandlerBase::HandleEvents(HTTPRequest& request)
{
    Json::Value known;
    if (!JsonUtils::Parse(request.GetBody(), known) || !known.isObject())
    {
        request.Respond(400, "Invalid event data sent. Data must be valid JSON");
        return;
    }
    Json::Value answer;
    {
        MTUtils::LockedSection lock(m_lock);
        // A page that knows no counter (or sends something else) follows the current
        // one. Integers are compared as integers, whatever form the page wrote them in.
        for (const std::string& key : known.getMemberNames())
        {
            Json::Value& value = known[key];
            const Json::Value* counter = m_versions.find(key.data(), key.data() + key.size());
            if (!value.isInt() || (value.asInt() <= 0 && counter != nullptr))
                value = counter != nullptr ? *counter : Json::Value();
            else
                value = value.asInt();
        }
        if (!m_released && IsUnchanged(known))
        {
            Park(request, std::unique_ptr<MHTTPWaiter>(new EventWait(*this, std::move(known))),
                 HTTPWaitList::NowMs() + m_waitDeadlineMs);
            return;
        }
        answer = ChangedCounters(known);
    }
    request.RespondJson(answer, 200, "");
}

bool StatusHandlerBase::ResumeEvents(EventWait& wait, HTTPRequest& request, bool timedOut)
{
    Json::Value answer;
    {
        MTUtils::LockedSection lock(m_lock);
        if (!m_released && IsUnchanged(wait.known))
        {
            if (!timedOut)
                return false;
            if (CKXLogger::IsLogToOutputDebugViewEnabled())
                KX_LOG_INFO("{0}", std::string("Wait for state change in event queue timedout: "));
            request.Respond(ListenTimedOutCode, ListenTimedOutText);
            return true;
        }
        answer = ChangedCounters(wait.known);
    }
    request.RespondJson(answer, 200, "");
    return true;
}

// ---- State ----------------------------------------------------------------------------

void StatusHandlerBase::MarkStateChanged(const std::string& key)
{
    MTUtils::LockedSection lock(m_lock);
    m_state.removeMember(key);
    m_versions[key] = CounterOf(m_versions, key) + 1;
    // Woken here, with the counter raised, and not only by the caller's broadcast: a path
    // that fails between its mark and its broadcast (a host's reload that throws) would
    // leave the waiters asleep until their deadline. The caller's broadcast costs nothing
    // more than a second look.
    m_waitList.Notify();
}

void StatusHandlerBase::Broadcast()
{
    MTUtils::LockedSection lock(m_lock);
    m_waitList.Notify();
}

const Json::Value& StatusHandlerBase::GetCurrentState()
{
    MTUtils::LockedSection lock(m_lock);
    EnsureAddonInfo();
    EnsureLocalization();
    EnsurePens();
    EnsureSelection();
    EnsureProperties();
    return m_state;
}

bool StatusHandlerBase::GetAddonInfo(Json::Value& info)
{
    MTUtils::LockedSection lock(m_lock);
    EnsureAddonInfo();
    info = m_state[KeyAddon];
    return !info.isMember("partial");
}

void StatusHandlerBase::SelectionChanged()
{
    MTUtils::LockedSection lock(m_lock);
    MarkStateChanged(KeySelection);
}

void StatusHandlerBase::ProjectSettingsChanged(bool /*changed*/)
{
    // Both under one hold: a woken waiter sees both counters raised.
    MTUtils::LockedSection lock(m_lock);
    MarkStateChanged(KeyProperties);
    MarkStateChanged(KeyPens);
}

void StatusHandlerBase::SetSoftwareVersion(const std::wstring& /*version*/)
{
    MTUtils::LockedSection lock(m_lock);
    MarkStateChanged(KeyAddon);
}

void StatusHandlerBase::EnsureAddonInfo()
{
    if (m_state.isMember(KeyAddon))
        return;
    Json::Value& info = m_state[KeyAddon];
    info = Json::Value(Json::objectValue);
    if (!DoGetAddonInfo(info))
        info["partial"] = true;
}

void StatusHandlerBase::EnsureConfig()
{
    if (m_state.isMember(KeyConfig))
        return;
    Json::Value config(Json::objectValue);
    if (DoGetConfig(config))
        m_state[KeyConfig] = config;
}

void StatusHandlerBase::EnsureLocalization()
{
    if (m_state.isMember(KeyLocalization))
        return;
    Json::Value info(Json::objectValue);
    DoGetLocalizationInfo(info);
    m_state[KeyLocalization] = info;
}

void StatusHandlerBase::EnsurePens()
{
    if (m_state.isMember(KeyPens))
        return;
    Json::Value pens;
    if (DoGetPens(pens))
        m_state[KeyPens] = pens;
}

void StatusHandlerBase::EnsureSelection()
{
    if (m_state.isMember(KeySelection))
        return;
    Json::Value selection;
    if (DoGetSelection(selection, false))
        m_state[KeySelection] = selection;
}

std::exception_ptr StatusHandlerBase::EnsureProperties()
{
    if (m_state.isMember(KeyProperties))
        return nullptr;
    return FillProperties(m_lock, m_state, m_versions).failure;
}

// ---- Defaults of the host's side ------------------------------------------------------

bool StatusHandlerBase::DoGetSelection(Json::Value& /*selection*/, bool /*reserved*/)
{
    return false;
}

void StatusHandlerBase::DoSetSelection(const Json::Value& /*selection*/)
{
    throw KXException("Not supported");
}

bool StatusHandlerBase::DoGetPens(Json::Value& /*pens*/)
{
    return false;
}

bool StatusHandlerBase::DoGetAddonInfo(Json::Value& info)
{
    // The version's characters are digits and dots.
    const std::wstring version = m_addon.GetAddOnVersion();
    info["VERSION"] = std::string(version.begin(), version.end());
    info["BUILD"] = m_addon.GetAddonAssembmlyDate();
    info["NAME"] = "Korvex Tools";
    return true;
}

bool StatusHandlerBase::DoGetLocalizationInfo(Json::Value& info)
{
    Json::Value& languages = info["LANGUAGES"];
    languages = Json::Value(Json::arrayValue);
    for (const TLang& language : LocalizationManager::GetLanguagesList())
    {
        Json::Value entry(Json::objectValue);
        entry["code"] = language.full_code;
        entry["name"] = CUtils::WstringToStringUTF8(language.display_name);
        languages.append(entry);
    }
    info["CURRENT_LANGUAGE"] = LocalizationManager::GetLang(nullptr).full_code;
    return true;
}

bool StatusHandlerBase::DoGetConfig(Json::Value& config)
{
    Config settings;
    return settings().ExportToJson(config);
}

void StatusHandlerBase::ReloadLocalizations()
{
    LocalizationManager::ReloadLocalizations(false);
    // The web user interface reads its texts anew.
    m_addon.ExecuteAddonCommand(Korvec::CommandReloadConfig);
}
