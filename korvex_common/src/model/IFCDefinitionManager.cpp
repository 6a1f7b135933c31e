/*
 * Keeps one manager per process and fills its XML catalogue of IFC property sets piece by piece. A
 * lookup asks the catalogue first; when the piece is missing, SendRequest does a blocking GET and
 * hands the answer to HTTPResponseCompleted, which merges it, and the lookup then reads the
 * catalogue again. Names, not element handles, are carried across a request, because a merge can
 * replace elements. The mutex covers creating, registering and deleting the manager.
 */
#include "model/IFCDefinitionManager.h"

#include "Config.h"
#include "Network/HTTPConnector.h"
#include "Network/URI.h"
#include "model/IFCUserDataException.h"

#include <mutex>
#include <stdexcept>

namespace
{
constexpr const char* PendingText = "Asynchronous operation already pending.";
constexpr const char* FailedText = "Failed to obtain requested data.";
constexpr const char* AlreadyInitializedText =
    "IFCDefinintionManager already initialized. Please Initialize manager "
    "in your addon startup method before first use.";
constexpr const char* DefinitionsData = "IFC";
constexpr const char* XmlStart = "<?xml";
constexpr int StatusOk = 200;

// Trailing slashes go because the request paths start with one: an address ending in "//" loses
// both. An address of slashes alone therefore counts as unset.
std::wstring ServiceAddress()
{
    std::wstring address;
    try
    {
        Config config;
        address = config().GetProperty(std::string(IFCDefinitionManager::ServiceAddressKey));
    }
    catch (const std::runtime_error&)
    {
        // Settings not initialised: no address either.
    }
    while (!address.empty() && address.back() == L'/')
        address.pop_back();
    if (address.empty())
    {
        const std::string message = std::string("The IFC definitions service has no address: set \"") +
                                    IFCDefinitionManager::ServiceAddressKey + "\"";
        throw IFCDefinitionManagerException(message.c_str());
    }
    return address;
}

// Names travel percent-encoded, so that blanks and "&" stay inside their parameter.
std::wstring Encoded(const std::wstring& name)
{
    const std::string encoded = URI::UrlEncode(name);
    // Percent-encoded text is plain ASCII, so widening it char by char changes nothing.
    return std::wstring(encoded.begin(), encoded.end());
}
} // namespace

// Copies the text, so a message built in a local string, as in ServiceAddress, may die during the
// throw.
IFCDefinitionManagerException::IFCDefinitionManagerException(const char* message)
    : m_message(message != nullptr ? message : "")
{
}

const char* IFCDefinitionManagerException::what() const noexcept
{
    return m_message.c_str();
}

// Holds the registered manager and deletes it when the library is unloaded.
class IFCDefinitionManager::IFCDefinitionManagerCleaner
{
public:
    std::mutex mutex;
    std::unique_ptr<IFCDefinitionManager> manager;
};

IFCDefinitionManager::IFCDefinitionManagerCleaner& IFCDefinitionManager::Cleaner()
{
    // Built on the first call, which the language makes safe between threads, so start-up code of
    // other modules can already register a manager.
    static IFCDefinitionManagerCleaner cleaner;
    return cleaner;
}

IFCDefinitionManager& IFCDefinitionManager::GetInstance()
{
    IFCDefinitionManagerCleaner& cleaner = Cleaner();
    std::lock_guard<std::mutex> lock(cleaner.mutex);
    if (!cleaner.manager)
    {
        // Stored only once Init has succeeded; if it throws, nothing is registered and the next
        // call starts afresh.
        std::unique_ptr<IFCDefinitionManager> manager(new IFCDefinitionManager());
        manager->Init();
        cleaner.manager = std::move(manager);
    }
    // The reference outlives the lock but not the manager: it must not be used after Deinitialize.
    return *cleaner.manager;
}

void IFCDefinitionManager::RegisterManager(IFCDefinitionManager* manager)
{
    // Owned from here on, so a manager whose Init throws is deleted. A null manager registers
    // nothing, yet still throws when one is registered already.
    std::unique_ptr<IFCDefinitionManager> owned(manager);
    IFCDefinitionManagerCleaner& cleaner = Cleaner();
    std::lock_guard<std::mutex> lock(cleaner.mutex);
    if (cleaner.manager)
    {
        // The caller keeps its manager: the registry takes only what it registers.
        owned.release();
        throw IFCDefinitionManagerException(AlreadyInitializedText);
    }
    if (owned)
    {
        owned->Init();
        cleaner.manager = std::move(owned);
    }
}

void IFCDefinitionManager::Deinitialize()
{
    IFCDefinitionManagerCleaner& cleaner = Cleaner();
    // Declared outside the locked block so that the manager's destructor runs with the mutex free;
    // a subclass destructor calling GetInstance would otherwise deadlock.
    std::unique_ptr<IFCDefinitionManager> manager;
    {
        std::lock_guard<std::mutex> lock(cleaner.mutex);
        manager = std::move(cleaner.manager);
    }
}

IFCDefinitionManager::IFCDefinitionManager()
    : pendingRequest(NoRequest), lastResponseCode(0), propertySetsLoaded(false)
{
}

