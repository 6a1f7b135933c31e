// The catalogue of IFC definitions against a python3 fake of the definitions service:
// what is asked for, when, and what the answers leave in the catalogue.

#include "model/IFCDefinitionManager.h"
#include "BackgroundProcess.h"
#include "Config.h"
#include "Exceptions.h"
#include "TestSupport.h"
#include "model/IFCUserDataException.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using KorvexTest::W;

namespace
{
// The settings of this test program: one file for the process, the service address set
// per test.
void UseSettingsFile()
{
    // A function-local static outlives every fixture, so the settings file stays on disk for the
    // whole run. It is declared before the flag below because that flag's initialiser uses it.
    static KorvexTest::TempDir folder;
    // The lambda runs on the first call alone. Later SetUps pass over it, so Config is initialised
    // once per process however many tests run.
    static const bool initialised = []
    {
        KorvexTest::WriteFileBytes(folder.File("config.ini"), "[Zentrak]\n");
        Config_Default::Initialize(W(folder.File("config.ini")));
        return true;
    }();
    (void)initialised;
}

// The setting outlives a test, so each StartService sets it again. A live manager follows a change
// at its next request, which the failed-connection test relies on.
void SetServiceAddress(const std::string& address)
{
    Config config;
    config().SetProperty(IFCDefinitionManager::ServiceAddressKey, address);
}

// The message of what call throws as an IFCDefinitionManagerException, "" otherwise.
template <typename Call> std::string ManagerError(Call call)
{
    // Only the manager's own exception type is turned into text. Another type passes through and
    // fails the test, which is why the bounds and orphan checks further down use a try block of
    // their own.
    try
    {
        call();
    }
    catch (const IFCDefinitionManagerException& error)
    {
        return error.what();
    }
    return "";
}

// Keeps the order of the sets, so comparing the result checks order as well as content.
std::vector<std::wstring> Names(const std::vector<IFCUserDataPropertySet>& sets)
{
    std::vector<std::wstring> names;
    for (const IFCUserDataPropertySet& set : sets)
        names.push_back(set.GetPropertySetName());
    return names;
}
} // namespace

class IFCDefinitionManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Has to come before StartService, which writes the service address into Config.
        UseSettingsFile();
        // The manager is shared by the process. Dropping it here gives each test an empty
        // catalogue and leaves registration open for tests that bring their own manager.
        IFCDefinitionManager::Deinitialize();
        StartService(KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/ifc_definitions_answers.json")));
    }

    void TearDown() override { IFCDefinitionManager::Deinitialize(); }

    // (Re)starts the fake with these answers and points the setting at it.
    void StartService(const std::string& answers)
    {
        // Static, so the number grows across tests and restarts. Each start gets file names of its
        // own; with a reused port file, WaitForFile could return the previous service's port.
        static int counter = 0;
        const std::string tag = std::to_string(++counter);
        KorvexTest::WriteFileBytes(m_dir.File("answers" + tag + ".json"), answers);
        m_log = m_dir.File("requests" + tag + ".log");
        // Creates the log empty, so Requests() has a file to read before the first request.
        // Because each start has a new log, Requests() covers only what was asked since the last
        // StartService.
        KorvexTest::WriteFileBytes(m_log, "");
        // The new process is constructed before reset destroys the old one, so both exist for a
        // moment. The tagged files keep them from writing over each other.
        m_service.reset(new KorvexTest::BackgroundProcess(
            {"python3", KorvexTest::DataFile("model/fake_ifc_definitions.py"), m_dir.File("port" + tag),
             m_dir.File("answers" + tag + ".json"), m_log},
            m_dir.File("service" + tag + ".out")));
        // Waits for the fake to write its port file. If that stays empty, the assertion shows the
        // fake's output; called from a test body, it leaves only this function, not the test.
        const std::string port = KorvexTest::WaitForFile(m_dir.File("port" + tag));
        ASSERT_FALSE(port.empty()) << m_service->Output();
        SetServiceAddress("http://127.0.0.1:" + port + "/");
    }

    // One line per request, in order of arrival. Comparing the whole text also proves that nothing
    // else was asked for.
    std::string Requests() const { return KorvexTest::ReadFileBytes(m_log); }

    // Declared before the service so that it is destroyed after it: the folder must outlast the
    // process that uses its files.
    KorvexTest::TempDir m_dir;
    std::string m_log;
    std::unique_ptr<KorvexTest::BackgroundProcess> m_service;
};

