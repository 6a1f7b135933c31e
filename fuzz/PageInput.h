#pragma once
// The checks of the page-input fuzz target, shared with the regression test that replays its
// findings. Input fields (cut at the line "--"): an icon file a page names as its window's
// icon (FindIconImage), the window placement the page's storage keeps
// (WindowPlacement::Parse), and the operation header of a file job's head
// (FileHandler::ReadOperationHeader).
//
// A chosen icon image lies whole inside the file; a placement, clamped, stays on the screen
// at a usable size, and one whose edges fit the int range is stored and read back the same;
// an operation is "save" or "process" in any case, or refused with its text.

#include "Addon/FileHandler.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "FuzzSupport.h"
#include "IconFile.h"
#include "Network/HTTPHeaders.h"
#include "WindowPlacement.h"

#include <climits>
#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckIconFile(const std::string& bytes)
{
    const int sizes[][2] = {{16, 16}, {32, 32}, {48, 24}, {256, 256}, {0, 0}, {INT_MAX, INT_MAX}};
    for (const auto& size : sizes)
    {
        uint32_t length = 0;
        const char* image = FindIconImage(bytes, size[0], size[1], length);
        if (image == nullptr)
            continue;
        if (!IsIconHeader(bytes) || GetIconCount(bytes) == 0)
            return "an image found in no icon file";
        if (image < bytes.data() || length == 0 ||
            length > static_cast<size_t>(bytes.data() + bytes.size() - image))
            return "a chosen icon image reaches outside the file";
    }
    return "";
}

inline std::string CheckWindowPlacement(const std::string& text)
{
    const WindowPlacement placement = WindowPlacement::Parse(text);
    const WindowPlacement onScreen = placement.Clamped(1920, 1080);
    if (onScreen.x < 0 || onScreen.y < 0 || onScreen.x > 1920 - WindowPlacement::MinVisible ||
        onScreen.y > 1080 - WindowPlacement::MinVisible || onScreen.width < WindowPlacement::MinSize ||
        onScreen.height < WindowPlacement::MinSize)
        return "a clamped placement is off the screen or too small";
    const long long right = static_cast<long long>(placement.x) + placement.width;
    const long long bottom = static_cast<long long>(placement.y) + placement.height;
    if (right < INT_MIN || right > INT_MAX || bottom < INT_MIN || bottom > INT_MAX)
        return "";
    const std::string stored =
        WindowPlacement::Format(placement.x, placement.y, static_cast<int>(right), static_cast<int>(bottom));
    if (!(WindowPlacement::Parse(stored) == placement))
        return "a stored placement reads back different";
    return "";
}

inline std::string CheckOperationHeader(const std::string& value)
{
    HTTPHeaders headers;
    headers.SetHeader(FileHandler::OperationHeader, value);
    FileHandler::FileOperation operation;
    operation.operation = -1;
    const std::string lower = CUtils::ToLowerCase(headers.GetHeader(FileHandler::OperationHeader));
    try
    {
        FileHandler::ReadOperationHeader(operation, headers);
    }
    catch (const KXException& e)
    {
        // The text is a C string: a NUL of the value ends it.
        const std::string expected = "Unsupported operation: " + lower;
        return std::string(e.what()) == expected.c_str() ? "" : "a refusal with another text";
    }
    const int expected = lower == "save"      ? FileHandler::FileOperation::Save
                         : lower == "process" ? FileHandler::FileOperation::Process
                                              : -1;
    if (operation.operation != expected || (expected == -1 && !lower.empty()))
        return "an operation taken as another";
    return "";
}

// "" when the code behaved on the input, else what went wrong.
inline std::string CheckPageInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 3);
    std::string problem = CheckIconFile(fields[0]);
    if (problem.empty())
        problem = CheckWindowPlacement(fields[1]);
    return problem.empty() ? CheckOperationHeader(fields[2]) : problem;
}
} // namespace KorvexFuzz
