// The add-on and handler adapters of a managed host, on the library's side: the folder run
// handed to the host with its log lines, main-thread messages the library leaves to the
// host, the attribute adapter's user data, and the element adapter's list, delete and
// feature functions. The host is a set of plain functions that record what they are handed.
#include "DLLExport/AddonCS.h"
#include "DLLExport/CommonExports.h"
#include "DLLExport/CompletionExports.h"
#include "DLLExport/FlatUserData.h"
#include "DLLExport/HTTPServerExports.h"
#include "DLLExport/HandlerAdaptersCS.h"
#include "Addon/UndoableOperation.h"
#include "model/KorvexUserData.h"
#include "platform/SystemStrings.h"

#include "AddonTestFixture.h"
#include "LoggerTestAccess.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// What the host's functions were handed, in order.
std::vector<std::string> g_calls;

std::string Item(StringVector* ids, int32_t index)
{
    char16_t* text = StringVector_Get(ids, index);
    std::string item;
    for (const char16_t* unit = text; unit != nullptr && *unit != 0; ++unit)
        item += static_cast<char>(*unit);
    SysFreeString(text);
    return item;
}

std::string Items(StringVector* ids)
{
    std::string items;
    for (int32_t i = 0; i < StringVector_GetSize(ids); ++i)
        items += (i == 0 ? "" : ",") + Item(ids, i);
    return items;
}

class AddonCSTest : public ServerTest::AddonTest
{
protected:
    void SetUp() override
    {
        AddonTest::SetUp();
        g_calls.clear();
    }

    static std::unique_ptr<AddonCS> Make(const AddonCS::Callbacks& callbacks)
    {
        return std::make_unique<AddonCS>(false, false, 0, KXVersion(1, 2, 3, "01.02.2026"), callbacks);
    }
};

// The log lines of the folder run, from the adapter's name on.
std::vector<std::string> FolderRunLines(const std::string& log)
{
    const std::string marker = "AddonCS::DoProcessFilesOfDirectory";
    std::vector<std::string> lines;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line))
    {
        const size_t at = line.find(marker);
        if (at != std::string::npos)
            lines.push_back(line.substr(at));
    }
    return lines;
}

struct FolderCase
{
    const char* name;
    decltype(AddonCS::Callbacks::processDirectory) processDirectory;
    bool result;
    std::wstring text;
    std::vector<std::string> lines;
};

// The host's folder run: its completion's code decides, and each run logs where it is.
TEST_F(AddonCSTest, FolderRunsLogTheirStepsAndTheHostsCode)
{
    const FolderCase cases[] = {
        {"no host function", nullptr, false, L"",
         {"AddonCS::DoProcessFilesOfDirectory", "AddonCS::DoProcessFilesOfDirectory false"}},
        {"completed with 0",
         [](const char16_t*, int32_t id, void*) { CompleteCallback_String(id, 0, u"done"); }, true, L"done",
         {"AddonCS::DoProcessFilesOfDirectory", "AddonCS::DoProcessFilesOfDirectory 1",
          "AddonCS::DoProcessFilesOfDirectory 2", "AddonCS::DoProcessFilesOfDirectory res 0"}},
        {"completed with 5",
         [](const char16_t*, int32_t id, void*) { CompleteCallback_String(id, 5, u"bad"); }, false, L"bad",
         {"AddonCS::DoProcessFilesOfDirectory", "AddonCS::DoProcessFilesOfDirectory 1",
          "AddonCS::DoProcessFilesOfDirectory 2", "AddonCS::DoProcessFilesOfDirectory res 5"}},
    };
    for (const FolderCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        AddonCS::Callbacks callbacks;
        callbacks.processDirectory = c.processDirectory;
        std::unique_ptr<AddonCS> addon = Make(callbacks);
        LoggerTestAccess::CaptureConsole();
        std::wstring text;
        EXPECT_EQ(addon->ProcessFilesOfDirectory(KorvexTest::W(m_dir.File("folder")), text, nullptr), c.result);
        const std::string log = LoggerTestAccess::Console();
        LoggerTestAccess::Drop();
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(FolderRunLines(log), c.lines) << log;
    }
}