TEST_F(IFCDefinitionManagerTest, TheRegistryHoldsOneManager)
{
    IFCDefinitionManager& first = IFCDefinitionManager::GetInstance();
    EXPECT_EQ(&first, &IFCDefinitionManager::GetInstance());
    first.ListPropertySets();
    // The reference first dangles from here on. The new manager is recognised by its second
    // request, not by its address, which the allocator may hand out again.
    IFCDefinitionManager::Deinitialize();
    IFCDefinitionManager& fresh = IFCDefinitionManager::GetInstance();
    // A new manager starts with an empty catalogue and asks again.
    EXPECT_EQ(2u, fresh.ListPropertySets().size());
    EXPECT_EQ("GET /ifc/pset_list.php\nGET /ifc/pset_list.php\n", Requests());
}

namespace
{
// A host's manager: counts the answers it is told of and keeps them from the catalogue.
struct HostManager : public IFCDefinitionManager
{
    static int answers;
    static int deleted;
    static void Register(HostManager* manager) { RegisterManager(manager); }
    // The base handler is not called, so the body never reaches the catalogue. The override
    // therefore has to record the status and clear the pending request itself.
    void HTTPResponseCompleted(int status, const std::string&) override
    {
        ++answers;
        lastResponseCode = status;
        pendingRequest = 0;
    }
    // With override, this compiles only while the base destructor is virtual, which deletion
    // through a base pointer needs.
    ~HostManager() override { ++deleted; }
};
int HostManager::answers = 0;
int HostManager::deleted = 0;
} // namespace

TEST_F(IFCDefinitionManagerTest, AHostRegistersItsOwnManagerFirst)
{
    // The counters are static and would carry over if the test were repeated in one process.
    HostManager::answers = HostManager::deleted = 0;
    // The registry takes ownership and deletes the object in Deinitialize. Registration has to
    // come before the first GetInstance, which would otherwise set up a manager and make this call
    // throw.
    HostManager::Register(new HostManager());
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    // Empty although the service answered: the override counted the answer and kept it out.
    EXPECT_TRUE(manager.ListPropertySets().empty());
    EXPECT_EQ(1, HostManager::answers);

    // On the stack, because a refused manager stays with its caller. It is destroyed at the end of
    // the test, after the check that exactly one manager was deleted.
    HostManager second;
    EXPECT_EQ(
        "IFCDefinintionManager already initialized. Please Initialize manager in your addon startup method "
        "before first use.",
        ManagerError([&] { HostManager::Register(&second); }));
    EXPECT_EQ(&manager, &IFCDefinitionManager::GetInstance());
    // The registered subclass is deleted as itself.
    IFCDefinitionManager::Deinitialize();
    EXPECT_EQ(1, HostManager::deleted);
}

TEST_F(IFCDefinitionManagerTest, TheSetListIsAskedForOnce)
{
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    // The bytes before "<?xml" are dropped.
    EXPECT_EQ((std::vector<std::wstring>{L"Pset_WallCommon", L"Pset_SlabCommon"}),
              Names(manager.ListPropertySets()));
    // Served from the catalogue; the log below still shows a single request.
    EXPECT_EQ(2u, manager.ListPropertySets().size());
    EXPECT_EQ("GET /ifc/pset_list.php\n", Requests());
}

