/*
 * Turns a JavaScript regular expression into a small program of instructions and runs it on a text
 * by backtracking. The PacRegExp constructor reads the flags, then has PacRegExpCompiler read the
 * pattern by recursive descent; each level returns a piece of code that its caller joins to
 * others. Search and MatchAt hand the finished program to a PacRegExpMachine, which keeps
 * captures, registers and one stack of untried branches and old values to restore. Flags must be
 * set before compiling, since the case flag changes the instructions made. What JavaScript calls
 * malformed is a syntax error, while what this compiler does not take on is refused as
 * unsupported.
 */
#include "Network/PacRegExp.h"

#include "Network/PacError.h"
#include "Network/PacStack.h"
#include "Network/PacValue.h"
#include "text/HexDigits.h"

#include <algorithm>
#include <climits>

namespace
{
// Jumps and splits are relative to their own instruction, so a piece of code can be copied or
// moved whole without being rewritten; Repeat depends on this when it lays down the same body
// several times.
enum Op : uint8_t
{
    OpChar,      // c
    OpAny,       // any but a line break
    OpClass,     // x: class, flag: negated
    OpSplit,     // go on at pc + x, else at pc + y
    OpJump,      // pc + x
    OpSave,      // capture slot x
    OpClear,     // capture slots x to y (excluded) to -1
    OpLineStart, // ^
    OpLineEnd,   // $
    OpWordEdge,  // \b (flag: \B)
    OpBackRef,   // group x
    OpLook,      // look-ahead whose body follows; x: past its end; flag: negated
    OpLookEnd,
    OpMark,     // register x = position
    OpProgress, // fails when the position is still register x
    OpMatch
};

// Stands for "no upper limit" in a quantifier. ReadBraces caps written numbers one below it, so
// that no number in a pattern is taken for it.
constexpr int Infinite = INT_MAX;
// Groups and look-aheads nest by recursion while the pattern is read.
constexpr int MaxPatternNesting = 64;
// Steps of the machine between two calls of the progress callback.
constexpr int ProgressInterval = 4096;

// Changes ASCII letters only. Under the flag i the compiler refuses explicit characters beyond
// ASCII, so no wider case table is needed.
wchar_t UpperAscii(wchar_t c)
{
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - 32) : c;
}

wchar_t LowerAscii(wchar_t c)
{
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c;
}

// Must hold the same characters as AddWord: this one decides word edges, the other the classes \w
// and \W.
bool IsWordChar(wchar_t c)
{
    return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'_';
}

using Ranges = std::vector<PacRegExp::Range>;

void AddDigits(Ranges& out)
{
    out.push_back({L'0', L'9'});
}

void AddWord(Ranges& out)
{
    out.push_back({L'0', L'9'});
    out.push_back({L'A', L'Z'});
    out.push_back({L'_', L'_'});
    out.push_back({L'a', L'z'});
}

// JavaScript's \s covers its white space and its line terminators, so U+2028, U+2029 and the byte
// order mark U+FEFF belong here too.
void AddSpace(Ranges& out)
{
    for (wchar_t c :
         {L'\t', L'\n', L'\v', L'\f', L'\r', L' ', wchar_t(0xa0), wchar_t(0x1680), wchar_t(0x2028),
          wchar_t(0x2029), wchar_t(0x202f), wchar_t(0x205f), wchar_t(0x3000), wchar_t(0xfeff)})
        out.push_back({c, c});
    out.push_back({wchar_t(0x2000), wchar_t(0x200a)});
}

// Everything the ranges leave out, up to the last code point.
Ranges Complement(Ranges ranges)
{
    // The walk below needs the ranges in rising order of their first character, which the callers'
    // lists need not have.
    std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Ranges out;
    // The lowest character not yet accounted for. For the digits, 48 to 57, the loop adds 0 to 47
    // and moves next to 58, and the step after the loop adds 58 to the end.
    long next = 0;
    for (const auto& range : ranges)
    {
        if (range.first > next)
            out.push_back({static_cast<wchar_t>(next), static_cast<wchar_t>(range.first - 1)});
        // The maximum keeps next from stepping back when one range lies inside an earlier one.
        next = std::max<long>(next, static_cast<long>(range.last) + 1);
    }
    if (next <= 0x10ffff)
        out.push_back({static_cast<wchar_t>(next), static_cast<wchar_t>(0x10ffff)});
    return out;
}

// Ranges may overlap and stand in no order. An empty list holds nothing, which makes [] match no
// character and [^] match every one, line breaks included.
bool InRanges(const Ranges& ranges, wchar_t c)
{
    for (const auto& range : ranges)
        if (c >= range.first && c <= range.last)
            return true;
    return false;
}
} // namespace

// ---- Compiling ----------------------------------------------------------------------

class PacRegExpCompiler
{
public:
    using Code = std::vector<PacRegExp::Instruction>;

    // m_pattern refers to the target's own source, so the target must have its source set and must
    // outlive the compiler.
    explicit PacRegExpCompiler(PacRegExp& target) : m_target(target), m_pattern(target.m_source) {}

