#pragma once
// The checks of the launcher-block fuzz target, shared with the regression test that replays
// its findings. Input fields (cut at the line "--"): what the plug-in manager writes to a
// launcher, split into requests by Launcher::ReadRequests; and what a launcher writes back,
// made into the answer by PluginManager::ReadLauncherBlocks.
//
// Requests: the first byte chooses how many bytes a read hands over at most (1 to 256), the
// second after which request serving stops (0: none), the rest is the input. Every read asks
// for no more than a block; the requests handed over, each with its NUL, are the input
// read so far (the last one's NUL added when the input ends without one); serving stops at
// the first result that is not 0, with that result, and reads nothing more.
//
// Answer: output without the separator stays as it is; a block without "}" is refused with
// std::out_of_range, nothing else is thrown; a block that is a JSON object (strict JSON,
// followed by NULs or blanks only) gives a JSON object with the same members and the console
// text, byte for byte, in "console" (and "console_truncated" when asked).

#include "Addon/LauncherProtocol.h"
#include "Addon/PluginManager.h"
#include "FuzzSupport.h"
#include "RequestReader.h"

#include <algorithm>
#include <cstring>
#include <json/json.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckLauncherRequests(const std::string& field)
{
    if (field.size() < 2)
        return "";
    const size_t piece = static_cast<unsigned char>(field[0]) + 1;
    const size_t stopAfter = static_cast<unsigned char>(field[1]);
    const std::string input = field.substr(2);
    constexpr int StopResult = 7;

    size_t offset = 0;
    bool askedTooMuch = false;
    bool readAfterStop = false;
    std::string handed;
    size_t requests = 0;
    const int result = Launcher::ReadRequests(
        [&](char* buffer, size_t size)
        {
            askedTooMuch = askedTooMuch || size > Launcher::ReadBlockSize;
            readAfterStop = readAfterStop || (stopAfter != 0 && requests >= stopAfter);
            const size_t count = std::min({size, piece, input.size() - offset});
            std::memcpy(buffer, input.data() + offset, count);
            offset += count;
            return static_cast<long>(count);
        },
        [&](const char* request)
        {
            handed.append(request, std::strlen(request) + 1);
            return ++requests == stopAfter ? StopResult : 0;
        },
        [](int error) { return -error; }); // no read fails here
    if (askedTooMuch)
        return "a read asked for more than a block";
    if (readAfterStop)
        return "the input was read after serving had stopped";
    if (handed.size() > offset + 1 || input.compare(0, std::min(handed.size(), input.size()), handed, 0,
                                                    std::min(handed.size(), input.size())) != 0)
        return "the requests handed over are not the input read";
    if (stopAfter != 0 && requests >= stopAfter)
        return result == StopResult && requests == stopAfter ? "" : "serving went on past a result that ends it";
    if (result != 0 || offset != input.size())
        return "serving ended before the input did";
    const bool terminated = input.empty() || input.back() == '\0';
    if (handed != (terminated ? input : input + '\0'))
        return "the requests handed over are not the whole input";
    return "";
}

// The output's block as a JSON object, when it is one; false otherwise.
inline bool ParseObject(const std::string& text, Json::Value& object)
{
    // Strict JSON: no comments (after which a "}" is no end of the object), nothing after it,
    // and no comma before the object's end. The strict reader takes one there after a member
    // whose value is an array or an object ({"":[],}), which JSON has not: such a block is no
    // object, and the comma the answer's "console" comes after makes its answer none either.
    const char* blanks = " \t\r\n";
    const size_t end = text.find_last_not_of(blanks);
    const size_t beforeEnd =
        end == std::string::npos || end == 0 ? std::string::npos : text.find_last_not_of(blanks, end - 1);
    if (beforeEnd != std::string::npos && text[end] == '}' && text[beforeEnd] == ',')
        return false;
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    try
    {
        return reader->parse(text.data(), text.data() + text.size(), &object, nullptr) && object.isObject();
    }
    catch (const Json::Exception&)
    {
        return false; // nested beyond the stack limit
    }
}

inline std::string CheckLauncherAnswer(const std::string& output, bool consoleTruncated)
{
    std::string answer = output;
    try
    {
        PluginManager::ReadLauncherBlocks(answer, consoleTruncated);
    }
    catch (const std::out_of_range&)
    {
        const size_t separator = output.find(LauncherProtocol::Separator);
        return separator != std::string::npos &&
                       output.find('}', separator + std::strlen(LauncherProtocol::Separator)) == std::string::npos
                   ? ""
                   : "an answer with a \"}\" refused";
    }
    const size_t separator = output.find(LauncherProtocol::Separator);
    if (separator == std::string::npos)
        return answer == output ? "" : "output without a separator changed";
    std::string block = output.substr(separator + std::strlen(LauncherProtocol::Separator));
    const size_t end = block.find_last_not_of(std::string(" \t\r\n\0", 5));
    block.erase(end == std::string::npos ? 0 : end + 1);
    // The JSON reader ends the text at a NUL: only an object without one is compared.
    Json::Value sent;
    if (block.find('\0') != std::string::npos || !ParseObject(block, sent) || sent.isMember("console") || sent.isMember("console_truncated"))
        return "";
    Json::Value made;
    if (!ParseObject(answer, made))
        return "an object answer made into no JSON object";
    if (!made["console"].isString() || made["console"].asString() != output.substr(0, separator))
        return "the console text changed";
    made.removeMember("console");
    if (consoleTruncated && made["console_truncated"] != true)
        return "a truncated console not marked";
    made.removeMember("console_truncated");
    return made == sent ? "" : "the answer's members changed";
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckLauncherBlocksInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    std::string problem = CheckLauncherRequests(fields[0]);
    if (problem.empty())
        problem = CheckLauncherAnswer(fields[1], false);
    return problem.empty() ? CheckLauncherAnswer(fields[1], true) : problem;
}
} // namespace KorvexFuzz
