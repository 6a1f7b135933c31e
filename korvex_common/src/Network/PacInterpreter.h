#pragma once
// Runs proxy auto-config (PAC) scripts without a script engine: a fixed subset of
// JavaScript (a chain of if/else tests calling the standard PAC functions, each ending
// in a return of a string) is understood; anything else is refused with KXException.

#include "Network/PacBudget.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Reads the tokens of one script run. The pending token is the one last read and not
// yet consumed.
class PacTokenizer
{
public:
    enum Kind : int
    {
        End = -1,
        OpenParen = 1,
        CloseParen = 2,
        OpenBrace = 3,
        CloseBrace = 4,
        Semicolon = 5,
        String = 6,
        Word = 7,
        Comma = 8,
        Operator = 9
    };

    explicit PacTokenizer(std::wstring script) : m_script(std::move(script)) {}

    // The pending token, reading a new one when none is pending.
    int Next();
    const std::wstring& Text() const { return m_text; }
    void Consume() { m_kind = NoToken; }
    // Reads and consumes the next token; "Unexpected syntax" unless it is of the kind.
    std::wstring Expect(int kind);

private:
    static constexpr int NoToken = -2;

    void SkipBlanksAndComments();
    void ReadToken();

    std::wstring m_script;
    // Consumed text is skipped by position rather than erased, so a run stays linear.
    size_t m_position = 0;
    std::wstring m_text;
    int m_kind = NoToken;
};

class PacInterpreter
{
public:
    using Values = std::vector<std::wstring>;
    using BuiltIn = std::function<std::wstring(const Values&)>;

    PacInterpreter();

    // A run past the budget fails with KXException ("Script took too long", "Too many
    // host look-ups in the script").
    void SetBudget(const PacBudget& budget) { m_budget = budget; }

    // Runs FindProxyForURL of the script for one request and returns its result text.
    // Every refusal is a KXException; a substring start outside the text is a standard
    // out-of-range error.
    std::wstring RunFindProxyForURL(const std::wstring& script, const std::wstring& url,
                                    const std::wstring& host);

    // The clock of the calendar functions, seconds since 1970 UTC; 0 restores the real clock.
    void SetCurrentTime(int64_t secondsSinceEpoch) { m_fixedTime = secondsSinceEpoch; }

    static bool IsTrue(const std::wstring& value);

private:
    friend class PacExpression;

    std::wstring RunStatements(PacTokenizer& tokens);
    void SkipStatement(PacTokenizer& tokens);
    std::wstring Evaluate(PacTokenizer& tokens);
    std::wstring Call(const std::wstring& name, const Values& arguments) const;
    void RegisterBuiltIns();
    int64_t Now() const;

    // Fails once the run's time is up.
    void CheckTime() const;
    // The IPv4 addresses of a name or an address literal (none when it does not resolve),
    // counted against the budget and given up when the run's time is up.
    std::vector<std::array<uint8_t, 4>> ResolveIPv4(const std::wstring& name);
    std::wstring DnsResolve(const Values& arguments);
    std::wstring IsInNet(const Values& arguments);

    std::wstring WeekdayRange(const Values& arguments) const;
    std::wstring TimeRange(Values arguments) const;
    std::wstring DateRange(Values arguments) const;

    // Parenthesised expressions nest by recursion: deeper than any real script is refused
    // ("Too complex script") before it can exhaust the stack.
    static constexpr int MaxNesting = 128;

    std::map<std::wstring, std::wstring> m_variables;
    std::map<std::wstring, BuiltIn> m_functions;
    int64_t m_fixedTime = 0;
    int m_nesting = 0;
    PacBudget m_budget;
    std::chrono::steady_clock::time_point m_deadline;
    int m_lookups = 0;
};
