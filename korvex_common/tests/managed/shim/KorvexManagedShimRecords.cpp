// Element records for the managed tests, as the element adapter hands them to a host: made
// and freed here, written as JSON the way the element routes write them, and handed to a
// host function through the library's call helper. Test use only; never shipped.

#include "DLLExport/ExportGuard.h"
#include "model/TElementInfo.h"

#include <json/value.h>
#include <json/writer.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

// A new record of the type (null for a type without one).
SHIM_EXPORT TElementInfo* Shim_NewRecord(int32_t type, const char* id)
{
    try
    {
        return CreateElementInfo(static_cast<TElementType>(type), TStringId(id), 0.0).release();
    }
    catch (...)
    {
        return nullptr;
    }
}

SHIM_EXPORT void Shim_DeleteRecord(TElementInfo* record)
{
    delete record;
}

// The record as the element route writes it with every part ("header", "attributes",
// "placement", "quantities", "geometry", "user_data", "ifc"), compact UTF-8 into the
// buffer when it fits, with a terminating NUL; the text's bytes.
SHIM_EXPORT int32_t Shim_RecordJson(TElementInfo* record, char* buffer, int32_t size)
{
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
// a getter's callback, and frees the record.
SHIM_EXPORT void Shim_FillRecord(int32_t type, void (*fill)(int32_t flags, TElementInfo* record))
{
    const std::unique_ptr<TElementInfo> record = CreateElementInfo(static_cast<TElementType>(type), TStringId("W1"), 0.0);
    try
    {
        FlatInterface::CallHost(fill, 0xFF, record.get());
    }
    catch (...)
    {
        // The benchmark's callback raises nothing.
    }
}
