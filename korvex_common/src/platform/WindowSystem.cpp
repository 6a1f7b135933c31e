/*
 * Keeps an in-memory model of windows as a tree of records, with front-to-back lists of siblings
 * and separate slots for the foreground, active and focus windows. The public methods work on one
 * process-wide registry under its mutex, and most setters go through Update, which finds the
 * record, changes it and notes the operation. Close handlers and foreground listeners are copied
 * under the lock and called after it is released, so they can call back into the window system. A
 * window's parent must be created before it, and destroying a window removes its whole subtree.
 */
#include "platform/WindowSystem.h"

#include <algorithm>
#include <map>
#include <set>
#include <mutex>
#include <unistd.h>

namespace
{
struct Record
{
    WindowSystem::Window window;
    // Empty means that a close request destroys the window.
    WindowSystem::CloseHandler onClose;
    std::vector<WindowSystem::Handle> children; // front to back
};

// The methods here take no lock themselves: the caller must hold the mutex. A handle in a sibling
// list also has its entry in windows, so adding or removing a window has to change both together.
struct Registry
{
    std::mutex mutex;
    // Starts at 1 so that no handle is null. Reset leaves it running, so a handle from before a
    // Reset does not match a window created later.
    uintptr_t nextHandle = 1;
    std::map<WindowSystem::Handle, Record> windows;
    std::vector<WindowSystem::Handle> topLevel; // front to back
    WindowSystem::Handle foreground = nullptr;
    WindowSystem::Handle active = nullptr;
    WindowSystem::Handle focus = nullptr;
    bool recording = false;
    std::vector<std::string> operations;
    int nextListener = 1;
    std::map<int, WindowSystem::ForegroundListener> foregroundListeners;
    // A set, so pressing a held key again adds nothing and a single release frees it.
    std::set<WindowSystem::Key> keysDown;

    Record* Find(WindowSystem::Handle handle)
    {
        const auto it = windows.find(handle);
        return it == windows.end() ? nullptr : &it->second;
    }

    std::vector<WindowSystem::Handle>& SiblingsOf(const Record& record)
    {
        // The reference returned is to the live list in the parent's record, or to topLevel, so
        // callers reorder the windows by editing it in place.
        if (record.window.parent != nullptr)
        {
            if (Record* parent = Find(record.window.parent))
                return parent->children;
        }
        return topLevel;
    }

    void Note(const char* operation, WindowSystem::Handle handle)
    {
        if (!recording)
            return;
        operations.push_back(std::string(operation) + " " +
                             std::to_string(reinterpret_cast<uintptr_t>(handle)));
    }

    void Erase(WindowSystem::Handle handle)
    {
        Record* record = Find(handle);
        if (record == nullptr)
            return;
        // A copy, because each nested Erase removes its child from record->children and would
        // upset a loop over that list. Children go before their parent, so SiblingsOf still finds
        // the parent's list for each of them.
        const std::vector<WindowSystem::Handle> children = record->children;
        for (WindowSystem::Handle child : children)
            Erase(child);
        record = Find(handle);
        auto& siblings = SiblingsOf(*record);
        siblings.erase(std::remove(siblings.begin(), siblings.end(), handle), siblings.end());
        // A slot that held the erased window becomes null; no other window takes its place.
        for (WindowSystem::Handle* slot : {&foreground, &active, &focus})
        {
            if (*slot == handle)
                *slot = nullptr;
        }
        windows.erase(handle);
    }

    void CollectDescendants(WindowSystem::Handle handle, std::vector<WindowSystem::Handle>& out)
    {
        const Record* record = Find(handle);
        if (record == nullptr)
            return;
        for (WindowSystem::Handle child : record->children)
        {
            // A child comes before its own children: with children 4 and 3, and 5 under 3, the
            // result is 4, 3, 5.
            out.push_back(child);
            CollectDescendants(child, out);
        }
    }
};

Registry& TheRegistry()
{
    // It is not deleted, so calls made while static objects are destroyed at exit still find a
    // live registry.
    static Registry* registry = new Registry(); // lives to the end of the process
    return *registry;
}

// Runs change on the window's record under the lock and records the operation.
template <typename Change> void Update(WindowSystem::Handle handle, const char* operation, Change change)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (Record* record = registry.Find(handle))
    {
        // The change runs with a non-recursive mutex held, so it must not call a public
        // WindowSystem method, which would lock it again. An unknown handle skips both the change
        // and its note.
        change(registry, *record);
        registry.Note(operation, handle);
    }
}
} // namespace

