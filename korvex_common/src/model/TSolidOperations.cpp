/*
 * Writes and reads the two lists of solid operations, operators and targets, through one pair of
 * local helpers that differ only in the key they are given. The operation number travels as a word
 * from a shared table.
 */
#include "model/TSolidOperations.h"

#include "json/JsonUtils.h"

#include <json/value.h>

#include <string>
#include <utility>

namespace
{
// The index is the operation number of TSolidInfo, Subtract 0 to Add 4, and both directions use
// it, so order and spelling must stay in step with those constants.
const char* const OperationWords[] = {"subtract", "substract_up", "subtract_down", "intersect", "add"};
constexpr int32_t OperationCount = sizeof(OperationWords) / sizeof(OperationWords[0]);

const char* OperationToString(int32_t operation)
{
    return operation >= 0 && operation < OperationCount ? OperationWords[operation] : "unknown";
}

// The match is exact. The "unknown" written for a number such as 5 or -1 is in no table entry, so
// it comes back as Intersect, 3.
int32_t OperationFromString(const std::string& word)
{
    for (int32_t operation = 0; operation < OperationCount; ++operation)
        if (word == OperationWords[operation])
            return operation;
    return TSolidInfo::Intersect;
}

// An empty list leaves no key, which ReadList takes as "unchanged", not as "empty".
void WriteList(const std::vector<TSolidInfo>& list, const char* key, Json::Value& target)
{
    if (list.empty())
        return;
    Json::Value entries(Json::arrayValue);
    for (const TSolidInfo& info : list)
    {
        Json::Value entry(Json::objectValue);
        entry["element"] = static_cast<Json::Value>(info.element);
        entry["operation"] = OperationToString(info.operation);
        entry["ignore_holes"] = info.ignore_holes;
        entry["operator_attributes"] = info.operator_attributes;
        entries.append(std::move(entry));
    }
    target[key] = std::move(entries);
}

void ReadList(const Json::Value& source, const char* key, std::vector<TSolidInfo>& list)
{
    if (!source.isMember(key))
        return;
    // Cleared only once the key is known to be present, so an empty array under it does empty the
    // list.
    list.clear();
    for (const Json::Value& entry : source[key])
    {
        // A new record for each entry, so an entry without "operation" gets the constructor's
        // Intersect and nothing carries over from the entry before.
        TSolidInfo info;
        JsonUtils::ReadMember(entry, "element", info.element);
        if (entry.isMember("operation"))
            info.operation = OperationFromString(entry["operation"].asString());
        info.ignore_holes = JsonUtils::GetMemberBoolValue(entry, "ignore_holes", false);
        info.operator_attributes = JsonUtils::GetMemberBoolValue(entry, "operator_attributes", false);
        list.push_back(info);
    }
}
} // namespace

TSolidInfo::TSolidInfo() : operation(Intersect), ignore_holes(false), operator_attributes(false)
{
}

void TSolidOperations::ToJson(Json::Value& target) const
{
    WriteList(operators, "operators", target);
    WriteList(targets, "targets", target);
}

void TSolidOperations::FromJson(const Json::Value& source)
{
    ReadList(source, "operators", operators);
    ReadList(source, "targets", targets);
}
