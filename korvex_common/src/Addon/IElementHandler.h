#pragma once
// The host's side of the element routes: one interface per element type, through which
// the element handler lists, reads, creates, modifies and deletes the host's elements.
// A host implements the interfaces of the types it serves (one object may implement
// several) and hands them out through its ElementHandlerBase's getters. Every call of a
// request comes on the thread that serves the request: the host's main thread when the
// add-on runs host calls there.

#include "KXExport.h"
#include "model/TElementInfo.h"

#include <string>
#include <vector>

class KX_EXPORT IElementHandler
{
public:
    // What a handler offers for a type, published with its route.
    enum Feature : int
    {
        FeatureList = 0x1,
        FeatureGet = 0x2,
        FeatureModify = 0x4,
        FeatureCreate = 0x8,
        FeatureDelete = 0x10,
        FeatureSyncPosition = 0x20,
    };

    // The request flags handed to the get and set operations: what to fill or what the
    // page sent, and where the element stands in its request.
    enum RequestFlag : int
    {
        FlagGeometry = 0x1,
        FlagPlacement = 0x2,
        FlagAttributes = 0x4,
        FlagQuantities = 0x8,
        FlagUserData = 0x10,
        FlagIfc = 0x20,
        FlagSolidOperations = 0x40,
        FlagArray = 0x1000, // a list is answered as an array, not keyed by id
        FlagLast = 0x2000,  // the last element of the request
        FlagFirst = 0x4000, // the first element of the request
    };
    // The number of elements in the request sits in the bits from here up.
    static constexpr int CountShift = 16;
    // Larger counts are given as this, so that the flags stay a positive int.
    static constexpr int MaxCount = 0x7FFF;

    // The count bits of a request of that many elements.
    static int CountFlags(size_t count);
    // The number of elements of the request the flags belong to.
    static int ElementCount(int flags) { return flags >> CountShift; }

    // The Feature bits offered for the type (a handler serving several types is asked
    // once per type).
    virtual int GetFeatures(TElementType type) = 0;

protected:
    // Handlers belong to the host and are never deleted through the interface.
    ~IElementHandler() = default;
};

// Each typed interface: the list operation appends the ids of all elements of its type;
// the delete operation deletes the elements with these ids (both throw KXException
// "Operation is not supported" unless the host overrides them); the get operation fills
// the record, whose id is set, from the host; the set operation creates the element
// (the record's id is empty) or modifies it, and returns its id.

class KX_EXPORT IWallHandler : public IElementHandler
{
public:
    virtual void ListWalls(std::vector<std::string>& ids);
    virtual void DeleteWalls(const std::vector<std::string>& ids);
    virtual void GetWall(int flags, TWallInfo& info) = 0;
    virtual std::string SetWall(int flags, TWallInfo& info) = 0;

protected:
    ~IWallHandler() = default;
};

class KX_EXPORT ISlabHandler : public IElementHandler
{
public:
    virtual void ListSlabs(std::vector<std::string>& ids);
    virtual void DeleteSlabs(const std::vector<std::string>& ids);
    virtual void GetSlab(int flags, TSlabInfo& info) = 0;
    virtual std::string SetSlab(int flags, TSlabInfo& info) = 0;

protected:
    ~ISlabHandler() = default;
};

class KX_EXPORT IColumnHandler : public IElementHandler
{
public:
    virtual void ListColumns(std::vector<std::string>& ids);
    virtual void DeleteColumns(const std::vector<std::string>& ids);
    virtual void GetColumn(int flags, TColumnInfo& info) = 0;
    virtual std::string SetColumn(int flags, TColumnInfo& info) = 0;

protected:
    ~IColumnHandler() = default;
};

class KX_EXPORT IBeamHandler : public IElementHandler
{
public:
    virtual void ListBeams(std::vector<std::string>& ids);
    virtual void DeleteBeams(const std::vector<std::string>& ids);
    virtual void GetBeam(int flags, TBeamInfo& info) = 0;
    virtual std::string SetBeam(int flags, TBeamInfo& info) = 0;

protected:
    ~IBeamHandler() = default;
};

