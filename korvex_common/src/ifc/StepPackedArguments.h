#pragma once
// The compact form in which records read from a file keep their arguments: one byte
// string per record instead of a tree of StepArgument nodes, so that a large model takes
// a few bytes per argument rather than some eighty. A list or typed value is a begin tag,
// its items and an end tag; the top-level list of a record has neither. Numbers are
// variable-length; texts are stored as read. The form is internal: StepRecord expands it
// into StepArgument nodes when its arguments are asked for, and the writer and the
// indexes walk it directly.

#include "ifc/StepArgument.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace StepPacked
{
enum Tag : uint8_t
{
    // Tags 0 to 8 are the argument kinds; List and TypedValue open a nesting level.
    TagEnd = 9,          // closes the innermost list or typed value
    TagWholeReal = 10,   // a real holding a whole number, stored as an integer
};

// Appends the encoded arguments of one record.
class Packer
{
public:
    explicit Packer(std::string& target) : m_out(target) {}

    void Simple(StepArgument::StepArgumentType kind) { m_out.push_back(static_cast<char>(kind)); }
    void Integer(StepArgument::StepArgumentType kind, int64_t value);
    void Real(double value);
    // String and enumeration texts, and the name of a typed value before its items.
    void Text(StepArgument::StepArgumentType kind, std::string_view text);
    void End() { m_out.push_back(static_cast<char>(TagEnd)); }

private:
    void Varint(uint64_t value);

    std::string& m_out;
};

// One step of a walk over the packed form.
struct Item
{
    int tag = TagEnd; // an argument kind, or TagEnd
    int64_t integer = 0;
    double real = 0.0;
    std::string_view text; // points into the packed bytes
};

// Walks packed arguments in order; lists and typed values show as their opening item,
// their items, then an item with TagEnd.
class Cursor
{
public:
    Cursor(const char* data, size_t size) : m_at(data), m_end(data + size) {}

    bool AtEnd() const { return m_at >= m_end; }
    Item Next();
    // Passes over the rest of the current level up to and including its end tag.
    void SkipToLevelEnd();

private:
    uint64_t Varint();

    const char* m_at;
    const char* m_end;
};

// Expands packed arguments into StepArgument nodes.
void Unpack(const char* data, size_t size, std::vector<StepArgument>& arguments);
// The number of top-level arguments.
size_t CountArguments(const char* data, size_t size);
// Whether the arguments hold exactly what the packed bytes hold (reals bit for bit).
bool Matches(const char* data, size_t size, const std::vector<StepArgument>& arguments);
// The top-level argument at the index, expanded; false when there are fewer.
bool ArgumentAt(const char* data, size_t size, size_t index, Item& item);
} // namespace StepPacked
