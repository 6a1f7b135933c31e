#pragma once
// Cradlerun's start-up and request loop (the protocol is described in
// LauncherProtocol.h).

#include "Addon/PluginError.h"

#include <string>

namespace Launcher
{
// Runs the launcher over its command line; the result is the process exit code.
int Run(int argc, char** argv);

// Handles one request (a NUL-terminated text): calls the plug-in, writes the framed
// answer and returns the result; a result of 0 whose answer could not be written
// becomes the errno of that write.
int ProcessRequest(const char* request, ExecutePluginFunction entry);

// Writes the start-up failure item and returns the code.
int ReportStartupFailure(const std::string& message, int code);
} // namespace Launcher
