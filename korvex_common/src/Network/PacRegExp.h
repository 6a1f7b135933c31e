#pragma once
// Regular expressions of proxy auto-config (PAC) scripts, matched as JavaScript matches
// them: ordered alternatives, greedy and lazy repetition that gives up an empty round,
// captures emptied at each round, back-references, look-ahead, the flags g, i and m. A
// pattern is compiled into a small program that a backtracking machine runs with its own
// stack, so that a long subject neither overflows the thread's stack nor runs past the
// script's time: the machine reports its progress to the caller, which may stop it.
// What engines read apart (legacy octal escapes, a back-reference to a group that does
// not exist, the flags y, u and s) is refused, never read one way.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PacRegExp
{
public:
    // A pattern JavaScript refuses throws PacSyntaxError "Invalid regular expression", one it
    // reads but this class does not "Too complex script".
    PacRegExp(const std::wstring& source, const std::wstring& flags);

    const std::wstring& Source() const { return m_source; }
    const std::wstring& Flags() const { return m_flags; }
    bool Global() const { return m_global; }
    bool IgnoreCase() const { return m_ignoreCase; }
    bool Multiline() const { return m_multiline; }
    // Groups, not counting the whole match.
    int Groups() const { return m_groups; }
    // The instructions of the compiled pattern: what it holds in memory.
    size_t Size() const { return m_program.size(); }

    // Called every few thousand steps of a match; it may throw to stop the match.
    using Progress = std::function<void()>;

    // The first match that starts at or after `start`: the start and end of the match and
    // of each group (-1 for a group that took part in nothing).
    bool Search(const std::wstring& subject, size_t start, std::vector<int>& captures,
                const Progress& progress) const;
    // A match that starts exactly at `start`.
    bool MatchAt(const std::wstring& subject, size_t start, std::vector<int>& captures,
                 const Progress& progress) const;

    // The most instructions a compiled pattern may have ({1000} copies its atom).
    static constexpr size_t MaxProgram = 20000;
    // The most entries of the backtracking stack: more is refused, not allocated.
    static constexpr size_t MaxBacktrack = 1u << 22;

    struct Instruction
    {
        uint8_t op;
        bool flag = false;
        int x = 0;
        int y = 0;
        wchar_t c = 0;
    };
    struct Range
    {
        wchar_t first, last;
    };

private:
    friend class PacRegExpCompiler;
    friend class PacRegExpMachine;

    std::wstring m_source;
    std::wstring m_flags;
    bool m_global = false;
    bool m_ignoreCase = false;
    bool m_multiline = false;
    int m_groups = 0;
    int m_registers = 0;
    std::vector<Instruction> m_program;
    std::vector<std::vector<Range>> m_classes;
};
