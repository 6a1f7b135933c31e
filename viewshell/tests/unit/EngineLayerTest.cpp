// The engine layer's values, process messages, command line, tasks, and the stream the
// engine reads a resource handler's body through.
#include "platform/CefClient.h"
#include "platform/CefCommandLine.h"
#include "platform/CefHandlerStream.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefRequest.h"
#include "platform/CefTask.h"

#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <future>
#include <memory>
#include <string>

namespace
{
// Writing item 2 of an empty list grows it to three, leaving items 0 and 1 in place but unset. The
// getters report neither a missing item nor a wrong kind: they give zero, false, an empty text or
// a null reference, so a caller that must tell these apart has to ask GetType, GetSize or HasKey.
TEST(CefValuesTest, UnsetAndMismatchedItemsReadAsNothing)
{
    CefRefPtr<CefListValue> list = CefListValue::Create();
    list->SetString(2, "text");
    EXPECT_EQ(list->GetSize(), 3u);
    EXPECT_EQ(list->GetType(0), VTYPE_NULL);
    EXPECT_EQ(list->GetInt(0), 0);
    EXPECT_FALSE(list->GetBool(1));
    EXPECT_EQ(list->GetString(1), "");
    EXPECT_EQ(list->GetInt(2), 0) << "a text is no integer";
    EXPECT_EQ(list->GetString(9), "");
    // Unset and out of range differ: item 0 lies inside the list and is VTYPE_NULL, item 9 lies
    // past its end and is VTYPE_INVALID.
    EXPECT_EQ(list->GetType(9), VTYPE_INVALID);
    // A container getter on a text gives a null reference, so its result needs a check before use.
    EXPECT_FALSE(list->GetDictionary(2));

    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    EXPECT_EQ(dictionary->GetDouble("absent"), 0.0);
    EXPECT_FALSE(dictionary->HasKey("absent"));
}

// Builds a message with each kind of item, one gap and two levels of nesting, then reads
// everything back from Copy(), which stands here for the trip between processes.
TEST(CefValuesTest, MessagesCrossTheWireWhole)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("js_callback");
    // The list is the message's own and not a snapshot: what is set through it from here on shows
    // up in the copy.
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    arguments->SetInt(0, 42);
    arguments->SetBool(1, true);
    arguments->SetDouble(2, 2.5);
    // The NUL at the front makes any length taken by strlen come out as 0, so the size is passed
    // on. The cast is needed where char is signed, since 255 in braces would be a narrowing
    // conversion.
    const char bytes[] = {0, 1, 2, static_cast<char>(255)};
    arguments->SetBinary(3, CefBinaryValue::Create(bytes, sizeof bytes));
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetString("name", "Zdeněk");
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    // Only item 1 is set, so the inner list has two items, the first unset; the size of 2 checked
    // below shows that gaps survive in nested lists too.
    inner->SetInt(1, 7);
    dictionary->SetList("items", inner);
    arguments->SetDictionary(5, dictionary); // item 4 stays unset

    CefRefPtr<CefProcessMessage> copy = message->Copy();
    EXPECT_EQ(copy->GetName(), "js_callback");
    CefRefPtr<CefListValue> read = copy->GetArgumentList();
    // The highest item set is 5, which makes six. The assertion stops the test early, as the lines
    // below read by position.
    ASSERT_EQ(read->GetSize(), 6u);
    EXPECT_EQ(read->GetInt(0), 42);
    EXPECT_TRUE(read->GetBool(1));
    EXPECT_EQ(read->GetDouble(2), 2.5);
    ASSERT_TRUE(read->GetBinary(3));
    EXPECT_EQ(read->GetBinary(3)->GetBytes(), std::string(bytes, sizeof bytes));
    EXPECT_EQ(read->GetType(4), VTYPE_NULL);
    EXPECT_EQ(read->GetDictionary(5)->GetString("name"), "Zdeněk");
    EXPECT_EQ(read->GetDictionary(5)->GetList("items")->GetSize(), 2u);
    EXPECT_EQ(read->GetDictionary(5)->GetList("items")->GetInt(1), 7);
}

