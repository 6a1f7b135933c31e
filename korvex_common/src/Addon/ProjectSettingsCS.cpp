/*
 * Keeps a project's settings in the host, exchanged as one JSON object. Refresh loads them once
 * and stores what the properties can hold; SaveToHost writes the properties back, together with
 * the members set aside in m_unkept while loading. Both give the host the id of a waiting record,
 * then block until that record is completed. The host's functions are shared by all instances and
 * must be set through Install, which also registers the factory.
 */
#include "Addon/ProjectSettingsCS.h"

#include "Addon/CompletableBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "Exceptions.h"
#include "json/JsonUtils.h"

#include <json/writer.h>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{
std::mutex g_functionsLock;
ProjectSettingsCS::HostFunctions g_functions;

// Returns a copy, so the lock is free again before the host is called. A host function that itself
// calls Install would otherwise block on the mutex its own caller holds.
ProjectSettingsCS::HostFunctions Functions()
{
    std::lock_guard<std::mutex> lock(g_functionsLock);
    return g_functions;
}

// Calls the host with the record's id; a host call that throws leaves no record waiting.
template <typename Call> void CallHost(CompletableBase* record, Call call)
{
    try
    {
        call(record->GetId());
    }
    catch (...)
    {
        // No one will wait for this record once the exception leaves, so it is withdrawn here and
        // the caller must not touch it again.
        CancelPendingRequest(record);
        throw;
    }
}

// Waits for the host's answer, without a time limit (the host decides how long saving or
// loading its project takes), and lets go of the record. False when it ended unanswered.
bool AwaitHost(CompletableBase& record, int& result, std::wstring& text)
{
    const bool done = record.WaitForCompletion(-1);
    // Result and text are copied out before ReleaseWaiter, because this side's hold on the record
    // ends there.
    result = record.GetResult();
    text = record.GetFirstText();
    record.ReleaseWaiter();
    return done;
}
} // namespace

void ProjectSettingsCS::Install(const HostFunctions& functions)
{
    {
        std::lock_guard<std::mutex> lock(g_functionsLock);
        g_functions = functions;
    }
    // Registered after the functions are stored, so that settings made through the factory from
    // here on find them.
    RegisterFactory(&CreateProjectSettingsCS);
}

ProjectSettingsImpl* CreateProjectSettingsCS()
{
    return new ProjectSettingsCS();
}

ProjectSettingsCS::~ProjectSettingsCS()
{
    if (!m_dirty)
        return;
    // A destructor must not throw, so a refusal or an exception from this last save goes to the
    // log; SaveChanges is the way to have it reported to the caller.
    try
    {
        const int result = SaveToHost();
        if (result != 0)
            KX_LOG_ERROR("ProjectSettingsCS: the host did not save the project settings ({0})", result);
    }
    catch (const std::exception& e)
    {
        KX_LOG_ERROR("ProjectSettingsCS: saving the project settings failed: {0}", std::string(e.what()));
    }
}

// Returns the host's own result, or SaveResultNoFunction when there is no save function, or
// SaveResultNotCompleted when the wait ended without an answer.
int ProjectSettingsCS::SaveToHost()
{
    const HostFunctions functions = Functions();
    if (functions.save == nullptr)
        return SaveResultNoFunction;
    Json::Value properties(Json::objectValue);
    DumpPropertiesToJSON(properties);
    m_dirty = false;
    for (auto member = m_unkept.begin(); member != m_unkept.end(); ++member)
    {
        // A property set since loading wins over the member kept aside under its name: if the host
        // gave "tags": [1,2] and "tags" is now the property "x", "x" is saved; without such a
        // property [1,2] goes back unchanged.
        if (!properties.isMember(member.name()))
            properties[member.name()] = *member;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::wstring text = CUtils::StringUTF8ToWstring(Json::writeString(builder, properties));
    const std::u16string json(text.begin(), text.end());

    auto* record = new IntCallback();
    CallHost(record, [&](int id) { FlatInterface::CallHost(functions.save, json.c_str(), id); });
    int result = 0;
    std::wstring ignored;
    return AwaitHost(*record, result, ignored) ? result : SaveResultNotCompleted;
}

void ProjectSettingsCS::SaveChanges()
{
    if (!m_dirty)
        return;
    // A host without a save function keeps no changes, by its own choice: no refusal.
    const int result = SaveToHost();
    if (result != 0 && result != SaveResultNoFunction)
        throw KXException("The host did not save the project settings (" + std::to_string(result) + ")");
}

void ProjectSettingsCS::Refresh()
{
    // A failed load is remembered: each later call throws the same reason without asking the host
    // again.
    if (!m_loadFailure.empty())
        throw KXException("Project settings could not be loaded from the host: " + m_loadFailure);
    if (m_loaded)
        return;
    const HostFunctions functions = Functions();
    if (functions.load == nullptr)
    {
        m_loaded = true;
        return;
    }
    KorvexXMLProperties properties = userData.GetProperties();
    properties.Clear();
    m_unkept = Json::Value(Json::objectValue);
    auto* record = new StringCallback();
    CallHost(record, [&](int id) { FlatInterface::CallHost(functions.load, id); });
    int result = 0;
    std::wstring text;
    // An unanswered wait gets a result of its own, so that it is not taken for an answer from the
    // host.
    if (!AwaitHost(*record, result, text))
        result = LoadResultNotCompleted;
    Json::Value values;
    if (result != 0)
        m_loadFailure = "the host answered " + std::to_string(result);
    else if (!JsonUtils::Parse(CUtils::WstringToStringUTF8(text), values) || !values.isObject())
        m_loadFailure = "the host's settings are no JSON object";
    if (!m_loadFailure.empty())
        throw KXException("Project settings could not be loaded from the host: " + m_loadFailure);
    // Set before the properties are stored: storing them must not load again.
    m_loaded = true;
    std::vector<std::pair<std::string, std::string>> storable;
    storable.reserve(values.size());
    for (auto member = values.begin(); member != values.end(); ++member)
    {
        // asString throws for arrays and objects, so they are set aside whole. Simple values
        // become text below: 5 is stored as "5", true as "true".
        if (member->isArray() || member->isObject())
        {
            m_unkept[member.name()] = *member;
            continue;
        }
        try
        {
            std::pair<std::string, std::string> value(member.name(), member->asString());
            RequireStorableName(value.first);
            RequireStorableText(value.second);
            storable.push_back(std::move(value));
        }
        catch (const std::exception& e)
        {
            // A name or a text the settings cannot hold is kept aside as the host gave it,
            // for the save to give back.
            KX_LOG_ERROR("ProjectSettingsCS: property {0} kept aside: {1}", member.name(), std::string(e.what()));
            m_unkept[member.name()] = *member;
        }
    }
    // Stored in one call after every member has been checked, so one unsuitable member does not
    // keep the others out.
    properties.SetUniquePropertyValues(storable);
}

bool ProjectSettingsCS::GetBasePoint(double& x, double& y, double& z)
{
    // Zeros stand in when the host has no base point function: the outputs are then 0, 0, 0 and
    // the result is false. The outputs are assigned in either case, so callers must go by the
    // result.
    double point[3] = {0.0, 0.0, 0.0};
    const HostFunctions functions = Functions();
    const bool result = functions.basePoint != nullptr && FlatInterface::CallHost(functions.basePoint, point);
    x = point[0];
    y = point[1];
    z = point[2];
    return result;
}
