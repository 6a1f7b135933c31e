// The browser window's side of the client: its placement (stored at close, restored
// after a page resized it), its title and the icons taken from the page's icon links.
#include "BrowserHandler.h"

#include "EncryptedStorage.h"
#include "IconFile.h"
#include "WindowPlacement.h"
#include "platform/CefTask.h"
#include "platform/NativeWindow.h"

#include "CKXLogger.h"
#include "CUtils.h"

namespace
{
// Declares a named local, so the LogScope lives until the end of the enclosing block; it can be
// used once per block.
#define VIEWSHELL_SCOPE(name) LogScope scope(__FILE__, __LINE__, __func__, TFormatPackage(name))

// How long one page icon may take to arrive.
constexpr int IconFetchTimeoutMs = 5000;
// Edge lengths in pixels; SetWindowIcons looks for both sizes within the same icon bytes.
constexpr int SmallIconSize = 16;
constexpr int BigIconSize = 32;

// The custom icons shown now and the window's own from before the first of them: one set
// for the process, as every browser window shows the page's icon.
struct ProcessIcons
{
    // Index 0 is the small icon and 1 the big one, in the order of the sizes table in
    // SetWindowIcons. Holding the references here keeps the icons alive after that call returns.
    CefRefPtr<NativeWindow::Icon> custom[2];
    CefRefPtr<NativeWindow::Icon> initial[2];
    bool initialKnown[2] = {false, false};
};

// Built on the first call and shared by all windows. No lock guards it; ShowPageIcon reaches it
// through tasks on the UI thread.
ProcessIcons& Icons()
{
    static ProcessIcons icons;
    return icons;
}

// The placement kept in the user's encrypted storage; empty when none is (or it cannot be read).
std::string StoredPlacement()
{
    EncryptedStorage storage;
    std::string text;
    const int code = storage.Get(WindowPlacement::StorageKey, text);
    // NotFound is the normal state before the first save, so it is not logged; other failures are.
    // Callers get an empty string in both cases.
    if (code != 0 && code != EncryptedStorage::NotFound)
        KX_LOG_ERROR("Failed to read the window placement: {0}", code);
    return code == 0 ? text : std::string();
}

bool StorePlacement(const std::string& text)
{
    EncryptedStorage storage;
    return storage.Set(WindowPlacement::StorageKey, text) == 0;
}

// The characters left dangling at the ends of a title once an address next to them has been cut
// out.
bool IsTitleTrimmed(wchar_t c)
{
    return c == L' ' || c == L'|' || c == L'-';
}
} // namespace

// ---- Placement ---------------------------------------------------------------------------

bool BrowserHandler::LoadWindowPlacement(CefWindowInfo& windowInfo)
{
    // With nothing stored, windowInfo is left untouched and false tells the caller to choose a
    // placement itself. The values are not fitted to the screen here.
    const std::string text = StoredPlacement();
    if (text.empty())
        return false;
    const WindowPlacement placement = WindowPlacement::Parse(text);
    windowInfo.x = placement.x;
    windowInfo.y = placement.y;
    windowInfo.width = placement.width;
    windowInfo.height = placement.height;
    return true;
}

void BrowserHandler::InitialWindowPlacement(CefWindowInfo& windowInfo)
{
    NativeWindow::Screen screen;
    NativeWindow::GetPrimaryScreen(screen);
    WindowPlacement placement;
    if (LoadWindowPlacement(windowInfo))
        placement = WindowPlacement{windowInfo.x, windowInfo.y, windowInfo.width, windowInfo.height};
    else
        placement = WindowPlacement::FirstStart(screen.dpiX, screen.width, screen.height);
    // Applied to stored placements as well as first-start ones, since the screen may have become
    // smaller since the placement was saved.
    placement = placement.Clamped(screen.width, screen.height);
    windowInfo.x = placement.x;
    windowInfo.y = placement.y;
    windowInfo.width = placement.width;
    windowInfo.height = placement.height;
}