    // Groups are counted before anything is compiled because a back-reference may stand before its
    // group, as in \1(a). Disjunction stops only at the end or at a ')' it does not own, so
    // anything left over is an unmatched ')'.
    void Compile()
    {
        m_totalGroups = CountGroups();
        Code code = Disjunction(0);
        if (m_at < m_pattern.size())
            Invalid("unmatched ')'");
        Emit(code, OpMatch);
        m_target.m_program = std::move(code);
        m_target.m_groups = m_totalGroups;
        m_target.m_registers = m_registers;
    }

private:
    // For patterns that are malformed; Unsupported is for those that may be valid but are not
    // taken on here.
    [[noreturn]] void Invalid(const std::string& why) const
    {
        throw PacSyntaxError("Invalid regular expression: " + why);
    }

    [[noreturn]] void Unsupported(const std::string& what) const
    {
        PacUnsupported("regular expression with " + what);
    }

    // The reference returned lets callers fill in flag, c, x or y, and holds only until the next
    // instruction is added to the same code, as the vector may move.
    static PacRegExp::Instruction& Emit(Code& code, uint8_t op, int x = 0, int y = 0)
    {
        PacRegExp::Instruction instruction;
        instruction.op = op;
        instruction.x = x;
        instruction.y = y;
        code.push_back(instruction);
        return code.back();
    }

    // Nested repetitions multiply: ((a{100}){100}){100} asks for a million copies of one
    // character. Testing the size at each join stops the growth at the level that passes the
    // limit.
    void Append(Code& code, const Code& more) const
    {
        code.insert(code.end(), more.begin(), more.end());
        if (code.size() > PacRegExp::MaxProgram)
            Unsupported("too many repetitions");
    }

    // Gives a zero past the end, but a pattern may also hold a real zero character, so the end
    // itself is told by AtEnd.
    wchar_t Peek(size_t ahead = 0) const
    {
        return m_at + ahead < m_pattern.size() ? m_pattern[m_at + ahead] : L'\0';
    }

    bool AtEnd() const { return m_at >= m_pattern.size(); }

    // Counts each '(' that is not escaped, not inside a class and not followed by '?'. For
    // (a)\((?:b)[(](c) the result is 2. The rule must agree with the one by which Atom numbers
    // groups.
    int CountGroups() const
    {
        int groups = 0;
        bool inClass = false;
        for (size_t i = 0; i < m_pattern.size(); ++i)
        {
            const wchar_t c = m_pattern[i];
            if (c == L'\\')
                ++i;
            else if (inClass)
                inClass = c != L']';
            else if (c == L'[')
                inClass = true;
            else if (c == L'(' && (i + 1 >= m_pattern.size() || m_pattern[i + 1] != L'?'))
                ++groups;
        }
        return groups;
    }

    Code Disjunction(int depth)
    {
        // depth grows by one for each group or look-ahead entered; the stack is asked as well
        // because a thread may have little room left before the nesting limit is reached.
        if (depth > MaxPatternNesting || !m_room.Enough())
            Unsupported("groups nested too deep");
        std::vector<Code> alternatives;
        alternatives.push_back(Alternative(depth));
        while (Peek() == L'|' && !AtEnd())
        {
            ++m_at;
            alternatives.push_back(Alternative(depth));
        }
        // A lone alternative needs no split and is handed up as it is.
        if (alternatives.size() == 1)
            return std::move(alternatives.front());
        // Split(next, following) alternative Jump(end) ... last
        size_t total = 0;
        for (const Code& alternative : alternatives)
            total += alternative.size() + 2;
        Code code;
        code.reserve(total);
        for (size_t i = 0; i < alternatives.size(); ++i)
        {
            const Code& alternative = alternatives[i];
            if (i + 1 == alternatives.size())
            {
                Append(code, alternative);
                break;
            }
            // For ab|c the code is Split(1, 4), a, b, Jump(2), c: the split at 0 tries a at 1
            // first and keeps c at 4 for later. Earlier alternatives are therefore preferred, as
            // JavaScript demands, even where a later one would match more.
            Emit(code, OpSplit, 1, static_cast<int>(alternative.size()) + 2);
            Append(code, alternative);
            // Length of all that follows the jump: each later alternative, plus its own split and
            // jump unless it is the last. In a|b|c the first jump stands at 2 with rest 4, so it
            // goes 5 on, to 7, the end.
            size_t rest = 0;
            for (size_t j = i + 1; j < alternatives.size(); ++j)
                rest += alternatives[j].size() + (j + 1 == alternatives.size() ? 0 : 2);
            Emit(code, OpJump, static_cast<int>(rest) + 1);
        }
        return code;
    }

    // May return no code at all, as for the right side of a| or for the inside of (); such an
    // alternative matches the empty text.
    Code Alternative(int depth)
    {
        Code code;
        while (!AtEnd() && Peek() != L'|' && Peek() != L')')
            Append(code, Term(depth));
        return code;
    }