// Texts a page can make that the wire's text kind cannot hold (a NUL, bytes that are no
// UTF-8, a lone surrogate as the engine hands it over) cross unchanged, as values, as keys
// and inside lists, beside texts that it can hold.
TEST(CefValuesTest, EveryTextCrossesTheWireUnchanged)
{
    // The explicit lengths keep the NULs: built from the literal alone, "a\0b" would end after
    // "a". The three bytes ed a0 80 are U+D800 in the three-byte form, which valid UTF-8 excludes.
    const std::string texts[] = {"", "plain", "Zden\xc4\x9bk", std::string("a\0b", 3), std::string("\0", 1),
                                 "\xff.bin", "\xed\xa0\x80", std::string("tail\0", 5)};
    for (const std::string& text : texts)
    {
        CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("config");
        CefRefPtr<CefListValue> arguments = message->GetArgumentList();
        arguments->SetString(0, text);
        CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
        dictionary->SetString(text, text);
        dictionary->SetString("plain key", "v");
        arguments->SetDictionary(1, dictionary);
        CefRefPtr<CefListValue> list = CefListValue::Create();
        list->SetString(0, text);
        arguments->SetList(2, list);

        CefRefPtr<CefListValue> read = message->Copy()->GetArgumentList();
        EXPECT_EQ(read->GetType(0), VTYPE_STRING);
        EXPECT_EQ(read->GetString(0), text);
        CefRefPtr<CefDictionaryValue> keyed = read->GetDictionary(1);
        ASSERT_TRUE(keyed);
        CefDictionaryValue::KeyList keys;
        keyed->GetKeys(keys);
        // No text in the table equals "plain key", so two keys must come back, the empty text
        // counting as a key like the others. One key would mean that a name was lost, three that a
        // changed name had been added.
        EXPECT_EQ(keys.size(), 2u);
        EXPECT_EQ(keyed->GetType(text), VTYPE_STRING);
        EXPECT_EQ(keyed->GetString(text), text);
        EXPECT_EQ(keyed->GetString("plain key"), "v");
        EXPECT_EQ(read->GetList(2)->GetString(0), text);
    }
}

// A page's request field reaches the handlers as the page wrote it, whatever the engine
// added on the way.
TEST(CefRequestTest, FieldsArriveAsThePageWroteThem)
{
    // Worked through for the third case: the page's two bytes C3 A9 were each taken for a
    // character, U+00C3 and U+00A9, and each was written as two bytes, C3 83 and C2 A9. Undoing it
    // turns every such pair back into one byte. A field holding some other form comes back as it
    // was.
    const struct
    {
        std::string engine;
        std::string written;
    } cases[] = {
        {"attachment; filename=\"a.pdf\"", "attachment; filename=\"a.pdf\""},
        {"", ""},
        // "caf\u00e9" the page set, as the engine hands it over.
        {"filename=\"caf\xC3\x83\xC2\xA9.pdf\"", "filename=\"caf\xC3\xA9.pdf\""},
        // A byte of its own (U+00FF) and the highest and lowest of the two-byte range.
        {"\xC3\xBF\xC2\x80", "\xFF\x80"},
        // No such form: a character above U+00FF, a stray byte, a sequence cut short.
        {"\xC5\xA1roub", "\xC5\xA1roub"},
        {"caf\xE9", "caf\xE9"},
        {"a\xC3", "a\xC3"},
        {"\xC3\x28", "\xC3\x28"},
        {"\xE2\x82\xAC", "\xE2\x82\xAC"},
    };
    for (const auto& entry : cases)
        EXPECT_EQ(CefRequest::FieldAsWritten(entry.engine), entry.written) << entry.engine;
}