// The host's answer to a main-thread message the library does not handle itself, or the
// adapter's own -100000 when the host has no function for them.
TEST_F(AddonCSTest, MessagesLeftToTheHostGetItsAnswerOrMinusOneHundredThousand)
{
    struct OpenAddonCS : AddonCS
    {
        using AddonCS::AddonCS;
        using AddonCS::HandleCustomUserMessage;
    };
    const struct
    {
        const char* name;
        decltype(AddonCS::Callbacks::customMessage) customMessage;
        int result;
        std::vector<std::string> calls;
    } cases[] = {
        {"no host function", nullptr, -100000, {}},
        {"the host's function",
         [](int32_t message, int32_t value, void* data)
         {
             g_calls.push_back(std::to_string(message) + " " + std::to_string(value) + " " +
                               static_cast<const char*>(data));
             return 7;
         },
         7,
         {"20 3 data"}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        AddonCS::Callbacks callbacks;
        callbacks.customMessage = c.customMessage;
        OpenAddonCS addon(false, false, 0, KXVersion(1, 2, 3, "01.02.2026"), callbacks);
        char data[] = "data";
        EXPECT_EQ(addon.HandleCustomUserMessage(AddonBase::MessageExportRRFFile, 3, data), c.result);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// ---- Attributes --------------------------------------------------------------------------

int32_t FillUserData(int32_t type, const char* id, KorvexUserData* userData)
{
    g_calls.push_back("get " + std::to_string(type) + " " + id);
    return KorvexUserData_ReadFromMemory(
        userData, "<KorvexUserData><Properties><Unique><Manufacturer>Cement Co</Manufacturer></Unique>"
                  "</Properties></KorvexUserData>");
}

int32_t ReadUserData(int32_t type, const char* id, KorvexUserData* userData)
{
    std::string xml(static_cast<size_t>(KorvexUserData_Serialize(userData, nullptr, 0)), '\0');
    KorvexUserData_Serialize(userData, xml.data(), static_cast<int32_t>(xml.size()));
    g_calls.push_back("set " + std::to_string(type) + " " + id + " " + xml);
    return 3;
}

// The attribute adapter hands the host the document to fill or to read, and answers the
// host's code; without the host's function, -5.
TEST_F(AddonCSTest, AttributeUserDataGoesThroughTheHostsFunctions)
{
    // The document the host filled, as the library prints it.
    const std::string stored = "<KorvexUserData version=\"1.0\"><Properties><Unique><Manufacturer>Cement "
                               "Co</Manufacturer></Unique></Properties><CustomProperties /></KorvexUserData>";
    const struct
    {
        const char* name;
        bool hostFunctions;
        int getResult;
        int setResult;
        std::vector<std::string> calls;
    } cases[] = {
        {"the host's functions", true, 0, 3, {"get 14 7", "set 5 C1 " + stored}},
        {"no host functions", false, AttributeHandlerCS::ErrorNoCallback, AttributeHandlerCS::ErrorNoCallback, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        AddonCS::AttributeCallbacks callbacks;
        if (c.hostFunctions)
        {
            callbacks.getUserData = &FillUserData;
            callbacks.setUserData = &ReadUserData;
        }
        AttributeHandlerCS attributes(callbacks);
        KorvexUserData document;
        EXPECT_EQ(attributes.GetAttributeUserData(AttributeType_BuildingMaterial, "7", document), c.getResult);
        // The document the host filled is the one the library reads and hands on.
        std::string xml;
        document.Serialize(xml);
        EXPECT_EQ(xml == stored, c.hostFunctions) << xml;
        EXPECT_EQ(attributes.SetAttributeUserData(AttributeType_Sandwich, "C1", document), c.setResult);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// ---- Elements ----------------------------------------------------------------------------

void ListAll(int32_t type, StringVector* ids)
{
    g_calls.push_back("list " + std::to_string(type));
    StringVector_Append(ids, u"all");
}

void DeleteAll(int32_t type, StringVector* ids)
{
    g_calls.push_back("delete " + std::to_string(type) + " " + Items(ids));
}

// Every getter fills its record with the same features function: a host keeps one set per type.
void Fill(AddonCS::TypedRecord* record)
{
    record->features = [](int32_t type)
    {
        g_calls.push_back("features " + std::to_string(type));
        return type * 10;
    };
}

AddonCS::ElementCallbacks HostFunctions()
{
    AddonCS::ElementCallbacks callbacks;
    callbacks.list = &ListAll;
    callbacks.remove = &DeleteAll;
    for (auto& getter : callbacks.getters)
        getter = &Fill;
    return callbacks;
}

// Every typed handler asked for, so that the records hold the host's functions.
void FetchRecords(ElementHandlerCS& elements)
{
    elements.GetWallHandler();
    elements.GetSlabHandler();
    elements.GetRoofHandler();
    elements.GetShellHandler();
    elements.GetDoorHandler();
    elements.GetWindowHandler();
    elements.GetSkylightHandler();
    elements.GetLampHandler();
    elements.GetBeamHandler();
    elements.GetColumnHandler();
    elements.GetObjectHandler();
    elements.GetOpeningHandler();
    elements.GetZoneHandler();
}

// The host's functions for all types list and delete any type; features come from the
// type's record, and a type without one (a mesh) has none.
TEST_F(AddonCSTest, ElementsAreListedDeletedAndDescribedByTheHostsFunctions)
{
    const struct
    {
        const char* name;
        std::function<std::string(ElementHandlerCS&)> operation;
        std::string result;
        std::vector<std::string> calls;
    } cases[] = {
        {"list, function for all types",
         [](ElementHandlerCS& e)
         {
             std::vector<std::string> ids;
             e.ListElements(ElementTypeSlab, ids);
             return ids.empty() ? std::string("none") : ids.front() + " of " + std::to_string(ids.size());
         },
         "all of 1",
         {"list 2"}},
        {"delete, function for all types",
         [](ElementHandlerCS& e)
         {
             e.DeleteElements(ElementTypeZone, {"Z1", "Z2"});
             return std::string();
         },
         "",
         {"delete 18 Z1,Z2"}},
        {"features of every served type",
         [](ElementHandlerCS& e)
         {
             std::string features;
             for (const int type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 18})
                 features += std::to_string(e.GetFeatures(static_cast<TElementType>(type))) + " ";
             return features;
         },
         "10 20 30 40 50 60 70 80 90 100 110 120 180 ",
         {"features 1", "features 2", "features 3", "features 4", "features 5", "features 6", "features 7",
          "features 8", "features 9", "features 10", "features 11", "features 12", "features 18"}},
        {"features of a mesh",
         [](ElementHandlerCS& e) { return std::to_string(e.GetFeatures(static_cast<TElementType>(13))); }, "0",
         {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ElementHandlerCS elements(HostFunctions());
        FetchRecords(elements);
        g_calls.clear();
        EXPECT_EQ(c.operation(elements), c.result);
        EXPECT_EQ(g_calls, c.calls);
    }
}

// ---- What the host is lent for a call ----------------------------------------------------

using HostReports::Report;
using HostReports::TakeReports;

StringVector* g_keptIds = nullptr;

// A host that keeps the list it was lent and goes on using it once the call has returned: each
// use fails with its report and reaches nothing (the list the call filled keeps what the call
// gave it), also while the next call's list lies in the same memory.
TEST_F(AddonCSTest, AListKeptPastItsCallbackIsRefused)
{
    RegisterExceptionHandler(&Report);
    const std::string ended = "The string vector this handle names was lent to a call that has returned";
    AddonCS::ElementCallbacks callbacks;
    callbacks.list = [](int32_t, StringVector* ids)
    {
        StringVector_Append(ids, u"W1");
        g_keptIds = ids;
    };
    callbacks.remove = [](int32_t, StringVector* ids) { g_keptIds = ids; };
    ElementHandlerCS elements(callbacks);
    const struct
    {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"listed ids",
         [&]
         {
             std::vector<std::string> ids;
             elements.ListElements(ElementTypeWall, ids);
             EXPECT_EQ(ids, std::vector<std::string>{"W1"});
         }},
        {"ids to delete", [&] { elements.DeleteElements(ElementTypeWall, {"W1", "W2"}); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        c.call();
        StringVector* kept = g_keptIds;
        ASSERT_NE(kept, nullptr);
        std::vector<std::string> next;
        StringVector_Append(kept, u"late");
        EXPECT_EQ(StringVector_GetSize(kept), 0);
        EXPECT_EQ(StringVector_Get(kept, 0), nullptr);
        elements.ListElements(ElementTypeWall, next);
        EXPECT_EQ(next, std::vector<std::string>{"W1"}) << "nothing late in the next call's list";
        EXPECT_EQ(TakeReports(), std::vector<std::string>(3, ended));
    }
    RegisterExceptionHandler(nullptr);
}

// An operation of the model that counts its runs and its end.
class CountedOperation : public UndoableOperation
{
public:
    CountedOperation(int& performed, int& ended) : m_performed(performed), m_ended(ended) {}
    ~CountedOperation() override { ++m_ended; }
    void Perform() override { ++m_performed; }
    std::wstring GetName() override { return L"Move"; }

private:
    int& m_performed;
    int& m_ended;
};

UndoableOperation* g_keptOperation = nullptr;

// The host runs the operation it was handed, then runs it again or asks its name through the
// handle it kept: each late call is refused with its report; the operation ran once and ended
// once.
TEST_F(AddonCSTest, AnOperationUsedAfterItsRunIsRefused)
{
    RegisterExceptionHandler(&Report);
    AddonCS::Callbacks callbacks;
    callbacks.executeUndoable = [](UndoableOperation* operation)
    {
        g_keptOperation = operation;
        char16_t* name = UndoableOperation_GetName(operation);
        g_calls.push_back(name != nullptr ? "named" : "nameless");
        SysFreeString(name);
        UndoableOperation_PeformAndDelete(operation);
        return true;
    };
    std::unique_ptr<AddonCS> addon = Make(callbacks);
    int performed = 0;
    int ended = 0;
    addon->ExecuteUndoableOperation(new CountedOperation(performed, ended));
    EXPECT_EQ(g_calls, std::vector<std::string>{"named"});
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(TakeReports(), std::vector<std::string>());

    UndoableOperation_PeformAndDelete(g_keptOperation);
    EXPECT_EQ(UndoableOperation_GetName(g_keptOperation), nullptr);
    EXPECT_EQ(TakeReports(), std::vector<std::string>(2, "The operation this handle names was performed"));
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(ended, 1);
    RegisterExceptionHandler(nullptr);
}
} // namespace