    // Reads one assertion, or one atom with its quantifier. Assertions return early, so only atoms
    // reach Repeat.
    Code Term(int depth)
    {
        Code code;
        const wchar_t c = Peek();
        // Assertions: never repeated.
        if (c == L'^' || c == L'$')
        {
            ++m_at;
            Emit(code, c == L'^' ? OpLineStart : OpLineEnd);
            RefuseQuantifier();
            return code;
        }
        if (c == L'\\' && (Peek(1) == L'b' || Peek(1) == L'B'))
        {
            m_at += 2;
            // m_at already stands past the escape, so its letter is the character just before.
            Emit(code, OpWordEdge).flag = c == L'\\' && m_pattern[m_at - 1] == L'B';
            RefuseQuantifier();
            return code;
        }
        if (c == L'(' && Peek(1) == L'?' && (Peek(2) == L'=' || Peek(2) == L'!'))
        {
            const bool negated = Peek(2) == L'!';
            m_at += 3;
            Code body = Disjunction(depth + 1);
            if (Peek() != L')' || AtEnd())
                Invalid("a group is never closed");
            ++m_at;
            // The offset covers this instruction, the body and OpLookEnd. With a body of one
            // instruction the look-ahead at 0 goes on at 3.
            Emit(code, OpLook, static_cast<int>(body.size()) + 2).flag = negated;
            Append(code, body);
            Emit(code, OpLookEnd);
            if (IsQuantifierAhead())
                Unsupported("a repeated look-ahead");
            return code;
        }
        // The groups opened by the atom are those numbered from groupsBefore + 1 to groupsAfter;
        // Repeat needs them to clear their captures. In (a)(b)* the second atom gives 1 and 2, so
        // only group 2 is cleared.
        const int groupsBefore = m_groupsSeen;
        Code atom = Atom(depth);
        const int groupsAfter = m_groupsSeen;
        int min = 1, max = 1;
        if (!ReadQuantifier(min, max))
            return atom;
        bool greedy = true;
        if (Peek() == L'?' && !AtEnd())
        {
            ++m_at;
            greedy = false;
        }
        return Repeat(atom, min, max, greedy, groupsBefore, groupsAfter);
    }

    void RefuseQuantifier()
    {
        if (IsQuantifierAhead())
            Invalid("nothing to repeat");
    }

    // Only looks: m_at is put back even when braces were read. A '{' that does not form a
    // quantifier gives false, so it can follow an assertion as a plain character.
    bool IsQuantifierAhead()
    {
        if (AtEnd())
            return false;
        const wchar_t c = Peek();
        if (c == L'*' || c == L'+' || c == L'?')
            return true;
        const size_t saved = m_at;
        int min = 0, max = 0;
        const bool braces = c == L'{' && ReadBraces(min, max);
        m_at = saved;
        return braces;
    }

    // {n}, {n,} or {n,m}; anything else leaves '{' a plain character.
    bool ReadBraces(int& min, int& max)
    {
        // Reads with its own position and moves m_at only on success, so that a '{' that turns out
        // to be plain is still there for Atom.
        size_t at = m_at + 1;
        auto number = [&](int& out)
        {
            const size_t first = at;
            long long value = 0;
            while (at < m_pattern.size() && m_pattern[at] >= L'0' && m_pattern[at] <= L'9')
            {
                // The cap keeps a long row of digits from overflowing and from looking unbounded:
                // {2147483647} reads as 2147483646.
                value = std::min<long long>(value * 10 + (m_pattern[at] - L'0'), Infinite - 1);
                ++at;
            }
            out = static_cast<int>(value);
            return at > first;
        };
        // The first number is required, so {,5} is plain text.
        if (!number(min))
            return false;
        // Covers {n}; a comma then replaces max by the second number, or by Infinite for {n,}.
        max = min;
        if (at < m_pattern.size() && m_pattern[at] == L',')
        {
            ++at;
            if (!number(max))
                max = Infinite;
        }
        if (at >= m_pattern.size() || m_pattern[at] != L'}')
            return false;
        m_at = at + 1;
        return true;
    }

    // On false nothing has been read, and the atom stands once. In a{x the '{' is then read by the
    // next Term as a character of its own.
    bool ReadQuantifier(int& min, int& max)
    {
        if (AtEnd())
            return false;
        switch (Peek())
        {
        case L'*':
            ++m_at;
            min = 0, max = Infinite;
            return true;
        case L'+':
            ++m_at;
            min = 1, max = Infinite;
            return true;
        case L'?':
            ++m_at;
            min = 0, max = 1;
            return true;
        case L'{':
            if (!ReadBraces(min, max))
                return false;
            if (min > max)
                Invalid("numbers out of order in a {} quantifier");
            return true;
        default:
            return false;
        }
    }