void BrowserHandler::SaveWindowPlacement(CefRefPtr<CefBrowser>)
{
    // The size set by a page is not the user's choice, so it never replaces the stored placement.
    if (m_resizedByPage)
        return;
    NativeWindow::Rect rect;
    NativeWindow::GetWindowRect(m_listener.GetWindowHandle(), rect);
    // A right edge of 0 is taken as no usable rectangle, and the earlier stored placement stays.
    if (rect.right == 0)
        return;
    if (!StorePlacement(WindowPlacement::Format(rect.left, rect.top, rect.right, rect.bottom)))
        KX_LOG_ERROR("Failed to store the window placement");
}

void BrowserHandler::ResizeWindow(CefRefPtr<CefBrowser> browser, int width, int height)
{
    VIEWSHELL_SCOPE("BrowserHandler::ResizeWindow");
    // Saving has to come before the flag is set, because SaveWindowPlacement returns at once when
    // it is. Later resizes by the page skip this, so RestoreWindowPlacement still finds the
    // placement from before the first one.
    if (!m_resizedByPage)
        SaveWindowPlacement(browser);
    m_resizedByPage = true;
    void* window = m_listener.GetWindowHandle();
    NativeWindow::Rect rect;
    NativeWindow::GetWindowRect(window, rect);
    if (width > 0 && height > 0)
    {
        // Keeps the window's centre where it was. With left 100, right 1100 and a new width of
        // 600, the new left is 100 + (1000 - 600) / 2 = 300, so the window spans 300 to 900. A
        // larger size moves the left and top edges outwards instead.
        NativeWindow::SetWindowPos(window, rect.left + ((rect.right - rect.left) - width) / 2,
                                   rect.top + ((rect.bottom - rect.top) - height) / 2, width, height);
    }
    // Done even when the size was not positive and the window did not move; RestoreWindowPlacement
    // gives the styles back through SetWindowBounds.
    NativeWindow::SetStyle(window, NativeWindow::GetStyle(window) & ~NativeWindow::SizingStyles);
}

void BrowserHandler::RestoreWindowPlacement(CefRefPtr<CefBrowser> browser)
{
    if (!m_resizedByPage)
        return;
    // From here on SaveWindowPlacement stores the window's placement again.
    m_resizedByPage = false;
    const WindowPlacement placement = WindowPlacement::Parse(StoredPlacement());
    SetWindowBounds(browser, placement.x, placement.y, placement.width, placement.height, false);
}

// A width or height of zero or less leaves position and size alone, but the sizing styles are
// still set or removed according to fixed.
void BrowserHandler::SetWindowBounds(CefRefPtr<CefBrowser>, int x, int y, int width, int height, bool fixed)
{
    void* window = m_listener.GetWindowHandle();
    if (width > 0 && height > 0)
        NativeWindow::SetWindowPos(window, x, y, width, height);
    const uint32_t style = NativeWindow::GetStyle(window);
    NativeWindow::SetStyle(window, fixed ? style & ~NativeWindow::SizingStyles : style | NativeWindow::SizingStyles);
}

// ---- Title -------------------------------------------------------------------------------

std::wstring BrowserHandler::TitleWithoutAddresses(std::wstring title)
{
    size_t scheme;
    while ((scheme = title.find(L"://")) != std::wstring::npos)
    {
        // At position 0 there is nothing before the scheme to search, and scheme - 1 would wrap
        // around to the largest size_t.
        const size_t space = scheme == 0 ? std::wstring::npos : title.rfind(L' ', scheme - 1);
        const size_t start = space == std::wstring::npos ? 0 : space;
        const size_t end = title.find(L' ', scheme + 3);
        if (end == std::wstring::npos)
            title.erase(start);
        else
            title.erase(start, end - start);
    }
    while (!title.empty() && IsTitleTrimmed(title.back()))
        title.pop_back();
    size_t first = 0;
    while (first < title.size() && IsTitleTrimmed(title[first]))
        ++first;
    return title.substr(first);
}

