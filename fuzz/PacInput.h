#pragma once
// The checks of the proxy auto-config fuzz target, shared with the regression test that
// replays its findings: a script from outside run by PacInterpreter for one request.
//
// Input fields (separated by "\n--\n"): the script, the URL, the host. The process moves
// into a network namespace of its own when it may (dnsResolve and friends then find no
// server to ask); otherwise those functions are renamed away, so that fuzzed names never
// reach a real name server.

#include "CUtils.h"
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "Network/PacInterpreter.h"

#include <sched.h>

#include <string>
#include <vector>

namespace KorvexFuzz
{
constexpr int FuzzTimeMs = 50;
constexpr int FuzzLookups = 4;

// Tried once per process; the answer holds for every later input.
inline bool IsolatedFromNetwork()
{
    static const bool isolated = unshare(CLONE_NEWNET) == 0;
    return isolated;
}

inline void RenameResolvers(std::string& script)
{
    for (const char* name : {"dnsResolve", "isResolvable", "isInNet", "myIpAddress"})
    {
        const std::string word(name);
        for (size_t at = script.find(word); at != std::string::npos; at = script.find(word, at))
            script[at] = '_';
    }
}

// "" when the code behaved on the input; what goes wrong here shows as an exception or
// a sanitizer report.
inline std::string CheckPacInput(const std::string& input)
{
    std::vector<std::string> fields = SplitFields(input, 3);
    if (!IsolatedFromNetwork())
        RenameResolvers(fields[0]);
    PacInterpreter interpreter;
    interpreter.SetCurrentTime(1700000000); // a fixed clock keeps runs reproducible
    // Scripts loop now and then: a short budget keeps the fuzzer moving, and the stop is
    // part of what is checked.
    interpreter.SetBudget({FuzzTimeMs, FuzzLookups});
    try
    {
        interpreter.RunFindProxyForURL(CUtils::StringUTF8ToWstring(fields[0]),
                                       CUtils::StringUTF8ToWstring(fields[1]),
                                       CUtils::StringUTF8ToWstring(fields[2]));
    }
    catch (const KXException&)
    {
        // A script the interpreter refuses, or one that fails or runs out of its budget.
    }
    return "";
}
} // namespace KorvexFuzz
