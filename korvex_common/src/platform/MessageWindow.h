#pragma once
// A message-only window: a named window that shows nothing and takes no input, only
// messages posted to it from any thread. The thread that pumps it (the host's main
// thread) waits until its descriptor is readable and then dispatches the waiting
// messages to the window's procedure, one by one, in the order they were posted.
// Linux has no message loop of its own: the descriptor is an eventfd that any poll
// loop can wait on next to its other sources.

#include "NonCopyable.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class MessageWindow : public NonCopyable
{
public:
    // The first message number free for a window's own use (WM_USER).
    static constexpr unsigned int UserMessage = 0x0400;

    // Runs on the pumping thread for every message; true when the window handled it.
    using Procedure = std::function<bool(unsigned int message, uintptr_t wParam, intptr_t lParam)>;

    // The window, or null with error set to the system's error number.
    static std::unique_ptr<MessageWindow> Create(const std::string& name, Procedure procedure, int& error);
    ~MessageWindow();

    const std::string& GetName() const { return m_name; }
    // Any thread; never blocks on the pumping thread.
    void Post(unsigned int message, uintptr_t wParam, intptr_t lParam);
    // Readable while messages wait.
    int GetDescriptor() const { return m_event; }
    // Waits until a message waits or the time passes (negative: no limit); true when one waits.
    bool WaitForMessage(int timeoutMs) const;
    // Dispatches the messages that waited when it was called (messages the procedures
    // post meanwhile wait for the next call, so it always returns); how many ran. A
    // procedure may call it again: each message still runs once.
    int Dispatch();

    // The windows of the calling thread: waits until one of them has a message or the
    // time passes (a thread without windows just sleeps), then dispatches every one of
    // them that has; how many messages ran.
    static int DispatchThreadWindows(int timeoutMs);
    // Whether the calling thread has windows (it is a host's main thread, whose messages
    // others wait for).
    static bool ThreadHasWindows();

private:
    struct Message
    {
        unsigned int message;
        uintptr_t wParam;
        intptr_t lParam;
    };

    MessageWindow(std::string name, Procedure procedure, int event);
    void Signal();
    void ClearSignal();

    const std::string m_name;
    const Procedure m_procedure;
    const int m_event;
    const uint64_t m_thread; // the creating thread
    std::mutex m_lock;
    std::deque<Message> m_messages;
};
