#pragma once
// Project settings kept by a host whose add-on runs in a managed runtime: the properties
// come from the host's load function when first read, go to its save function when the
// settings are let go after a change, and the base point comes from its base-point
// function. The host answers load and save later, through the completion of the id it
// was given.

#include "KXExport.h"
#include "model/ProjectSettings.h"

#include <json/value.h>

#include <string>

class KX_EXPORT ProjectSettingsCS : public ProjectSettingsImpl
{
public:
    // The host's functions; each may be missing.
    struct HostFunctions
    {
        // Answered with CompleteCallback_String (id, code, the settings' JSON text).
        void (*load)(int completionId) = nullptr;
        // The settings' JSON text (valid during the call); answered with
        // CompleteCallback_Int (id, code).
        void (*save)(const char16_t* json, int completionId) = nullptr;
        // Fills x, y, z (preset to 0); no completion.
        bool (*basePoint)(double* xyz) = nullptr;
    };

    // SaveToHost without a save function, and when the wait ended without an answer.
    static constexpr int SaveResultNoFunction = -1;
    static constexpr int SaveResultNotCompleted = -2;
    // A load that ended without an answer.
    static constexpr int LoadResultNotCompleted = -9;

    // Replaces the host's functions; every ProjectSettings made from now on is one of these.
    static void Install(const HostFunctions& functions);

    ProjectSettingsCS() = default;

    // Hands the settings to the host's save function and waits for its answer: the
    // host's code, or one of the results above. Members of the host's settings that the
    // settings cannot hold (a name XML cannot carry such as "Plot no", an array, a text
    // with a control character) go back as the host gave them, unless a property of that
    // name was set meanwhile. The changes count as saved, whatever the answer.
    int SaveToHost();
    // Saves now when a property changed; a save the host does not complete with 0 throws
    // KXException, so that whoever made the change hears of it (a host without a save
    // function keeps no changes, as it chose).
    void SaveChanges();

    // Loads from the host once. A load that fails (a code other than 0, no answer, a text
    // that is no JSON object) throws KXException "Project settings could not be loaded
    // from the host: REASON", now and at every later access until Invalidate: settings
    // that were never read must not be changed, nor saved as though they were all.
    void Refresh() override;
    void SetDirty() override { m_dirty = true; }
    bool GetBasePoint(double& x, double& y, double& z) override;
    void Invalidate() override
    {
        m_loaded = false;
        m_loadFailure.clear();
    }

protected:
    // Saves through the host when a property changed.
    ~ProjectSettingsCS() override;

private:
    bool m_loaded = false;
    bool m_dirty = false;
    // Why the last load failed; empty when it did not.
    std::string m_loadFailure;
    // The host's members the settings could not hold, as the host gave them.
    Json::Value m_unkept;
};

// The factory Install registers.
KX_EXPORT ProjectSettingsImpl* CreateProjectSettingsCS();
