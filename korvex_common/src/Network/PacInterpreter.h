#pragma once
// Runs proxy auto-config (PAC) scripts as JavaScript reads them, without a script engine:
// the script is parsed whole (PacParser), its own code runs, then FindProxyForURL (url,
// host) is called and must answer a text. The statements, operators, values and
// conversions are JavaScript's, with the PAC functions of the reference (isPlainHostName,
// dnsDomainIs, localHostOrDomainIs, isResolvable, isInNet, dnsResolve, myIpAddress,
// dnsDomainLevels, shExpMatch, weekdayRange, dateRange, timeRange), the alert that
// browsers give scripts (its text goes to the library's log), and the string, array,
// regular expression and error methods such scripts use. What fails as JavaScript fails
// (a call of what is no function, a property of null, an undefined name, a throw) is an
// exception the script may catch; an exception none catches fails the run. Whatever the
// interpreter does not read exactly as JavaScript would is refused with a KXException
// naming the line, never run on a guess, and no catch of the script sees it; the proxy
// selection then falls back as it does for any refused script.
//
// A run keeps to its budget (time and host look-ups, PacBudget), to the memory bounds
// below and to the room of the thread's stack (PacStackRoom): a script that loops,
// recurses, nests or grows without end is stopped and refused, whatever it catches.

#include "Network/PacBudget.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

class PacInterpreter
{
public:
    PacInterpreter() = default;

    // A run past the budget fails with KXException ("Script took too long", "Too many
    // host look-ups in the script").
    void SetBudget(const PacBudget& budget) { m_budget = budget; }

    // Runs the script and FindProxyForURL of it for one request, and returns its answer.
    // Every refusal is a KXException whose text names the line.
    std::wstring RunFindProxyForURL(const std::wstring& script, const std::wstring& url,
                                    const std::wstring& host);

    // The clock of the calendar functions, seconds since 1970 UTC; 0 restores the real clock.
    void SetCurrentTime(int64_t secondsSinceEpoch) { m_fixedTime = secondsSinceEpoch; }

    // The longest text a run may make, in UTF-16 code units.
    static constexpr size_t MaxTextLength = size_t(1) << 20;
    // All the text a run may make, added up: a loop that keeps building texts is stopped
    // before its garbage fills the memory.
    static constexpr size_t MaxTextMade = size_t(1) << 24;
    // Objects, array elements, properties and kept scopes a run may make.
    static constexpr size_t MaxCells = size_t(1) << 20;
    // Calls, statements and expressions nested at run time, where the thread's stack holds
    // them (a level takes from a few hundred bytes to a few kilobytes of it).
    static constexpr int MaxDepth = 1000;

private:
    friend class PacRun;

    PacBudget m_budget;
    int64_t m_fixedTime = 0;
};
