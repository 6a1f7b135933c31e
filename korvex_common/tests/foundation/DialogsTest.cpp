// Message boxes, the save dialog and the folder picker through the UserInterface stand-in.

#include "CUtils.h"
#include "platform/ConsoleInput.h"
#include "platform/UserInterface.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>
#include <thread>

namespace
{
using Kind = UserInterface::Kind;
using Icon = UserInterface::Icon;

// UserInterface is used through static calls only, so scripted answers, the record of shown
// requests and the answerer are shared by the whole process. The fixture resets them on both sides
// of a test; without that, a leftover answer would go to the next test's first question, and
// leftover requests would shift the indexes the tests read from the record.
class DialogsTest : public ::testing::Test
{
protected:
    void SetUp() override { UserInterface::Reset(); }
    void TearDown() override
    {
        // Answerers set by the tests capture locals of the test body by reference. Those locals
        // are gone by now, also when a failed ASSERT left the body early, so the answerer is
        // dropped here in any case.
        UserInterface::SetAnswerer(nullptr);
        UserInterface::Reset();
    }

    // Sets only the first two members of the answer; the row keeps its default. An accepted yes/no
    // box needs no path, hence the empty default.
    static UserInterface::Answer Accept(const std::wstring& path = L"") { return {true, path}; }
};

TEST_F(DialogsTest, MessageBoxRecordsTitleTextButtonAndIcon)
{
    struct Case
    {
        int kind;
        Icon icon;
    };
    // Pairs the number passed to ShowMessageBox with the icon it must produce. Different numbers
    // may share an icon: 8 and 12 both give the warning, 0 and 1 give none. The order matters,
    // because request i in the record is compared with case i below.
    const Case cases[] = {
        {1, Icon::None}, {2, Icon::Information}, {8, Icon::Warning}, {12, Icon::Warning}, {16, Icon::Error},
        {0, Icon::None}};
    for (const Case& c : cases)
        CUtils::ShowMessageBox(nullptr, L"Alert", L"Cannot write \u017elu\u0165ou\u010dk\u00fd.ini", c.kind);

    const auto shown = UserInterface::GetShownRequests();
    // Stops the test on a wrong count, since the loop indexes both shown and cases by the same i.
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
    // Includes U+00A0, the first character after the control range that ends at U+009F, so a range
    // check that is one too wide fails here. The backslash in the path is not doubled, so a typed
    // backslash and an escape look alike in the output.
    const std::string words = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD \xF0\x9F\x98\x80 C:\\path \xC2\xA0\xC3\xBF";
    EXPECT_EQ(UserInterface::ConsoleText(KorvexTest::W(words)), words);
}

TEST_F(DialogsTest, YesNoReturnsTheScriptedAnswerInOrder)
{
    // Scripted answers form a queue: the first question takes the yes and returns 1, the second
    // takes the no and returns 2.
    UserInterface::ScriptAnswer(Accept());
    UserInterface::ScriptAnswer({false, L""});
    // A plain message box in between takes no scripted answer.
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Install now?", L"", L""), 1);
    CUtils::ShowMessageBox(nullptr, L"Info", L"Between", 2);
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Install later?", L"", L""), 2);
    // Nothing scripted: the box is closed without yes.
    EXPECT_EQ(CUtils::ShowYesNoAskMessageBox(nullptr, L"Update", L"Again?", L"", L""), 2);

    const auto shown = UserInterface::GetShownRequests();
    // The plain message box is recorded too, at index 1, so the second question is found at index
    // 2 and the unanswered one makes the fourth entry.
    ASSERT_EQ(shown.size(), 4u);
    EXPECT_EQ(shown[0].kind, Kind::YesNoBox);
    EXPECT_EQ(shown[0].text, L"Install now?");
    EXPECT_EQ(shown[0].buttons, (std::vector<std::wstring>{L"Yes", L"No"}));
    EXPECT_EQ(shown[0].icon, Icon::Question);
    EXPECT_EQ(shown[2].text, L"Install later?");
}

TEST_F(DialogsTest, SaveDialogOffersTheFileTypeAndReturnsTheChosenPath)
{
    // Each answer is scripted just before the call that should take it. The call for "notes" finds
    // the queue empty and so counts as cancelled; scripting the empty path any earlier would hand
    // it to that call instead.
    UserInterface::ScriptAnswer(Accept(L"/home/u/out/report.ifc"));
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"report.ifc"), L"/home/u/out/report.ifc");
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"notes"), L""); // cancelled
    UserInterface::ScriptAnswer(Accept(L""));             // accepted without a path is no choice
    EXPECT_EQ(CUtils::ShowSaveFileDialog(L"a.csv"), L"");

    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].kind, Kind::SaveFileDialog);
    EXPECT_EQ(shown[0].text, L"report.ifc");
    // The first type is built from the extension of the proposed name (report.ifc gives "Ifc
    // Document" and *.ifc), the second matches all files. The default extension is the same text
    // without its dot.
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
    // The folder argument is written only on success: the first call has no scripted answer,
    // returns false and must leave the caller's value alone.
    std::wstring folder = L"unchanged";
    EXPECT_FALSE(CUtils::ShowDirectoryPicker(nullptr, L"Choose", folder));
    EXPECT_EQ(folder, L"unchanged");

    UserInterface::ScriptAnswer(Accept(L"/data/projects"));
    EXPECT_TRUE(CUtils::ShowDirectoryPicker(nullptr, L"Choose", folder));
    EXPECT_EQ(folder, L"/data/projects/");
    // The caller gets the path with a separator added, while the folder remembered for the next
    // picker is the path as it was picked. That is why the third request starts at /data/projects,
    // without the final slash.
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
    // This queued no is the opposite of what the answerer returns, so the result 1 below shows
    // that the answerer was asked and the queue was not.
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
    // The request's text is the question for a yes/no box but the proposed file name for a save
    // dialog.
    EXPECT_EQ(asked, (std::vector<std::wstring>{L"Sure?", L"x.pdf"}));
}