WindowSystem::Handle WindowSystem::Create(int64_t processId, Handle parent, const std::wstring& title,
                                          bool visible, CloseHandler onClose)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // The parent must already exist, and it is not changed after creation. Parent chains therefore
    // have no cycles, and the walks up and down the tree come to an end.
    if (parent != nullptr && registry.Find(parent) == nullptr)
        return nullptr;
    const auto handle = reinterpret_cast<Handle>(registry.nextHandle++);
    Record record;
    record.window.handle = handle;
    record.window.processId = processId != 0 ? processId : static_cast<int64_t>(::getpid());
    record.window.parent = parent;
    record.window.title = title;
    record.window.visible = visible;
    record.onClose = std::move(onClose);
    // This list belongs to the parent or to the top level, not to the new record, so the reference
    // stays valid when the record is moved into the map below.
    auto& siblings = registry.SiblingsOf(record);
    siblings.insert(siblings.begin(), handle);
    registry.windows.emplace(handle, std::move(record));
    registry.Note("Create", handle);
    return handle;
}

void WindowSystem::Destroy(Handle window)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.Find(window) == nullptr)
        return;
    // Noted once, for the window asked for; its descendants disappear without a note of their own.
    registry.Note("Destroy", window);
    registry.Erase(window);
}

void WindowSystem::Reset()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    // Close handlers are not run here. The foreground listeners, the recording flag and the handle
    // counter are kept.
    registry.windows.clear();
    registry.topLevel.clear();
    registry.foreground = registry.active = registry.focus = nullptr;
    registry.operations.clear();
    registry.keysDown.clear();
}

bool WindowSystem::Get(Handle window, Window& info)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const Record* record = registry.Find(window);
    if (record == nullptr)
        return false;
    // A copy, so later changes in the registry do not show in it. For an unknown window, info
    // keeps what it held before.
    info = record->window;
    return true;
}

bool WindowSystem::Exists(Handle window)
{
    Window info;
    return Get(window, info);
}

std::vector<WindowSystem::Handle> WindowSystem::GetTopLevelWindows()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.topLevel;
}

std::vector<WindowSystem::Handle> WindowSystem::GetDescendants(Handle window)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<Handle> descendants;
    registry.CollectDescendants(window, descendants);
    return descendants;
}

void WindowSystem::SetTitle(Handle window, const std::wstring& title)
{
    Update(window, "SetTitle", [&](Registry&, Record& record) { record.window.title = title; });
}

void WindowSystem::SetVisible(Handle window, bool visible)
{
    Update(window, visible ? "Show" : "Hide",
           [&](Registry&, Record& record) { record.window.visible = visible; });
}

void WindowSystem::SetShowState(Handle window, ShowState state)
{
    Update(window, "SetShowState", [&](Registry&, Record& record) { record.window.showState = state; });
}

void WindowSystem::SetTopmost(Handle window, bool topmost)
{
    Update(window, topmost ? "SetTopmost" : "SetNotTopmost",
           [&](Registry&, Record& record) { record.window.topmost = topmost; });
}

void WindowSystem::SetExtendedStyle(Handle window, uint32_t style)
{
    Update(window, "SetExtendedStyle",
           [&](Registry&, Record& record) { record.window.extendedStyle = style; });
}

