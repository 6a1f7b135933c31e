#pragma once
// Project settings kept by a host whose add-on runs in a managed runtime: the properties
// come from the host's load function when first read, go to its save function when the
// settings are let go after a change, and the base point comes from its base-point
// function. The host answers load and save later, through the completion of the id it
// was given.

#include "KXExport.h"
#include "model/ProjectSettings.h"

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
    // host's code, or one of the results above.
    int SaveToHost();

    void Refresh() override;
    void SetDirty() override { m_dirty = true; }
    bool GetBasePoint(double& x, double& y, double& z) override;
    void Invalidate() override { m_loaded = false; }

protected:
    // Saves through the host when a property changed.
    ~ProjectSettingsCS() override;

private:
    bool m_loaded = false;
    bool m_dirty = false;
};

// The factory Install registers.
KX_EXPORT ProjectSettingsImpl* CreateProjectSettingsCS();
