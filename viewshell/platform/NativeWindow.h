#pragma once
// The top-level windows of the browser as the window system sees them, by their X11 window
// id (the handle the bridge holds): the outer rectangle, moving and sizing, the style bits
// of the sizing frame and the boxes (kept here per window; they decide whether the window
// can be resized), the title and the small and big icons. The screen is the display's
// first monitor; its dpi comes from the X screen's size in millimetres. All on TID_UI.

#include "platform/CefBase.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace NativeWindow
{
// The window style of a browser window: caption, system menu, sizing frame, minimise and
// maximise boxes, clip-children, clip-siblings, visible.
constexpr uint32_t BrowserWindowStyle = 0x16CF0000;
// The sizing frame and the minimise and maximise boxes: without them the window has a
// fixed size.
constexpr uint32_t SizingStyles = 0x70000;

struct Rect
{
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct Screen
{
    int width = 0;
    int height = 0;
    int dpiX = 96;
};

// The first monitor's size in pixels and the X screen's horizontal dpi (rounded).
bool GetPrimaryScreen(Screen& screen);

// The outer rectangle in screen pixels; false (and all 0) for a window that is gone.
bool GetWindowRect(void* window, Rect& rect);
// Moves and sizes the window (outer rectangle); z-order unchanged. A window not yet shown
// asks the window manager for that place and size, and once framed takes them by the frame
// the window manager reports.
bool SetWindowPos(void* window, int x, int y, int width, int height);
// The same with the size of the window's inside (its page) in place of the outer size.
bool SetWindowPosInner(void* window, int x, int y, int width, int height);
// Sizes the window's inside (its page), leaving its place to the desktop.
bool SetInnerSize(void* window, int width, int height);
// The window's style bits; 0 for a window that is gone.
uint32_t GetStyle(void* window);
// Sets the style bits: with the sizing styles the window can be resized, without them not.
void SetStyle(void* window, uint32_t style);
// The window's title (UTF-8).
bool SetText(void* window, const std::string& text);
std::string GetText(void* window);

// A decoded icon image of a fixed size; shared by the windows that show it.
class Icon : public CefBaseRefCounted
{
public:
    ~Icon() override;
    int Width() const { return m_width; }
    int Height() const { return m_height; }
    void* Texture() const { return m_texture; }

private:
    friend CefRefPtr<Icon> CreateIconFromImage(const char*, size_t, int, int);
    Icon(void* texture, int width, int height) : m_texture(texture), m_width(width), m_height(height) {}
    void* m_texture;
    int m_width;
    int m_height;
};

// An icon of width x height from one image of an icon file (a DIB as the directory holds
// it, or a PNG); null when it does not decode.
CefRefPtr<Icon> CreateIconFromImage(const char* image, size_t size, int width, int height);

enum class IconKind
{
    Small,
    Big
};
// Shows the icon as the window's small or big one (null: none of that kind) and returns the
// one it had.
CefRefPtr<Icon> SetIcon(void* window, IconKind kind, CefRefPtr<Icon> icon);
// Starts dragging one file from the window where the pointer is, while the left or right
// mouse button is held (a drag the window system runs from here on: the button's release
// drops it); false when none can start, also when no such button is down.
bool StartFileDrag(void* window, const std::string& path);

// Forgets what is kept for a window that is gone.
void Forget(void* window);
} // namespace NativeWindow