IFCDefinitionManager::~IFCDefinitionManager() = default;

void IFCDefinitionManager::Init()
{
    // The catalogue is a view on a node owned by definitionsData, which must therefore outlive it;
    // the member order in the class ensures that.
    definitions.reset(new IFCUserData(definitionsData.GetData(DefinitionsData)));
}

int IFCDefinitionManager::LoadIFCDefinitions(KorvexUserData&)
{
    return -1;
}

int IFCDefinitionManager::PersistIFCDefinitions(KorvexUserData&)
{
    return -1;
}

void IFCDefinitionManager::SendRequest(Request request, const std::wstring& pathAndQuery)
{
    // As the call blocks, an HTTPResponseCompleted override that asks for more data before ending
    // its request ends up here.
    if (pendingRequest != NoRequest)
        throw IFCDefinitionManagerException(PendingText);
    pendingRequest = request;
    int status = 0;
    try
    {
        // The address is looked up inside the try, so an unset one also leaves the manager idle.
        HTTPConnector connector(URI(ServiceAddress() + pathAndQuery), nullptr);
        status = connector.GetResponseCode();
        lastResponseCode = status;
        // On a normal return nothing here resets pendingRequest; an override has to do so, or each
        // later request is refused.
        HTTPResponseCompleted(status, connector.GetReceivedBody());
    }
    catch (...)
    {
        pendingRequest = NoRequest;
        throw;
    }
    // Checked after the callback: a 404 is first reported there, merges nothing, ends the request
    // and only then throws.
    if (status != StatusOk)
        throw IFCDefinitionManagerException(FailedText);
}

void IFCDefinitionManager::HTTPResponseCompleted(int status, const std::string& body)
{
    lastResponseCode = status;
    if (status == StatusOk)
    {
        // Text before the XML declaration is skipped: with two line breaks ahead of it, parsing
        // starts at offset 2. Without a declaration the whole body is parsed.
        const size_t start = body.find(XmlStart);
        // An answer that does not parse merges nothing; one laid out reads as a compact one.
        definitions->Parse(body.c_str() + (start != std::string::npos ? start : 0), KXXMLUtils::TextSpace::Condensed);
    }
    pendingRequest = NoRequest;
}

std::vector<IFCUserDataPropertySet> IFCDefinitionManager::ListPropertySets()
{
    // A flag, not a count of sets: lookups by name append sets before the list was ever fetched,
    // and an empty list is an answer too.
    if (!propertySetsLoaded)
    {
        SendRequest(PropertySetListRequest, L"/ifc/pset_list.php");
        // Reached only when the request did not throw, so a failed one is repeated on the next
        // call.
        propertySetsLoaded = true;
    }
    return definitions->ListPropertySets();
}

std::vector<IFCUserDataProperty>
IFCDefinitionManager::ListPropertySetProperties(const IFCUserDataPropertySet& set)
{
    // Only the name is taken from the argument, which may belong to other data than the catalogue.
    const std::wstring name = set.GetPropertySetName();
    IFCUserDataPropertySet known = definitions->GetPropertySet(name);
    if (!known.HasProperties())
    {
        SendRequest(PropertyListRequest, L"/ifc/property_list.php?pset=" + Encoded(name));
        // The merge may have replaced the set's element: look it up again.
        return definitions->GetPropertySet(name).ListProperties();
    }
    return known.ListProperties();
}

// An index out of range throws IFCUserDataException, not the manager's own exception.
std::vector<IFCUserDataProperty> IFCDefinitionManager::ListPropertySetProperties(int setIndex)
{
    return ListPropertySetProperties(definitions->GetPropertySet(setIndex));
}

IFCUserDataProperty IFCDefinitionManager::DefinitionOf(IFCUserDataPropertySet set,
                                                       const std::wstring& propertyName)
{
    // Read before the request, since the merge may leave the passed set pointing at a replaced
    // element.
    const std::wstring setName = set.GetPropertySetName();
    if (set.GetProperty(propertyName).HasDefinition())
        return set.GetProperty(propertyName);
    SendRequest(PropertyDefinitionRequest,
                L"/ifc/property_def.php?pset=" + Encoded(setName) + L"&property=" + Encoded(propertyName));
    // The merge replaces the property whole: look it up again.
    return definitions->GetPropertySet(setName).GetProperty(propertyName);
}

IFCUserDataProperty IFCDefinitionManager::GetPropertyDefinition(const IFCUserDataProperty& property)
{
    const std::wstring setName = property.GetPropertySet().GetPropertySetName();
    const std::wstring propertyName = property.GetPropertyName();
    return DefinitionOf(definitions->GetPropertySet(setName), propertyName);
}

IFCUserDataProperty IFCDefinitionManager::GetPropertyDefinition(int setIndex, int propertyIndex)
{
    // The index counts within the catalogue as it stands now; from here on the property is found
    // by name.
    IFCUserDataPropertySet set = definitions->GetPropertySet(setIndex);
    return DefinitionOf(set, set.GetProperty(propertyIndex).GetPropertyName());
}
