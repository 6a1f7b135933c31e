// The engine layer's values, process messages, command line and tasks.
#include "platform/CefCommandLine.h"
#include "platform/CefProcessMessage.h"
#include "platform/CefTask.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace
{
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
    EXPECT_EQ(list->GetType(9), VTYPE_INVALID);
    EXPECT_FALSE(list->GetDictionary(2));

    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    EXPECT_EQ(dictionary->GetDouble("absent"), 0.0);
    EXPECT_FALSE(dictionary->HasKey("absent"));
}

TEST(CefValuesTest, MessagesCrossTheWireWhole)
{
    CefRefPtr<CefProcessMessage> message = CefProcessMessage::Create("js_callback");
    CefRefPtr<CefListValue> arguments = message->GetArgumentList();
    arguments->SetInt(0, 42);
    arguments->SetBool(1, true);
    arguments->SetDouble(2, 2.5);
    const char bytes[] = {0, 1, 2, static_cast<char>(255)};
    arguments->SetBinary(3, CefBinaryValue::Create(bytes, sizeof bytes));
    CefRefPtr<CefDictionaryValue> dictionary = CefDictionaryValue::Create();
    dictionary->SetString("name", "Zdeněk");
    CefRefPtr<CefListValue> inner = CefListValue::Create();
    inner->SetInt(1, 7);
    dictionary->SetList("items", inner);
    arguments->SetDictionary(5, dictionary); // item 4 stays unset

    CefRefPtr<CefProcessMessage> copy = message->Copy();
    EXPECT_EQ(copy->GetName(), "js_callback");
    CefRefPtr<CefListValue> read = copy->GetArgumentList();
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
    ASSERT_EQ(line->GetSwitches().size(), 4u);
    EXPECT_EQ(line->GetSwitches().back().first, "enable-html-drag-drop");
}

TEST(CefTaskTest, BackgroundTasksRunInOrderOnOneNamedThread)
{
    CefRefPtr<CefThread> thread = CefThread::CreateThread("ViewshellTest");
    std::vector<int> order;
    std::promise<void> done;
    for (int i = 0; i < 5; ++i)
        thread->GetTaskRunner()->PostTask(CefCreateClosureTask([&order, i] { order.push_back(i); }));
    thread->GetTaskRunner()->PostTask(CefCreateClosureTask([&done] { done.set_value(); }));
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    thread->Stop();
    EXPECT_EQ(order, std::vector<int>({0, 1, 2, 3, 4}));
    EXPECT_FALSE(thread->GetTaskRunner()->PostTask(CefCreateClosureTask([] {})));
}

TEST(CefTaskTest, UiTasksRunOnTheMainContextAndDelayedOnesLater)
{
    CefTaskDetail::SetUiThread();
    EXPECT_TRUE(CefCurrentlyOn(TID_UI));
    std::vector<std::string> ran;
    CefPostDelayedTask(TID_UI, CefCreateClosureTask([&ran] { ran.push_back("delayed"); }), 50);
    std::thread([&ran] {
        EXPECT_FALSE(CefCurrentlyOn(TID_UI));
        CefPostTask(TID_UI, CefCreateClosureTask([&ran] { ran.push_back("posted"); }));
    }).join();
    const gint64 end = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    while (ran.size() < 2 && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, TRUE);
    EXPECT_EQ(ran, std::vector<std::string>({"posted", "delayed"}));
}
} // namespace
