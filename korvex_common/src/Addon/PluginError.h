#pragma once
// What a plug-in library offers Cradlerun, and what it may throw out of its entry.
//
// The entry, exported with C linkage under the name "ExecutePlugin", is called twice per
// request: first with the request and no buffer (the size query: the answer's length in
// bytes, negative on failure), then with no request and a buffer of that size (the copy
// call: fills the buffer and returns the count written). The plug-in keeps the answer
// from the first call to the second.
//
// A PluginError ends the launcher with its code after its answer; a PluginException is
// the request's answer and serving goes on. The launcher reads the members of the
// thrown object, so plug-ins and launcher build against this one declaration. The
// backtrace constructor comes from the program that loads the plug-in (Cradlerun
// exports it) or from Korvex_Common.

#include "Backtrace.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>

extern "C" typedef int (*ExecutePluginFunction)(const char* input, char* output, size_t outputSize);

// Visible across modules, so that the launcher catches what a plug-in throws.
#if defined(_WIN32)
#define KX_PLUGIN_VISIBLE
#else
#define KX_PLUGIN_VISIBLE __attribute__((visibility("default")))
#endif

// Members shared by both exception classes, in the order the launcher reads them.
class KX_PLUGIN_VISIBLE PluginFailure : public std::exception
{
public:
    PluginFailure(int32_t code, std::string message) : code(code), message(std::move(message)) {}
    const char* what() const noexcept override { return message.c_str(); }

    int32_t code;
    std::string message;
    // Where the exception was made.
    DebugUtils::Backtrace backtrace;
};

// Ends the launcher: its exit code is the code (see LauncherProtocol::ExitCodeForResult).
class KX_PLUGIN_VISIBLE PluginError : public PluginFailure
{
public:
    PluginError(int32_t code, std::string message) : PluginFailure(code, std::move(message)) {}
};

// Answers the request with the message and code; the launcher serves on.
class KX_PLUGIN_VISIBLE PluginException : public PluginFailure
{
public:
    PluginException(int32_t code, std::string message) : PluginFailure(code, std::move(message)) {}
};