void WindowSystem::BringToTop(Handle window)
{
    Update(window, "BringToTop",
           [&](Registry& registry, Record& record)
           {
               // Moves the window within its own sibling list: with 3, 2, 1, raising 1 gives 1, 3,
               // 2. Its parent keeps its place and the foreground window stays the same.
               auto& siblings = registry.SiblingsOf(record);
               siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
               siblings.insert(siblings.begin(), window);
           });
}

void WindowSystem::SetForeground(Handle window)
{
    Handle top = nullptr;
    int64_t processId = 0;
    std::vector<ForegroundListener> listeners;
    Update(window, "SetForeground",
           [&](Registry& registry, Record& record)
           {
               // The foreground window is a top-level one and comes to the front.
               top = window;
               Record* topRecord = &record;
               // Climbs to the root: for window 5 under 3 under 1, top becomes 3 and then 1, and
               // the process reported is that of window 1. The note still carries the handle
               // passed in, "SetForeground 5".
               for (Record* r = &record; r != nullptr && r->window.parent != nullptr;)
               {
                   top = r->window.parent;
                   r = registry.Find(top);
                   if (r != nullptr)
                       topRecord = r;
               }
               processId = topRecord->window.processId;
               registry.foreground = top;
               registry.active = top;
               registry.topLevel.erase(std::remove(registry.topLevel.begin(), registry.topLevel.end(), top),
                                       registry.topLevel.end());
               registry.topLevel.insert(registry.topLevel.begin(), top);
               // Copies let a listener add or remove listeners while the calls below are running.
               // For an unknown window this code does not run, so the list stays empty and nobody
               // is told.
               for (const auto& entry : registry.foregroundListeners)
                   listeners.push_back(entry.second);
           });
    // Outside the lock: a listener may look at the windows again.
    for (const ForegroundListener& listener : listeners)
        listener(top, processId);
}

int WindowSystem::AddForegroundListener(ForegroundListener listener)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    const int id = registry.nextListener++;
    registry.foregroundListeners.emplace(id, std::move(listener));
    return id;
}

void WindowSystem::RemoveForegroundListener(int id)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.foregroundListeners.erase(id);
}

void WindowSystem::SetActive(Handle window)
{
    // Takes the handle as it is, child or top-level, without climbing to the root, changing the
    // stacking order or telling the listeners.
    Update(window, "SetActive", [&](Registry& registry, Record&) { registry.active = window; });
}

void WindowSystem::SetFocus(Handle window)
{
    Update(window, "SetFocus", [&](Registry& registry, Record&) { registry.focus = window; });
}

void WindowSystem::Redraw(Handle window)
{
    Update(window, "Redraw", [&](Registry&, Record& record) { ++record.window.redrawCount; });
}

void WindowSystem::RequestClose(Handle window)
{
    CloseHandler handler;
    {
        Registry& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        Record* record = registry.Find(window);
        if (record == nullptr)
            return;
        // Without a handler, closing window 3 notes "Close 3" and then "Destroy 3". With one, the
        // window stays unless the handler destroys it.
        registry.Note("Close", window);
        // A copy, because the handler may destroy the window, and the record with its stored
        // function, while it is still running.
        handler = record->onClose;
    }
    // The handler runs without the lock: it may use the window system itself.
    if (handler)
        handler(window);
    else
        Destroy(window);
}

WindowSystem::Handle WindowSystem::GetForeground()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.foreground;
}

WindowSystem::Handle WindowSystem::GetActive()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.active;
}

WindowSystem::Handle WindowSystem::GetFocus()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.focus;
}

void WindowSystem::RecordOperations(bool record)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.recording = record;
    // Swapping with an empty vector also gives back the memory, which clear() would keep. Asking
    // to record again while recording is on loses nothing.
    if (!record)
        std::vector<std::string>().swap(registry.operations);
}

std::vector<std::string> WindowSystem::GetOperations()
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.operations;
}

void WindowSystem::SetKeyDown(Key key, bool down)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (down)
        registry.keysDown.insert(key);
    else
        registry.keysDown.erase(key);
}

bool WindowSystem::IsKeyDown(Key key)
{
    Registry& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    return registry.keysDown.count(key) != 0;
}
