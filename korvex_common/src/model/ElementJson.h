#pragma once
// Small readers and writers shared by the element holders: identifiers written only when
// set, enumerations as words, tri-state flags, numbers read with the current value as
// default. Internal to the library.

#include "json/JsonUtils.h"
#include "text/TStringId.h"

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ElementJson
{
// The word of value, or fallback when the table has none for it.
template <size_t N> const char* EnumText(const char* const (&words)[N], int32_t value, const char* fallback)
{
    return value >= 0 && static_cast<size_t>(value) < N ? words[value] : fallback;
}

// The value whose word is exactly text, or fallback.
template <size_t N> int32_t EnumValue(const char* const (&words)[N], const std::string& text, int32_t fallback)
{
    for (size_t value = 0; value < N; ++value)
        if (text == words[value])
            return static_cast<int32_t>(value);
    return fallback;
}

// A present member is read as text (the JSON library throws for arrays and objects) and
// any unknown word becomes 0; an absent member keeps the value.
template <size_t N> void ReadEnum(const Json::Value& source, const char* key, const char* const (&words)[N], int32_t& value)
{
    if (source.isMember(key))
        value = EnumValue(words, source[key].asString(), 0);
}

template <size_t N> void WriteId(Json::Value& target, const char* key, const TStringIdBase<N>& id)
{
    target[key] = static_cast<Json::Value>(id);
}

// Identifiers that the web UI only sees when they are set.
template <size_t N> void WriteIdIfSet(Json::Value& target, const char* key, const TStringIdBase<N>& id)
{
    if (id)
        WriteId(target, key, id);
}

inline void ReadDouble(const Json::Value& source, const char* key, double& value)
{
    value = JsonUtils::GetMemberDoubleValue(source, key, value);
}

inline void ReadBool(const Json::Value& source, const char* key, bool& value)
{
    value = JsonUtils::GetMemberBoolValue(source, key, value);
}

// Tri-state flags: 0 false, 1 true, 2 not known (then not written).
constexpr int32_t TriStateUnset = 2;

inline void WriteTriState(Json::Value& target, const char* key, int32_t value)
{
    if (value != TriStateUnset)
        target[key] = value == 1;
}

// A member that reads as a bool sets 1 or 0; an absent or unreadable one keeps the value,
// so that "not known", which is never written, survives a round trip.
inline void ReadTriState(const Json::Value& source, const char* key, int32_t& value)
{
    const bool readAsTrue = JsonUtils::GetMemberBoolValue(source, key, true);
    if (readAsTrue == JsonUtils::GetMemberBoolValue(source, key, false))
        value = readAsTrue ? 1 : 0;
}
} // namespace ElementJson