// An answer laid out by the service (indented, each name on a line of its own, CR LF)
// gives the names a compact one gives.
TEST_F(IFCDefinitionManagerTest, ALaidOutAnswerGivesTheSameNames)
{
    // In these raw strings \r\n is a JSON escape, so the fake sends real line breaks. The second
    // name is split by a comment and has blanks around it: the expected Pset_SlabCommon shows the
    // pieces joined and the ends trimmed.
    StartService(R"({"/ifc/pset_list.php": {"status": 200, "body": "<?xml version=\"1.0\"?>\r\n<IFC>\r\n  )"
                 R"(<IFCPropertySet>\r\n    <Name>\r\n      Pset_WallCommon\r\n    </Name>\r\n  </IFCPropertySet>)"
                 R"(\r\n  <!-- next -->\r\n  <IFCPropertySet><Name> Pset_Slab<!-- c -->Common </Name></IFCPropertySet>)"
                 R"(\r\n</IFC>\r\n"}})");
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    EXPECT_EQ((std::vector<std::wstring>{L"Pset_WallCommon", L"Pset_SlabCommon"}),
              Names(manager.ListPropertySets()));
}

// An answer whose entities would expand beyond their bound (the fuzz target's finding: 8 KB
// that expand to 5.2 MB) merges nothing: the definitions' reader refuses it before the text
// is made. One whose entities stay within the bound gives its names.
TEST_F(IFCDefinitionManagerTest, AnAnswerExpandingBeyondItsBoundMergesNothing)
{
    const std::string amplifying = KorvexTest::ReadFileBytes(
        KorvexTest::DataFile("fuzz/user_data/entity_text_expanding_beyond_the_bound.xml"));
    const size_t root = amplifying.find("<r>");
    ASSERT_NE(root, std::string::npos);
    // Takes the text between the root tags; 3 is the length of "<r>". With "<r>" at 100 and "</r>"
    // at 150, it is the 47 characters from 103.
    const std::string references = amplifying.substr(root + 3, amplifying.rfind("</r>") - root - 3);
    // Keeps everything before the root element, entity declarations included, and puts the given
    // references into a set name. The plain Pset_WallCommon after it shows whether the rest of a
    // refused answer is dropped too.
    const auto answer = [&](const std::string& name)
    {
        Json::Value answers;
        answers["/ifc/pset_list.php"]["status"] = 200;
        answers["/ifc/pset_list.php"]["body"] =
            amplifying.substr(0, root) + "<IFC><IFCPropertySet><Name>Pset_" + name +
            "</Name></IFCPropertySet><IFCPropertySet><Name>Pset_WallCommon</Name></IFCPropertySet></IFC>";
        return Json::writeString(Json::StreamWriterBuilder(), answers);
    };
    StartService(answer(references));
    EXPECT_TRUE(Names(IFCDefinitionManager::GetInstance().ListPropertySets()).empty());
    // Needed because a list answered with status 200 is not asked for again, even if nothing was
    // merged. Without a new manager the second answer would never be fetched.
    IFCDefinitionManager::Deinitialize();
    StartService(answer("&a;"));
    const std::vector<std::wstring> names = Names(IFCDefinitionManager::GetInstance().ListPropertySets());
    ASSERT_EQ(names.size(), 2u);
    // One reference stays within the bound and expands to 4000 letters.
    EXPECT_EQ(names[0], L"Pset_" + std::wstring(4000, L'A'));
    EXPECT_EQ(names[1], L"Pset_WallCommon");
}

