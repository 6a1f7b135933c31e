#include "platform/MessageWindow.h"

#include "platform/SystemInfo.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// Every window of the process, with the thread it belongs to.
struct WindowList
{
    std::mutex lock;
    std::vector<MessageWindow*> windows;
};

WindowList& Windows()
{
    static auto* list = new WindowList(); // lives to the end of the process
    return *list;
}
} // namespace

std::unique_ptr<MessageWindow> MessageWindow::Create(const std::string& name, Procedure procedure, int& error)
{
    const int event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event < 0)
    {
        error = errno;
        return nullptr;
    }
    error = 0;
    return std::unique_ptr<MessageWindow>(new MessageWindow(name, std::move(procedure), event));
}

MessageWindow::MessageWindow(std::string name, Procedure procedure, int event)
    : m_name(std::move(name)), m_procedure(std::move(procedure)), m_event(event),
      m_thread(SystemInfo::ThreadId())
{
    WindowList& list = Windows();
    std::lock_guard<std::mutex> lock(list.lock);
    list.windows.push_back(this);
}

MessageWindow::~MessageWindow()
{
    {
        WindowList& list = Windows();
        std::lock_guard<std::mutex> lock(list.lock);
        list.windows.erase(std::remove(list.windows.begin(), list.windows.end(), this), list.windows.end());
    }
    ::close(m_event);
}

bool MessageWindow::ThreadHasWindows()
{
    const uint64_t self = SystemInfo::ThreadId();
    WindowList& list = Windows();
    std::lock_guard<std::mutex> lock(list.lock);
    return std::any_of(list.windows.begin(), list.windows.end(),
                       [self](const MessageWindow* window) { return window->m_thread == self; });
}

int MessageWindow::DispatchThreadWindows(int timeoutMs)
{
    const uint64_t self = SystemInfo::ThreadId();
    std::vector<MessageWindow*> own;
    {
        WindowList& list = Windows();
        std::lock_guard<std::mutex> lock(list.lock);
        for (MessageWindow* window : list.windows)
            if (window->m_thread == self)
                own.push_back(window);
    }
    if (own.empty())
    {
        if (timeoutMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return 0;
    }
    // Only this thread destroys its windows: they stay while it dispatches them.
    std::vector<pollfd> entries;
    for (const MessageWindow* window : own)
        entries.push_back({window->m_event, POLLIN, 0});
    int ready = 0;
    do
        ready = ::poll(entries.data(), entries.size(), timeoutMs < 0 ? -1 : timeoutMs);
    while (ready < 0 && errno == EINTR);
    int ran = 0;
    for (size_t i = 0; ready > 0 && i < own.size(); ++i)
    {
        if (!(entries[i].revents & POLLIN))
            continue;
        {
            // A procedure that ran before may have destroyed a later window.
            WindowList& list = Windows();
            std::lock_guard<std::mutex> lock(list.lock);
            if (std::find(list.windows.begin(), list.windows.end(), own[i]) == list.windows.end())
                continue;
        }
        ran += own[i]->Dispatch();
    }
    return ran;
}

void MessageWindow::Post(unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    bool waiting = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        waiting = !m_messages.empty();
        m_messages.push_back({message, wParam, lParam});
    }
    // Messages that waited already have the descriptor readable, or Dispatch makes it so
    // again before it returns: one signal serves them all.
    if (!waiting)
        Signal();
}

void MessageWindow::Signal()
{
    const uint64_t one = 1;
    // Fails only when the counter is near overflow, and then it is readable anyway.
    while (::write(m_event, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

void MessageWindow::ClearSignal()
{
    uint64_t count = 0;
    while (::read(m_event, &count, sizeof count) < 0 && errno == EINTR)
    {
    }
}

bool MessageWindow::WaitForMessage(int timeoutMs) const
{
    pollfd entry = {m_event, POLLIN, 0};
    int ready = 0;
    do
        ready = ::poll(&entry, 1, timeoutMs < 0 ? -1 : timeoutMs);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

int MessageWindow::Dispatch()
{
    ClearSignal();
    size_t waiting = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        waiting = m_messages.size();
    }
    int ran = 0;
    for (; waiting > 0; --waiting)
    {
        Message message;
        bool more = false;
        {
            // A procedure may pump the window itself (a wait that keeps the host's messages
            // flowing): such a call takes messages this one counted.
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_messages.empty())
                break;
            message = m_messages.front();
            m_messages.pop_front();
            more = !m_messages.empty();
        }
        // Such a pump waits for the descriptor, which this call has read: messages still
        // waiting must show there, or they would wait for the procedure's end (a wait for
        // the host that only one of them ends, say).
        if (more)
            Signal();
        // Messages no procedure handles end here, as with the default window procedure.
        if (m_procedure)
            m_procedure(message.message, message.wParam, message.lParam);
        ++ran;
    }
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_messages.empty())
        Signal();
    return ran;
}
