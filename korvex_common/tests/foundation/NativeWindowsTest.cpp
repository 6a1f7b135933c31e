/*
 * Runs the progress window and the user and password dialog against the window model in
 * WindowSystem and checks what each step leaves behind. UserInterface takes the scripted failures
 * and answers and keeps the logs of progress reports, message boxes and dialog requests. A test
 * sets its scripts, calls NativeProgressWindow or NativeInputWindow, then reads the newest report
 * or the list of top-level windows. Both state holders are static, so the fixture resets them
 * before and after a test, and a script has to be set before the call that uses it up.
 */
#include "platform/UserInterface.h"
#include "platform/WindowSystem.h"
#include "text/LocalizationManager.h"
#include "ui/NativeInputWindow.h"
#include "ui/NativeProgressWindow.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
using Part = UserInterface::ProgressWindowPart;
using State = UserInterface::ProgressWindowState;
using Ending = UserInterface::Ending;
using Command = ProgressWindowHandler::Command;

std::wstring Text(LocalizedStringCode code)
{
    return LocalizationManager::GetW(code);
}

class NativeWindows : public testing::Test
{
protected:
    void SetUp() override
    {
        // Loading the texts may show its own box; it happens before the checks.
        LocalizationManager::GetInstance();
        WindowSystem::Reset();
        UserInterface::Reset();
        // Made after the reset, so that it is part of the fresh state. The process id 0 stands for
        // this process.
        parent = WindowSystem::Create(0, nullptr, L"Host", true);
    }
    void TearDown() override
    {
        UserInterface::Reset();
        WindowSystem::Reset();
    }

    static std::vector<State> Reports() { return UserInterface::GetProgressWindowReports(); }
    // Title and text both have to match, so other boxes in the same log are not counted.
    static size_t ErrorBoxes()
    {
        size_t count = 0;
        for (const auto& request : UserInterface::GetShownRequests())
            if (request.title == L"Error" && request.text == L"Cannot create progress window")
                ++count;
        return count;
    }
    // Top-level windows other than the host's.
    std::vector<void*> OtherWindows() const
    {
        // A progress window made with a parent is still listed as top level, so it is told from
        // the host by its handle alone.
        std::vector<void*> others;
        for (void* window : WindowSystem::GetTopLevelWindows())
            if (window != parent)
                others.push_back(window);
        return others;
    }

    void* parent = nullptr;
};

TEST_F(NativeWindows, ProgressRunShowsTheWindowAtTheFirstValueAndLocksTheParentUntilHidden)
{
    NativeProgressWindow window(parent, L"Download");
    // The caption given here does not reach the label: the label shows the localized download
    // text, and the title starts with the name given to the constructor.
    window.Show(L"ignored caption", 0);
    ASSERT_EQ(Reports().size(), 1u);
    State shown = Reports().back();
    EXPECT_TRUE(shown.exists);
    EXPECT_FALSE(shown.visible); // hidden until the first value command
    EXPECT_FALSE(shown.parentEnabled);
    EXPECT_EQ(shown.title, L"Download - " + Text(LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG));
    EXPECT_EQ(shown.label, Text(LocalizedStringCode::STR_DOWNLOAD_IN_PROGRESS));
    EXPECT_EQ(shown.position, 0);
    // Show leaves the host in the foreground, because the progress window is still invisible at
    // this point.
    EXPECT_EQ(WindowSystem::GetForeground(), parent);
    ASSERT_EQ(OtherWindows().size(), 1u);
    // Kept so that the end of this very window can be checked after Hide, when the list no longer
    // holds it.
    void* progress = OtherWindows()[0];
    EXPECT_EQ(WindowSystem::GetDescendants(progress).size(), 2u); // label and bar

    window.SetProgressValue(0, 100, 0); // the same per-mille step as the fresh window
    EXPECT_EQ(Reports().size(), 1u);
    // The position counts in thousandths: 50 of 100 gives 500 and 100 of 100 gives 1000. Each is a
    // new step and adds one report, which with the one from Show makes three.
    window.SetProgressValue(50, 100, 0);
    EXPECT_TRUE(Reports().back().visible);
    EXPECT_EQ(Reports().back().position, 500);
    window.SetProgressValue(100, 100, 0);
    EXPECT_EQ(Reports().back().position, 1000);
    EXPECT_EQ(Reports().size(), 3u);

    // Hide destroys the window instead of making it invisible, and gives the parent its input
    // back.
    window.Hide();
    const State hidden = Reports().back();
    EXPECT_FALSE(hidden.exists);
    EXPECT_TRUE(hidden.parentEnabled);
    EXPECT_FALSE(WindowSystem::Exists(progress));
    EXPECT_TRUE(OtherWindows().empty());

    // Shown again, a new window is made.
    window.Show(L"again", 0);
    EXPECT_TRUE(Reports().back().exists);
    EXPECT_FALSE(Reports().back().parentEnabled);
    EXPECT_EQ(OtherWindows().size(), 1u);
}

