#pragma once
// One call of the plug-in for one request: the size query and the copy call, the
// timing of successful answers, the net that answers what the plug-in throws, and the
// crash guard with its crash report.

#include "Addon/PluginError.h"

#include <string>

namespace PluginCall
{
// CallPlugin under the crash guard: 0, or the result that ends serving (SizeQueryFailed,
// CopyCallFailed, a PluginError's code, PluginCrashed). After a crash the crash report is
// already written and the answer holds what the plug-in had filled of it.
int CallPluginGuarded(ExecutePluginFunction entry, const char* request, std::string& answer);

// The call with its timing and the net for what the plug-in throws.
int CallPlugin(ExecutePluginFunction entry, const char* request, std::string& answer);
} // namespace PluginCall