// The first entry of argv is the program and counts neither as a switch nor as an argument. Names
// are asked for without their dashes, and "--x=" is a switch whose value is empty.
TEST(CefCommandLineTest, SwitchesKeepTheirOrderAndValues)
{
    const char* argv[] = {"program", "--disable-gpu", "page", "--lang=de", "--x="};
    CefRefPtr<CefCommandLine> line = CefCommandLine::CreateCommandLine();
    line->InitFromArgv(5, argv);
    line->AppendSwitch("enable-html-drag-drop");
    EXPECT_TRUE(line->HasSwitch("disable-gpu"));
    EXPECT_EQ(line->GetSwitchValue("lang"), "de");
    EXPECT_EQ(line->GetSwitchValue("x"), "");
    EXPECT_EQ(line->GetArguments(), std::vector<std::string>({"page"}));
    // Three switches from argv and the appended one, which comes last.
    ASSERT_EQ(line->GetSwitches().size(), 4u);
    EXPECT_EQ(line->GetSwitches().back().first, "enable-html-drag-drop");
}

TEST(CefTaskTest, BackgroundTasksRunInOrderOnOneNamedThread)
{
    CefRefPtr<CefThread> thread = CefThread::CreateThread("ViewshellTest");
    // Filled without a lock: only tasks of the one thread write it, and the test reads it after
    // Stop().
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 5; ++i)
        thread->GetTaskRunner()->PostTask(CefCreateClosureTask([&order, i] { order.push_back(i); }));
    // Posted behind the five others, so when the promise is fulfilled they have run, provided the
    // order holds.
    thread->GetTaskRunner()->PostTask(CefCreateClosureTask([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    thread->Stop();
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
    // A stopped thread's runner refuses the task and says so by its result.
    EXPECT_FALSE(thread->GetTaskRunner()->PostTask(CefCreateClosureTask([] {})));
}

TEST(CefTaskTest, UiTasksRunOnTheMainContextAndDelayedOnesLater)
{
    // Makes the calling thread the one that TID_UI means; the checks and the posts below rest on
    // it.
    CefTaskDetail::SetUiThread();
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    // Shared with the tasks, which a context iterated after a failed test may still run.
    struct Runs
    {
        std::vector<std::string> names;
        gint64 delayedAt = 0;
    };
    auto runs = std::make_shared<Runs>();
    // Taken before the post, so the time measured can't come out shorter than the delay because of
    // a late start.
    const gint64 posted = g_get_monotonic_time();
    CefPostDelayedTask(TID_UI, CefCreateClosureTask([runs] {
                           runs->names.push_back("delayed");
                           runs->delayedAt = g_get_monotonic_time();
                       }),
                       50);
    // Posts from a thread that isn't the UI thread and joins it at once, so both tasks are posted
    // before the loop below begins to run them.
    std::thread([runs] {
        EXPECT_FALSE(CefCurrentlyOn(TID_UI));
        CefPostTask(TID_UI, CefCreateClosureTask([runs] { runs->names.push_back("posted"); }));
    }).join();
    const gint64 end = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (runs->names.size() < 2 && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    // Both on this thread; the delayed one not before its time. (Which comes first is the
    // machine's: a loaded one may reach the loop after both are due.)
    std::vector<std::string> names = runs->names;
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, std::vector<std::string>({"delayed", "posted"}));
    // The delay was given as 50 milliseconds and the monotonic clock counts microseconds. A task
    // that did not run leaves delayedAt at 0, which fails here as well.
    EXPECT_GE(runs->delayedAt - posted, 50 * 1000);
}
} // namespace

namespace
{
// A body the test hands over piece by piece; a read with nothing there waits for it.
class PiecesHandler : public CefResourceHandler
{
public:
    bool Open(CefRefPtr<CefRequest>, bool& handleRequest, CefRefPtr<CefCallback>) override
    {
        handleRequest = true;
        return true;
    }
    // A length of -1 tells the reader nothing about the size, so it has to read until the handler
    // reports the end.
    void GetResponseHeaders(CefRefPtr<CefResponse>, int64_t& length, CefString&) override { length = -1; }
    // Reports an end without bytes, so that a body can arrive through ReadResponse alone.
    bool Read(void*, int, int& bytesRead) override
    {
        bytesRead = 0;
        return false;
    }
    // Has three outcomes: true with bytes; true with none and the callback kept, which means wait;
    // false with none, which is the end. One call serves from one piece only and doesn't join two.
    bool ReadResponse(void* dataOut, int bytesToRead, int& bytesRead, CefRefPtr<CefCallback> callback) override
    {
        bytesRead = 0;
        if (!m_pieces.empty())
        {
            std::string& piece = m_pieces.front();
            bytesRead = std::min(bytesToRead, static_cast<int>(piece.size()));
            std::memcpy(dataOut, piece.data(), static_cast<size_t>(bytesRead));
            piece.erase(0, static_cast<size_t>(bytesRead));
            // An emptied piece has to go: left in front, it would make the next call return true
            // with 0 bytes and no callback kept, and that read would not be woken.
            if (piece.empty())
                m_pieces.pop_front();
            return true;
        }
        // Looked at after the pieces, so whatever was given before End() is still delivered.
        if (m_ended)
            return false;
        // There is one slot, so the handler can wake one waiting read at a time.
        m_waiting = callback;
        return true;
    }
    void Cancel() override { ++cancels; }

    void Give(const std::string& piece)
    {
        // Queued before waking, so that a read made from within Continue() already finds the
        // piece.
        m_pieces.push_back(piece);
        Wake();
    }
    void End()
    {
        m_ended = true;
        Wake();
    }
    void GiveUp()
    {
        // Does nothing unless a read is waiting, so a test must first start one and see that it
        // has not ended.
        if (m_waiting)
            m_waiting->Cancel();
    }

    int cancels = 0;

private:
    void Wake()
    {
        // The local reference keeps the callback alive while the member is cleared. Clearing comes
        // first because Continue() may lead to another ReadResponse that stores a new callback,
        // which clearing afterwards would throw away.
        if (CefRefPtr<CefCallback> waiting = m_waiting)
        {
            m_waiting = nullptr;
            waiting->Continue();
        }
    }

    std::deque<std::string> m_pieces;
    bool m_ended = false;
    CefRefPtr<CefCallback> m_waiting;
};

// One asynchronous read of the stream as the engine makes it.
class StreamRead
{
public:
    StreamRead(GInputStream* stream, GCancellable* cancellable = nullptr)
    {
        // The operation keeps pointers to this object and its buffer, so the object must stay
        // where it is until Done has run.
        g_input_stream_read_async(stream, m_buffer, sizeof m_buffer, G_PRIORITY_DEFAULT, cancellable, &StreamRead::Done,
                                  this);
    }
    ~StreamRead()
    {
        // The read must be over before its buffer goes.
        Finish();
        g_clear_error(&m_error);
    }

    // Runs what is ready on the main context; whether the read has ended.
    bool Ended()
    {
        while (g_main_context_iteration(nullptr, FALSE))
        {
        }
        return m_ended;
    }
    // Waits for the read's end (bounded): the bytes, or "error <domain> <code>".
    std::string Finish()
    {
        const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
        while (!m_ended && g_get_monotonic_time() < end)
            g_main_context_iteration(nullptr, TRUE);
        if (!m_ended)
            return "still reading";
        // Finish tells two kinds of error apart: GLib's own I/O domain reads "io", any other
        // domain "net".
        if (m_error != nullptr)
            return std::string("error ") + (m_error->domain == G_IO_ERROR ? "io " : "net ") +
                   std::to_string(m_error->code);
        return std::string(m_buffer, static_cast<size_t>(m_read));
    }

private:
    static void Done(GObject* source, GAsyncResult* result, gpointer data)
    {
        auto* read = static_cast<StreamRead*>(data);
        read->m_read = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &read->m_error);
        read->m_ended = true;
    }

    // Four bytes, so that a piece of six needs two reads.
    char m_buffer[4];
    gssize m_read = 0;
    GError* m_error = nullptr;
    bool m_ended = false;
};

class HandlerStreamTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Comes before the stream is made, so that the thread running the test already counts as
        // the UI thread.
        CefTaskDetail::SetUiThread();
        m_stream = CefEngineDetail::NewHandlerStream(m_handler);
    }
    void TearDown() override { g_object_unref(m_stream); }

    CefRefPtr<PiecesHandler> m_handler{new PiecesHandler()};
    GInputStream* m_stream = nullptr;
};