TEST_F(IFCDefinitionManagerTest, FailedAnswersAreAskedForAgain)
{
    // The body is well formed on purpose: only the 404 status keeps "Leaked" out.
    StartService(
        R"({"/ifc/pset_list.php": {"status": 404, "body": "<?xml version=\"1.0\"?><IFC><IFCPropertySet>)"
        R"(<Name>Leaked</Name></IFCPropertySet></IFC>"}})");
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    for (int attempt = 0; attempt < 2; ++attempt)
        EXPECT_EQ("Failed to obtain requested data.", ManagerError([&] { manager.ListPropertySets(); }));
    EXPECT_EQ("GET /ifc/pset_list.php\nGET /ifc/pset_list.php\n", Requests());
    // A refused answer merges nothing.
    StartService(R"({"/ifc/pset_list.php": {"status": 200, "body": "not xml at all"}})");
    EXPECT_TRUE(manager.ListPropertySets().empty());
    EXPECT_TRUE(manager.ListPropertySets().empty());
    // Two calls, one request: unlike the 404 above, a 200 answer that cannot be read still counts
    // as the list having been asked for.
    EXPECT_EQ("GET /ifc/pset_list.php\n", Requests());
}

TEST_F(IFCDefinitionManagerTest, AFailedConnectionLeavesTheManagerIdle)
{
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    const std::string address = KorvexTest::ClosedLoopbackAddress();
    SetServiceAddress(address);
    EXPECT_THROW(manager.ListPropertySets(), KXException);
    SetServiceAddress("");
    // This exact message also shows that the failed connection left no request pending; otherwise
    // the call would report a pending operation.
    EXPECT_EQ("The IFC definitions service has no address: set \"ifcDefinitionsUrl\"",
              ManagerError([&] { manager.ListPropertySets(); }));
    StartService(KorvexTest::ReadFileBytes(KorvexTest::DataFile("model/ifc_definitions_answers.json")));
    EXPECT_EQ(2u, manager.ListPropertySets().size());
    EXPECT_EQ("GET /ifc/pset_list.php\n", Requests());
}

TEST_F(IFCDefinitionManagerTest, PropertiesOfASet)
{
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    IFCUserData element;
    IFCUserDataPropertySet set = element.GetPropertySet(std::wstring(L"A"));
    const std::vector<IFCUserDataProperty> properties = manager.ListPropertySetProperties(set);
    ASSERT_EQ(2u, properties.size());
    EXPECT_EQ(L"Q", properties[1].GetPropertyName());
    // The index counts sets in the catalogue, where A came first. Its properties are already
    // there, so no request follows.
    EXPECT_EQ(2u, manager.ListPropertySetProperties(0).size());
    // The catalogue got the set by name, without asking for the set list.
    EXPECT_EQ("GET /ifc/property_list.php?pset=A\n", Requests());

    // A set the answer leaves without properties is asked for again.
    IFCUserDataPropertySet empty = element.GetPropertySet(std::wstring(L"Empty"));
    EXPECT_TRUE(manager.ListPropertySetProperties(empty).empty());
    // Index 1 is the set Empty, entered by the call above although its answer brought no
    // properties.
    EXPECT_TRUE(manager.ListPropertySetProperties(1).empty());
    EXPECT_EQ("GET /ifc/property_list.php?pset=A\nGET /ifc/property_list.php?pset=Empty\n"
              "GET /ifc/property_list.php?pset=Empty\n",
              Requests());
    try
    {
        // The catalogue holds two sets, so 5 lies outside it.
        manager.ListPropertySetProperties(5);
        ADD_FAILURE() << "no exception";
    }
    catch (const IFCUserDataException& error)
    {
        EXPECT_STREQ("Property set index out of bounds", error.what());
    }
}

TEST_F(IFCDefinitionManagerTest, NamesTravelEncoded)
{
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    IFCUserData element;
    // Sent raw, the & would end the pset value and start another parameter. The fake's failure
    // answer does not matter here, since the log shows how the name travelled.
    IFCUserDataPropertySet set = element.GetPropertySet(std::wstring(L"A B&x"));
    EXPECT_EQ("Failed to obtain requested data.",
              ManagerError([&] { manager.ListPropertySetProperties(set); }));
    // U+0160 is C5 A0 in UTF-8, hence %C5%A0; the blank becomes %20 and the equals sign %3D.
    IFCUserDataProperty property = set.GetProperty(std::wstring(L"\u0160 p=1"));
    EXPECT_EQ("Failed to obtain requested data.",
              ManagerError([&] { manager.GetPropertyDefinition(property); }));
    EXPECT_EQ("GET /ifc/property_list.php?pset=A%20B%26x\n"
              "GET /ifc/property_def.php?pset=A%20B%26x&property=%C5%A0%20p%3D1\n",
              Requests());
}

