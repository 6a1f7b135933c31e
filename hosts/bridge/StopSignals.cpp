#include "StopSignals.h"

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

// Written by the handler (async-signal-safe: an atomic store and a write), read by the watch.
int g_arrived = -1;
volatile sig_atomic_t g_first = 0;

void OnSignal(int signal)
{
    const int saved = errno;
    if (g_first == 0)
        g_first = signal;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(g_arrived, &one, sizeof one);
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
    g_arrived = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_quit = ::eventfd(0, EFD_CLOEXEC);
    if (g_arrived < 0 || m_quit < 0)
    {
        for (const int descriptor : {g_arrived, m_quit})
            if (descriptor >= 0)
                ::close(descriptor);
        g_arrived = -1;
        throw std::runtime_error("Cannot watch the stop signals");
    }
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
    ::close(g_arrived);
    g_arrived = -1;
}

void StopSignals::Run()
{
    pollfd sources[2] = {{g_arrived, POLLIN, 0}, {m_quit, POLLIN, 0}};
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
    m_signal = g_first;
    if (m_onStop)
        m_onStop(m_signal);
}
