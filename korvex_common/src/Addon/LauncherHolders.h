#pragma once
// The launchers (Cradlerun processes) that hold a plug-in's file: found by the file's
// identity in the processes' loaded and open files, and ended so that an update can take
// the file's place (PluginManager::PluginModule::IsHeldByLauncher, AwaitLaunchersLetGo).

#include "KXExport.h"

#include <string>

// Ends (SIGKILL) every Cradlerun process on the machine that holds the file at this path
// (has it loaded or open: that very file, never another of the same name), so that an
// update can take its place; false only when the process list cannot be read.
KX_EXPORT bool KXKillAnyCradlerun(const std::wstring& replacedFile);
