#pragma once
// Tasks and the threads that run them. TID_UI is the thread that runs the engine's GLib main
// context (the thread that called CefInitialize); TID_FILE_BACKGROUND is one serial thread
// of the library's own, started on first use. CefThread is a named thread with a task
// queue of its own.

#include "platform/CefBase.h"

#include <cstdint>
#include <functional>
#include <memory>

enum CefThreadId
{
    TID_UI,
    TID_FILE_BACKGROUND,
};

class CefTask : public CefBaseRefCounted
{
public:
    virtual void Execute() = 0;
};

// A task that runs a function (the engine's closure tasks).
CefRefPtr<CefTask> CefCreateClosureTask(std::function<void()> function);

bool CefCurrentlyOn(CefThreadId thread);
// False when the task cannot be queued (the background thread is stopped).
bool CefPostTask(CefThreadId thread, CefRefPtr<CefTask> task);
bool CefPostDelayedTask(CefThreadId thread, CefRefPtr<CefTask> task, int64_t delayMs);

class CefTaskRunner : public CefBaseRefCounted
{
public:
    virtual bool PostTask(CefRefPtr<CefTask> task) = 0;
    virtual bool BelongsToCurrentThread() = 0;
};

// A named thread that runs the tasks posted to its runner in order. Stop (or the last
// reference) ends it after the tasks already queued.
class CefThread : public CefBaseRefCounted
{
public:
    static CefRefPtr<CefThread> CreateThread(const CefString& name);

    CefRefPtr<CefTaskRunner> GetTaskRunner();
    bool IsRunning();
    // Ends the thread after its queued tasks and waits for it; not from the thread itself.
    void Stop();

    ~CefThread() override;

    struct Queue; // the thread's tasks, shared with its runner

private:
    explicit CefThread(const CefString& name);
    std::shared_ptr<Queue> m_queue;
    CefRefPtr<CefTaskRunner> m_runner;
};

namespace CefTaskDetail
{
// The engine's start and end: the calling thread becomes TID_UI; the background thread is
// stopped after its queued tasks.
void SetUiThread();
void StopBackgroundThreads();
} // namespace CefTaskDetail