    // Lays down min copies of the body that must match, then either a loop or max - min optional
    // copies. Lazy repetitions differ only in which way their splits try first.
    Code Repeat(const Code& atom, int min, int max, bool greedy, int groupsBefore, int groupsAfter)
    {
        Code body;
        // JavaScript forgets the captures of a repeated atom at the start of every round. With
        // (?:(a)|b)* on "ab", the second round matches b and group 1 ends unset. The slots run
        // from 2 * (groupsBefore + 1) up to, not including, 2 * (groupsAfter + 1).
        if (groupsAfter > groupsBefore)
            Emit(body, OpClear, 2 * (groupsBefore + 1), 2 * (groupsAfter + 1));
        Append(body, atom);
        Code code;
        // An atom that is nothing matches the empty text however often it is repeated.
        if (atom.empty())
            return code;
        // Tested before copying, so that a huge count costs nothing, and in 64 bits, as the
        // product can pass the range of int.
        if (static_cast<long long>(min) * static_cast<long long>(body.size()) >
            static_cast<long long>(PacRegExp::MaxProgram))
            Unsupported("too many repetitions");
        // The required rounds have no progress check, because JavaScript lets them match nothing:
        // (a?){2} matches the empty text.
        for (int i = 0; i < min; ++i)
            Append(code, body);
        // An exact count is finished here. For {0} the code is empty, and groups inside the atom
        // keep their numbers but stay unset.
        if (max == min)
            return code;
        // One register per quantifier holds where the current round began. Copies made by an outer
        // repetition share it, as every round marks its start anew.
        const int reg = m_registers++;
        // One optional round: Split, Mark, body, Progress.
        const int round = static_cast<int>(body.size()) + 3;
        if (max == Infinite)
        {
            // Split(round, exit) ... Jump(back to the split)
            PacRegExp::Instruction& split = Emit(code, OpSplit);
            // The machine goes on at x and keeps y for backtracking, so swapping the two turns
            // greedy into lazy. For a* the round is 4: Split at 0, Mark, a, Progress, and the Jump
            // at 4 goes back to 0, with the exit at 5.
            split.x = greedy ? 1 : round + 1;
            split.y = greedy ? round + 1 : 1;
            Emit(code, OpMark, reg);
            Append(code, body);
            Emit(code, OpProgress, reg);
            Emit(code, OpJump, -(round));
            return code;
        }
        const long long optional = static_cast<long long>(max) - min;
        // Once this holds, the total below fits an int.
        if (optional * round + static_cast<long long>(code.size()) >
            static_cast<long long>(PacRegExp::MaxProgram))
            Unsupported("too many repetitions");
        const int total = static_cast<int>(optional) * round;
        for (int i = 0; i < optional; ++i)
        {
            // Leaving one optional round leaves all the later ones too, so each split exits to the
            // very end. For a{1,3} the rounds are 4 long and total is 8: the splits stand at 1 and
            // 5 and exit by 8 and 4, both to 9.
            const int toEnd = total - i * round;
            PacRegExp::Instruction& split = Emit(code, OpSplit);
            split.x = greedy ? 1 : toEnd;
            split.y = greedy ? toEnd : 1;
            Emit(code, OpMark, reg);
            Append(code, body);
            Emit(code, OpProgress, reg);
        }
        return code;
    }

    Code Atom(int depth)
    {
        Code code;
        const wchar_t c = Peek();
        switch (c)
        {
        case L'.':
            ++m_at;
            Emit(code, OpAny);
            return code;
        case L'(':
        {
            ++m_at;
            // Stays -1 for (?:...), which saves no captures and takes no number.
            int group = -1;
            if (Peek() == L'?')
            {
                if (Peek(1) != L':')
                {
                    if (Peek(1) == L'<')
                        Unsupported("a named group or a look-behind");
                    Invalid("an unknown group");
                }
                m_at += 2;
            }
            else
            {
                // The number is taken at the opening parenthesis, before the inside is read, so in
                // ((a)b) the outer group is 1 and the inner one 2.
                group = ++m_groupsSeen;
            }
            // Group n keeps its start in slot 2n and its end in slot 2n + 1; slots 0 and 1 are
            // left for the whole match, which the machine fills in itself.
            if (group > 0)
                Emit(code, OpSave, 2 * group);
            Append(code, Disjunction(depth + 1));
            if (AtEnd() || Peek() != L')')
                Invalid("a group is never closed");
            ++m_at;
            if (group > 0)
                Emit(code, OpSave, 2 * group + 1);
            return code;
        }
        case L'[':
            ++m_at;
            ClassAtom(code);
            return code;
        case L'\\':
            ++m_at;
            Escape(code);
            return code;
        case L'*':
        case L'+':
        case L'?':
            Invalid("nothing to repeat");
        // A '{' here has no atom before it. {2} is therefore an error, while {x stands for its own
        // characters.
        case L'{':
        {
            int min = 0, max = 0;
            const size_t saved = m_at;
            if (ReadBraces(min, max))
            {
                m_at = saved;
                Invalid("nothing to repeat");
            }
            break;
        }
        default:
            break;
        }
        ++m_at;
        EmitChar(code, c);
        return code;
    }

    // Under the flag i the pattern's character is stored in upper case here, and the machine folds
    // the text's character in the same way before comparing.
    void EmitChar(Code& code, wchar_t c)
    {
        if (m_target.m_ignoreCase && c > 0x7f)
            Unsupported("a letter outside ASCII under the flag i");
        Emit(code, OpChar).c = m_target.m_ignoreCase ? UpperAscii(c) : c;
    }

