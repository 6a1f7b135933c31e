/*
 * Runs one loop on its own thread that either sleeps on the condition or makes a check of two
 * posts to the same address. The first post sends m_projectItems and its answer fills
 * m_reportedItems; the host adds details to that list, the second post sends them, and its answer
 * replaces the list the user is told about. An empty answer to either post ends the check. Run
 * holds m_mutex throughout, except while it waits and inside the UnlockedSection scopes, so
 * m_running is read again after each such gap in which work would go on.
 */
#include "Addon/PeriodicDataChecker.h"

#include "Addon/AddonBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPConnector.h"
#include "Network/MultipartBody.h"
#include "json/JsonUtils.h"

#include <algorithm>
#include <climits>
#include <json/writer.h>
#include <memory>

namespace
{
// The details of an item worth sending are at least this long in compact form (a null
// is "null" and a line feed).
constexpr size_t MinDetailsLength = 10;

int64_t SystemClock()
{
    return CUtils::GetCurrentTimeMicro();
}

// Compact JSON ending with a line feed.
std::string CompactJson(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value) + "\n";
}

// A member's text; empty for a missing member or one that is no scalar.
std::string Text(const Json::Value& object, const char* name)
{
    // The const reference matters: a missing member reads as null and is not inserted. The value
    // must be an object or null, since JsonCpp throws for other kinds.
    const Json::Value& value = object[name];
    return value.isString() || value.isNumeric() || value.isBool() ? value.asString() : std::string();
}

// The suffix closes the bracket opened here: index 0 with "][name]" gives "items[0][name]".
std::wstring PartName(int index, const wchar_t* suffix)
{
    return L"items[" + std::to_wstring(index) + suffix;
}
} // namespace

PeriodicDataChecker::PeriodicDataChecker(AddonBase& addon, const URI& checkAddress, int periodSeconds, Clock clock)
    : m_addon(addon), m_periodSeconds(periodSeconds), m_address(checkAddress),
      m_clock(clock != nullptr ? clock : &SystemClock)
{
    // Comes last, since Run uses the members set above from the new thread.
    Resume();
}

PeriodicDataChecker::~PeriodicDataChecker()
{
    // Must precede Join: Run returns only once m_running is false.
    Stop();
    Join();
}

int64_t PeriodicDataChecker::Now() const
{
    return m_clock();
}

void PeriodicDataChecker::RequestCheck()
{
    MTUtils::LockedSection lock(m_mutex);
    // A request that comes too early is dropped, not postponed: after a check that ended at
    // 1000000000, one at 1899999999 does nothing and one at 1900000000 is taken.
    if (Now() >= m_lastCheck + ForcedCheckIntervalMicro)
    {
        m_forcedRun = true;
        m_condition.Broadcast();
    }
}

void PeriodicDataChecker::ClearForcedRun()
{
    MTUtils::LockedSection lock(m_mutex);
    m_forcedRun = false;
}

void PeriodicDataChecker::Stop()
{
    MTUtils::LockedSection lock(m_mutex);
    m_running = false;
    // m_request is set only while its connector exists, and CheckItems needs this mutex to reset
    // it, so the pointer cannot go stale here.
    if (m_request != nullptr)
        m_request->Terminate();
    m_condition.Broadcast();
}

int64_t PeriodicDataChecker::GetLastCheckTime()
{
    MTUtils::LockedSection lock(m_mutex);
    return m_lastCheck;
}

void PeriodicDataChecker::Run()
{
    MTUtils::LockedSection lock(m_mutex);
    while (m_running)
    {
        if (!m_forcedRun)
        {
            const int wait = WaitBeforeCheck();
            if (wait != CheckNow)
            {
                // A forced run or a stop wakes the wait; both are seen above.
                m_condition.Wait(m_mutex, wait);
                continue;
            }
        }
        RunCheck();
    }
}

int PeriodicDataChecker::WaitBeforeCheck()
{
    // Without a period, and while the user works in the browser, only forced checks run.
    if (m_periodSeconds <= 0 || m_addon.IsAddonRunning())
        return NoLimit;
    // Microseconds to milliseconds: a period of 60 s, 30 s after the last check, leaves 30000.
    // Without the int64_t cast, periods above 2147 s would overflow an int.
    const int64_t remaining = (m_lastCheck + int64_t(m_periodSeconds) * 1000000 - Now()) / 1000;
    // Due but not focused: the focus is polled each second until the check can run.
    if (remaining <= 0)
        return m_addon.IsProjectFocused() ? CheckNow : RecheckWaitMs;
    if (remaining < NearlyDueMs)
        return RecheckWaitMs;
    // A longer wait is cut to INT_MAX ms (about 24 days); the loop then works out the rest anew.
    return static_cast<int>(std::min<int64_t>(remaining, INT_MAX));
}

