#pragma once
// The interfaces through which the parts of element records are written to and read
// from JSON. Objects are never deleted through them, hence the protected destructors.

#include "KXExport.h"

#include <json/forwards.h>

class KX_EXPORT IJsonSerializable
{
public:
    // Writes the object's keys into target.
    virtual void ToJson(Json::Value& target) const = 0;

protected:
    ~IJsonSerializable() = default;
};

class KX_EXPORT IJsonDeserializable
{
public:
    // Reads the object from source; keys it does not know are ignored.
    virtual void FromJson(const Json::Value& source) = 0;

protected:
    ~IJsonDeserializable() = default;
};

// Both ways: the writer's table first, then the reader's.
class KX_EXPORT IJsonDeSerializable : public IJsonSerializable, public IJsonDeserializable
{
protected:
    ~IJsonDeSerializable() = default;
};
