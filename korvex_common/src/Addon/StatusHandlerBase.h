#pragma once
// The status routes of the web user interface: the add-on's description, the settings,
// the languages, the project properties, the host's selection and pens, message boxes,
// and two kinds of long poll for changes. Each piece is fetched on first read and cached
// under its key until the host or a POST makes it stale; a counter per key goes up at
// each change and wakes the waiting requests. A host derives from it and overrides the
// Do... operations that fetch the pieces.

#include "KXExport.h"
#include "MTUtils.h"
#include "Network/MHTTPRequestHandler.h"

#include <cstdint>
#include <json/value.h>
#include <string>

class AddonBase;
class HTTPRequest;

class KX_EXPORT StatusHandlerBase : public MHTTPRequestHandler
{
public:
    // Microseconds of the clock the long polls measure their deadline with
    // (CUtils::GetCurrentTimeMicro unless a test gives another).
    using Clock = int64_t (*)();

    // A long poll ends after this long without a change (204 "Listen timed out").
    static constexpr int WaitDeadlineMs = 30000;
    // Waiters look at their connection, the deadline and the counters this often.
    static constexpr int WaitSliceMs = 500;

    // Registers the routes every add-on serves; "selection" and "pens" are left to a
    // subclass that serves them (RegisterSelectionAndPens).
    explicit StatusHandlerBase(AddonBase& addon, Clock clock = nullptr);
    // Ends every wait in progress. The add-on stops its server before deleting this.
    ~StatusHandlerBase() override;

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

    // Removes the piece and raises its counter. The caller holds GetLock() and calls
    // Broadcast afterwards.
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
    void EnsureProperties();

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

    // For a subclass that serves the host's selection and pens.
    void RegisterSelectionAndPens();
    AddonBase& GetAddon() { return m_addon; }

private:
    void Serve(const std::wstring& key, HTTPRequest& request);
    void AnswerEntry(HTTPRequest& request, const char* key);
    void HandleEvents(HTTPRequest& request);
    void WaitForStateChange(const std::string& key, HTTPRequest& request);
    bool IsUnchanged(const Json::Value& known) const;
    void HandleConfig(HTTPRequest& request);
    void HandleLocalization(HTTPRequest& request);
    void HandleProperties(HTTPRequest& request);
    void HandleSelection(HTTPRequest& request);
    void HandleDialog(HTTPRequest& request);
    int64_t Now() const;
    void CheckDeadline(int64_t deadline, const std::string& logText) const;

    AddonBase& m_addon;
    const Clock m_clock;
    // Each piece under its key; guarded by m_lock.
    Json::Value m_state{Json::objectValue};
    // Key to change counter; a missing counter counts as 0.
    Json::Value m_versions{Json::objectValue};
    bool m_released = false;
    // Re-entrant: GetCurrentState runs inside a served request.
    MTUtils::Mutex m_lock;
    MTUtils::CondVar m_changed;
};
