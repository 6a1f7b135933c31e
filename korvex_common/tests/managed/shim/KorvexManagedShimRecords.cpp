// Element records for the managed tests, as the element adapter hands them to a host: made
// and freed here (a handle lent while the test holds the record), written as JSON the way the
// element routes write them, and handed to a host function through the library's call
// helper. Test use only; never shipped.

#include "DLLExport/ExportGuard.h"
#include "DLLExport/RecordHandles.h"
#include "model/TElementInfo.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{
// A record a test holds, lent to the host (the test) until it frees it, as the element
// adapter lends one to a callback for the call.
struct HeldRecord
{
    explicit HeldRecord(std::unique_ptr<TElementInfo> made) : record(std::move(made)), lent(*record) {}
    std::unique_ptr<TElementInfo> record;
    FlatInterface::LentRecord lent;
};

std::mutex g_heldLock;
std::map<const void*, std::unique_ptr<HeldRecord>> g_held;

TElementInfo* Held(const void* handle)
{
    std::lock_guard<std::mutex> lock(g_heldLock);
    const auto found = g_held.find(handle);
    return found != g_held.end() ? found->second->record.get() : nullptr;
}
} // namespace

// The handle of a new record of the type (null for a type without one).
SHIM_EXPORT TElementInfo* Shim_NewRecord(int32_t type, const char* id)
{
    try
    {
        auto held = std::make_unique<HeldRecord>(
            CreateElementInfo(static_cast<TElementType>(type), TStringId(id), 0.0));
        TElementInfo* handle = held->lent.Handle();
        std::lock_guard<std::mutex> lock(g_heldLock);
        g_held.emplace(handle, std::move(held));
        return handle;
    }
    catch (...)
    {
        return nullptr;
    }
}

// Ends the record: its handle and those of its parts name nothing afterwards.
SHIM_EXPORT void Shim_DeleteRecord(TElementInfo* handle)
{
    std::unique_ptr<HeldRecord> held;
    {
        std::lock_guard<std::mutex> lock(g_heldLock);
        const auto found = g_held.find(handle);
        if (found == g_held.end())
            return;
        held = std::move(found->second);
        g_held.erase(found);
    }
}

// The record as the element route writes it with every part ("header", "attributes",
// "placement", "quantities", "geometry", "user_data", "ifc"), compact UTF-8 into the
// buffer when it fits, with a terminating NUL; the text's bytes (-1 for a handle of none).
SHIM_EXPORT int32_t Shim_RecordJson(TElementInfo* handle, char* buffer, int32_t size)
{
    TElementInfo* record = Held(handle);
    if (record == nullptr)
        return -1;
    Json::Value out;
    record->header.ToJson(out["header"]);
    record->GetAttributes().ToJson(out["attributes"]);
    record->GetPlacement().ToJson(out["placement"]);
    record->GetQuantities().ToJson(out["quantities"]);
    record->geometry.ToJson(out["geometry"]);
    record->user_data.ToJson(out["user_data"]);
    record->ifc.ToJSON(out["ifc"]);
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, out);
    if (buffer != nullptr && size >= 0 && text.size() < static_cast<size_t>(size))
        std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int32_t>(text.size());
}

// Calls the host's function with a new record of the type, as the element adapter calls
// a getter's callback (the record lent for the call), and frees the record.
SHIM_EXPORT void Shim_FillRecord(int32_t type, void (*fill)(int32_t flags, TElementInfo* record))
{
    const std::unique_ptr<TElementInfo> record = CreateElementInfo(static_cast<TElementType>(type), TStringId("W1"), 0.0);
    try
    {
        const FlatInterface::LentRecord lent(*record);
        FlatInterface::CallHost(fill, 0xFF, lent.Handle());
    }
    catch (...)
    {
        // The benchmark's callback raises nothing.
    }
}
