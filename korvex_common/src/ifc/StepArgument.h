#pragma once
// One argument of an ISO 10303-21 (STEP) record: a value of one of nine kinds. Strings,
// enumeration names and type names keep the escaped text in which they stand in a file,
// so that a record nobody changes is written back as it was read; SetStringValue and
// GetUnescapedStringValue are the matched pair that turns wide text into that form and
// back.

#include "KXExport.h"

#include <cstdint>
#include <string>
#include <vector>

class KX_EXPORT StepArgument
{
public:
    enum StepArgumentType : int32_t
    {
        Unset = 0,       // $
        Omitted = 1,     // * (a derived attribute)
        String = 2,      // 'text'
        Integer = 3,     // 12
        Real = 4,        // 1.5
        Enumeration = 5, // .NAME.
        Reference = 6,   // #12
        List = 7,        // (items)
        TypedValue = 8,  // NAME(items)
    };

    StepArgument(StepArgumentType type = Unset);
    // Strings; narrow text is escaped when it holds anything but printable ASCII
    // without quote and backslash (a byte above 127 is read as UTF-8 when the text is
    // valid UTF-8, else as Latin-1).
    StepArgument(const std::string& text);
    StepArgument(const char* text);
    StepArgument(const std::wstring& text);
    StepArgument(const wchar_t* text);
    StepArgument(double value);
    StepArgument(int64_t value);
    StepArgument(int value) : StepArgument(static_cast<int64_t>(value)) {}
    // An enumeration: T or F.
    StepArgument(bool value);

    StepArgument(const StepArgument&) = default;
    StepArgument(StepArgument&&) noexcept = default;
    StepArgument& operator=(const StepArgument&) = default;
    StepArgument& operator=(StepArgument&&) noexcept = default;

    StepArgumentType GetType() const { return m_type; }
    // Escaped string text, enumeration name or type name; empty for other kinds.
    const std::string& GetText() const { return m_text; }
    double GetRealValue() const { return m_realValue; }
    // The integer, or the id a reference points to.
    int64_t GetIntegerValue() const { return m_integerValue; }
    // Items of a list or a typed value.
    const std::vector<StepArgument>& GetItems() const { return m_items; }
    std::vector<StepArgument>& GetItems() { return m_items; }

    void SetType(StepArgumentType type) { m_type = type; }
    // Stores the text as it stands: it must already be in the escaped form.
    void SetText(const std::string& text) { m_text = text; }
    void SetRealValue(double value) { m_realValue = value; }
    void SetIntegerValue(int64_t value) { m_integerValue = value; }

    // Replaces the text by the escaped form of the wide (UTF-16) text; the kind stays.
    void SetStringValue(const std::wstring& text);
    // The text with its escapes decoded in one pass (doubled quote and backslash, \X\,
    // \X2\, \X4\, \S\ in the ISO 8859 part that \P?\ chose, part 1 by default).
    std::wstring GetUnescapedStringValue() const;
    // Back to an unset argument.
    void Reset();

    // The escaped form of wide text (7-bit ASCII: quote and backslash doubled, other
    // characters outside printable ASCII as \X2\ groups, characters beyond the basic
    // plane as \X4\ groups, a lone surrogate as its own \X2\ group), and the decoded form
    // of escaped text.
    static std::string EscapeText(const std::wstring& text);
    static std::wstring UnescapeText(const std::string& text);

private:
    void SetNarrowText(const std::string& text);

    StepArgumentType m_type = Unset;
    std::string m_text;
    double m_realValue = 0.0;
    int64_t m_integerValue = 0;
    std::vector<StepArgument> m_items;
};
