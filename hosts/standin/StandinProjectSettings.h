#pragma once
// The stand-in host's project properties: kept in memory for the host's life, as a host
// keeps them with its open project. Each settings handle reads what is kept when first
// used and, when it changed something, keeps its properties as it lets go of them.

#include "model/ProjectSettings.h"

class StandinProjectSettings : public ProjectSettingsImpl
{
public:
    // Every settings handle made from now on is one of these.
    static void Install();

    void Refresh() override;
    void SetDirty() override { m_dirty = true; }
    // The project's origin.
    bool GetBasePoint(double& x, double& y, double& z) override;
    void Invalidate() override { m_loaded = false; }

protected:
    ~StandinProjectSettings() override;

private:
    bool m_loaded = false;
    bool m_dirty = false;
};