TEST_F(IFCDefinitionManagerTest, DefinitionsOfProperties)
{
    IFCDefinitionManager& manager = IFCDefinitionManager::GetInstance();
    IFCUserData element;
    IFCUserDataProperty property = element.GetPropertySet(std::wstring(L"A")).GetProperty(std::wstring(L"P"));
    IFCUserDataProperty definition = manager.GetPropertyDefinition(property);
    EXPECT_TRUE(definition.HasDefinition());
    EXPECT_EQ(L"d", definition.GetPropertyDescription());
    // The view points into the catalogue, not into the element's data.
    EXPECT_FALSE(property.HasDefinition());
    EXPECT_NE(property.GetPropertyNode(), definition.GetPropertyNode());
    // Set index and property index, both into the catalogue. The definition is already there, so
    // the log still holds one request.
    EXPECT_TRUE(manager.GetPropertyDefinition(0, 0).HasDefinition());
    EXPECT_EQ("GET /ifc/property_def.php?pset=A&property=P\n", Requests());

    // An answer without a definition leaves none, and the next call asks again.
    IFCUserDataProperty other = element.GetPropertySet(std::wstring(L"A")).GetProperty(std::wstring(L"Q"));
    EXPECT_FALSE(manager.GetPropertyDefinition(other).HasDefinition());
    // Q was entered as the second property of A even without a definition, so this call finds it
    // and asks once more.
    EXPECT_FALSE(manager.GetPropertyDefinition(0, 1).HasDefinition());
    EXPECT_EQ("GET /ifc/property_def.php?pset=A&property=P\nGET /ifc/property_def.php?pset=A&property=Q\n"
              "GET /ifc/property_def.php?pset=A&property=Q\n",
              Requests());

    // An element without a parent has no set whose name could go into the request.
    TiXmlElement loose("IFCProperty");
    try
    {
        manager.GetPropertyDefinition(IFCUserDataProperty(loose));
        ADD_FAILURE() << "no exception";
    }
    catch (const IFCUserDataException& error)
    {
        EXPECT_STREQ("Orphaned property. Parent propert set not found", error.what());
    }
}

namespace
{
// A manager whose answer handler starts a request of its own.
struct NestingManager : public IFCDefinitionManager
{
    static void Register(NestingManager* manager) { RegisterManager(manager); }
    std::string nested;
    // Runs while the outer request is still pending, so the nested call throws and its message is
    // kept. Passing the answer on to the base afterwards lets the outer call finish with its two
    // sets.
    void HTTPResponseCompleted(int status, const std::string& body) override
    {
        try
        {
            ListPropertySets();
        }
        catch (const IFCDefinitionManagerException& error)
        {
            nested = error.what();
        }
        IFCDefinitionManager::HTTPResponseCompleted(status, body);
    }
};
} // namespace

TEST_F(IFCDefinitionManagerTest, ARequestInsideARequestIsRefused)
{
    NestingManager::Register(new NestingManager());
    // The cast holds because GetInstance returns the very object registered above.
    auto& manager = static_cast<NestingManager&>(IFCDefinitionManager::GetInstance());
    EXPECT_EQ(2u, manager.ListPropertySets().size());
    EXPECT_EQ("Asynchronous operation already pending.", manager.nested);
    // The nested request was refused before it reached the service.
    EXPECT_EQ("GET /ifc/pset_list.php\n", Requests());
}