TEST_F(NativeWindows, TitleWithoutOwnPartHasNoSeparator)
{
    // With an empty name the title is the localized text alone, without a leading " - ".
    NativeProgressWindow window(parent, L"");
    window.Show(L"", 0);
    EXPECT_EQ(Reports().back().title, Text(LocalizedStringCode::STR_PROCESSING_IN_PROGRESS_LONG));
}

TEST_F(NativeWindows, HideOrPhaseWithoutAWindowDoNothing)
{
    NativeProgressWindow window(parent, L"Download");
    window.Hide();
    window.NewProgressPhase(L"early phase");
    EXPECT_TRUE(Reports().empty());
    EXPECT_TRUE(OtherWindows().empty());

    window.Show(L"", 0);
    // The phase text given before Show was not kept: the new window starts with the default label.
    EXPECT_EQ(Reports().back().label, Text(LocalizedStringCode::STR_DOWNLOAD_IN_PROGRESS));
    window.NewProgressPhase(L"Unpacking");
    EXPECT_EQ(Reports().back().label, L"Unpacking");
}

TEST_F(NativeWindows, FirstValueWithoutShowCreatesAndShowsTheWindow)
{
    NativeProgressWindow window(nullptr, L"Import");
    // The value command does the work of Show as well. One report covers it all, with the window
    // already visible at 250 of 1000.
    window.SetProgressValue(25, 100, 0);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports().back().visible);
    EXPECT_EQ(Reports().back().position, 250);
    EXPECT_TRUE(Reports().back().parentEnabled); // nothing to disable
    ASSERT_EQ(OtherWindows().size(), 1u);
    // With no host to keep in front, the progress window itself becomes the foreground one.
    EXPECT_EQ(WindowSystem::GetForeground(), OtherWindows()[0]);
}

// Queues the commands, as the add-on runtime does for the host's main thread.
class QueueingHandler : public ProgressWindowHandler
{
public:
    // Returning false says that the command is not carried out yet, so the pending flag stays set
    // until RunQueued passes the command on.
    bool HandleProgressWindowCommand(CProgressWindowBase& /*window*/, Command command) override
    {
        queued.push_back(command);
        return false;
    }
    // Gives the commands to the window's own handler in the order they came, which does the work
    // and clears the pending flag. The queue is emptied afterwards, so later checks see new
    // commands only.
    void RunQueued(NativeProgressWindow& window)
    {
        for (Command command : queued)
            window.HandleProgressWindowCommand(window, command);
        queued.clear();
    }
    std::vector<Command> queued;
};

TEST_F(NativeWindows, QueuedValueCommandsClearTheFlagWhenCarriedOut)
{
    QueueingHandler handler;
    NativeProgressWindow window(handler, parent, L"Download");
    window.Show(L"", 0);
    window.SetProgressValue(10, 100, 0);
    window.SetProgressValue(20, 100, 0); // dropped: one value command is pending
    // Show queued one command and the value 10 a second one. The value 20 was stored but queued
    // nothing.
    EXPECT_EQ(handler.queued.size(), 2u);
    EXPECT_TRUE(window.IsUpdatePending());
    handler.RunQueued(window);
    EXPECT_FALSE(window.IsUpdatePending());
    EXPECT_EQ(Reports().back().position, 200); // the latest value, not the queued one
    window.SetProgressValue(30, 100, 0);
    // With the flag cleared a value is queued again. It is not carried out here, because RunQueued
    // is not called a second time.
    EXPECT_EQ(handler.queued, std::vector<Command>{Command::Value});
}