// "abcdef" against a buffer of four gives "abcd" and then "ef". Each temporary StreamRead is
// finished and destroyed within its own statement, so two reads never overlap on the stream.
TEST_F(HandlerStreamTest, ReadsGetTheBytesThereAndWaitForTheRest)
{
    m_handler->Give("abcdef");
    EXPECT_EQ(StreamRead(m_stream).Finish(), "abcd") << "as much as the read asks for";
    EXPECT_EQ(StreamRead(m_stream).Finish(), "ef");
    {
        StreamRead waiting(m_stream);
        EXPECT_FALSE(waiting.Ended()) << "nothing there: the read waits";
        m_handler->Give("gh");
        EXPECT_EQ(waiting.Finish(), "gh");
    }
    {
        StreamRead last(m_stream);
        EXPECT_FALSE(last.Ended());
        m_handler->End();
        EXPECT_EQ(last.Finish(), "");
    }
    EXPECT_EQ(StreamRead(m_stream).Finish(), "") << "the end stays the end";
    EXPECT_TRUE(g_input_stream_close(m_stream, nullptr, nullptr));
    // The body was read to its end, so closing has nothing left to cancel.
    EXPECT_EQ(m_handler->cancels, 0);
}

TEST_F(HandlerStreamTest, AHandlerThatGivesUpFailsTheRead)
{
    StreamRead waiting(m_stream);
    EXPECT_FALSE(waiting.Ended());
    m_handler->GiveUp();
    EXPECT_EQ(waiting.Finish(), "error net " + std::to_string(ERR_ABORTED));
    // The failure stays with the stream: a new read fails the same way instead of waiting.
    EXPECT_EQ(StreamRead(m_stream).Finish(), "error net " + std::to_string(ERR_ABORTED));
}

