#pragma once
// The stand-in host's project properties, kept in a file of the project as a host keeps
// them in its project: the settings' user data as XML text. Each settings handle reads the
// file when first used and stores its properties as soon as it changes one, so that a
// store that fails reaches the change's caller. A file that does not read (no user-data
// document, no file that can be opened) refuses every read and change, and stays as it is;
// a file another program changed since the handle read it is not overwritten.

#include "model/ProjectSettings.h"

#include <string>
#include <sys/stat.h>

class StandinProjectSettings : public ProjectSettingsImpl
{
public:
    // Every settings handle made from now on keeps its properties in this file (UTF-8 path;
    // its folder is made when missing). An empty path keeps none: every read and change fails.
    static void Install(const std::string& file);
    // The open project's folder: "project" in the user's data folder, made the user's alone
    // (0700) when missing and judged along its whole way as the data folder is; empty, why in
    // whyNot, when the user has none.
    static std::string UsersProjectFolder(std::string& whyNot);

    void Refresh() override;
    void SetDirty() override;
    // The project's origin.
    bool GetBasePoint(double& x, double& y, double& z) override;
    void Invalidate() override { m_loaded = false; }

    // What tells one version of the file from another: a store puts a new file in its place.
    struct Version
    {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        timespec modified = {};
        bool operator==(const Version& other) const;
    };

protected:
    ~StandinProjectSettings() override = default;

private:
    bool m_loaded = false;
    Version m_version; // of the file as last read or stored
};