    // The ranges go to the regular expression and the instruction keeps their index, so copies
    // made by a repetition share one class. Negation stays a flag because it must apply after both
    // cases of a letter were tried.
    void EmitClass(Code& code, Ranges ranges, bool negated)
    {
        m_target.m_classes.push_back(std::move(ranges));
        Emit(code, OpClass, static_cast<int>(m_target.m_classes.size()) - 1).flag = negated;
    }

    // An escape outside a class, after its backslash.
    void Escape(Code& code)
    {
        if (AtEnd())
            Invalid("a backslash at the end");
        const wchar_t c = Peek();
        Ranges ranges;
        switch (c)
        {
        case L'd':
        case L'D':
        case L'w':
        case L'W':
        case L's':
        case L'S':
            ++m_at;
            ClassEscape(c, ranges);
            EmitClass(code, ranges, false);
            return;
        default:
            break;
        }
        // All the digits are taken as one number: \12 means group 12 and not group 1 followed by a
        // 2. The cap keeps a long number from overflowing.
        if (c >= L'1' && c <= L'9')
        {
            long group = 0;
            while (!AtEnd() && Peek() >= L'0' && Peek() <= L'9')
            {
                group = std::min<long>(group * 10 + (Peek() - L'0'), 100000);
                ++m_at;
            }
            if (group > m_totalGroups)
                Unsupported("a back-reference to a group that does not exist");
            Emit(code, OpBackRef, static_cast<int>(group));
            return;
        }
        EmitChar(code, CharacterEscape());
    }

    // Adds to what ranges already holds, so the members of a class such as [\d\s] build up a
    // union. Callers pass only the letters d, w and s in either case, which is why the default can
    // stand for s.
    void ClassEscape(wchar_t c, Ranges& ranges)
    {
        Ranges base;
        switch (LowerAscii(c))
        {
        case L'd':
            AddDigits(base);
            break;
        case L'w':
            AddWord(base);
            break;
        default:
            AddSpace(base);
        }
        // A capital letter turns only its own set around, whatever else the class holds; [\D\d]
        // thus covers every character.
        if (c == L'D' || c == L'W' || c == L'S')
            base = Complement(base);
        ranges.insert(ranges.end(), base.begin(), base.end());
    }

    // A character escape after its backslash (the class escapes and back-references aside).
    wchar_t CharacterEscape()
    {
        // Callers have made sure that a character follows the backslash.
        const wchar_t c = Peek();
        ++m_at;
        switch (c)
        {
        case L't':
            return L'\t';
        case L'n':
            return L'\n';
        case L'v':
            return L'\v';
        case L'f':
            return L'\f';
        case L'r':
            return L'\r';
        case L'0':
            if (!AtEnd() && Peek() >= L'0' && Peek() <= L'9')
                Unsupported("an octal escape");
            return L'\0';
        case L'c':
        {
            const wchar_t letter = Peek();
            if (!((letter >= L'a' && letter <= L'z') || (letter >= L'A' && letter <= L'Z')))
                Unsupported("\\c without a letter");
            ++m_at;
            // The remainder by 32 gives the control character for both cases: J is 74 and j is
            // 106, and both give 10, the line feed.
            return static_cast<wchar_t>(letter % 32);
        }
        case L'x':
        case L'u':
        {
            const int count = c == L'x' ? 2 : 4;
            int code = 0;
            for (int i = 0; i < count; ++i)
            {
                const int digit = HexDigitValue(Peek());
                if (AtEnd() || digit < 0)
                    Unsupported("a malformed \\x or \\u escape");
                // Digits come highest first: \x41 gives 4 * 16 + 1 = 65, the letter A.
                code = code * 16 + digit;
                ++m_at;
            }
            return static_cast<wchar_t>(code);
        }
        default:
            // Punctuation stands for itself; letters and digits beyond the escapes above mean
            // different things to different engines.
            if (c > 0x7f || IsWordChar(c))
                Unsupported(std::string("the escape \\") + (c > 0x7f ? '?' : static_cast<char>(c)));
            return c;
        }
    }

    // A class after its '['.
    void ClassAtom(Code& code)
    {
        bool negated = false;
        if (Peek() == L'^' && !AtEnd())
        {
            negated = true;
            ++m_at;
        }
        // A ']' right after '[' or '[^' closes the class at once, as in JavaScript, and leaves the
        // ranges empty.
        Ranges ranges;
        for (;;)
        {
            if (AtEnd())
                Invalid("a class is never closed");
            if (Peek() == L']')
            {
                ++m_at;
                break;
            }
            bool single = false;
            const wchar_t first = ClassMember(ranges, single);
            // A '-' makes a range only when a member follows it. In [a-] it is a plain character,
            // and so is the second one in [a-c-e], which is read as the start of a new member.
            if (Peek() == L'-' && !AtEnd() && Peek(1) != L']' && m_at + 1 < m_pattern.size())
            {
                ++m_at;
                bool singleLast = false;
                // Only the character returned counts for the end of a range; a class escape there
                // is refused below, so these ranges are not used.
                Ranges ignored;
                const wchar_t last = ClassMember(ignored, singleLast);
                if (!single || !singleLast)
                    Unsupported("a range with a class escape at one end");
                if (first > last)
                    Invalid("a range out of order in a class");
                AddExplicit(ranges, first, last);
                continue;
            }
            if (single)
                AddExplicit(ranges, first, first);
        }
        EmitClass(code, ranges, negated);
    }

