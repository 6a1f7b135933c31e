#pragma once
// An element's solid-body operations: the elements that cut or join it (operators) and
// the elements it cuts or joins (targets).

#include "KXExport.h"
#include "model/IJsonSerializable.h"
#include "text/TStringId.h"

#include <cstdint>
#include <vector>

struct KX_EXPORT TSolidInfo
{
    // Operations with their wire words; "substract_up" is spelled as the web UI knows it.
    static constexpr int32_t Subtract = 0;     // "subtract"
    static constexpr int32_t SubtractUp = 1;   // "substract_up"
    static constexpr int32_t SubtractDown = 2; // "subtract_down"
    static constexpr int32_t Intersect = 3;    // "intersect"
    static constexpr int32_t Add = 4;          // "add"

    TStringId element; // the other element
    int32_t operation;
    bool ignore_holes;
    bool operator_attributes;

    TSolidInfo();
};

struct KX_EXPORT TSolidOperations : public IJsonDeSerializable
{
    std::vector<TSolidInfo> operators;
    std::vector<TSolidInfo> targets;

    // Writes "operators" and "targets", each only when it has entries.
    void ToJson(Json::Value& target) const override;
    // A list whose key is present is replaced by the entries read; an absent key keeps
    // the list. Unknown operation words read as intersect.
    void FromJson(const Json::Value& source) override;
};