TEST_F(DialogsTest, CrashPathKeepsTheLastMessagesAndTruncates)
{
    // Messages are numbered by a running count, so the test works relative to the count it finds
    // and does not rely on starting at zero.
    const size_t before = UserInterface::GetCrashMessageCount();
    const std::string longText(UserInterface::CrashTextBytes * 2, 'x');
    UserInterface::ShowCrashMessage("Fatal Exception", longText.c_str());
    UserInterface::ShowCrashMessage(nullptr, nullptr);
    ASSERT_EQ(UserInterface::GetCrashMessageCount(), before + 2);

    std::string title, text;
    ASSERT_TRUE(UserInterface::GetCrashMessage(before, title, text));
    EXPECT_EQ(title, "Fatal Exception");
    // Text twice as long as the slot is cut to CrashTextBytes - 1 characters, which leaves a byte
    // for the terminating NUL. Null pointers are accepted and read back as empty strings.
    EXPECT_EQ(text, std::string(UserInterface::CrashTextBytes - 1, 'x'));
    ASSERT_TRUE(UserInterface::GetCrashMessage(before + 1, title, text));
    EXPECT_EQ(title, "");
    EXPECT_EQ(text, "");

    // Older messages are overwritten once the slots wrap.
    for (size_t i = 0; i < UserInterface::CrashSlots; ++i)
        UserInterface::ShowCrashMessage("t", "later");
    // The count is now before + 2 + CrashSlots, so the oldest message still held is number before
    // + 2 and number before has been overwritten. The count itself is the number of a message not
    // yet written, so asking for it fails as well.
    EXPECT_FALSE(UserInterface::GetCrashMessage(before, title, text));
    EXPECT_FALSE(UserInterface::GetCrashMessage(UserInterface::GetCrashMessageCount(), title, text));
}

TEST_F(DialogsTest, ConcurrentBoxesAreAllShownAndTheRecordKeepsTheLatest)
{
    constexpr int Threads = 4;
    constexpr int Boxes = 50;
    // Atomic because boxes shown from several threads may run the answerer at the same time.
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
    // All threads must have ended before the answerer is removed and the counter compared; a box
    // still open would call into this function's locals.
    for (std::thread& thread : threads)
        thread.join();
    UserInterface::SetAnswerer(nullptr);
    EXPECT_EQ(answered, Threads * Boxes);
    // The answerer saw all 4 * 50 = 200 boxes, but the record stops at its limit. The check needs
    // that limit to be no more than 200.
    EXPECT_EQ(UserInterface::GetShownRequests().size(), UserInterface::MaxRecordedEntries);
}