void PeriodicDataChecker::RunCheck()
{
    if (!m_running)
        return;
    // Cleared before the check, so a request accepted while the check has the mutex released is
    // kept and starts another.
    m_forcedRun = false;
    try
    {
        CheckItemVersions();
    }
    catch (const std::exception& e)
    {
        // The host's side failed: this check ends, the next one comes in its time.
        KX_LOG_ERROR("Periodic data checker failure: {0}", std::string(e.what()));
    }
    // Set after a failure too, so a failing service or host is not asked again at once.
    m_lastCheck = Now();
}

void PeriodicDataChecker::CheckItemVersions()
{
    m_projectItems.clear();
    {
        MTUtils::UnlockedSection unlocked(m_mutex);
        m_addon.CollectProjectItems(m_projectItems);
    }
    if (!m_running || m_projectItems.empty() || !CheckItems(Phase::Versions))
        return;
    {
        MTUtils::UnlockedSection unlocked(m_mutex);
        m_addon.FetchItemsDetails(m_reportedItems);
    }
    if (!m_running || !CheckItems(Phase::Details))
        return;
    MTUtils::UnlockedSection unlocked(m_mutex);
    m_addon.NotifyNewItemsVersions(m_reportedItems);
}

bool PeriodicDataChecker::CheckItems(Phase phase)
{
    MultipartBody body;
    int index = 0;
    if (phase == Phase::Versions)
    {
        for (const TProjectItem& item : m_projectItems)
        {
            body.AddPart(PartName(index, L"][name]"), item.name);
            body.AddPart(PartName(index, L"][internal_id]"), item.internalId);
            body.AddPart(PartName(index, L"][guid]"), item.guid);
            body.AddPart(PartName(index, L"][type]"), std::string(AttributeTypeToString(item.type)));
            body.AddPart(PartName(index, L"][version]"), item.version);
            ++index;
        }
    }
    else
    {
        for (const TProjectItemUpdate& item : m_reportedItems)
        {
            const std::string details = CompactJson(item.details);
            if (details.size() < MinDetailsLength)
                continue;
            // The index counts only the items sent: if the second of three is skipped, the third
            // goes as items[1].
            body.AddPart(PartName(index, L"][details]"), details);
            body.AddPart(PartName(index, L"][internal_id]"), item.internalId);
            body.AddPart(PartName(index, L"][name]"), item.name);
            body.AddPart(PartName(index, L"][guid]"), item.guid);
            body.AddPart(PartName(index, L"][type]"), std::string(AttributeTypeToString(item.type)));
            ++index;
        }
    }
    if (index == 0)
        return false;

    HTTPConnector request(m_address, nullptr);
    request.AddMultipartData(body);
    request.SetRequestMethod("POST");
    // Published, so that a stop can end it.
    m_request = &request;
    int status = 0;
    std::string answer;
    {
        MTUtils::UnlockedSection unlocked(m_mutex);
        // Caught here so that m_request is reset below before the connector goes out of scope.
        try
        {
            status = request.GetResponseCode();
            answer = request.GetReceivedBody();
        }
        catch (const std::exception&)
        {
            KX_LOG_ERROR("Periodic data checker network failure");
            status = 503;
        }
    }
    m_request = nullptr;
    if (!m_running)
        return false;
    // Only now may the list go: the details phase built its body from it.
    m_reportedItems.clear();
    if (status == 200)
        m_reportedItems = ReadReportedItems(answer);
    return !m_reportedItems.empty();
}

std::vector<TProjectItemUpdate> PeriodicDataChecker::ReadReportedItems(const std::string& answer)
{
    std::vector<TProjectItemUpdate> reported;
    Json::Value root;
    if (!JsonUtils::Parse(answer, root) || !root.isObject() || !root.isMember("items"))
        return reported;
    const Json::Value& items = root["items"];
    if (!items.isArray() && !items.isObject())
        return reported;
    // For an object only the member values are read; their keys are ignored.
    for (const Json::Value& element : items)
    {
        if (!element.isObject())
            continue;
        const TAttributeType type = AttributeTypeFromString(Text(element, "type"));
        // Types this side does not know are dropped.
        if (type == AttributeType_Unknown)
            continue;
        TProjectItemUpdate item;
        item.type = type;
        item.internalId = Text(element, "internal_id");
        item.guid = Text(element, "guid");
        item.name = CUtils::StringUTF8ToWstring(Text(element, "name"));
        item.version = Text(element, "version");
        reported.push_back(std::move(item));
    }
    return reported;
}
