#pragma once
// What the thermal export made of one input shape.

#include "KXExport.h"

#include <json/forwards.h>

#include <cstdint>

enum ConversionResult : int32_t
{
    ConversionOk = 0,
    ConversionOkCutOut = 1,
    ConversionNotPerpendicular = 2,
    ConversionNotPerpendicularWithScene = 3,
};

enum CutState : int32_t
{
    CutNone = 0,
    CutOut = 1,
    CutPartially = 2,
};

enum PerpendicularState : int32_t
{
    NotPerpendicular = 0,
    PerpendicularAsWall = 1,
    PerpendicularAsSlab = 2,
    NotInPerpendicularSystem = 3,
};

enum CollisionState : int32_t
{
    NotColliding = 0,
    CollidingOnce = 1,
    CollidingMultiple = 2,
};

struct KX_EXPORT ConversionReport
{
    ConversionResult conversion_result = ConversionOk;
    CutState cut_state = CutNone;
    PerpendicularState perpendicular = NotPerpendicular;
    double deviation = 0.0;
    CollisionState collision = NotColliding;
    int32_t shape_id = 0;

    // States travel as their words; a word that names no state leaves the field as it is.
    void FromJson(const Json::Value& source);
    // A state field holding no known state is left out; "deviation" and "shape_id"
    // are always written.
    void ToJson(Json::Value& target) const;
};
