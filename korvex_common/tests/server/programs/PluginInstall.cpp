// Installs a plug-in package as the plug-in manager installs a download (a record's
// InstallPackage: under the update lock, after what an update killed in the folder left is put
// back, checked, staged and put in place), in a process of its own that a test may end at any
// step. korvex_plugin_install ROOT MODULE_FILE PLUGIN PACKAGE [LIBRARY]: ROOT is the
// machine-wide root (its update lock is the one taken), MODULE_FILE the library's path (the
// probe lies beside it), PLUGIN the plug-in's name, PACKAGE its archive (removed when done);
// LIBRARY, when given, is the installed plug-in's library, whose folder takes the package,
// else the shared plug-in folder does. Exit code 0 when installed, 1 when not, 2 for wrong
// arguments.
#include "Addon/PluginManager.h"
#include "CUtils.h"

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6)
        return 2;
    CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(argv[1]));
    CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(argv[2]));
    PluginManager::PluginModule record;
    record.name = CUtils::StringUTF8ToWstring(argv[3]);
    record.path = argc == 6 ? CUtils::StringUTF8ToWstring(argv[5]) : record.name;
    return record.InstallPackage(CUtils::StringUTF8ToWstring(argv[4]), false) ? 0 : 1;
}
