/*
 * Turns window rectangles into text and back, works out a first-start rectangle, and fits one to a
 * screen. The text holds right and bottom edges while the struct holds width and height, so Parse
 * subtracts. Parse knows no screen, so its result can lie off it or have a negative size until
 * Clamped is applied.
 */
#include "WindowPlacement.h"

#include "CUtils.h"

#include <algorithm>
#include <climits>

namespace
{
// Stored values beyond the int range (a hand-edited record) end at its edge.
int ToInt(long long value)
{
    return static_cast<int>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}
} // namespace

WindowPlacement WindowPlacement::FirstStart(int dpiX, int screenWidth, int screenHeight)
{
    WindowPlacement placement;
    // At 120 dpi this gives 1812; a 1920 pixel wide screen then limits the width to 1632, which
    // puts x at 144.
    const double wanted = static_cast<int>(dpiX / 96.0 * BaseWidth);
    placement.width = static_cast<int>(std::min(wanted, screenWidth * ScreenShare));
    placement.height = static_cast<int>(screenHeight * ScreenShare);
    placement.x = static_cast<int>((screenWidth - placement.width) * 0.5);
    placement.y = static_cast<int>((screenHeight - placement.height) / 3.0);
    return placement;
}

WindowPlacement WindowPlacement::Parse(const std::string& text)
{
    long long values[4] = {0, 0, 0, 0};
    const char* const labels[4] = {"X:", "Y:", "R:", "B:"};
    size_t from = 0;
    for (int i = 0; i < 4; ++i)
    {
        // Each search starts where the last value ended, so labels count only in this order; a
        // missing one leaves the start unchanged for the next.
        const size_t label = text.find(labels[i], from);
        if (label == std::string::npos)
            continue;
        const size_t start = label + 2;
        const size_t end = text.find(';', start);
        const std::string value = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        values[i] = CUtils::ToLongLong(value.c_str(), 10, 0);
        from = end == std::string::npos ? text.size() : end;
    }
    WindowPlacement placement;
    placement.x = ToInt(values[0]);
    placement.y = ToInt(values[1]);
    // The subtraction is done in long long because two int edges of opposite sign can differ by
    // more than an int holds.
    placement.width = ToInt(static_cast<long long>(ToInt(values[2])) - placement.x);
    placement.height = ToInt(static_cast<long long>(ToInt(values[3])) - placement.y);
    return placement;
}

std::string WindowPlacement::Format(int left, int top, int right, int bottom)
{
    return "X:" + CUtils::FromInt(left) + ";Y:" + CUtils::FromInt(top) + ";R:" + CUtils::FromInt(right) +
           ";B:" + CUtils::FromInt(bottom) + ";";
}

WindowPlacement WindowPlacement::Clamped(int screenWidth, int screenHeight) const
{
    WindowPlacement placement = *this;
    placement.x = std::max(placement.x, 0);
    placement.y = std::max(placement.y, 0);
    // The upper bound comes last and wins: on a screen narrower than MinVisible x turns negative.
    placement.x = std::min(placement.x, screenWidth - MinVisible);
    placement.y = std::min(placement.y, screenHeight - MinVisible);
    if (placement.width < MinSize)
        placement.width = DefaultWidth;
    if (placement.height < MinSize)
        placement.height = DefaultHeight;
    return placement;
}
