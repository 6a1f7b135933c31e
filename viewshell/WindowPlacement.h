#pragma once
// Where the browser window opens: the first-start size from the screen, the placement
// stored as text ("X:120;Y:80;R:1400;B:900;", the outer rectangle in screen pixels), and
// the clamps that keep a stored placement on the screen and of a usable size.

#include <string>

struct WindowPlacement
{
    // The key of the stored placement.
    static constexpr const char* StorageKey = "CEFWindowPlacement";
    // The width wanted at 96 dpi; at most this share of the screen.
    static constexpr double BaseWidth = 1450.0;
    static constexpr double ScreenShare = 0.85;
    // At least this much of the window stays inside the screen's right and bottom edges.
    static constexpr int MinVisible = 100;
    // Smaller sizes (a minimised window's) are replaced by the defaults.
    static constexpr int MinSize = 300;
    static constexpr int DefaultWidth = 500;
    static constexpr int DefaultHeight = 600;

    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    // The size and place of a first start on a screen of that size and horizontal dpi.
    static WindowPlacement FirstStart(int dpiX, int screenWidth, int screenHeight);
    // The stored text read label by label; a missing or unreadable value is 0.
    static WindowPlacement Parse(const std::string& text);
    // The stored text of an outer rectangle.
    static std::string Format(int left, int top, int right, int bottom);
    // Moved back onto the screen and given a usable size.
    WindowPlacement Clamped(int screenWidth, int screenHeight) const;

    bool operator==(const WindowPlacement& other) const
    {
        return x == other.x && y == other.y && width == other.width && height == other.height;
    }
};
