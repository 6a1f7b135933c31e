#pragma once
// Splits a proxy auto-config (PAC) script into JavaScript's tokens: names, punctuators,
// numbers, strings and regular expressions, each with the line it starts on and whether a
// line break stands before it (where JavaScript inserts a semicolon). What JavaScript
// reads but the interpreter does not (template literals, octal numbers, names written with
// escapes or in other scripts than Latin) is refused with the line, never read otherwise.

#include <cstddef>
#include <string>

struct PacToken
{
    enum Kind : int
    {
        End,
        Name,
        Punctuator,
        Number,
        String,
        RegExp
    };

    Kind kind = End;
    // A name or a punctuator as written; the value of a string; the body of a regular
    // expression.
    std::wstring text;
    // The flags of a regular expression.
    std::wstring flags;
    double number = 0;
    int line = 1;
    bool newlineBefore = false;
    size_t start = 0;

    bool Is(const wchar_t* punctuator) const { return kind == Punctuator && text == punctuator; }
    bool IsName(const wchar_t* name) const { return kind == Name && text == name; }
};

class PacTokenizer
{
public:
    explicit PacTokenizer(const std::wstring& script) : m_script(script) {}

    // The pending token, read when none is.
    const PacToken& Peek();
    // The pending token, which is then consumed.
    PacToken Take();
    // Reads the pending '/' or '/=' again as the start of a regular expression: only the
    // parser knows where an operand begins.
    void RescanAsRegExp();

    // The line the reader has reached.
    int Line() const { return m_line; }

private:
    void Read();
    // Skips blanks and comments; true when a line break was among them.
    bool SkipBlanks();
    void ReadName();
    void ReadNumber();
    void ReadString(wchar_t quote);
    void ReadPunctuator();
    wchar_t At(size_t offset) const;
    // Refusals name the line where the token started.
    [[noreturn]] void Fail(const char* message, const std::string& detail = std::string()) const;

    const std::wstring& m_script;
    size_t m_position = 0;
    int m_line = 1;
    PacToken m_token;
    bool m_pending = false;
};
