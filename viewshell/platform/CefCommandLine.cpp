/*
 * Sorts argv into switches and plain arguments, and answers lookups by scanning the switches from
 * the front, matching names exactly.
 */
#include "platform/CefCommandLine.h"

CefRefPtr<CefCommandLine> CefCommandLine::CreateCommandLine()
{
    return new CefCommandLine();
}

void CefCommandLine::InitFromArgv(int argc, const char* const* argv)
{
    // Switches appended before this call are dropped too, so append after it.
    m_switches.clear();
    m_arguments.clear();
    for (int i = 1; i < argc && argv != nullptr; ++i)
    {
        const CefString item = argv[i] != nullptr ? argv[i] : "";
        // A bare "--" is kept as an argument and does not end the switches.
        if (item.size() > 2 && item.compare(0, 2, "--") == 0)
        {
            // Only the first '=' splits: "--a=b=c" gives "a" the value "b=c".
            const size_t equals = item.find('=');
            if (equals == CefString::npos)
                AppendSwitch(item.substr(2));
            else
                AppendSwitchWithValue(item.substr(2, equals - 2), item.substr(equals + 1));
        }
        else
            m_arguments.push_back(item);
    }
}

void CefCommandLine::AppendSwitch(const CefString& name)
{
    m_switches.emplace_back(name, CefString());
}

void CefCommandLine::AppendSwitchWithValue(const CefString& name, const CefString& value)
{
    // Nothing is replaced: a repeated name adds a second entry, which GetSwitchValue never
    // reaches.
    m_switches.emplace_back(name, value);
}

bool CefCommandLine::HasSwitch(const CefString& name) const
{
    for (const auto& item : m_switches)
    {
        if (item.first == name)
            return true;
    }
    return false;
}

CefString CefCommandLine::GetSwitchValue(const CefString& name) const
{
    for (const auto& item : m_switches)
    {
        if (item.first == name)
            return item.second;
    }
    // "--name" and "--name=" also give an empty value; HasSwitch tells them from an absent switch.
    return CefString();
}
