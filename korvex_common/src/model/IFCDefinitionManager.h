#pragma once
// The process-wide catalogue of IFC property-set definitions: which sets exist, which
// properties a set has and the full definition of one property. Pieces are fetched on
// demand from the definitions web service with GET requests, merged into the catalogue
// and answered from there afterwards. Host add-ons may register a subclass of their own.

#include "KXExport.h"
#include "model/IFCUserData.h"
#include "model/KorvexUserData.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

class KX_EXPORT IFCDefinitionManagerException : public std::exception
{
public:
    explicit IFCDefinitionManagerException(const char* message);
    const char* what() const noexcept override;

private:
    std::string m_message;
};

class KX_EXPORT IFCDefinitionManager
{
public:
    // The setting (of Config) holding the service's base address, an http address.
    static constexpr const char* ServiceAddressKey = "ifcDefinitionsUrl";

    // The registered manager; one of this class is made and registered when there is none.
    static IFCDefinitionManager& GetInstance();
    // Deletes the registered manager, if any.
    static void Deinitialize();

    virtual ~IFCDefinitionManager();
    IFCDefinitionManager(const IFCDefinitionManager&) = delete;
    IFCDefinitionManager& operator=(const IFCDefinitionManager&) = delete;

    // Each call below sends at most one request and blocks until its answer is read. A
    // request while one runs throws IFCDefinitionManagerException "Asynchronous operation
    // already pending.", an answer other than 200 "Failed to obtain requested data.", an
    // unset service address one naming ServiceAddressKey; errors of the connection pass
    // as the HTTP client throws them. After any of them the manager is idle again.

    // Every set of the catalogue; the set list is asked for until it was answered once.
    std::vector<IFCUserDataPropertySet> ListPropertySets();
    // The catalogue's properties of the set of that name (appended when unknown); asked
    // for while the catalogue's set has none.
    std::vector<IFCUserDataProperty> ListPropertySetProperties(const IFCUserDataPropertySet& set);
    std::vector<IFCUserDataProperty> ListPropertySetProperties(int setIndex);
    // The catalogue's property of the same set and property name (appended when unknown);
    // its definition is asked for while it has none.
    IFCUserDataProperty GetPropertyDefinition(const IFCUserDataProperty& property);
    IFCUserDataProperty GetPropertyDefinition(int setIndex, int propertyIndex);

    // Told the status and body of each answer: merges a 200 answer's XML (from its
    // "<?xml" on) into the catalogue and ends the request. An override takes over both.
    virtual void HTTPResponseCompleted(int status, const std::string& body);

protected:
    IFCDefinitionManager();
    // Registers a manager made by the host, which then belongs to the registry. Throws
    // IFCDefinitionManagerException when one is registered already.
    static void RegisterManager(IFCDefinitionManager* manager);
    // Room for a subclass to keep the catalogue; -1 here.
    virtual int LoadIFCDefinitions(KorvexUserData& data);
    virtual int PersistIFCDefinitions(KorvexUserData& data);

    enum Request
    {
        NoRequest = 0,
        PropertySetListRequest = 1,
        PropertyListRequest = 2,
        PropertyDefinitionRequest = 3,
    };

    int pendingRequest;
    int lastResponseCode;
    bool propertySetsLoaded;
    KorvexUserData definitionsData;
    std::unique_ptr<IFCUserData> definitions;

private:
    class IFCDefinitionManagerCleaner;
    static IFCDefinitionManagerCleaner& Cleaner();

    void Init();
    void PersistChanges() {}
    void SendRequest(Request request, const std::wstring& pathAndQuery);
    IFCUserDataProperty DefinitionOf(IFCUserDataPropertySet set, const std::wstring& propertyName);
};