bool BrowserHandler::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title)
{
    void* window = browser->GetHost()->GetWindowHandle();
    const std::wstring text = CUtils::StringUTF8ToWstring(title);
    // A test version shows the page's title unchanged, addresses included, with the suffix added.
    const std::wstring shown = m_listener.IsTestVersion() ? text + L" - Test version" : TitleWithoutAddresses(text);
    NativeWindow::SetText(window, CUtils::WstringToStringUTF8(shown));
    return true;
}

// ---- Icons -------------------------------------------------------------------------------

void BrowserHandler::OnFaviconURLChange(CefRefPtr<CefBrowser>, const std::vector<CefString>& iconUrls)
{
    if (!m_listener.UseFavicon())
        return;
    MTUtils::LockedSection lock(m_iconLock);
    m_iconUrls.clear();
    for (const CefString& url : iconUrls)
        m_iconUrls.push_back(CUtils::StringUTF8ToWstring(url));
    if (m_iconLoader)
    {
        // A running loader is reused: the new generation wakes it if it is waiting, or makes it
        // drop the old list once its current fetch returns.
        ++m_iconGeneration;
        m_iconChanged.Broadcast();
        return;
    }
    m_iconLoaderRunning = true;
    m_iconLoader.reset(new MTUtils::Thread(&BrowserHandler::FaviconLoaderProcedure, this, true));
    // Set after the thread starts, yet in time: the lock is still held, and the loader takes it
    // before reading anything. Its seenGeneration starts at 0, so 1 counts as a new list.
    m_iconGeneration = 1;
}

// The thread gets a plain pointer that keeps no reference, so the handler must outlive it;
// StopFaviconLoader(true) waits for that.
void BrowserHandler::FaviconLoaderProcedure(void* handler)
{
    static_cast<BrowserHandler*>(handler)->RunFaviconLoader();
}

void BrowserHandler::RunFaviconLoader()
{
    // Held for the whole loop except while waiting and fetching, so the url list, generation,
    // running flag and cache are touched only under it.
    MTUtils::LockedSection lock(m_iconLock);
    std::wstring lastApplied;
    int seenGeneration = 0;
    auto apply = [this, &lastApplied](const std::wstring& url, std::shared_ptr<const std::string> icon) {
        ShowPageIcon(std::move(icon));
        lastApplied = url;
    };
    while (m_iconLoaderRunning)
    {
        // Rechecked after each wake-up. An empty list also keeps the loader asleep, so a page
        // without icon links leaves the current icon in place.
        while (m_iconLoaderRunning && (m_iconUrls.empty() || seenGeneration == m_iconGeneration))
            m_iconChanged.Wait(m_iconLock, -1);
        if (!m_iconLoaderRunning)
            break;
        seenGeneration = m_iconGeneration;
        // A copy, because OnFaviconURLChange may clear and refill m_iconUrls while the lock is
        // released for a fetch.
        const std::vector<std::wstring> urls = m_iconUrls;
        for (const std::wstring& url : urls)
        {
            // The links are tried in order and the first usable one wins; if that is the icon
            // applied last, there is nothing to do.
            if (!m_iconLoaderRunning || url == lastApplied)
                break;
            std::shared_ptr<const std::string> icon = m_iconCache.Find(url);
            if (!icon)
            {
                std::string bytes;
                int status = 0;
                {
                    // Released so that OnFaviconURLChange and StopFaviconLoader need not wait for
                    // the network. The inner block ends before any shared state is read, which
                    // takes the lock again.
                    MTUtils::UnlockedSection unlocked(m_iconLock);
                    status = m_listener.FetchUrl(url, bytes, IconFetchTimeoutMs);
                }
                // Stopped meanwhile: the windows are gone, and the handler may be going.
                if (!m_iconLoaderRunning)
                    break;
                // Too large is an answer, not a failure: kept as no icon, not fetched again.
                const bool tooLarge = status == Korvec::CEFListener::FetchTooLarge ||
                                      (status == 200 && bytes.size() > IconCache::MaxIconBytes);
                if (tooLarge)
                    KX_LOG_ERROR("Page icon {0} refused: larger than {1} bytes", url,
                                 static_cast<int64_t>(IconCache::MaxIconBytes));
                // Other failures are not cached, so the same address is fetched again when a later
                // list names it.
                if (status == 200 || tooLarge)
                    icon = m_iconCache.Put(url, tooLarge ? std::string() : std::move(bytes));
                // The page changed its links during the fetch. The result stays cached but is not
                // shown, and the outer loop goes straight on to the new list.
                if (seenGeneration != m_iconGeneration)
                    break;
                if (icon && !icon->empty())
                {
                    apply(url, icon);
                    break;
                }
                continue;
            }
            if (!icon->empty())
            {
                apply(url, icon);
                break;
            }
        }
    }
}