    // Under the flag i a letter outside ASCII matches by rules of case that engines do not
    // share; the class escapes are safe, as no letter outside ASCII changes into ASCII.
    void AddExplicit(Ranges& ranges, wchar_t first, wchar_t last) const
    {
        // Testing last is enough, as both callers pass a first that is not above it.
        if (m_target.m_ignoreCase && last > 0x7f)
            Unsupported("a class outside ASCII under the flag i");
        ranges.push_back({first, last});
    }

    // One member of a class: a character (single) or a class escape added to ranges.
    wchar_t ClassMember(Ranges& ranges, bool& single)
    {
        const wchar_t c = Peek();
        ++m_at;
        if (c != L'\\')
        {
            single = true;
            return c;
        }
        if (AtEnd())
            Invalid("a backslash at the end");
        const wchar_t escaped = Peek();
        switch (escaped)
        {
        case L'd':
        case L'D':
        case L'w':
        case L'W':
        case L's':
        case L'S':
            ++m_at;
            ClassEscape(escaped, ranges);
            single = false;
            return 0;
        // Inside a class \b is the backspace character, not a word edge.
        case L'b':
            ++m_at;
            single = true;
            return L'\b';
        case L'-':
            ++m_at;
            single = true;
            return L'-';
        default:
            if (escaped >= L'1' && escaped <= L'9')
                Unsupported("an octal escape in a class");
            single = true;
            return CharacterEscape();
        }
    }

    PacRegExp& m_target;
    const std::wstring& m_pattern;
    const PacStackRoom m_room;
    // The next character to read; every reading method leaves it just past what it took.
    size_t m_at = 0;
    int m_totalGroups = 0;
    // Groups opened so far, which is also the number given last. It lags behind m_totalGroups
    // until the whole pattern is read.
    int m_groupsSeen = 0;
    int m_registers = 0;
};

PacRegExp::PacRegExp(const std::wstring& source, const std::wstring& flags) : m_source(source), m_flags(flags)
{
    // All flags are read before Compile runs, because the compiler asks m_ignoreCase while making
    // characters and classes.
    for (wchar_t flag : flags)
    {
        bool* which = nullptr;
        if (flag == L'g')
            which = &m_global;
        else if (flag == L'i')
            which = &m_ignoreCase;
        else if (flag == L'm')
            which = &m_multiline;
        else if (flag == L'y' || flag == L'u' || flag == L's' || flag == L'd' || flag == L'v')
            PacUnsupported(std::string("the regular expression flag ") + static_cast<char>(flag));
        else
            throw PacSyntaxError("Invalid regular expression: unknown flag");
        if (*which)
            throw PacSyntaxError("Invalid regular expression: a flag given twice");
        *which = true;
    }
    // A refusal here leaves the constructor by exception, so no object with a half-made program
    // can exist.
    PacRegExpCompiler(*this).Compile();
}

// ---- Matching -----------------------------------------------------------------------

class PacRegExpMachine
{
public:
    // Keeps references only: the expression, the text and the callback must outlive the machine.
    PacRegExpMachine(const PacRegExp& regexp, const std::wstring& subject,
                     const PacRegExp::Progress& progress)
        : m_regexp(regexp), m_program(regexp.m_program), m_subject(subject), m_progress(progress)
    {
    }

    // Tries a match beginning exactly at start. Captures, registers and stack begin afresh, but
    // m_steps runs on, so that many short tries still reach the progress callback. On success
    // captures holds start and end pairs, with -1 for a group that took no part; on failure it is
    // left as it was.
    bool At(size_t start, std::vector<int>& captures)
    {
        m_captures.assign(2 * (m_regexp.m_groups + 1), -1);
        m_registers.assign(m_regexp.m_registers, -1);
        m_stack.clear();
        int end = 0;
        if (!Run(0, static_cast<int>(start), end))
            return false;
        m_captures[0] = static_cast<int>(start);
        m_captures[1] = end;
        captures = m_captures;
        return true;
    }

private:
    // Branches and old values share one stack in the order they arose, so going back to a branch
    // first undoes every change made since it was pushed.
    enum EntryKind : uint8_t
    {
        Branch,
        RestoreCapture,
        RestoreRegister
    };
    struct Entry
    {
        EntryKind kind;
        int a; // pc, or the slot
        int b; // position, or the old value
    };

