#include "Addon/AddonBase.h"
#include "Addon/ProgressOperation.h"
#include "Exceptions.h"
#include "LoggerTestAccess.h"
#include "TestAddon.h"
#include "ui/CProgressWindowBase.h"
#include "ui/CProgressWindowCS.h"
#include "ui/MKXProgressListener.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace
{
using Command = ProgressWindowHandler::Command;

// Records the commands it receives; answers as told and may store a cancel.
class RecordingHandler : public ProgressWindowHandler
{
public:
    bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) override
    {
        commands.push_back(command);
        percentages.push_back(window.GetCurrentProgressPercentage());
        if (resultToStore != 0)
            window.SetResult(resultToStore);
        return carryOutNow;
    }

    std::vector<Command> commands;
    std::vector<double> percentages;
    bool carryOutNow = true;
    int resultToStore = 0;
};

class TestWindow : public CProgressWindowBase
{
public:
    explicit TestWindow(ProgressWindowHandler* handler) : CProgressWindowBase(nullptr, handler) {}
    // Reached only when the window is its own handler.
    bool HandleProgressWindowCommand(CProgressWindowBase& window, Command command) override
    {
        ownCommands.push_back(command);
        EXPECT_EQ(&window, this);
        return true;
    }
    std::vector<Command> ownCommands;
};

struct ValueCase
{
    double value, max, min;
    double storedMax;
    double percentage;
};

TEST(ProgressWindow, SetProgressValueStoresBoundsAndClampsThePercentage)
{
    const ValueCase cases[] = {
        {5, 10, 10, 11, 0},     // max not above min becomes min + 1, below min clamps to 0
        {10.5, 10, 10, 11, 50}, // the same bounds, half way
        {7, 3, 5, 6, 100},      // above the corrected max clamps to 100
        {25, 100, 0, 100, 25},  {NAN, 100, 0, 100, 0}, // no number never reaches the bar
    };
    for (const auto& c : cases)
    {
        RecordingHandler handler;
        TestWindow window(&handler);
        window.SetProgressValue(c.value, c.max, c.min);
        SCOPED_TRACE(c.value);
        EXPECT_EQ(window.GetMax(), c.storedMax);
        EXPECT_EQ(window.GetMin(), c.min);
        EXPECT_DOUBLE_EQ(window.GetCurrentProgressPercentage(), c.percentage);
    }
}

TEST(ProgressWindow, ValueCommandsOnlyWhenThePerMilleStepChanges)
{
    RecordingHandler handler;
    TestWindow window(&handler);
    EXPECT_TRUE(window.SetProgressValue(0.05, 100, 0));
    EXPECT_TRUE(window.SetProgressValue(0.09, 100, 0));
    EXPECT_TRUE(handler.commands.empty());
    EXPECT_TRUE(window.SetProgressValue(0.2, 100, 0));
    ASSERT_EQ(handler.commands, std::vector<Command>{Command::Value});
    // The handler sees the new value already stored.
    EXPECT_DOUBLE_EQ(handler.percentages[0], 0.2);
    EXPECT_FALSE(window.IsUpdatePending());
    EXPECT_TRUE(window.SetProgressValue(0.25, 100, 0)); // same step as 0.2
    EXPECT_EQ(handler.commands.size(), 1u);
    // Going back also crosses a step.
    EXPECT_TRUE(window.SetProgressValue(0.0, 100, 0));
    EXPECT_EQ(handler.commands.size(), 2u);
}

TEST(ProgressWindow, AQueuedValueCommandBlocksFurtherOnesUntilTheHandlerClearsTheFlag)
{
    RecordingHandler handler;
    handler.carryOutNow = false; // as a handler that posts to the main thread
    TestWindow window(&handler);
    EXPECT_TRUE(window.SetProgressValue(10, 100, 0));
    EXPECT_TRUE(window.IsUpdatePending());
    EXPECT_TRUE(window.SetProgressValue(20, 100, 0));
    EXPECT_TRUE(window.SetProgressValue(30, 100, 0));
    EXPECT_EQ(handler.commands.size(), 1u);
    // The dropped values are still stored for the pending command to show.
    EXPECT_DOUBLE_EQ(window.GetCurrentProgressPercentage(), 30);

    window.SetUpdatePending(false); // the main thread carried the command out
    EXPECT_TRUE(window.SetProgressValue(40, 100, 0));
    EXPECT_EQ(handler.commands.size(), 2u);
}