// A host shows boxes as long as it runs (web pages ask for them): the record stays small
// and keeps the most recent ones in order.
TEST_F(DialogsTest, ManyLargeBoxesKeepTheRecordBounded)
{
    // Each text is 30000 wide characters, 120000 bytes at four bytes each, so keeping all 2000
    // would take about 229 MiB. The limit of 4 MiB fails long before that, yet leaves room for
    // allocator noise.
    const long before = KorvexTest::HeldMemoryKiB();
    for (int i = 0; i < 2000; ++i)
        UserInterface::ShowMessage(L"T" + std::to_wstring(i), std::wstring(30000, L'x'), Icon::Warning);
    EXPECT_LE(KorvexTest::HeldMemoryKiB() - before, 4 * 1024);
    const std::vector<UserInterface::Request> shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), UserInterface::MaxRecordedEntries);
    // Titles run from T0 to T1999, so the oldest entry kept must carry the number 2000 minus the
    // record's limit. Checking both ends shows that the oldest entries were dropped.
    EXPECT_EQ(shown.front().title, L"T" + std::to_wstring(2000 - UserInterface::MaxRecordedEntries));
    EXPECT_EQ(shown.back().title, L"T1999");
}
// A pipe standing in for the console's input: the test types, the dialog reads.
class TypedInput
{
public:
    // The tests type in their own thread, often before anyone reads, and a write to a full pipe
    // would block forever. The pipe is therefore enlarged to several times the longest accepted
    // line.
    TypedInput()
    {
        int ends[2] = {-1, -1};
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        m_read = ends[0];
        m_write = ends[1];
        // Room for the longest line a test types at once.
        ::fcntl(m_write, F_SETPIPE_SZ, 4 * ConsoleInput::MaxLineBytes);
        m_input = std::make_unique<ConsoleInput>(m_read);
    }
    ~TypedInput()
    {
        // The reader goes first, while the descriptor it was given is still open. After End the
        // write end is -1 and is skipped below, so it is not closed twice.
        m_input.reset();
        for (const int descriptor : {m_read, m_write})
            if (descriptor >= 0)
                ::close(descriptor);
    }
    // The whole text must go in with one write; a short write counts as a failure. It cannot be
    // used after End, which gives up the write end.
    void Type(const std::string& text) { EXPECT_EQ(::write(m_write, text.data(), text.size()), ssize_t(text.size())); }
    // The user's input ends (Ctrl-D, a closed pipe).
    void End()
    {
        ::close(m_write);
        // With the only write end closed, the reader still gets the bytes already in the pipe and
        // then the end of input. The -1 tells the destructor that nothing is left to close.
        m_write = -1;
    }
    // What is still in the pipe, taken by nobody.
    std::string Left()
    {
        ::fcntl(m_read, F_SETFL, O_NONBLOCK);
        std::string left;
        char buffer[256];
        // The write end may still be open, and a blocking read on an empty pipe would then wait
        // forever. In non-blocking mode that read returns -1 and ends the loop.
        for (ssize_t read; (read = ::read(m_read, buffer, sizeof buffer)) > 0;)
            left.append(buffer, static_cast<size_t>(read));
        return left;
    }
    ConsoleInput& Input() { return *m_input; }

private:
    int m_read = -1;
    int m_write = -1;
    std::unique_ptr<ConsoleInput> m_input;
};

// The console's output as it is written, for a test that waits for a prompt.
class WatchedOutput : public std::streambuf
{
public:
    bool WaitFor(const std::string& text)
    {
        // The condition is tested before the first wait, so text written before this call is found
        // too. After two minutes the result is false, which turns a hanging dialog into a failed
        // test.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2),
                                  [&] { return m_text.find(text) != std::string::npos; });
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_text;
    }

protected:
    // The buffer has no put area, so each character written to the stream arrives here one by one
    // and is visible to the waiting test at once, without a flush.
    int overflow(int c) override
    {
        if (c != EOF)
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_text += static_cast<char>(c);
        }
        // The text was changed under the mutex, so a waiter cannot miss the change even though the
        // lock is already released here.
        m_changed.notify_all();
        return c;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_text;
};

