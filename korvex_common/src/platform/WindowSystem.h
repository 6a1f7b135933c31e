#pragma once
// The window system as the library sees it: a registry of windows (owner process,
// parent, title, visibility, placement, extended style) with a stacking order, the
// foreground, active and focus windows. There is no native toolkit: the stand-in host
// creates its windows here, and tests drive and inspect it. While a test asks for it, every
// operation is recorded, in order, for it to read.

#include "KXExport.h"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class KX_EXPORT WindowSystem
{
public:
    WindowSystem() = delete;

    using Handle = void*;

    enum class ShowState
    {
        Normal,
        Minimized,
        Maximized
    };

    // Extended styles that the library sets.
    static constexpr uint32_t ExStyleToolWindow = 0x00000080;
    static constexpr uint32_t ExStyleAppWindow = 0x00040000;

    struct Window
    {
        Handle handle = nullptr;
        int64_t processId = 0;
        Handle parent = nullptr; // null for a top-level window
        std::wstring title;
        bool visible = false;
        ShowState showState = ShowState::Normal;
        uint32_t extendedStyle = 0;
        bool topmost = false;
        int redrawCount = 0;
    };

    // Called when the window is asked to close; the default destroys the window.
    using CloseHandler = std::function<void(Handle)>;

    // A new window on top of its siblings; processId 0 means the current process.
    static Handle Create(int64_t processId, Handle parent, const std::wstring& title, bool visible,
                         CloseHandler onClose = nullptr);
    // Destroys the window and its descendants.
    static void Destroy(Handle window);
    // Forgets every window and the recorded operations (recording stays as it was).
    static void Reset();

    static bool Get(Handle window, Window& info);
    static bool Exists(Handle window);
    // Top-level windows, front to back.
    static std::vector<Handle> GetTopLevelWindows();
    // Descendants of a window, depth first, each child list front to back.
    static std::vector<Handle> GetDescendants(Handle window);

    static void SetTitle(Handle window, const std::wstring& title);
    static void SetVisible(Handle window, bool visible);
    static void SetShowState(Handle window, ShowState state);
    static void SetTopmost(Handle window, bool topmost);
    static void SetExtendedStyle(Handle window, uint32_t style);
    static void BringToTop(Handle window);
    static void SetForeground(Handle window);
    static void SetActive(Handle window);
    static void SetFocus(Handle window);
    static void Redraw(Handle window);
    // Asks the window to close and returns when its handler has run.
    static void RequestClose(Handle window);

    // Told of every window that SetForeground brings forward (the foreground top-level
    // window and its process), on the thread that called SetForeground, outside the
    // registry's lock. Listeners that must run elsewhere hand the event on themselves.
    using ForegroundListener = std::function<void(Handle window, int64_t processId)>;
    // Returns the listener's id (never 0).
    static int AddForegroundListener(ForegroundListener listener);
    // After it returns, the listener is not called again (a call already running may
    // still be finishing on another thread).
    static void RemoveForegroundListener(int id);

    // Keys as held down at this moment (the keyboard's state, not a window's message);
    // none is down until the host's input or a test presses it.
    enum class Key
    {
        Shift,
        Control
    };
    static void SetKeyDown(Key key, bool down);
    static bool IsKeyDown(Key key);

    static Handle GetForeground();
    static Handle GetActive();
    static Handle GetFocus();

    // Operations are recorded only from RecordOperations(true) to RecordOperations(false),
    // which forgets them: only tests read them, and a record of every operation would grow
    // for the life of the process. Off at the start.
    static void RecordOperations(bool record);
    // Operations recorded, in the order they were made: "<operation> <handle number>" texts
    // such as "SetForeground 3".
    static std::vector<std::string> GetOperations();
};