class KX_EXPORT IRoofHandler : public IElementHandler
{
public:
    virtual void ListRoofs(std::vector<std::string>& ids);
    virtual void DeleteRoofs(const std::vector<std::string>& ids);
    virtual void GetRoof(int flags, TRoofInfo& info) = 0;
    virtual std::string SetRoof(int flags, TRoofInfo& info) = 0;

protected:
    ~IRoofHandler() = default;
};

class KX_EXPORT IShellHandler : public IElementHandler
{
public:
    virtual void ListShells(std::vector<std::string>& ids);
    virtual void DeleteShells(const std::vector<std::string>& ids);
    virtual void GetShell(int flags, TShellInfo& info) = 0;
    virtual std::string SetShell(int flags, TShellInfo& info) = 0;

protected:
    ~IShellHandler() = default;
};

class KX_EXPORT IDoorHandler : public IElementHandler
{
public:
    virtual void ListDoors(std::vector<std::string>& ids);
    virtual void DeleteDoors(const std::vector<std::string>& ids);
    virtual void GetDoor(int flags, TDoorInfo& info) = 0;
    virtual std::string SetDoor(int flags, TDoorInfo& info) = 0;

protected:
    ~IDoorHandler() = default;
};

class KX_EXPORT IWindowHandler : public IElementHandler
{
public:
    virtual void ListWindows(std::vector<std::string>& ids);
    virtual void DeleteWindows(const std::vector<std::string>& ids);
    virtual void GetWindow(int flags, TWindowInfo& info) = 0;
    virtual std::string SetWindow(int flags, TWindowInfo& info) = 0;

protected:
    ~IWindowHandler() = default;
};

class KX_EXPORT ISkylightHandler : public IElementHandler
{
public:
    virtual void ListSkylights(std::vector<std::string>& ids);
    virtual void DeleteSkylights(const std::vector<std::string>& ids);
    virtual void GetSkylight(int flags, TSkylightInfo& info) = 0;
    virtual std::string SetSkylight(int flags, TSkylightInfo& info) = 0;

protected:
    ~ISkylightHandler() = default;
};

class KX_EXPORT ILampHandler : public IElementHandler
{
public:
    virtual void ListLamps(std::vector<std::string>& ids);
    virtual void DeleteLamps(const std::vector<std::string>& ids);
    virtual void GetLamp(int flags, TLampInfo& info) = 0;
    virtual std::string SetLamp(int flags, TLampInfo& info) = 0;

protected:
    ~ILampHandler() = default;
};

class KX_EXPORT IObjectHandler : public IElementHandler
{
public:
    virtual void ListObjects(std::vector<std::string>& ids);
    virtual void DeleteObjects(const std::vector<std::string>& ids);
    virtual void GetObject(int flags, TObjectInfo& info) = 0;
    virtual std::string SetObject(int flags, TObjectInfo& info) = 0;

protected:
    ~IObjectHandler() = default;
};

class KX_EXPORT IOpeningHandler : public IElementHandler
{
public:
    virtual void ListOpenings(std::vector<std::string>& ids);
    virtual void DeleteOpenings(const std::vector<std::string>& ids);
    virtual void GetOpening(int flags, TOpeningInfo& info) = 0;
    virtual std::string SetOpening(int flags, TOpeningInfo& info) = 0;

protected:
    ~IOpeningHandler() = default;
};

class KX_EXPORT IZoneHandler : public IElementHandler
{
public:
    virtual void ListZones(std::vector<std::string>& ids);
    virtual void DeleteZones(const std::vector<std::string>& ids);
    virtual void GetZone(int flags, TZoneInfo& info) = 0;
    virtual std::string SetZone(int flags, TZoneInfo& info) = 0;

protected:
    ~IZoneHandler() = default;
};