// What the console takes of what its user types, dialog by dialog: only an answer the dialog
// could give; anything else is named and asked again, an empty line cancels, and so does
// the end of the input.
TEST_F(DialogsTest, TheConsoleTakesOnlyAnswersTheDialogCouldGive)
{
    KorvexTest::TempDir dir;
    // The blank and the non-ASCII letter show that a typed path is taken whole and converted
    // correctly both ways.
    const std::string folder = dir.File("folder \xC3\xB6");
    std::filesystem::create_directories(folder);
    KorvexTest::WriteFileBytes(dir.File("plain.txt"), "plain");
    const std::string missing = dir.File("missing");
    struct Case
    {
        const char* name;
        Kind kind;
        std::string text; // the proposed name, or the prompt
        // Everything the user enters, typed before the dialog starts. An entry that is refused
        // must be followed by another line, by an empty one that cancels, or by the end of the
        // input.
        std::string typed;
        bool accepted;
        std::string path;
        // Counted from zero, while the user types rows from one: typing 2 gives 1. It is -1 when
        // no row was chosen, also for an accepted "ok".
        int row;
        std::vector<std::string> shown; // in the console's output, in order
    };
    const std::vector<std::vector<std::wstring>> rows = {{L"a"}, {L"b"}, {L"c"}};
    // A full path, so the dialog has a folder for bare names: other.bin becomes a file in that
    // folder, while sub/x.bin is refused because a relative path with a folder is not taken. When
    // only report.bin is proposed there is no such folder, and x.bin must be typed as an absolute
    // path.
    const std::string proposed = folder + "/report.bin";
    const std::string saveIn = "Save as (a name in " + folder + ", or an absolute path; empty to cancel): ";
    // 4294967297 is 2^32 + 1 and would wrap to row 1 in 32 bits; it must be refused, and the 1
    // typed after it gives row 0. Blanks around a row number are ignored, but a folder made of
    // blanks is taken literally and refused. A separator after a folder is dropped from the
    // answer, yet after a plain file it does not make the file a folder.
    const Case cases[] = {
        {"folder", Kind::DirectoryPicker, "Pick", folder + "\n", true, folder, -1, {"[] Pick\n", "Folder (empty to cancel): "}},
        {"folder with its separator", Kind::DirectoryPicker, "Pick", folder + "/\n", true, folder, -1, {}},
        {"a file as a folder", Kind::DirectoryPicker, "Pick", dir.File("plain.txt") + "/\n\n", false, "", -1,
         {"Not an existing folder: " + dir.File("plain.txt") + "/\n"}},
        {"a missing folder, then one", Kind::DirectoryPicker, "Pick", missing + "\n" + folder + "\n", true, folder, -1,
         {"Not an existing folder: " + missing + "\n"}},
        {"a relative name", Kind::DirectoryPicker, "Pick", "folder \xC3\xB6\n\n", false, "", -1,
         {"Not an existing folder: folder \xC3\xB6\n"}},
        {"blanks", Kind::DirectoryPicker, "Pick", "   \n\n", false, "", -1, {"Not an existing folder:    \n"}},
        {"a file", Kind::DirectoryPicker, "Pick", dir.File("plain.txt") + "\n\n", false, "", -1, {}},
        {"the input ends", Kind::DirectoryPicker, "Pick", "", false, "", -1, {}},
        {"a name in the proposed folder", Kind::SaveFileDialog, proposed, "other.bin\n", true, folder + "/other.bin",
         -1, {"[] report.bin\n", saveIn}},
        {"the proposed name typed", Kind::SaveFileDialog, proposed, "report.bin\n", true, proposed, -1, {}},
        {"an absolute path", Kind::SaveFileDialog, proposed, dir.File("out.bin") + "\n", true, dir.File("out.bin"),
         -1, {}},
        {"a missing folder, then a name", Kind::SaveFileDialog, proposed, missing + "/x.bin\nx.bin\n", true,
         folder + "/x.bin", -1, {"Not a file in an existing folder: " + missing + "/x.bin\n"}},
        {"a relative path", Kind::SaveFileDialog, proposed, "sub/x.bin\n\n", false, "", -1,
         {"Not a file in an existing folder: sub/x.bin\n"}},
        {"dots", Kind::SaveFileDialog, proposed, ".\n..\n\n", false, "", -1, {}},
        {"a folder", Kind::SaveFileDialog, proposed, folder + "\n" + folder + "/\n\n", false, "", -1, {}},
        {"a file as a folder", Kind::SaveFileDialog, proposed, dir.File("plain.txt") + "/x\n\n", false, "", -1, {}},
        {"cancelled", Kind::SaveFileDialog, proposed, "\n", false, "", -1, {}},
        {"a name without a proposed folder", Kind::SaveFileDialog, "report.bin",
         "x.bin\n" + dir.File("x.bin") + "\n", true, dir.File("x.bin"), -1,
         {"Save as (an absolute path; empty to cancel): ", "Not a file in an existing folder: x.bin\n"}},
        {"a row", Kind::ListChoice, "Pick one", "2\n", true, "", 1, {"1: | a\n2: | b\n3: | c\n"}},
        {"a row in blanks", Kind::ListChoice, "Pick one", " 3 \n", true, "", 2, {}},
        {"none", Kind::ListChoice, "Pick one", "ok\n", true, "", -1, {}},
        {"a row past 2^32", Kind::ListChoice, "Pick one", "4294967297\n1\n", true, "", 0,
         {"Not a row of the list: 4294967297\n"}},
        {"rows outside the list", Kind::ListChoice, "Pick one", "0\n4\n-1\n1.5\n+1\nx\n\n", false, "", -1, {}},
        {"yes", Kind::YesNoBox, "Go on?", "y\n", true, "", -1, {"Yes/No? "}},
        {"no", Kind::YesNoBox, "Go on?", "n\n", false, "", -1, {}},
        {"no answer", Kind::YesNoBox, "Go on?", "", false, "", -1, {}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        TypedInput typed;
        typed.Type(c.typed);
        // Ends the input before the dialog asks, so a dialog that wants more lines than the case
        // provides is cancelled instead of blocking the test.
        typed.End();
        // The title stays empty, which is why the expected output begins with "[] ". The rows are
        // set for every kind, though only the list choice shows them.
        UserInterface::Request request;
        request.kind = c.kind;
        request.text = KorvexTest::W(c.text);
        request.rows = rows;
        std::ostringstream out;
        const UserInterface::Answer answer = UserInterface::AskOnConsole(request, typed.Input(), out);
        EXPECT_EQ(answer.accepted, c.accepted) << out.str();
        EXPECT_EQ(KorvexTest::N(answer.path), c.path) << out.str();
        EXPECT_EQ(answer.row, c.row) << out.str();
        size_t at = 0;
        for (const std::string& shown : c.shown)
        {
            // Each search starts where the previous text was found, which enforces the order. Once
            // one is missing, the position is npos and the later ones fail too.
            at = out.str().find(shown, at);
            EXPECT_NE(at, std::string::npos) << shown << " in\n" << out.str();
        }
        // The dialog's first line proposes the file's name; its folder shows only where a
        // name goes.
        if (c.kind == Kind::SaveFileDialog)
        {
            // rfind with position 0 can match only at the start, so this is a prefix test. For a
            // name without a slash, npos + 1 wraps to 0 and substr keeps the whole name.
            EXPECT_EQ(out.str().rfind("[] " + c.text.substr(c.text.rfind('/') + 1) + "\n", 0), 0u) << out.str();
        }
    }
}

// A line too long for any answer is skipped whole and asked again; a last line without its
// line feed still counts, and a carriage return before a line feed is no part of the line.
TEST_F(DialogsTest, TheConsoleReadsLinesAsTheUserEndsThem)
{
    TypedInput typed;
    typed.Type(std::string(ConsoleInput::MaxLineBytes + 10, 'x') + "\nshort\r\nlast");
    typed.End();
    std::string line;
    // The long line must be consumed up to its line feed; otherwise its remaining bytes would come
    // back as the next line instead of "short".
    EXPECT_EQ(typed.Input().ReadLine(line), ConsoleInput::Read::TooLong);
    EXPECT_EQ(typed.Input().ReadLine(line), ConsoleInput::Read::Line);
    EXPECT_EQ(line, "short");
    EXPECT_EQ(typed.Input().ReadLine(line), ConsoleInput::Read::Line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(typed.Input().ReadLine(line), ConsoleInput::Read::End);
}

// The host is asked to stop while each of its dialogs waits on the console: the dialog is
// answered as its user's cancel at once, and a line typed afterwards is taken by nobody (it
// stays in the input), also by a dialog asked after the cancel.
TEST_F(DialogsTest, ACancelledConsoleAnswersTheWaitingDialogAsCancelledAndTakesNoLaterLine)
{
    KorvexTest::TempDir dir;
    // The end of each dialog's prompt. Seeing it in the output tells the test that the dialog has
    // asked and is about to wait for a line.
    const std::pair<Kind, std::string> prompts[] = {
        {Kind::YesNoBox, "Yes/No? "},
        {Kind::DirectoryPicker, "Folder (empty to cancel): "},
        {Kind::SaveFileDialog, "; empty to cancel): "},
        {Kind::ListChoice, "empty to cancel: "},
    };
    for (const auto& [kind, prompt] : prompts)
    {
        SCOPED_TRACE(prompt);
        TypedInput typed;
        WatchedOutput watched;
        std::ostream out(&watched);
        UserInterface::Request request;
        request.kind = kind;
        request.text = KorvexTest::W(dir.File("report.bin"));
        request.rows = {{L"a"}};
        // Starts with the opposite of a cancelled answer in each member, so the checks pass only
        // if the dialog really returned one.
        UserInterface::Answer answer{true, L"unchanged", 5};
        std::thread asking([&] { answer = UserInterface::AskOnConsole(request, typed.Input(), out); });
        // Only an EXPECT, because leaving the function while the thread is still joinable would
        // terminate the process. The cancel and the join below run either way.
        EXPECT_TRUE(watched.WaitFor(prompt)) << watched.Text();
        typed.Input().Cancel();
        // The write end is open and nothing has been typed, so the cancel alone can end the
        // dialog. The join must also come before the answer is read, since the thread writes it.
        asking.join();
        EXPECT_FALSE(answer.accepted);
        EXPECT_EQ(answer.path, L"");
        EXPECT_EQ(answer.row, -1);
        typed.Type("y\n");
        std::ostringstream later;
        // The cancel is lasting: a new dialog and a login on the same input are answered as
        // closed, although a full line is ready. The bytes left at the end show that neither of
        // them read any of it.
        EXPECT_FALSE(UserInterface::AskOnConsole(request, typed.Input(), later).accepted);
        UserInterface::CredentialsRequest login;
        EXPECT_EQ(UserInterface::AskCredentialsOnConsole(login, typed.Input(), later).ending,
                  UserInterface::Ending::CloseButton);
        EXPECT_EQ(typed.Left(), "y\n");
    }
}

TEST_F(DialogsTest, TheConsolesLoginTakesTwoLinesOrCloses)
{
    struct Case
    {
        std::string typed;
        UserInterface::Ending ending;
        std::wstring input;
    };
    // The result joins user name and password with a tab, so a tab typed in the name is removed:
    // "me\tx" and "secret" give "mex\tsecret". If the input ends before the second line, the login
    // closes and the name already typed is not returned.
    const Case cases[] = {
        {"me\tx\nsecret\r\n", UserInterface::Ending::OkButton, L"mex\tsecret"},
        {"me\n", UserInterface::Ending::CloseButton, L""},
        {"", UserInterface::Ending::CloseButton, L""},
    };
    for (const Case& c : cases)
    {
        TypedInput typed;
        typed.Type(c.typed);
        typed.End();
        std::ostringstream out;
        UserInterface::CredentialsRequest login;
        login.userCaption = L"User";
        login.passwordCaption = L"Password";
        const UserInterface::CredentialsInput input = UserInterface::AskCredentialsOnConsole(login, typed.Input(), out);
        EXPECT_EQ(input.ending, c.ending) << c.typed;
        EXPECT_EQ(input.typed, c.input) << c.typed;
    }
}
} // namespace