TEST(ProgressWindow, ACancelIsSeenOnTheNextValueCommand)
{
    RecordingHandler handler;
    TestWindow window(&handler);
    EXPECT_EQ(window.Show(L"Import", 3), 0);
    handler.resultToStore = 1;
    EXPECT_FALSE(window.SetProgressValue(50, 100, 0)); // per-mille changed: command sent, cancel seen
    handler.resultToStore = 0;
    EXPECT_TRUE(window.SetProgressValue(50.01, 100, 0)); // unchanged step: no command, no look at the result
    EXPECT_FALSE(window.SetProgressValue(60, 100, 0));   // the cancel stays
    EXPECT_EQ(window.NewProgressPhase(L"next"), 1);
    EXPECT_EQ(window.Hide(), 1);
    EXPECT_EQ(window.Show(L"again", 0), 1); // only construction resets the result
}

TEST(ProgressWindow, ShowAndPhasesSendTheirCommandsAndKeepTheTexts)
{
    RecordingHandler handler;
    TestWindow window(&handler);
    window.SetProgressValue(50, 100, 0);
    EXPECT_EQ(window.Show(L"Caption \u010c", 7), 0);
    EXPECT_EQ(window.GetCaption(), L"Caption \u010c");
    EXPECT_EQ(window.GetStyle(), 7);
    EXPECT_EQ(window.GetPhaseCount(), 0);

    EXPECT_EQ(window.NewProgressPhase(L"Phase 1"), 0);
    EXPECT_EQ(window.NewProgressPhase(L"Phase 2"), 0);
    EXPECT_EQ(window.GetPhaseText(), L"Phase 2");
    EXPECT_EQ(window.GetPhaseCount(), 2);
    // A phase restarts the bar at 0 %; the second phase finds it at 0 % already.
    EXPECT_DOUBLE_EQ(window.GetCurrentProgressPercentage(), 0);
    EXPECT_EQ(window.Hide(), 0);
    const std::vector<Command> expected = {Command::Value, Command::Show,     Command::NewPhase,
                                           Command::Value, Command::NewPhase, Command::Hide};
    EXPECT_EQ(handler.commands, expected);
    EXPECT_EQ(window.GetTotalPercentage(), 100);

    // Show again starts counting phases anew.
    window.Show(L"second run", 0);
    EXPECT_EQ(window.GetPhaseCount(), 0);
}

TEST(ProgressWindow, APhaseAfterACancelKeepsTheValue)
{
    RecordingHandler handler;
    TestWindow window(&handler);
    window.SetProgressValue(50, 100, 0);
    handler.resultToStore = 2;
    EXPECT_EQ(window.NewProgressPhase(L"Phase"), 2);
    EXPECT_DOUBLE_EQ(window.GetCurrentProgressPercentage(), 50);
    EXPECT_EQ(handler.commands.back(), Command::NewPhase);
}

TEST(ProgressWindow, WithoutAHandlerTheWindowHandlesItsOwnCommands)
{
    TestWindow window(nullptr);
    window.Show(L"own", 0);
    window.SetProgressValue(1, 2, 0);
    window.Hide();
    const std::vector<Command> expected = {Command::Show, Command::Value, Command::Hide};
    EXPECT_EQ(window.ownCommands, expected);
}

TEST(ProgressListeners, DummyListenerKeepsTheRawValue)
{
    CKXDummyProgressListener listener;
    EXPECT_EQ(listener.GetCurrentProgressPercentage(), 0);
    EXPECT_TRUE(listener.SetProgressValue(3, 10, 0));
    EXPECT_EQ(listener.GetCurrentProgressPercentage(), 3);
}

