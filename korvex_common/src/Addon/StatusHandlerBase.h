#pragma once
// The status routes of the web user interface: the add-on's description, the settings,
// the languages, the project properties, the host's selection and pens, message boxes,
// and two kinds of long poll for changes. Each piece is fetched on first read and cached
// under its key until the host or a POST makes it stale; a counter per key goes up at
// each change and wakes the waiting requests. A waiting request is parked with the server
// (HTTPWaitList): it holds no worker while it waits. A host derives from it and overrides
// the Do... operations that fetch the pieces.

#include "KXExport.h"
#include "MTUtils.h"
#include "Network/HTTPWaitList.h"
#include "Network/MHTTPRequestHandler.h"
#include "model/ProjectSettings.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <json/value.h>
#include <string>

class AddonBase;
class HTTPRequest;

class KX_EXPORT StatusHandlerBase : public MHTTPRequestHandler
{
public:
    // A long poll ends after this long without a change (204 "Listen timed out").
    static constexpr int WaitDeadlineMs = 30000;
    // The code of the KXException by which DoSetSelection refuses what the page sent (ids
    // the host does not have): answered 400 with its text, where any other failure is 500.
    static constexpr int InvalidSelectionCode = 400;

    // Registers the routes every add-on serves; "selection" and "pens" are left to a
    // subclass that serves them (RegisterSelectionAndPens).
    explicit StatusHandlerBase(AddonBase& addon);
    // Ends every wait in progress. The add-on stops its server before deleting this.
    ~StatusHandlerBase() override;

    // The long polls' time without a change (WaitDeadlineMs unless set; at least 1 ms).
    // Applies to polls that begin from then on.
    void SetWaitDeadlineMs(int milliseconds);
    int GetWaitDeadlineMs() const { return m_waitDeadlineMs; }

    void HandleRequest(HTTPRequest& request) override;

    // Fills the missing pieces (all but "config") and returns the state; the caller
    // holds GetLock() while it reads the result.
    const Json::Value& GetCurrentState();
    // The "addon" piece; false when its fetch failed ("partial").
    bool GetAddonInfo(Json::Value& info);

    // The host's events: each makes its pieces stale and wakes the waiters.
    void SelectionChanged();
    void ProjectSettingsChanged(bool changed);
    void SetSoftwareVersion(const std::wstring& version);

    // Removes the piece, raises its counter and wakes the waiters. The caller holds
    // GetLock() over all the marks of one change, so that a woken waiter sees them all;
    // a Broadcast afterwards wakes them again, harmlessly.
    void MarkStateChanged(const std::string& key);
    void Broadcast();
    // Ends the waits in progress and every later one at once (the add-on is going).
    void ReleaseWaiters();

    // Each fetches its piece when it is not cached. The caller holds GetLock().
    void EnsureAddonInfo();
    void EnsureConfig();
    void EnsureLocalization();
    void EnsurePens();
    void EnsureSelection();
    // A read of the project properties that failed leaves them out and is given back
    // (logged too), so that the properties route answers it instead of an empty value. The
    // lock is let go during the read; one that a change overtook is not kept.
    std::exception_ptr EnsureProperties();

    MTUtils::Mutex& GetLock() { return m_lock; }

protected:
    // The host's side, called with the lock held (on the host's main thread when the
    // add-on runs host calls there). False means the fetch failed.
    virtual bool DoGetSelection(Json::Value& selection, bool reserved);
    // Throws KXException "Not supported" unless the host can select.
    virtual void DoSetSelection(const Json::Value& selection);
    virtual bool DoGetPens(Json::Value& pens);
    // "NAME", "VERSION", "BUILD"; a host may add "SERVER", "SERVER_VERSION", "SERVER_LANGUAGE".
    virtual bool DoGetAddonInfo(Json::Value& info);
    virtual bool DoGetLocalizationInfo(Json::Value& info);
    virtual bool DoGetConfig(Json::Value& config);
    // Reloads the texts and has the browser reload its settings.
    virtual void ReloadLocalizations();

    // For a subclass that serves the host's selection and pens (or only one of them).
    void RegisterSelectionAndPens();
    void RegisterSelection();
    void RegisterPens();
    AddonBase& GetAddon() { return m_addon; }

private:
    class EventWait;
    class ListenWait;
    class MainThreadPart;

    // Runs the part of a request, answering its failures as the routes do.
    void Guarded(HTTPRequest& request, const std::function<void()>& part);
    void Route(HTTPRequest& request);
    // Off the main thread: moves the request there when host calls run there, else serves it.
    void ServeOffMainThread(const std::wstring& key, HTTPRequest& request);
    void Serve(const std::wstring& key, HTTPRequest& request);
    void AnswerEntry(HTTPRequest& request, const char* key);
    void HandleEvents(HTTPRequest& request);
    bool ResumeEvents(EventWait& wait, HTTPRequest& request, bool timedOut);
    // True when the request waits (parked) or was refused a wait.
    bool WaitForStateChange(const std::string& key, HTTPRequest& request);
    bool ResumeListen(ListenWait& wait, HTTPRequest& request, bool timedOut);
    // Parks the wait under the lock; answers 503 when the server takes no more waits.
    void Park(HTTPRequest& request, std::unique_ptr<MHTTPWaiter> wait, int64_t deadline);
    bool IsUnchanged(const Json::Value& known) const;
    Json::Value ChangedCounters(const Json::Value& known) const;
    void HandleConfig(HTTPRequest& request);
    void HandleLocalization(HTTPRequest& request);
    void HandleProperties(HTTPRequest& request);
    void PostProperties(HTTPRequest& request);
    void StoreProperties(const ProjectSettingsImpl::Values& values, HTTPRequest& request);
    void HandleSelection(HTTPRequest& request);
    void HandleDialog(HTTPRequest& request);

    AddonBase& m_addon;
    // Each piece under its key; guarded by m_lock.
    Json::Value m_state{Json::objectValue};
    // Key to change counter; a missing counter counts as 0.
    Json::Value m_versions{Json::objectValue};
    bool m_released = false;
    std::atomic<int> m_waitDeadlineMs{WaitDeadlineMs};
    // Re-entrant: GetCurrentState runs inside a served request.
    MTUtils::Mutex m_lock;
    // The waiting requests; notified after every change of a counter. Last: its end drops
    // what still waits before the rest goes.
    HTTPWaitList m_waitList;
};
