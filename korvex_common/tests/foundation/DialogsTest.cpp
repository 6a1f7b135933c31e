// Message boxes, the save dialog and the folder picker through the UserInterface stand-in.

#include "CUtils.h"
#include "platform/UserInterface.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>
#include <thread>

namespace
{
using Kind = UserInterface::Kind;
using Icon = UserInterface::Icon;

class DialogsTest : public ::testing::Test
{
protected:
    void SetUp() override { UserInterface::Reset(); }
    void TearDown() override
    {
        UserInterface::SetAnswerer(nullptr);
        UserInterface::Reset();
    }

    static UserInterface::Answer Accept(const std::wstring& path = L"") { return {true, path}; }
};

TEST_F(DialogsTest, MessageBoxRecordsTitleTextButtonAndIcon)
{
    struct Case
    {
        int kind;
        Icon icon;
    };
    const Case cases[] = {
        {1, Icon::None}, {2, Icon::Information}, {8, Icon::Warning}, {12, Icon::Warning}, {16, Icon::Error},
        {0, Icon::None}};
    for (const Case& c : cases)
        CUtils::ShowMessageBox(nullptr, L"Alert", L"Cannot write \u017elu\u0165ou\u010dk\u00fd.ini", c.kind);

    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), std::size(cases));
    for (size_t i = 0; i < shown.size(); ++i)
    {
        EXPECT_EQ(shown[i].kind, Kind::MessageBox);
        EXPECT_EQ(shown[i].title, L"Alert");
        EXPECT_EQ(shown[i].text, L"Cannot write \u017elu\u0165ou\u010dk\u00fd.ini");
        EXPECT_EQ(shown[i].buttons, std::vector<std::wstring>{L"OK"});
        EXPECT_EQ(shown[i].icon, cases[i].icon) << "kind " << cases[i].kind;
    }
}

// What the console shows of outside text: every control character as a visible escape,
// everything else (non-ASCII letters, emoji, backslashes) as it is.
TEST_F(DialogsTest, ConsoleTextShowsControlCharactersAsEscapes)
{
    const struct
    {
        std::wstring text;
        std::string shown;
    } cases[] = {
        {L"\x1b]0;owned\a\x1b[2J\x1b[1;1HOK", "\\x1b]0;owned\\x07\\x1b[2J\\x1b[1;1HOK"},
        {L"one\rtwo\nthree\tfour", "one\\rtwo\\nthree\\tfour"},
        {std::wstring(L"a\0b", 3) + L"\x7f", "a\\x00b\\x7f"},
        {L"\x9b" L"31mred \x85 \x9f", "\\u009b31mred \\u0085 \\u009f"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UserInterface::ConsoleText(c.text), c.shown) << c.shown;
    const std::string words = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xF0\x9F\x98\x80 C:\\path \xC2\xA0\xC3\xBF";
    EXPECT_EQ(UserInterface::ConsoleText(KorvexTest::W(words)), words);
}

TEST_F(DialogsTest, YesNoReturnsTheScriptedAnswerInOrder)
{
    UserInterface::ScriptAnswer(Accept());
    UserInterface::ScriptAnswer({false, L""});
    // A plain message box in between takes no scripted answer.
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Install now?", L"", L""), 1);
    CUtils::ShowMessageBox(nullptr, L"Info", L"Between", 2);
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Install later?", L"", L""), 2);
    // Nothing scripted: the box is closed without yes.
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Again?", L"", L""), 2);

    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, Kind::YesNoBox);
    EXPECT_EQ(shown[0].text, L"Install now?");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::wstring>{L"Yes", L"No"}));
    EXPECT_EQ(shown[0].icon, Icon::Question);
    EXPECT_EQ(shown[2].text, L"Install later?");
}

TEST_F(DialogsTest, SaveDialogOffersTheFileTypeAndReturnsTheChosenPath)
{
    UserInterface::ScriptAnswer(Accept(L"/home/u/out/report.ifc"));
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"report.ifc"), L"/home/u/out/report.ifc");
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"notes"), L""); // cancelled
    UserInterface::ScriptAnswer(Accept(L""));             // accepted without a path is no choice
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"a.csv"), L"");

    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, Kind::SaveFileDialog);
    EXPECT_EQ(shown[0].text, L"report.ifc");
    ASSERT_EQ(shown[0].fileTypes.size(), 2u);
    EXPECT_EQ(shown[0].fileTypes[0].name, L"Ifc Document (*.ifc)");
    EXPECT_EQ(shown[0].fileTypes[0].pattern, L"*.ifc");
    EXPECT_EQ(shown[0].fileTypes[1].name, L"All Documents (*.*)");
    EXPECT_EQ(shown[0].fileTypes[1].pattern, L"*.*");
    EXPECT_EQ(shown[0].defaultExtension, L"ifc");
    // Without an extension the first type starts with a blank.
    EXPECT_EQ(shown[1].fileTypes[0].name, L" Document (*.*)");
    EXPECT_EQ(shown[1].fileTypes[0].pattern, L"*.*");
}