void BrowserHandler::ShowPageIcon(std::shared_ptr<const std::string> icon)
{
    // The task holds references to the handler and the icon bytes, so both last until it has run.
    // Only posting happens here, so the loader can call this with its lock held.
    CefRefPtr<BrowserHandler> self(this);
    CefPostTask(TID_UI, CefCreateClosureTask([self, icon] {
                    // A copy, so changes to m_browsers during the loop cannot disturb the
                    // iteration.
                    const std::list<CefRefPtr<CefBrowser>> browsers = self->m_browsers;
                    for (const auto& browser : browsers)
                        self->SetWindowIcons(browser, *icon);
                }));
}

void BrowserHandler::StopFaviconLoader(bool wait)
{
    std::unique_ptr<MTUtils::Thread> loader;
    {
        MTUtils::LockedSection lock(m_iconLock);
        m_iconLoaderRunning = false;
        m_iconChanged.Broadcast();
        // Without wait the thread object stays in m_iconLoader, so a later call with wait can
        // still join it.
        if (wait)
            loader = std::move(m_iconLoader);
    }
    // Joined outside the lock, since the loader must take it again to see the flag and finish;
    // joining under it would deadlock. A fetch in progress has to return first.
    if (loader)
        loader->Join();
}

bool BrowserHandler::SetWindowIcons(CefRefPtr<CefBrowser> browser, const std::string& bytes)
{
    void* window = browser->GetHost()->GetWindowHandle();
    uint32_t smallSize = 0;
    uint32_t bigSize = 0;
    const char* smallImage = FindIconImage(bytes, SmallIconSize, SmallIconSize, smallSize);
    const char* bigImage = FindIconImage(bytes, BigIconSize, BigIconSize, bigSize);
    // Without a small image nothing is changed, and the window keeps the icons it has.
    if (smallImage == nullptr)
        return false;
    ProcessIcons& icons = Icons();
    const struct
    {
        NativeWindow::IconKind kind;
        const char* image;
        uint32_t size;
        int pixels;
    } sizes[2] = {{NativeWindow::IconKind::Small, smallImage, smallSize, SmallIconSize},
                  {NativeWindow::IconKind::Big, bigImage, bigSize, BigIconSize}};
    for (int i = 0; i < 2; ++i)
    {
        icons.custom[i] = NativeWindow::CreateIconFromImage(sizes[i].image, sizes[i].size, sizes[i].pixels,
                                                            sizes[i].pixels);
        if (icons.custom[i])
        {
            CefRefPtr<NativeWindow::Icon> previous = NativeWindow::SetIcon(window, sizes[i].kind, icons.custom[i]);
            // Recorded only at the first swap of each size; a later swap on the same window would
            // return the previous page icon rather than the window's own.
            if (!icons.initialKnown[i])
            {
                icons.initial[i] = previous;
                icons.initialKnown[i] = true;
            }
        }
        else if (icons.initialKnown[i])
            NativeWindow::SetIcon(window, sizes[i].kind, icons.initial[i]);
    }
    // Reports the small icon only; the big one may have failed.
    return icons.custom[0] != nullptr;
}
