#include "platform/MessageWindow.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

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
    : m_name(std::move(name)), m_procedure(std::move(procedure)), m_event(event)
{
}

MessageWindow::~MessageWindow()
{
    ::close(m_event);
}

void MessageWindow::Post(unsigned int message, uintptr_t wParam, intptr_t lParam)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_messages.push_back({message, wParam, lParam});
    }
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
        {
            std::lock_guard<std::mutex> lock(m_lock);
            message = m_messages.front();
            m_messages.pop_front();
        }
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