TEST(ProgressListeners, SplitListenerMapsOntoItsSliceOfTheParent)
{
    CKXDummyProgressListener parent;
    SplitProgressListener firstFourFifths(&parent, 5, 0, 4);
    EXPECT_TRUE(firstFourFifths.SetProgressValue(5, 10, 0));
    EXPECT_DOUBLE_EQ(parent.GetCurrentProgressPercentage(), 40);

    struct
    {
        double parent;
        double own;
    } readBack[] = {{40, 50}, {100, 100}, {0, 0}, {80, 100}};
    for (const auto& c : readBack)
    {
        parent.SetProgressValue(c.parent, 100, 0);
        EXPECT_DOUBLE_EQ(firstFourFifths.GetCurrentProgressPercentage(), c.own) << c.parent;
    }

    SplitProgressListener lastFifth(&parent, 5, 4, 1);
    lastFifth.SetProgressValue(50, 100, 0);
    EXPECT_DOUBLE_EQ(parent.GetCurrentProgressPercentage(), 90);
    parent.SetProgressValue(20, 100, 0); // before the slice
    EXPECT_DOUBLE_EQ(lastFifth.GetCurrentProgressPercentage(), 0);
    // Equal bounds count as a range of one.
    lastFifth.SetProgressValue(7, 7, 7);
    EXPECT_DOUBLE_EQ(parent.GetCurrentProgressPercentage(), 80);
}

TEST(ProgressListeners, SplitListenerPassesTheParentsAnswerAndDrivesAWindow)
{
    RecordingHandler handler;
    TestWindow window(&handler);
    SplitProgressListener split(&window, 5, 0, 4);
    EXPECT_TRUE(split.SetProgressValue(50, 100, 0));
    EXPECT_DOUBLE_EQ(handler.percentages.back(), 40);
    handler.resultToStore = 1;
    EXPECT_FALSE(split.SetProgressValue(60, 100, 0));
}

// The host's callback of a managed host: copies what it is given.
struct HostCall
{
    std::u16string caption;
    std::u16string phase;
    int32_t style;
    double min, max, value;
    int command;
};
std::vector<HostCall> g_hostCalls;
int g_hostAnswer = 0;

int HostProgressCallback(ProgressRecord* record, int command)
{
    g_hostCalls.push_back({record->caption, record->phaseText, record->style, record->min, record->max,
                           record->value, command});
    return g_hostAnswer;
}

TEST(ProgressWindowCS, HandsTheRecordToTheHostAndStoresItsAnswer)
{
    g_hostCalls.clear();
    g_hostAnswer = 0;
    CProgressWindowCS window(nullptr, HostProgressCallback);
    // A character outside the BMP travels as its two UTF-16 units.
    window.Show(L"Stavba \u017e\xD83D\xDE00", 9);
    window.NewProgressPhase(L"F\u00e1ze");
    window.SetProgressValue(30, 60, 10);
    // The phase's reset to 0 % is the same step as the fresh window: no command for it.
    ASSERT_EQ(g_hostCalls.size(), 3u);
    EXPECT_EQ(g_hostCalls[0].command, 10);
    EXPECT_EQ(g_hostCalls[0].caption, u"Stavba \u017e\U0001F600");
    EXPECT_EQ(g_hostCalls[0].style, 9);
    EXPECT_EQ(g_hostCalls[1].command, 11);
    EXPECT_EQ(g_hostCalls[1].phase, u"F\u00e1ze");
    const HostCall& value = g_hostCalls[2];
    EXPECT_EQ(value.command, 12);
    EXPECT_EQ(value.min, 10);
    EXPECT_EQ(value.max, 60);
    EXPECT_EQ(value.value, 30);
    EXPECT_EQ(value.caption, g_hostCalls[0].caption);
    // A value command carried out clears a pending update.
    window.SetUpdatePending(true);
    EXPECT_TRUE(window.HandleProgressWindowCommand(window, Command::Value));
    EXPECT_FALSE(window.IsUpdatePending());

    g_hostAnswer = 5;
    EXPECT_EQ(window.Hide(), 5);
    EXPECT_EQ(g_hostCalls.back().command, 13);
}

TEST(ProgressWindowCS, RecordLayoutIsThePackedHostLayout)
{
    EXPECT_EQ(sizeof(ProgressRecord), 44u);
    EXPECT_EQ(offsetof(ProgressRecord, phaseText), 8u);
    EXPECT_EQ(offsetof(ProgressRecord, style), 16u);
    EXPECT_EQ(offsetof(ProgressRecord, min), 20u);
    EXPECT_EQ(offsetof(ProgressRecord, max), 28u);
    EXPECT_EQ(offsetof(ProgressRecord, value), 36u);
}

