/*
 * Supplies the fallback list and delete operations of the typed element interfaces, and packs a
 * request's element count into its flags. The fallbacks all end in one throwing helper, so a host
 * overrides just the operations it offers, while the get and set operations stay pure virtual and
 * must be written.
 */
#include "Addon/IElementHandler.h"

#include "Exceptions.h"

#include <algorithm>

namespace
{
// What a list or delete operation the host did not provide throws.
[[noreturn]] void ThrowNotSupported()
{
    // Must leave by throwing: returning from a [[noreturn]] function is undefined behaviour.
    throw KXException("Operation is not supported");
}
} // namespace

int IElementHandler::CountFlags(size_t count)
{
    // Clamped while still a size_t, since a huge count might not fit an int. A count of 3 gives
    // 0x30000, whose low 16 bits stay free for the RequestFlag bits; 40000 becomes 32767 and gives
    // 0x7FFF0000, still positive, so ElementCount's right shift returns 32767.
    return static_cast<int>(std::min(count, static_cast<size_t>(MaxCount))) << CountShift;
}

// Throws before touching ids, so the caller's list stays as it was. Overriding this does not
// announce the feature: GetFeatures reports FeatureList separately, and the two must agree.
void IWallHandler::ListWalls(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

// Throws for an empty id list too.
void IWallHandler::DeleteWalls(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ISlabHandler::ListSlabs(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ISlabHandler::DeleteSlabs(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IColumnHandler::ListColumns(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IColumnHandler::DeleteColumns(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IBeamHandler::ListBeams(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IBeamHandler::DeleteBeams(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IRoofHandler::ListRoofs(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IRoofHandler::DeleteRoofs(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IShellHandler::ListShells(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IShellHandler::DeleteShells(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IDoorHandler::ListDoors(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IDoorHandler::DeleteDoors(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IWindowHandler::ListWindows(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IWindowHandler::DeleteWindows(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ISkylightHandler::ListSkylights(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ISkylightHandler::DeleteSkylights(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ILampHandler::ListLamps(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void ILampHandler::DeleteLamps(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IObjectHandler::ListObjects(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IObjectHandler::DeleteObjects(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IOpeningHandler::ListOpenings(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IOpeningHandler::DeleteOpenings(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

void IZoneHandler::ListZones(std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}

// Independent of ListZones: a host that overrides only the listing still gets the exception here.
void IZoneHandler::DeleteZones(const std::vector<std::string>& /*ids*/)
{
    ThrowNotSupported();
}
