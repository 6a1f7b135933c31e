#include "StopSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace
{
constexpr int Caught[] = {SIGINT, SIGTERM, SIGHUP};

// Shared by the handler, which may run on any thread, and the watch's thread: atomics (lock
// free, so async-signal-safe), so that what the handler stored before its write reaches the
// watch in an order the language (and a thread checker) knows, not only the kernel's.
std::atomic<int> g_arrived{-1};
std::atomic<int> g_first{0};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler may use only lock-free atomics");

void OnSignal(int signal)
{
    const int saved = errno;
    int none = 0;
    g_first.compare_exchange_strong(none, signal);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_arrived.load(), &one, sizeof one);
    errno = saved;
}

void SetAction(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : Caught)
        ::sigaction(signal, &action, nullptr);
}

void Notify(int descriptor)
{
    const uint64_t one = 1;
    while (::write(descriptor, &one, sizeof one) < 0 && errno == EINTR)
    {
    }
}
} // namespace

StopSignals::StopSignals(std::function<void(int)> onStop) : m_onStop(std::move(onStop))
{
    const int arrived = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_quit = ::eventfd(0, EFD_CLOEXEC);
    if (arrived < 0 || m_quit < 0)
    {
        for (const int descriptor : {arrived, m_quit})
            if (descriptor >= 0)
                ::close(descriptor);
        throw std::runtime_error("Cannot watch the stop signals");
    }
    g_arrived = arrived;
    g_first = 0;
    SetAction(OnSignal);
    m_thread = std::thread([this] { Run(); });
}

StopSignals::~StopSignals()
{
    SetAction(SIG_DFL);
    Notify(m_quit);
    m_thread.join();
    ::close(m_quit);
    ::close(g_arrived.exchange(-1));
}

void StopSignals::Run()
{
    pollfd sources[2] = {{g_arrived.load(), POLLIN, 0}, {m_quit, POLLIN, 0}};
    for (;;)
    {
        if (::poll(sources, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return;
        }
        if (sources[1].revents != 0)
            return;
        if (sources[0].revents != 0)
            break;
    }
    m_signal = g_first.load();
    if (m_onStop)
        m_onStop(m_signal);
}