    // Restore entries count towards the limit as well as branches, so a long greedy loop uses it
    // up even where no branch is ever taken back.
    void Push(EntryKind kind, int a, int b)
    {
        if (m_stack.size() >= PacRegExp::MaxBacktrack)
            PacUnsupported("a regular expression that needs too much memory for this text");
        m_stack.push_back({kind, a, b});
    }

    // The old value is pushed before the write; a capture changed in any other way would survive a
    // backtrack.
    void SetCapture(int slot, int value)
    {
        Push(RestoreCapture, slot, m_captures[slot]);
        m_captures[slot] = value;
    }

    wchar_t Fold(wchar_t c) const { return m_regexp.m_ignoreCase ? UpperAscii(c) : c; }

    bool ClassHolds(const PacRegExp::Instruction& instruction, wchar_t c) const
    {
        const Ranges& ranges = m_regexp.m_classes[static_cast<size_t>(instruction.x)];
        bool in = InRanges(ranges, c);
        if (!in && m_regexp.m_ignoreCase)
        {
            // The ranges are kept as written and the other case of the character is tried instead.
            // With [a-z] and the flag i, Q fails at first and then matches as q.
            const wchar_t other = c >= L'a' && c <= L'z' ? UpperAscii(c) : LowerAscii(c);
            in = other != c && InRanges(ranges, other);
        }
        // Negation comes last, so [^a] under the flag i refuses A as well as a.
        return in != instruction.flag;
    }

    bool IsLineStart(int sp) const
    {
        if (sp == 0)
            return true;
        return m_regexp.m_multiline && PacIsLineTerminator(m_subject[static_cast<size_t>(sp) - 1]);
    }

    bool IsLineEnd(int sp) const
    {
        if (static_cast<size_t>(sp) == m_subject.size())
            return true;
        return m_regexp.m_multiline && PacIsLineTerminator(m_subject[static_cast<size_t>(sp)]);
    }

    // The places before the first and after the last character count as no word character, so "ab"
    // has word edges at 0 and 2.
    bool WordBefore(int sp) const { return sp > 0 && IsWordChar(m_subject[static_cast<size_t>(sp) - 1]); }
    bool WordAt(int sp) const
    {
        return static_cast<size_t>(sp) < m_subject.size() && IsWordChar(m_subject[static_cast<size_t>(sp)]);
    }

    // Runs from pc at sp until a match (its end in end) or until every branch pushed since
    // the start has failed.
    bool Run(int pc, int sp, int& end)
    {
        // Entries below base belong to the caller. A look-ahead runs this method again on the same
        // stack, and its failure must not use up branches of the pattern around it.
        const size_t base = m_stack.size();
        const int size = static_cast<int>(m_subject.size());
        for (;;)
        {
            // Counted in steps, not in characters, because backtracking can take very many steps
            // on a short text. A callback that throws ends the search.
            if (++m_steps % ProgressInterval == 0 && m_progress)
                m_progress();
            const PacRegExp::Instruction& in = m_program[static_cast<size_t>(pc)];
            bool ok = true;
            switch (in.op)
            {
            case OpChar:
                ok = sp < size && Fold(m_subject[static_cast<size_t>(sp)]) == in.c;
                if (ok)
                    ++sp, ++pc;
                break;
            case OpAny:
                ok = sp < size && !PacIsLineTerminator(m_subject[static_cast<size_t>(sp)]);
                if (ok)
                    ++sp, ++pc;
                break;
            case OpClass:
                ok = sp < size && ClassHolds(in, m_subject[static_cast<size_t>(sp)]);
                if (ok)
                    ++sp, ++pc;
                break;
            case OpSplit:
                // The position is kept with the branch, so text consumed on the first way is given
                // back when the second is taken.
                Push(Branch, pc + in.y, sp);
                pc += in.x;
                break;
            case OpJump:
                pc += in.x;
                break;
            case OpSave:
                SetCapture(in.x, sp);
                ++pc;
                break;
            case OpClear:
                for (int slot = in.x; slot < in.y; ++slot)
                    if (m_captures[static_cast<size_t>(slot)] != -1)
                        SetCapture(slot, -1);
                ++pc;
                break;
            case OpLineStart:
                ok = IsLineStart(sp);
                ++pc;
                break;
            case OpLineEnd:
                ok = IsLineEnd(sp);
                ++pc;
                break;
            case OpWordEdge:
                ok = (WordBefore(sp) != WordAt(sp)) != in.flag;
                ++pc;
                break;
            case OpBackRef:
                ok = BackReference(in.x, sp);
                ++pc;
                break;
            case OpLook:
                // The position goes in by value: a look-ahead consumes no text, and matching goes
                // on past its body at the same place.
                ok = LookAhead(pc, sp);
                pc += in.x;
                break;
            // OpLookEnd is reached only by the nested run that LookAhead starts, as the outer run
            // jumps over the body; OpMatch ends the outer one.
            case OpLookEnd:
            case OpMatch:
                end = sp;
                return true;
            case OpMark:
                // The old start is kept so that backtracking into an earlier round compares
                // against that round's own beginning.
                Push(RestoreRegister, in.x, m_registers[static_cast<size_t>(in.x)]);
                m_registers[static_cast<size_t>(in.x)] = sp;
                ++pc;
                break;
            // Without this, (a*)* would go round for ever on an empty match. The failure also
            // undoes the captures of the empty round: (a*)? on "b" leaves group 1 unset.
            case OpProgress:
                // A round that matched nothing ends the repetition as a failure.
                ok = m_registers[static_cast<size_t>(in.x)] != sp;
                ++pc;
                break;
            }
            if (ok)
                continue;
            // Some cases above move pc even when they fail; that does no harm, as Backtrack
            // replaces both pc and sp with those of the branch.
            if (!Backtrack(base, pc, sp))
                return false;
        }
    }

