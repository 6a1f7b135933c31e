#pragma once
// The switches of the engine's start: names in the order they were added, each with an
// optional value. The engine reads the ones it knows ("disable-gpu") when it starts.

#include "platform/CefBase.h"

#include <utility>
#include <vector>

class CefCommandLine : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefCommandLine> CreateCommandLine();

    // argv[0] is the program; "--name" and "--name=value" are switches, the rest arguments.
    void InitFromArgv(int argc, const char* const* argv);

    void AppendSwitch(const CefString& name);
    void AppendSwitchWithValue(const CefString& name, const CefString& value);
    bool HasSwitch(const CefString& name) const;
    // The value of the first switch of that name; empty when there is none.
    CefString GetSwitchValue(const CefString& name) const;
    // Names and values in the order they were added.
    const std::vector<std::pair<CefString, CefString>>& GetSwitches() const { return m_switches; }
    const std::vector<CefString>& GetArguments() const { return m_arguments; }

private:
    std::vector<std::pair<CefString, CefString>> m_switches;
    std::vector<CefString> m_arguments;
};