TEST_F(NativeWindows, AMissingBarIsCreatedAgainByTheNextValue)
{
    // Makes one creation of the bar fail. The count of 1 is then used up, so the next attempt
    // works.
    UserInterface::ScriptProgressWindowFailures(Part::Bar, 1);
    NativeProgressWindow window(parent, L"Download");
    window.Show(L"", 0);
    EXPECT_EQ(ErrorBoxes(), 1u);
    EXPECT_TRUE(Reports().back().exists);
    EXPECT_EQ(Reports().back().position, -1); // no bar

    // The value command finds a window without a bar, makes the bar inside it and sets it to 500.
    window.SetProgressValue(50, 100, 0);
    EXPECT_EQ(Reports().back().position, 500);
    EXPECT_EQ(OtherWindows().size(), 1u); // the bar joined the first window
    EXPECT_EQ(WindowSystem::GetDescendants(OtherWindows()[0]).size(), 2u);
}

TEST_F(NativeWindows, NoBarIsCreatedOnceTheProgressIsAboutToFinish)
{
    UserInterface::ScriptProgressWindowFailures(Part::Bar, 1);
    NativeProgressWindow window(parent, L"Download");
    window.Show(L"", 0);
    // 99.95 of 100 is 999.5 thousandths, just short of the end. A bar could be created again by
    // now, since the scripted failure is used up, but none is made, so the position stays -1 and
    // no second error box appears.
    window.SetProgressValue(99.95, 100, 0);
    EXPECT_EQ(Reports().back().position, -1);
    EXPECT_EQ(ErrorBoxes(), 1u);
}

TEST_F(NativeWindows, AWindowThatCannotBeCreatedNeverLeavesTheParentLocked)
{
    UserInterface::ScriptProgressWindowFailures(Part::Window, 1);
    {
        // The inner scope ends the object while its second window is still up, which puts the
        // destructor to the test.
        NativeProgressWindow window(parent, L"Download");
        window.Show(L"", 0);
        EXPECT_EQ(ErrorBoxes(), 1u);
        EXPECT_FALSE(Reports().back().exists);
        EXPECT_FALSE(Reports().back().parentEnabled);
        // There is no window to destroy, but the parent was locked all the same, so Hide still has
        // to release it.
        window.Hide();
        EXPECT_TRUE(Reports().back().parentEnabled);

        window.Show(L"", 0);
        window.SetProgressValue(40, 100, 0); // creation works again
        EXPECT_TRUE(Reports().back().visible);
        EXPECT_EQ(Reports().back().position, 400);
    }
    // Destroyed without Hide: the window goes and the parent takes input again.
    EXPECT_FALSE(Reports().back().exists);
    EXPECT_TRUE(Reports().back().parentEnabled);
    EXPECT_TRUE(OtherWindows().empty());
}

// One run of the dialog. The typed text acts as keystrokes: tab, or enter in the user field, moves
// on to the password field, and enter there accepts the dialog.
struct DialogCase
{
    const char* name;
    std::wstring typed;
    // Used only when the typed text has not accepted the dialog already: the second case succeeds
    // in spite of its CancelButton.
    Ending ending;
    bool result;
    std::wstring userName; // "old" when left unchanged
    std::wstring password;
};

