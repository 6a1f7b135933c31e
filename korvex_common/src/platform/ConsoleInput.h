#pragma once
// The lines a user types at the console, for the console's dialogs. A wait for a line ends
// when the line is whole, when the input ends, or when the console is cancelled (its host is
// asked to stop). A cancelled console takes no line any more, not even one already typed: a
// dialog that was cancelled has nobody left to answer, and the next must not get its answer.

#include "KXExport.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

class KX_EXPORT ConsoleInput
{
public:
    enum class Read
    {
        Line,      // a whole line
        TooLong,   // a line longer than MaxLineBytes, skipped whole
        End,       // the input ended
        Cancelled, // the console was cancelled
    };

    // Far more than any answer a dialog takes (a path, a row number).
    static constexpr size_t MaxLineBytes = 64 * 1024;

    // Reads the descriptor, which stays the caller's.
    explicit ConsoleInput(int descriptor);
    ~ConsoleInput();
    ConsoleInput(const ConsoleInput&) = delete;
    ConsoleInput& operator=(const ConsoleInput&) = delete;

    // The next line, without its line feed (nor a carriage return before it); a last line
    // without a line feed counts once the input ends. One reader at a time, waiting as long
    // as the user takes unless the console is cancelled meanwhile.
    Read ReadLine(std::string& line);
    // Runs the check on a thread of its own (it may look at a file system that does not
    // answer) and waits for its result or the cancel: false when cancelled first (or no
    // thread could run it). The check may outlive the call: it keeps nothing of the caller's.
    bool Check(const std::function<int()>& check, int& result);

    // From any thread, also while another waits: every wait, now or later, ends Cancelled.
    void Cancel();
    bool IsCancelled() const { return m_cancelled.load(); }

    // The process's standard input.
    static ConsoleInput& Standard();

private:
    // Waits until the descriptor is readable or the console is cancelled: false for the cancel.
    bool WaitFor(int descriptor);

    const int m_descriptor;
    const int m_cancel; // eventfd, readable once cancelled; -1 when none could be made
    std::atomic<bool> m_cancelled{false};
    std::mutex m_reading;
    std::string m_pending;   // read, not yet taken
    bool m_skipping = false; // inside a line too long
    bool m_ended = false;
};
