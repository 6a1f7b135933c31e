#pragma once
// How a building element follows its parent element in the host model: the aspects that
// follow (position, heading, inclination, floor, mirroring, existence, length, height,
// top texture, element type) and the offsets to apply. Kept in the "ElementSynchronisation"
// data child of the element's user data; nothing here moves elements.

#include "KXExport.h"
#include "text/TStringId.h"

#include <json/value.h>
#include <tinyxml.h>

#include <string>

struct KX_EXPORT ElementSynchronisationInfo
{
    enum SyncPositionMode
    {
        SyncPositionNone = 0,
        SyncPositionCartesian = 1,
        SyncPositionPlane = 2,
    };
    // Position reference of a JSON name that is none of "exterior", "center", "interior".
    static constexpr int UnknownPositionReference = -9999;

    // No target, nothing follows.
    ElementSynchronisationInfo() = default;
    // Settings for elementId read from element ("Target" naming another element makes
    // them not apply). Throws KXException "Too long string ID" for a too long id text.
    ElementSynchronisationInfo(const TiXmlElement& element, const std::string& elementId);

    // Overwrites every field but targetId.
    void FromXml(const TiXmlElement& element);
    // Finds or appends each child and sets its text; other children stay. With an empty
    // targetId every "Target" child is removed. Numbers are written in the shortest text
    // that reads back as the same double.
    void ToXml(TiXmlElement& element) const;
    // Takes the known keys: numbers and flags as JSON numbers and booleans or as the texts
    // the settings' own JSON carries ("12.5", "1"), names for "sync_position" and
    // "position_reference" (which also takes a number or its text). A text that is no
    // number throws KXException "Not a number: KEY"; that and the JSON library's type
    // errors leave every field as it was.
    void SetFromJson(const Json::Value& json);
    // The settings apply to the element and make at least one aspect follow.
    bool IsEnabled() const;

    TStringId targetId;
    TStringId parentId;
    double positionOrigin = 0.0;
    double headingOffset = 0.0;
    double inclinationOffset = 0.0;
    double positionOffset[3] = {0.0, 0.0, 0.0};
    int syncPosition = SyncPositionNone;
    bool syncHeading = false;
    bool syncInclination = false;
    bool syncFloor = false;
    bool syncParentMirror = false;
    bool flippedMirror = false;
    int positionReference = 0;
    bool syncExistence = false;
    bool syncLength = false;
    bool syncHeight = false;
    double positionOriginZ = 0.0;
    bool preserveType = false;
    TLongStringId preservedType;
    bool appliesToTarget = false;
    TLongStringId syncLengthParam;
    TLongStringId syncHeightParam;
    bool syncTopTexture = false;
};