TEST_F(HandlerStreamTest, TheEngineStoppingCancelsTheHandlerOnce)
{
    GCancellable* cancellable = g_cancellable_new();
    {
        StreamRead waiting(m_stream, cancellable);
        EXPECT_FALSE(waiting.Ended());
        g_cancellable_cancel(cancellable);
        EXPECT_EQ(waiting.Finish(), "error io " + std::to_string(G_IO_ERROR_CANCELLED));
    }
    g_object_unref(cancellable);
    // The cancelled read reaches the handler as one Cancel(). The handler still holds that read's
    // callback, so the piece given next wakes a read that is already over.
    EXPECT_EQ(m_handler->cancels, 1);
    // A late piece finds no read; closing cancels nothing more.
    m_handler->Give("late");
    EXPECT_TRUE(g_input_stream_close(m_stream, nullptr, nullptr));
    EXPECT_EQ(m_handler->cancels, 1);
}

// Bytes have been read but no end was reported, so closing counts as breaking off; after a
// reported end it does not.
TEST_F(HandlerStreamTest, ClosingBeforeTheEndCancelsTheHandler)
{
    m_handler->Give("ab");
    EXPECT_EQ(StreamRead(m_stream).Finish(), "ab");
    EXPECT_TRUE(g_input_stream_close(m_stream, nullptr, nullptr));
    EXPECT_EQ(m_handler->cancels, 1);
}
} // namespace