TEST_F(NativeWindows, InputDialogAnswers)
{
    // Longer than a field takes: of the 300 units the first 259 are kept.
    const std::wstring longText(300, L'x');
    // A cancelled or closed dialog keeps the user name but empties the password. OK with an empty
    // password also returns false, yet the typed user name is taken over. In "jaq\bn\x01" the
    // backspace removes the q and the control character is dropped, which leaves "jan".
    const DialogCase cases[] = {
        {"tab then OK", L"jan\tsecret", Ending::OkButton, true, L"jan", L"secret"},
        {"enter moves, enter accepts", L"jan\rsecret\rignored", Ending::CancelButton, true, L"jan",
         L"secret"},
        {"enter in the password field accepts at once", L"\rpw\r", Ending::CloseButton, true, L"", L"pw"},
        {"title-bar close", L"jan\tsecret", Ending::CloseButton, false, L"old", L""},
        {"cancel", L"jan\tsecret", Ending::CancelButton, false, L"old", L""},
        {"OK with an empty password", L"jan\t", Ending::OkButton, false, L"jan", L""},
        {"long fields are cut", longText + L"\t" + longText, Ending::OkButton, true, longText.substr(0, 259),
         longText.substr(0, 259)},
        {"backspace and control characters", L"jaq\bn\x01\tp\x02w", Ending::OkButton, true, L"jan", L"pw"},
        {"UTF-16 text", L"\u017e\xD83D\xDE00\t\u0161", Ending::OkButton, true, L"\u017e\xD83D\xDE00",
         L"\u0161"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        UserInterface::ScriptCredentials({c.typed, c.ending});
        NativeInputWindow dialog(parent, L"Proxy");
        // Both start with a value, so that a result left alone differs from one that was written
        // or emptied.
        std::wstring userName = L"old", password = L"previous";
        EXPECT_EQ(dialog.ShowUserAndPassword(L"Proxy needs credentials", userName, password), c.result);
        EXPECT_EQ(userName, c.userName);
        EXPECT_EQ(password, c.password);
        EXPECT_EQ(password.size(), c.password.size());
    }
    EXPECT_TRUE(OtherWindows().empty()); // every dialog is gone
}

TEST_F(NativeWindows, InputDialogThatCannotBeCreatedChangesNothing)
{
    UserInterface::ScriptCredentialsDialogFailures(1);
    UserInterface::ScriptCredentials({L"jan\tpw", Ending::OkButton});
    NativeInputWindow dialog(parent, L"Proxy");
    std::wstring userName = L"old", password = L"previous";
    EXPECT_FALSE(dialog.ShowUserAndPassword(L"m", userName, password));
    EXPECT_EQ(userName, L"old");
    // Unlike a cancelled dialog, one that did not open leaves the password as it was.
    EXPECT_EQ(password, L"previous");
    EXPECT_TRUE(UserInterface::GetCredentialsRequests().empty());

    // The scripted input goes to the next dialog that opens.
    EXPECT_TRUE(dialog.ShowUserAndPassword(L"m", userName, password));
    EXPECT_EQ(userName, L"jan");

    // Nothing scripted and no answerer: the dialog is closed unanswered.
    EXPECT_FALSE(dialog.ShowUserAndPassword(L"m", userName, password));
    EXPECT_EQ(userName, L"jan");
    // The dialog did open this time, so closing it unanswered empties the password.
    EXPECT_TRUE(password.empty());
}

TEST_F(NativeWindows, InputDialogShowsItsLocalizedTextsAndIsReusable)
{
    // The callback runs inside ShowUserAndPassword while the dialog is open, and what it returns
    // is used as the user's input.
    UserInterface::SetCredentialsAnswerer(
        [](const UserInterface::CredentialsRequest& request)
        {
            // The dialog is on screen while the user types.
            bool shown = false;
            // The request carries no handle of the dialog, so the window is looked up by its
            // title.
            for (void* window : WindowSystem::GetTopLevelWindows())
            {
                WindowSystem::Window info;
                shown =
                    shown || (WindowSystem::Get(window, info) && info.title == request.title && info.visible);
            }
            EXPECT_TRUE(shown);
            return UserInterface::CredentialsInput{L"u\tp", Ending::OkButton};
        });
    NativeInputWindow dialog(parent, L"Server login");
    // The same object opens twice. The checks below read the second request, which has to carry
    // the second run's message.
    for (int run = 0; run < 2; ++run)
    {
        std::wstring userName, password;
        EXPECT_TRUE(dialog.ShowUserAndPassword(L"Message " + std::to_wstring(run), userName, password));
        EXPECT_EQ(userName, L"u");
    }
    // Removed so that no later dialog is answered by this callback.
    UserInterface::SetCredentialsAnswerer(nullptr);

    const auto requests = UserInterface::GetCredentialsRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].title, L"Server login");
    EXPECT_EQ(requests[1].message, L"Message 1");
    EXPECT_EQ(requests[1].parent, parent);
    EXPECT_EQ(requests[1].userCaption, Text(LocalizedStringCode::STR_USERNAME));
    EXPECT_EQ(requests[1].passwordCaption, Text(LocalizedStringCode::STR_PASSWORD));
    EXPECT_EQ(requests[1].okText, Text(LocalizedStringCode::STR_OK));
    EXPECT_EQ(requests[1].cancelText, Text(LocalizedStringCode::STR_CANCEL));
}
} // namespace
