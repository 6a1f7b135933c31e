#pragma once
// The operation program of the tokenizer fuzz target, shared with the regression test
// that replays its findings: the first bytes of an input choose the Reader calls, the
// rest is the text they scan.

#include "streams/Reader.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace KorvexFuzz
{
constexpr size_t ReaderOperationBytes = 32;
// The operation list is replayed at most this often, so a run always ends.
constexpr int ReaderMaxRounds = 64;

struct ReaderProgram
{
    std::string operations;
    std::string text;
    size_t streamBufferSize = 1;
};

inline ReaderProgram SplitReaderProgram(const std::string& input)
{
    ReaderProgram program;
    const size_t count = input.size() < ReaderOperationBytes ? input.size() : ReaderOperationBytes;
    program.operations = input.substr(0, count);
    if (program.operations.empty())
        program.operations = "\x06\x08\x01";
    program.text = input.substr(count);
    program.streamBufferSize = 1 + (count > 0 ? static_cast<unsigned char>(input[0]) % 40 : 0);
    return program;
}

inline void RunReaderOperations(Reader& reader, const std::string& operations)
{
    static const int bases[] = {10, 16, 8, 2, 36, 0};
    for (int round = 0; round < ReaderMaxRounds && !reader.IsEof(); ++round)
    {
        for (unsigned char op : operations)
        {
            double number = 0;
            int64_t integer = 0;
            std::string token;
            switch (op % 14)
            {
            case 0:
                reader.Peek();
                break;
            case 1:
                reader.NextChar();
                break;
            case 2:
                reader.Skip(static_cast<int>(op >> 4) - 8);
                break;
            case 3:
                reader.SkipUntil(";,)");
                break;
            case 4:
                reader.SkipWhile("0123456789");
                break;
            case 5:
                reader.SkipWhitespace((op & 0x10) != 0);
                break;
            case 6:
                reader.ReadDouble(number);
                break;
            case 7:
                reader.ReadInteger(integer, bases[(op >> 4) % 6]);
                break;
            case 8:
                reader.ReadString(token, '\'');
                break;
            case 9:
                reader.ReadString(token, (op & 0x10) != 0 ? '"' : 0);
                break;
            case 10:
                reader.SetMark();
                break;
            case 11:
                reader.ReadRemaining(token);
                break;
            case 12:
                reader.SetWhitespace((op & 0x10) != 0 ? " ," : "\r\n\t ");
                break;
            default:
                reader.GetLine();
                break;
            }
        }
    }
}
} // namespace KorvexFuzz