TEST_F(DialogsTest, DirectoryPickerAddsSeparatorAndReopensAtTheLastFolder)
{
    std::wstring folder = L"unchanged";
    EXPECT_FALSE(CUtils::ShowDirectoryPicker(nullptr, L"Choose", folder));
    EXPECT_EQ(folder, L"unchanged");

    UserInterface::ScriptAnswer(Accept(L"/data/projects"));
    EXPECT_TRUE(CUtils::ShowDirectoryPicker(nullptr, L"Choose", folder));
    EXPECT_EQ(folder, L"/data/projects/");
    UserInterface::ScriptAnswer(Accept(L"/data/other"));
    EXPECT_TRUE(CUtils::ShowDirectoryPicker(nullptr, L"Again", folder));

    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[1].kind, Kind::DirectoryPicker);
    EXPECT_EQ(shown[1].text, L"Choose");
    EXPECT_EQ(shown[2].initialFolder, L"/data/projects");
}

TEST_F(DialogsTest, AnswererTakesPrecedenceAndSeesTheRequest)
{
    UserInterface::ScriptAnswer({false, L""});
    std::vector<std::wstring> asked;
    UserInterface::SetAnswerer(
        [&](const UserInterface::Request& request)
        {
            asked.push_back(request.text);
            return UserInterface::Answer{true, L"/picked"};
        });
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Q", L"Sure?", L"", L""), 1);
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"x.pdf"), L"/picked");
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Sure?", L"x.pdf"}));
}

TEST_F(DialogsTest, CrashPathKeepsTheLastMessagesAndTruncates)
{
    const size_t before = UserInterface::GetCrashMessageCount();
    const std::string longText(UserInterface::CrashTextBytes * 2, 'x');
    UserInterface::ShowCrashMessage("Fatal Exception", longText.c_str());
    UserInterface::ShowCrashMessage(nullptr, nullptr);
    ASSERT_EQ(UserInterface::GetCrashMessageCount(), before + 2);

    std::string title, text;
    ASSERT_TRUE(UserInterface::GetCrashMessage(before, title, text));
    EXPECT_EQ(title, "Fatal Exception");
    EXPECT_EQ(text, std::string(UserInterface::CrashTextBytes - 1, 'x'));
    ASSERT_TRUE(UserInterface::GetCrashMessage(before + 1, title, text));
    EXPECT_EQ(title, "");
    EXPECT_EQ(text, "");

    // Older messages are overwritten once the slots wrap.
    for (size_t i = 0; i < UserInterface::CrashSlots; ++i)
        UserInterface::ShowCrashMessage("t", "later");
    EXPECT_FALSE(UserInterface::GetCrashMessage(before, title, text));
    EXPECT_FALSE(UserInterface::GetCrashMessage(UserInterface::GetCrashMessageCount(), title, text));
}

TEST_F(DialogsTest, ConcurrentBoxesAreAllShownAndTheRecordKeepsTheLatest)
{
    constexpr int Threads = 4;
    constexpr int Boxes = 50;
    std::atomic<int> answered{0};
    UserInterface::SetAnswerer(
        [&](const UserInterface::Request&)
        {
            ++answered;
            return UserInterface::Answer{};
        });
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back(
            []
            {
                for (int i = 0; i < Boxes; ++i)
                    CUtils::ShowMessageBox(nullptr, L"T", L"x", 1);
            });
    for (std::thread& thread : threads)
        thread.join();
    UserInterface::SetAnswerer(nullptr);
    EXPECT_EQ(answered, Threads * Boxes);
    EXPECT_EQ(UserInterface::GetShownRequests().size(), UserInterface::MaxRecordedEntries);
}

// A host shows boxes as long as it runs (web pages ask for them): the record stays small
// and keeps the most recent ones in order.
TEST_F(DialogsTest, ManyLargeBoxesKeepTheRecordBounded)
{
    const long before = KorvexTest::HeldMemoryKiB();
    for (int i = 0; i < 2000; ++i)
        UserInterface::ShowMessage(L"T" + std::to_wstring(i), std::wstring(30000, L'x'), Icon::Warning);
    EXPECT_LE(KorvexTest::HeldMemoryKiB() - before, 4 * 1024);
    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), UserInterface::MaxRecordedEntries);
    EXPECT_EQ(shown.front().title, L"T" + std::to_wstring(2000 - UserInterface::MaxRecordedEntries));
    EXPECT_EQ(shown.back().title, L"T1999");
}
} // namespace
