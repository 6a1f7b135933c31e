#include "Addon/ProjectSettingsCS.h"

#include "Addon/CompletableBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "DLLExport/ExportGuard.h"
#include "JsonUtils.h"

#include <json/writer.h>
#include <mutex>

namespace
{
std::mutex g_functionsLock;
ProjectSettingsCS::HostFunctions g_functions;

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
        CancelPendingRequest(record);
        throw;
    }
}

// Waits for the host's answer, without a time limit (the host decides how long saving or
// loading its project takes), and lets go of the record. False when it ended unanswered.
bool AwaitHost(CompletableBase& record, int& result, std::wstring& text)
{
    const bool done = record.WaitForCompletion(-1);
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

int ProjectSettingsCS::SaveToHost()
{
    const HostFunctions functions = Functions();
    if (functions.save == nullptr)
        return SaveResultNoFunction;
    Json::Value properties(Json::objectValue);
    DumpPropertiesToJSON(properties);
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

void ProjectSettingsCS::Refresh()
{
    if (m_loaded)
        return;
    // Set first: reading the properties below must not load again.
    m_loaded = true;
    const HostFunctions functions = Functions();
    if (functions.load == nullptr)
        return;
    KorvexXMLProperties properties = userData.GetProperties();
    properties.Clear();
    auto* record = new StringCallback();
    CallHost(record, [&](int id) { FlatInterface::CallHost(functions.load, id); });
    int result = 0;
    std::wstring text;
    if (!AwaitHost(*record, result, text))
        result = LoadResultNotCompleted;
    Json::Value values;
    if (result != 0 || !JsonUtils::Parse(CUtils::WstringToStringUTF8(text), values) || !values.isObject())
        return;
    std::vector<std::pair<std::string, std::string>> storable;
    storable.reserve(values.size());
    for (auto member = values.begin(); member != values.end(); ++member)
    {
        if (member->isArray() || member->isObject())
            continue;
        try
        {
            std::pair<std::string, std::string> value(member.name(), member->asString());
            RequireStorableName(value.first);
            RequireStorableText(value.second);
            storable.push_back(std::move(value));
        }
        catch (const std::exception& e)
        {
            // A name or a text the settings cannot hold (a NUL would cut it short) is left
            // out; the others load.
            KX_LOG_ERROR("ProjectSettingsCS: property {0} left out: {1}", member.name(), std::string(e.what()));
        }
    }
    properties.SetUniquePropertyValues(storable);
}

bool ProjectSettingsCS::GetBasePoint(double& x, double& y, double& z)
{
    double point[3] = {0.0, 0.0, 0.0};
    const HostFunctions functions = Functions();
    const bool result = functions.basePoint != nullptr && FlatInterface::CallHost(functions.basePoint, point);
    x = point[0];
    y = point[1];
    z = point[2];
    return result;
}
