#include "ConsoleInput.h"

#include <cerrno>
#include <cstdint>
#include <memory>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace
{
// Without an eventfd of its own (no descriptor left) a wait looks for the cancel this often.
constexpr int CancelLookMs = 200;

void Notify(int descriptor)
{
    const uint64_t one = 1;
    while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}

void Close(int descriptor)
{
    if (descriptor >= 0)
        ::close(descriptor);
}

// A check's result, shared with the thread that runs it: the waiter may leave first.
struct CheckState
{
    explicit CheckState(int descriptor) : done(descriptor) {}
    ~CheckState() { Close(done); }
    const int done; // eventfd, readable once the result is there
    std::atomic<bool> finished{false};
    int result = 0;
};
} // namespace

ConsoleInput::ConsoleInput(int descriptor)
    : m_descriptor(descriptor), m_cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

ConsoleInput::~ConsoleInput()
{
    Close(m_cancel);
}

ConsoleInput& ConsoleInput::Standard()
{
    // Never destroyed: a dialog may be asked from a thread that outlives main's end.
    static ConsoleInput* const standard = new ConsoleInput(STDIN_FILENO);
    return *standard;
}

void ConsoleInput::Cancel()
{
    m_cancelled.store(true);
    // Never drained: every later wait sees it at once.
    if (m_cancel >= 0)
        Notify(m_cancel);
}

bool ConsoleInput::WaitFor(int descriptor)
{
    for (;;)
    {
        if (IsCancelled())
            return false;
        pollfd sources[2] = {{descriptor, POLLIN, 0}, {m_cancel, POLLIN, 0}};
        const int ready = ::poll(sources, m_cancel >= 0 ? 2 : 1, m_cancel >= 0 ? -1 : CancelLookMs);
        if (ready < 0 && errno != EINTR)
            return !IsCancelled(); // the read that follows says what is wrong
        if (IsCancelled())
            return false;
        if (ready > 0 && sources[0].revents != 0)
            return true;
    }
}

ConsoleInput::Read ConsoleInput::ReadLine(std::string& line)
{
    std::lock_guard<std::mutex> lock(m_reading);
    for (;;)
    {
        if (IsCancelled())
            return Read::Cancelled;
        const size_t end = m_pending.find('\n');
        if (end != std::string::npos)
        {
            const bool skipped = m_skipping;
            line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            m_skipping = false;
            if (skipped || line.size() > MaxLineBytes)
            {
                line.clear();
                return Read::TooLong;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return Read::Line;
        }
        // The start of a line too long is dropped as it comes; its end is still looked for.
        if (m_skipping || m_pending.size() > MaxLineBytes)
        {
            m_pending.clear();
            m_skipping = true;
        }
        if (m_ended)
        {
            const bool skipped = m_skipping;
            line.swap(m_pending);
            m_pending.clear();
            m_skipping = false;
            if (skipped)
            {
                line.clear();
                return Read::TooLong;
            }
            if (line.empty())
                return Read::End;
            if (line.back() == '\r')
                line.pop_back();
            return Read::Line;
        }
        if (!WaitFor(m_descriptor))
            return Read::Cancelled;
        char buffer[4096];
        const ssize_t read = ::read(m_descriptor, buffer, sizeof buffer);
        if (read > 0)
            m_pending.append(buffer, static_cast<size_t>(read));
        else if (read == 0 || (errno != EINTR && errno != EAGAIN))
            m_ended = true;
    }
}

bool ConsoleInput::Check(const std::function<int()>& check, int& result)
{
    std::shared_ptr<CheckState> state;
    try
    {
        state = std::make_shared<CheckState>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (state->done < 0)
            return false;
        std::thread(
            [state, check]
            {
                try
                {
                    state->result = check();
                }
                catch (const std::exception&)
                {
                    state->result = -1;
                }
                state->finished.store(true);
                Notify(state->done);
            })
            .detach();
    }
    catch (const std::exception&)
    {
        // No thread to look with: nothing is looked at where it could hold the caller.
        return false;
    }
    if (!WaitFor(state->done) || !state->finished.load())
        return false;
    result = state->result;
    return true;
}