    // Pops until it meets a branch, restoring captures and registers on the way. False means that
    // everything above base is gone and undone.
    bool Backtrack(size_t base, int& pc, int& sp)
    {
        while (m_stack.size() > base)
        {
            const Entry entry = m_stack.back();
            m_stack.pop_back();
            if (entry.kind == Branch)
            {
                pc = entry.a;
                sp = entry.b;
                return true;
            }
            if (entry.kind == RestoreCapture)
                m_captures[static_cast<size_t>(entry.a)] = entry.b;
            else
                m_registers[static_cast<size_t>(entry.a)] = entry.b;
        }
        return false;
    }

    // Drops every entry above base, undoing what it records.
    void Unwind(size_t base)
    {
        while (m_stack.size() > base)
        {
            const Entry entry = m_stack.back();
            m_stack.pop_back();
            if (entry.kind == RestoreCapture)
                m_captures[static_cast<size_t>(entry.a)] = entry.b;
            else if (entry.kind == RestoreRegister)
                m_registers[static_cast<size_t>(entry.a)] = entry.b;
        }
    }

    // sp moves only on success. A group still open has a start but no end yet, so a reference to
    // it from inside matches the empty text.
    bool BackReference(int group, int& sp) const
    {
        const int from = m_captures[static_cast<size_t>(2 * group)];
        const int to = m_captures[static_cast<size_t>(2 * group + 1)];
        if (from < 0 || to < 0)
            return true; // a group that took part in nothing matches the empty text
        const int length = to - from;
        if (sp + length > static_cast<int>(m_subject.size()))
            return false;
        // Both sides are folded, so (a)\1 under the flag i matches "aA".
        for (int i = 0; i < length; ++i)
            if (Fold(m_subject[static_cast<size_t>(from + i)]) !=
                Fold(m_subject[static_cast<size_t>(sp + i)]))
                return false;
        sp += length;
        return true;
    }

    // A look-ahead is decided once: what it captured stays, its branches are dropped.
    bool LookAhead(int pc, int sp)
    {
        // Look-aheads nest within look-aheads as deep as the pattern's groups.
        if (!m_room.Enough())
            PacUnsupported("a regular expression nested too deep");
        const PacRegExp::Instruction& in = m_program[static_cast<size_t>(pc)];
        // Compared with the state after the body, this tells which captures the look-ahead
        // changed.
        const std::vector<int> before = m_captures;
        const size_t base = m_stack.size();
        int ignored = 0;
        // When the body fails, this call has already popped down to base and so put back all
        // captures and registers; only a match needs the work below.
        const bool matched = Run(pc + 1, sp, ignored);
        if (matched)
        {
            const std::vector<int> after = m_captures;
            // Drop the body's branches; its captures are undone and set again below, so
            // that a later backtrack past the look-ahead undoes them.
            Unwind(base);
            m_captures = before;
            // A negated look-ahead whose body matched fails as a whole, so it hands on no
            // captures.
            if (!in.flag)
                for (size_t slot = 0; slot < after.size(); ++slot)
                    if (after[slot] != before[slot])
                        SetCapture(static_cast<int>(slot), after[slot]);
        }
        return matched != in.flag;
    }

    const PacRegExp& m_regexp;
    const std::vector<PacRegExp::Instruction>& m_program;
    const std::wstring& m_subject;
    const PacRegExp::Progress& m_progress;
    const PacStackRoom m_room;
    std::vector<int> m_captures;
    std::vector<int> m_registers;
    std::vector<Entry> m_stack;
    uint64_t m_steps = 0;
};

bool PacRegExp::Search(const std::wstring& subject, size_t start, std::vector<int>& captures,
                       const Progress& progress) const
{
    PacRegExpMachine machine(*this, subject, progress);
    // The end of the text is itself a place to start, so that an empty match is found there: $ on
    // "abc" matches at 3. A start beyond the end finds nothing.
    for (size_t at = start; at <= subject.size(); ++at)
        if (machine.At(at, captures))
            return true;
    return false;
}

bool PacRegExp::MatchAt(const std::wstring& subject, size_t start, std::vector<int>& captures,
                        const Progress& progress) const
{
    // Tries the one place only, without moving on; start must lie between 0 and the length of the
    // text.
    PacRegExpMachine machine(*this, subject, progress);
    return machine.At(start, captures);
}
