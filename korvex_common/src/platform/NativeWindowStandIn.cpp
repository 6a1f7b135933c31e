/*
 * Keeps one process-wide record, behind a single mutex, of what progress windows showed and what
 * credential dialogs were asked, together with the answers and creation failures scripted for
 * them. Reports and requests are stored first and then passed to an installed callback, which runs
 * after the mutex is released. Scripted inputs and failure counts are used up as they are taken,
 * so they must be set before the window or dialog that is to meet them. The console answerer
 * touches none of this state and works only with the standard streams.
 */
#include "NativeWindowStandIn.h"

#include "CUtils.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

namespace
{
// Every access goes through State() with the mutex held; the getters return copies, so callers
// never keep a reference into it.
struct StandInState
{
    std::mutex mutex;
    std::vector<NativeWindowStandIn::ProgressWindowState> progressReports;
    NativeWindowStandIn::ProgressObserver progressObserver;
    // Indexed by the enum's value (Window 0, Label 1, Bar 2), so a further Part needs a larger
    // array.
    int progressFailures[3] = {0, 0, 0}; // by NativeWindowStandIn::Part
    std::vector<NativeWindowStandIn::CredentialsRequest> credentialsRequests;
    std::deque<NativeWindowStandIn::CredentialsInput> scriptedCredentials;
    NativeWindowStandIn::CredentialsAnswerer credentialsAnswerer;
    int credentialsDialogFailures = 0;
};

StandInState& State()
{
    // Built on the first call, which the language makes thread-safe, so it is ready even for a
    // caller that runs during static initialisation.
    static StandInState state;
    return state;
}

std::string Utf8(const std::wstring& text)
{
    return CUtils::WstringToStringUTF8(text);
}
} // namespace

void NativeWindowStandIn::ReportProgressWindow(const ProgressWindowState& state)
{
    // The observer is copied under the lock and called after it: std::mutex is not recursive, so
    // an observer that asks for the reports would otherwise deadlock. By then its own report is
    // already in the list.
    ProgressObserver observer;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().progressReports.push_back(state);
        observer = State().progressObserver;
    }
    if (observer)
        observer(state);
}

std::vector<NativeWindowStandIn::ProgressWindowState> NativeWindowStandIn::GetProgressWindowReports()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().progressReports;
}

void NativeWindowStandIn::SetProgressObserver(ProgressObserver observer)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().progressObserver = std::move(observer);
}

bool NativeWindowStandIn::TakeProgressWindowFailure(Part part)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    int& failures = State().progressFailures[static_cast<int>(part)];
    // A count of 2 gives true, true, then false; a zero or negative count fails nothing.
    if (failures <= 0)
        return false;
    --failures;
    return true;
}

void NativeWindowStandIn::ScriptProgressWindowFailures(Part part, int count)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().progressFailures[static_cast<int>(part)] = count;
}

NativeWindowStandIn::CredentialsInput NativeWindowStandIn::AskCredentials(const CredentialsRequest& request)
{
    CredentialsAnswerer answerer;
    {
        std::lock_guard<std::mutex> lock(State().mutex);
        State().credentialsRequests.push_back(request);
        answerer = State().credentialsAnswerer;
        // Scripted input is taken only when no answerer is installed; otherwise the queue stays as
        // it is. An empty queue gives the default input: nothing typed, closed by the close
        // button.
        if (!answerer)
        {
            if (State().scriptedCredentials.empty())
                return CredentialsInput{};
            CredentialsInput input = State().scriptedCredentials.front();
            State().scriptedCredentials.pop_front();
            return input;
        }
    }
    // Called without the lock, so an answerer may wait for a user or call back into this class.
    return answerer(request);
}

void NativeWindowStandIn::ScriptCredentials(const CredentialsInput& input)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().scriptedCredentials.push_back(input);
}

void NativeWindowStandIn::SetCredentialsAnswerer(CredentialsAnswerer answerer)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().credentialsAnswerer = std::move(answerer);
}

NativeWindowStandIn::CredentialsInput
NativeWindowStandIn::AskCredentialsOnConsole(const CredentialsRequest& request)
{
    std::cerr << "[" << Utf8(request.title) << "] " << Utf8(request.message) << "\n"
              << Utf8(request.userCaption) << ": " << std::flush;
    std::string user, password;
    if (!std::getline(std::cin, user))
        return CredentialsInput{};
    std::cerr << Utf8(request.passwordCaption) << ": " << std::flush;
    if (!std::getline(std::cin, password))
        return CredentialsInput{};
    // A line is plain text: a tab or a carriage return in it would move between the fields.
    for (std::string* line : {&user, &password})
        line->erase(std::remove_if(line->begin(), line->end(), [](char c) { return c == '\t' || c == '\r'; }),
                    line->end());
    // The user name field is left with a tab; the password field ends with OK.
    return CredentialsInput{CUtils::StringUTF8ToWstring(user) + L"\t" + CUtils::StringUTF8ToWstring(password),
                            Ending::OkButton};
}

std::vector<NativeWindowStandIn::CredentialsRequest> NativeWindowStandIn::GetCredentialsRequests()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    return State().credentialsRequests;
}

bool NativeWindowStandIn::TakeCredentialsDialogFailure()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    if (State().credentialsDialogFailures <= 0)
        return false;
    --State().credentialsDialogFailures;
    return true;
}

void NativeWindowStandIn::ScriptCredentialsDialogFailures(int count)
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().credentialsDialogFailures = count;
}

// Leaves the installed observer and answerer in place; passing null to their setters removes them.
void NativeWindowStandIn::Reset()
{
    std::lock_guard<std::mutex> lock(State().mutex);
    State().progressReports.clear();
    for (int& failures : State().progressFailures)
        failures = 0;
    State().credentialsRequests.clear();
    State().scriptedCredentials.clear();
    State().credentialsDialogFailures = 0;
}