TEST(ProgressWindowCS, RefusesCommandsForAnotherWindow)
{
    g_hostCalls.clear();
    CProgressWindowCS window(nullptr, HostProgressCallback);
    CProgressWindowCS other(nullptr, HostProgressCallback);
    try
    {
        window.HandleProgressWindowCommand(other, Command::Value);
        FAIL() << "no exception";
    }
    catch (const KXError& e)
    {
        EXPECT_STREQ(e.what(), "Invalid progress window listener");
    }
    EXPECT_TRUE(g_hostCalls.empty());
}

TEST(ProgressOperation, ForwardsToTheAddonsCurrentWindow)
{
    KorvexTest::TestAddon addon;
    ProgressOperation operation(addon, L"Forwarding", 1);
    EXPECT_TRUE(operation.SetProgressValue(5, 10, 0));
    EXPECT_EQ(operation.GetCurrentProgressPercentage(), 0);
    EXPECT_EQ(operation.NewProgressPhase(L"no window"), -1);

    RecordingHandler handler;
    TestWindow window(&handler);
    addon.SetCurrentProgressWindow(&window);
    EXPECT_EQ(operation.NewProgressPhase(L"first"), 0);
    EXPECT_EQ(window.GetPhaseText(), L"first");
    EXPECT_TRUE(operation.SetProgressValue(5, 10, 0));
    EXPECT_DOUBLE_EQ(operation.GetCurrentProgressPercentage(), 50);

    handler.resultToStore = 3;
    try
    {
        operation.NewProgressPhase(L"cancelled");
        FAIL() << "no exception";
    }
    catch (const KXException& e)
    {
        EXPECT_STREQ(e.what(), "Failed to set new progress phase");
        EXPECT_EQ(e.GetErrorCode(), 3);
    }
    EXPECT_FALSE(operation.SetProgressValue(9, 10, 0));

    // The window is looked up on every call.
    addon.SetCurrentProgressWindow(nullptr);
    EXPECT_TRUE(operation.SetProgressValue(10, 10, 0));
}

// One operation at a time: it shows the window with its title and phase count, a second
// one is refused while it runs, ending hides the window once, and its end reports the
// end of the processing run.
TEST(ProgressOperation, OneAtATimeShowsAndHidesTheWindowOnce)
{
    LoggerTestAccess::CaptureConsole();
    KorvexTest::TestAddon addon;
    RecordingHandler handler;
    TestWindow window(&handler);
    addon.SetCurrentProgressWindow(&window);
    {
        ProgressOperation first(addon, L"Importing", 3);
        EXPECT_EQ(handler.commands, (std::vector<Command>{Command::Show}));
        EXPECT_EQ(window.GetCaption(), L"Importing");
        EXPECT_EQ(window.GetStyle(), 3);
        try
        {
            ProgressOperation second(addon, L"Second", 1);
            FAIL() << "a second operation was taken";
        }
        catch (const KXException& e)
        {
            EXPECT_STREQ(e.what(), "Another progress operation is already pending");
        }
        // The refused one neither showed nor hid the window, nor ended the first.
        EXPECT_EQ(handler.commands, (std::vector<Command>{Command::Show}));
        EXPECT_EQ(addon.processCompletedCalls, 0);

        handler.resultToStore = 5;
        first.EndProgress();
        first.EndProgress();
        EXPECT_EQ(handler.commands, (std::vector<Command>{Command::Show, Command::Hide}));
        EXPECT_NE(LoggerTestAccess::Console().find("Progress close returned error: 5"), std::string::npos)
            << LoggerTestAccess::Console();
        handler.resultToStore = 0;
        window.SetResult(0);

        // The ended one no longer blocks the next, and its end comes when it goes.
        ProgressOperation next(addon, L"Exporting", 2);
        EXPECT_EQ(window.GetCaption(), L"Exporting");
    }
    EXPECT_EQ(handler.commands, (std::vector<Command>{Command::Show, Command::Hide, Command::Show, Command::Hide}));
    EXPECT_EQ(addon.processCompletedCalls, 2);
    EXPECT_EQ(LoggerTestAccess::Console().find("while not current"), std::string::npos);

    // The add-on hides its window on its own too.
    addon.HideProgressWindow();
    EXPECT_EQ(handler.commands.back(), Command::Hide);
    EXPECT_EQ(handler.commands.size(), 5u);
    addon.SetCurrentProgressWindow(nullptr);
    LoggerTestAccess::Drop();
}
} // namespace
