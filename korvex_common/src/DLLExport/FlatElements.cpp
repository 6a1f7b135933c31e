/*
 * Gives the host flat access to element records: it copies attribute, placement and quantity
 * structures out and in, appends to a record's lists, and reads or adds library part parameters.
 * The exports run their work inside Guard, so a failure is reported and a plain failure value
 * comes back. Get and Set turn the handle into a record, let Locate find the wanted section by the
 * record's real class, and pass it to CopyOut or CopyIn. Those two consult Fields, which says what
 * in a structure needs more than a byte copy. Lists are not replaced by a Set: the host first gets
 * a structure, takes the list handle out of it, and then calls the matching Add function.
 */
#include "DLLExport/FlatElements.h"

#include "DLLExport/ExportGuard.h"
#include "DLLExport/FlatGeometry.h"
#include "DLLExport/FlatLayouts.h"
#include "DLLExport/HostText.h"
#include "DLLExport/RecordHandles.h"
#include "platform/SystemStrings.h"

#include <cstring>
#include <string>
#include <tuple>
#include <type_traits>

using namespace FlatInterface;

namespace
{
// ---- What a structure coming from the host needs besides its bytes ----------------------
//
// Texts: identifiers that must end inside their buffer. Flags: bool fields, whose byte may
// hold any value. Handles: pointers into the record, which the record keeps.

struct NoFields
{
    // An empty tuple makes the std::apply calls in Incoming and CopyOut expand to nothing, and the
    // handle assignment in CopyIn do nothing, so a structure names only the kinds of field it has.
    template <class Plain> static auto Texts(Plain&) { return std::tie(); }
    template <class Plain> static auto Flags(Plain&) { return std::tie(); }
    template <class Plain> static auto Handles(Plain&) { return std::tie(); }
};

// A structure without a specialisation is copied as bare bytes, with no check at all. A new text,
// bool or handle field must therefore be listed in its structure's specialisation; forgetting it
// still compiles.
template <class Plain> struct Fields : NoFields
{
};

// Shared by the opening, door and skylight attributes, which are separate types with the same
// field names. The tuple holds references into a, so it must not outlive it.
template <class Opening> auto OpeningTexts(Opening& a)
{
    return std::tie(a.pen, a.material, a.object, a.object_type, a.parent, a.label, a.name);
}

template <class Object> auto ObjectTexts(Object& a)
{
    return std::tie(a.material, a.pen, a.line, a.object, a.object_type, a.document_name);
}

// The header lists no handles, which is why TElementInfo_GetHeader can call CopyOut without an
// owner.
template <> struct Fields<TElementInfoHeader> : NoFields
{
    static auto Texts(TElementInfoHeader& h)
    {
        return std::tie(h.id, h.group, h.hotlink, h.renovation_filter, h.team_owner, h.team_lock,
                        h.design_option);
    }
};
template <> struct Fields<TElementRelation> : NoFields
{
    static auto Texts(TElementRelation& r) { return std::tie(r.id); }
};
template <> struct Fields<TLayerQuantity> : NoFields
{
    static auto Texts(TLayerQuantity& l) { return std::tie(l.building_material); }
};
// Fields does not descend into nested structures, so the identifier inside structure has to be
// named here along with the outer ones.
template <> struct Fields<TWallAttributes> : NoFields
{
    static auto Texts(TWallAttributes& a)
    {
        return std::tie(a.contour_pen, a.contour_line, a.contour_pen_3d, a.below_view_line,
                        a.structure.structure_id);
    }
};
template <> struct Fields<TWallPlacement> : NoFields
{
    static auto Flags(TWallPlacement& p) { return std::tie(p.mirrored); }
    static auto Handles(TWallPlacement& p) { return std::tie(p.element_placement); }
};
template <> struct Fields<TWallQuantities> : NoFields
{
    static auto Handles(TWallQuantities& q) { return std::tie(q.composite_quantities); }
};
template <> struct Fields<TSlabAttributes> : NoFields
{
    static auto Texts(TSlabAttributes& a)
    {
        return std::tie(a.contour_pen, a.contour_line, a.contour_section_pen, a.floor_fill_pen,
                        a.floor_fill_bg_pen, a.floor_fill, a.structure.structure_id);
    }
};
// One list for both layout twins, so a structure is checked in the same way whether it arrives as
// roof or as shell attributes.
template <class Shell> struct ShellFields : NoFields
{
    static auto Texts(Shell& a)
    {
        return std::tie(a.pen, a.line, a.contour_pen, a.contour_line, a.structure.structure_id);
    }
};
template <> struct Fields<TRoofAttributes> : ShellFields<TRoofAttributes>
{
};
template <> struct Fields<TShellAttributes> : ShellFields<TShellAttributes>
{
};
// Placements that are their relations' handle alone.
template <class Placement> struct RelationsFields : NoFields
{
    // As CopyIn puts the record's own handle back, setting one of these placements checks the
    // record and the structure but leaves the placement as it was. Relations are added with
    // TElementPlacement_AddRelation.
    static auto Handles(Placement& p) { return std::tie(p.element_placement); }
};
template <> struct Fields<TSlabPlacement> : RelationsFields<TSlabPlacement>
{
};
template <> struct Fields<TRoofPlacement> : RelationsFields<TRoofPlacement>
{
};
template <> struct Fields<TShellPlacement> : RelationsFields<TShellPlacement>
{
};
template <> struct Fields<TBeamPlacement> : RelationsFields<TBeamPlacement>
{
};
template <> struct Fields<TColumnPlacement> : RelationsFields<TColumnPlacement>
{
};
template <> struct Fields<TLampPlacement> : RelationsFields<TLampPlacement>
{
};
template <class Quantities> struct CompositeFields : NoFields
{
    static auto Handles(Quantities& q) { return std::tie(q.composite_quantities); }
};
template <> struct Fields<THorizontalStructureQuantities> : CompositeFields<THorizontalStructureQuantities>
{
};
template <> struct Fields<TDoorQuantities> : CompositeFields<TDoorQuantities>
{
};
template <> struct Fields<TSkylightQuantities> : CompositeFields<TSkylightQuantities>
{
};
template <> struct Fields<TObjectQuantities> : CompositeFields<TObjectQuantities>
{
};
// The segments are reached through segment_list: the host reads the attributes, then passes that
// handle to BeamInfo_AddAttributesSegment.
template <> struct Fields<TBeamAttributes> : NoFields
{
    static auto Texts(TBeamAttributes& a) { return std::tie(a.pen, a.line, a.ref_pen, a.ref_line); }
    static auto Handles(TBeamAttributes& a) { return std::tie(a.segment_list); }
};
template <> struct Fields<TBeamSegmentAttributes> : NoFields
{
    static auto Texts(TBeamSegmentAttributes& s)
    {
        return std::tie(s.id, s.structure.structure_id, s.left_building_material, s.right_building_material,
                        s.top_building_material, s.bottom_building_material, s.ends_building_material);
    }
};
// Both handles are kept on a Set. CopyIn matches them by position, and since both sides come from
// this same function the order here is free.
template <> struct Fields<TBeamQuantities> : NoFields
{
    static auto Handles(TBeamQuantities& q) { return std::tie(q.segment_list, q.composite_quantities); }
};
template <> struct Fields<TColumnAttributes> : NoFields
{
    static auto Texts(TColumnAttributes& a) { return std::tie(a.core_pen, a.veneer_line_pen); }
    static auto Handles(TColumnAttributes& a) { return std::tie(a.segment_list); }
};
template <> struct Fields<TColumnSegmentAttributes> : NoFields
{
    static auto Texts(TColumnSegmentAttributes& s)
    {
        return std::tie(s.id, s.structure.structure_id, s.ends_material, s.veneer_building_material);
    }
};
template <> struct Fields<TColumnQuantities> : NoFields
{
    static auto Handles(TColumnQuantities& q) { return std::tie(q.segment_list, q.composite_quantities); }
};
template <> struct Fields<TOpeningAttributes> : NoFields
{
    static auto Texts(TOpeningAttributes& a) { return OpeningTexts(a); }
    static auto Handles(TOpeningAttributes& a) { return std::tie(a.parameters); }
};
template <> struct Fields<TDoorAttributes> : NoFields
{
    static auto Texts(TDoorAttributes& a) { return OpeningTexts(a); }
    static auto Flags(TDoorAttributes& a) { return std::tie(a.has_reveal); }
    static auto Handles(TDoorAttributes& a) { return std::tie(a.parameters); }
};
template <> struct Fields<TSkylightAttributes> : NoFields
{
    static auto Texts(TSkylightAttributes& a) { return OpeningTexts(a); }
    static auto Handles(TSkylightAttributes& a) { return std::tie(a.parameters); }
};
template <> struct Fields<TDoorPlacement> : NoFields
{
    static auto Flags(TDoorPlacement& p) { return std::tie(p.direction_z); }
};
// The door placement is embedded, so its flag is listed here by its full path; the specialisation
// for TDoorPlacement is not consulted for it.
template <> struct Fields<TOpeningPlacement> : NoFields
{
    static auto Flags(TOpeningPlacement& p) { return std::tie(p.door_placement.direction_z, p.vertical); }
};
template <> struct Fields<TObjectAttributes> : NoFields
{
    static auto Texts(TObjectAttributes& a) { return ObjectTexts(a); }
    static auto Handles(TObjectAttributes& a) { return std::tie(a.parameters); }
};
template <> struct Fields<TLampAttributes> : NoFields
{
    static auto Texts(TLampAttributes& a) { return ObjectTexts(a); }
    static auto Handles(TLampAttributes& a) { return std::tie(a.parameters); }
};
template <> struct Fields<TObjectPlacement> : NoFields
{
    static auto Flags(TObjectPlacement& p) { return std::tie(p.fixed_angle, p.reflected); }
    static auto Handles(TObjectPlacement& p) { return std::tie(p.element_placement); }
};
template <> struct Fields<TZoneAttributes> : NoFields
{
    static auto Texts(TZoneAttributes& a)
    {
        return std::tie(a.pen, a.name, a.room_nr, a.zone_category, a.material, a.floor_pen, a.floor_bg_pen,
                        a.floor_fill, a.floor_contour_pen, a.floor_contour_line, a.stamp);
    }
    static auto Flags(TZoneAttributes& a) { return std::tie(a.is_manual); }
};
template <> struct Fields<TZoneWallPart> : NoFields
{
    static auto Texts(TZoneWallPart& p) { return std::tie(p.guid); }
};
template <> struct Fields<TZoneBeamPart> : NoFields
{
    static auto Texts(TZoneBeamPart& p) { return std::tie(p.guid); }
};
template <> struct Fields<TParameter> : NoFields
{
    static auto Texts(TParameter& p) { return std::tie(p.name); }
};

// A fixed text buffer (an identifier, a document name) that ends inside itself.
template <class Buffer> void RequireTerminated(const Buffer& buffer)
{
    // The search covers the whole buffer and nothing past it, so later string reads stop inside.
    // An eight-byte buffer, for example, takes at most seven characters: with eight there is no
    // room for the zero and the structure is refused.
    if (std::memchr(&buffer, '\0', sizeof buffer) == nullptr)
        throw KXException("Too long string ID");
}

// Reads the flag's byte as the host wrote it (0 false, anything else true).
void NormaliseFlag(bool& flag)
{
    // Reading a bool whose byte is neither 0 nor 1 is undefined behaviour, so the byte is copied
    // out and compared as a number. A host that writes 0xFF for true ends up with an ordinary
    // true.
    unsigned char byte = 0;
    std::memcpy(&byte, &flag, 1);
    flag = byte != 0;
}

// The host's structure, checked and with its flags made true or false.
template <class Plain> Plain Incoming(const Plain* in)
{
    // The checks work on a private copy: the host's structure is never modified, and a refused one
    // throws before the caller has touched the record.
    Plain incoming;
    std::memcpy(static_cast<void*>(&incoming), &Required(in, "structure"), sizeof(Plain));
    // The comma fold runs RequireTerminated on each listed text from left to right, and the first
    // one that does not end inside its buffer throws.
    std::apply([](auto&... text) { (RequireTerminated(text), ...); }, Fields<Plain>::Texts(incoming));
    std::apply([](auto&... flag) { (NormaliseFlag(flag), ...); }, Fields<Plain>::Flags(incoming));
    return incoming;
}

// Byte copies, also between the layout twins of roofs and shells. The handles a structure of
// a record carries go out as the handles of the record's parts (owner's).
template <class Plain> void CopyOut(const Plain& part, Plain* out, TElementInfo* owner = nullptr)
{
    // The target is checked before any handle is given out, so a null pointer costs nothing.
    Plain& target = Required(out, "structure");
    // The structure is completed in a local first. If handing out a part throws, the host's memory
    // still holds what it held before.
    Plain outgoing;
    std::memcpy(static_cast<void*>(&outgoing), &part, sizeof(Plain));
    // Replaces each pointer into the record by the handle the host may hold. owner is dereferenced
    // only when Fields lists a handle, so a caller may leave it null just for structures without
    // any, such as the header and TParameter.
    std::apply([&](auto&... handle) { ((handle = HandOutRecordPart(*owner, handle)), ...); },
               Fields<Plain>::Handles(outgoing));
    std::memcpy(static_cast<void*>(&target), &outgoing, sizeof(Plain));
}

// Overwrites a whole section of a record with the host's structure, except for its handles.
// Incoming runs first, so a structure that fails its checks leaves the section unchanged.
template <class Plain> void CopyIn(Plain& part, const Plain* in)
{
    Plain incoming = Incoming(in);
    // Assigning one tuple of references to another writes through them: the record's own pointers
    // replace whatever the host sent. A host that gets a structure, edits it and sets it again
    // sends back the handles CopyOut gave it, and without this line those would end up in the
    // record as its pointers.
    Fields<Plain>::Handles(incoming) = Fields<Plain>::Handles(part);
    std::memcpy(static_cast<void*>(&part), &incoming, sizeof(Plain));
}

// ---- Finding a structure of a record ----------------------------------------------------

struct Attributes
{
    // Attributes, Placement and Quantities are compile-time selectors: Locate, Get and Set take
    // one as Section, so the same code serves all three members of a record.
    template <class Record> static auto& Of(Record& record) { return record.attributes; }
};
struct Placement
{
    template <class Record> static auto& Of(Record& record) { return record.placement; }
};
struct Quantities
{
    template <class Record> static auto& Of(Record& record) { return record.quantities; }
};

// Roof and shell attributes are one layout under two names.
template <class Plain> struct LayoutTwin;
// The primary template is only declared, so asking for the twin of any type but these four stops
// the build instead of reinterpreting unrelated bytes.
template <> struct LayoutTwin<TRoofAttributes>
{
    using Type = TShellAttributes;
};
template <> struct LayoutTwin<TShellAttributes>
{
    using Type = TRoofAttributes;
};
// Placements are paired like the attributes, since the placement exports of roofs and shells also
// accept each other's records.
template <> struct LayoutTwin<TRoofPlacement>
{
    using Type = TShellPlacement;
};
template <> struct LayoutTwin<TShellPlacement>
{
    using Type = TRoofPlacement;
};

// Section's structure of the record when it is a Record, else null.
template <class Plain, class Section, class Record> Plain* SectionIfRecord(TElementInfo& record)
{
    // The object's real class decides, not header.type, which the host can change through
    // TElementInfo_SetHeader.
    Record* typed = dynamic_cast<Record*>(&record);
    if (typed == nullptr)
        return nullptr;
    auto& part = Section::Of(*typed);
    // Chosen at compile time. When the section is a Plain or derives from it, the address is used
    // as it is. Otherwise only a twin fits: asking for TRoofAttributes of a TShellInfo finds
    // TShellAttributes, which is the twin's Type, and reads it as roof attributes. This holds only
    // while both structures keep the same layout.
    if constexpr (std::is_base_of_v<Plain, std::decay_t<decltype(part)>>)
        return &part;
    else
        return reinterpret_cast<Plain*>(static_cast<typename LayoutTwin<Plain>::Type*>(&part));
}

// Section's structure of a record of one of the classes Records; any other record is refused.
template <class Plain, class Section, class... Records> Plain& Locate(TElementInfo& record)
{
    // The fold over || tries the classes in the order given and stops at the first match, so found
    // keeps that result and is not overwritten by a later null.
    Plain* found = nullptr;
    (void)(((found = SectionIfRecord<Plain, Section, Records>(record)) != nullptr) || ...);
    // No listed class matched. header.type serves only to word the message.
    if (found == nullptr)
        throw KXException(std::string("Element record of another type: ") +
                          ElementTypeToString(record.header.type));
    return *found;
}

// Plain is deduced from out, so an export names just the section and the record classes. On a
// failure out is left as it was, and the host learns of it only through the exception callback.
template <class Section, class... Records, class Plain> void Get(TElementInfo* record, Plain* out)
{
    Guard(
        [&]
        {
            TElementInfo& owner = RecordNamed(record);
            CopyOut(Locate<Plain, Section, Records...>(owner), out, &owner);
        });
}

// The record is found and its class checked before CopyIn starts, so nothing is written to a
// record of the wrong type.
template <class Section, class... Records, class Plain> void Set(TElementInfo* record, const Plain* in)
{
    Guard([&] { CopyIn(Locate<Plain, Section, Records...>(RecordNamed(record)), in); });
}

// Entry and List are deduced separately, and the entry's type picks the Fields that check it.
// Incoming finishes before push_back is entered, so a refused entry does not lengthen the list.
template <class Entry, class List> void Append(List* list, const Entry* entry)
{
    Guard([&] { RecordPartNamed<List>(list, "list handle").push_back(Incoming(entry)); });
}

TElementInfo& Record(TElementInfo* record)
{
    return RecordNamed(record);
}

// The ObjectParameters exports all go through here, so a handle is resolved in one way for reading
// and for adding.
TParametersStorage& Parameters(TParametersStorage* parameters)
{
    return RecordPartNamed<TParametersStorage>(parameters, "parameters handle");
}
} // namespace

// ---- The record -------------------------------------------------------------------------

void TElementInfo_GetHeader(TElementInfo* record, TElementInfoHeader* out)
{
    Guard([&] { CopyOut(Record(record).header, out); });
}

// The header belongs to the base class, so this works for a record of any class without Locate.
// Writing another type into it does not change the class of the object, and Locate goes on
// answering by that class.
void TElementInfo_SetHeader(TElementInfo* record, const TElementInfoHeader* in)
{
    Guard([&] { CopyIn(Record(record).header, in); });
}

// Returns null after a failure, which has then already been reported.
TElementGeometry* TElementInfo_GetGeometry(TElementInfo* record)
{
    return Guard<TElementGeometry*>(nullptr, [&] { return HandOutRecordGeometry(Record(record)); });
}

IFCUserData* TElementInfo_GetIFC(TElementInfo* record)
{
    return Guard<IFCUserData*>(nullptr,
                               [&]
                               {
                                   TElementInfo& owner = Record(record);
                                   // ifc lies inside the record, so its address is handed out
                                   // together with its owner and not as an object of its own.
                                   return HandOutRecordPart(owner, &owner.ifc);
                               });
}

KorvexUserData* TElementInfo_GetUserData(TElementInfo* record)
{
    return Guard<KorvexUserData*>(nullptr,
                                  [&]
                                  {
                                      TElementInfo& owner = Record(record);
                                      return HandOutRecordPart(owner, &owner.user_data);
                                  });
}

// ---- Attributes, placement and quantities -----------------------------------------------
// One line an export: the section, the record classes it takes, the structure.

// clang-format off

void WallInfo_GetAttributes(TElementInfo* r, TWallAttributes* out) { Get<Attributes, TWallInfo>(r, out); }
// A Set replaces the whole structure apart from its handles. To change a single field, the host
// gets the structure first, edits it and sends all of it back.
void WallInfo_SetAttributes(TElementInfo* r, const TWallAttributes* in) { Set<Attributes, TWallInfo>(r, in); }
void WallInfo_GetPlacement(TElementInfo* r, TWallPlacement* out) { Get<Placement, TWallInfo>(r, out); }
void WallInfo_SetPlacement(TElementInfo* r, const TWallPlacement* in) { Set<Placement, TWallInfo>(r, in); }
void WallInfo_GetQuantities(TElementInfo* r, TWallQuantities* out) { Get<Quantities, TWallInfo>(r, out); }
// The composite quantities stay those of the record; layers are added with
// TCompositeQuantities_AddLayer.
void WallInfo_SetQuantities(TElementInfo* r, const TWallQuantities* in) { Set<Quantities, TWallInfo>(r, in); }

void SlabInfo_GetAttributes(TElementInfo* r, TSlabAttributes* out) { Get<Attributes, TSlabInfo>(r, out); }
void SlabInfo_SetAttributes(TElementInfo* r, const TSlabAttributes* in) { Set<Attributes, TSlabInfo>(r, in); }
void SlabInfo_GetPlacement(TElementInfo* r, TSlabPlacement* out) { Get<Placement, TSlabInfo>(r, out); }
void SlabInfo_SetPlacement(TElementInfo* r, const TSlabPlacement* in) { Set<Placement, TSlabInfo>(r, in); }
void SlabInfo_GetQuantities(TElementInfo* r, THorizontalStructureQuantities* out) { Get<Quantities, TSlabInfo>(r, out); }
void SlabInfo_SetQuantities(TElementInfo* r, const THorizontalStructureQuantities* in) { Set<Quantities, TSlabInfo>(r, in); }

// Roof and shell exports accept both record classes. For the other class the section is reached
// through LayoutTwin.
void RoofInfo_GetAttributes(TElementInfo* r, TRoofAttributes* out) { Get<Attributes, TRoofInfo, TShellInfo>(r, out); }
void RoofInfo_SetAttributes(TElementInfo* r, const TRoofAttributes* in) { Set<Attributes, TRoofInfo, TShellInfo>(r, in); }
void RoofInfo_GetPlacement(TElementInfo* r, TRoofPlacement* out) { Get<Placement, TRoofInfo, TShellInfo>(r, out); }
void RoofInfo_SetPlacement(TElementInfo* r, const TRoofPlacement* in) { Set<Placement, TRoofInfo, TShellInfo>(r, in); }
// Quantities have no LayoutTwin, so this compiles only because the quantities of both classes are,
// or derive from, THorizontalStructureQuantities.
void RoofInfo_GetQuantities(TElementInfo* r, THorizontalStructureQuantities* out) { Get<Quantities, TRoofInfo, TShellInfo>(r, out); }
void RoofInfo_SetQuantities(TElementInfo* r, const THorizontalStructureQuantities* in) { Set<Quantities, TRoofInfo, TShellInfo>(r, in); }
void ShellInfo_GetAttributes(TElementInfo* r, TShellAttributes* out) { Get<Attributes, TShellInfo, TRoofInfo>(r, out); }
void ShellInfo_SetAttributes(TElementInfo* r, const TShellAttributes* in) { Set<Attributes, TShellInfo, TRoofInfo>(r, in); }
void ShellInfo_GetPlacement(TElementInfo* r, TShellPlacement* out) { Get<Placement, TShellInfo, TRoofInfo>(r, out); }
void ShellInfo_SetPlacement(TElementInfo* r, const TShellPlacement* in) { Set<Placement, TShellInfo, TRoofInfo>(r, in); }
void ShellInfo_GetQuantities(TElementInfo* r, THorizontalStructureQuantities* out) { Get<Quantities, TShellInfo, TRoofInfo>(r, out); }
void ShellInfo_SetQuantities(TElementInfo* r, const THorizontalStructureQuantities* in) { Set<Quantities, TShellInfo, TRoofInfo>(r, in); }

void BeamInfo_GetAttributes(TElementInfo* r, TBeamAttributes* out) { Get<Attributes, TBeamInfo>(r, out); }
// The segments already in the record survive, because segment_list is listed as a handle and is
// put back by CopyIn.
void BeamInfo_SetAttributes(TElementInfo* r, const TBeamAttributes* in) { Set<Attributes, TBeamInfo>(r, in); }
void BeamInfo_GetPlacement(TElementInfo* r, TBeamPlacement* out) { Get<Placement, TBeamInfo>(r, out); }
void BeamInfo_SetPlacement(TElementInfo* r, const TBeamPlacement* in) { Set<Placement, TBeamInfo>(r, in); }
void BeamInfo_GetQuantities(TElementInfo* r, TBeamQuantities* out) { Get<Quantities, TBeamInfo>(r, out); }
void BeamInfo_SetQuantities(TElementInfo* r, const TBeamQuantities* in) { Set<Quantities, TBeamInfo>(r, in); }

void ColumnInfo_GetAttributes(TElementInfo* r, TColumnAttributes* out) { Get<Attributes, TColumnInfo>(r, out); }
void ColumnInfo_SetAttributes(TElementInfo* r, const TColumnAttributes* in) { Set<Attributes, TColumnInfo>(r, in); }
void ColumnInfo_GetPlacement(TElementInfo* r, TColumnPlacement* out) { Get<Placement, TColumnInfo>(r, out); }
void ColumnInfo_SetPlacement(TElementInfo* r, const TColumnPlacement* in) { Set<Placement, TColumnInfo>(r, in); }
void ColumnInfo_GetQuantities(TElementInfo* r, TColumnQuantities* out) { Get<Quantities, TColumnInfo>(r, out); }
void ColumnInfo_SetQuantities(TElementInfo* r, const TColumnQuantities* in) { Set<Quantities, TColumnInfo>(r, in); }

// Doors and windows share the door structures, and either family of exports takes both record
// classes. There is no twin here: the sections of both classes must be, or derive from, the
// structure named.
void DoorInfo_GetAttributes(TElementInfo* r, TDoorAttributes* out) { Get<Attributes, TDoorInfo, TWindowInfo>(r, out); }
void DoorInfo_SetAttributes(TElementInfo* r, const TDoorAttributes* in) { Set<Attributes, TDoorInfo, TWindowInfo>(r, in); }
void DoorInfo_GetPlacement(TElementInfo* r, TDoorPlacement* out) { Get<Placement, TDoorInfo, TWindowInfo>(r, out); }
void DoorInfo_SetPlacement(TElementInfo* r, const TDoorPlacement* in) { Set<Placement, TDoorInfo, TWindowInfo>(r, in); }
void DoorInfo_GetQuantities(TElementInfo* r, TDoorQuantities* out) { Get<Quantities, TDoorInfo, TWindowInfo>(r, out); }
void DoorInfo_SetQuantities(TElementInfo* r, const TDoorQuantities* in) { Set<Quantities, TDoorInfo, TWindowInfo>(r, in); }
void WindowInfo_GetAttributes(TElementInfo* r, TDoorAttributes* out) { Get<Attributes, TWindowInfo, TDoorInfo>(r, out); }
void WindowInfo_SetAttributes(TElementInfo* r, const TDoorAttributes* in) { Set<Attributes, TWindowInfo, TDoorInfo>(r, in); }
void WindowInfo_GetPlacement(TElementInfo* r, TDoorPlacement* out) { Get<Placement, TWindowInfo, TDoorInfo>(r, out); }
void WindowInfo_SetPlacement(TElementInfo* r, const TDoorPlacement* in) { Set<Placement, TWindowInfo, TDoorInfo>(r, in); }
void WindowInfo_GetQuantities(TElementInfo* r, TDoorQuantities* out) { Get<Quantities, TWindowInfo, TDoorInfo>(r, out); }
void WindowInfo_SetQuantities(TElementInfo* r, const TDoorQuantities* in) { Set<Quantities, TWindowInfo, TDoorInfo>(r, in); }

void SkylightInfo_GetAttributes(TElementInfo* r, TSkylightAttributes* out) { Get<Attributes, TSkylightInfo>(r, out); }
void SkylightInfo_SetAttributes(TElementInfo* r, const TSkylightAttributes* in) { Set<Attributes, TSkylightInfo>(r, in); }
void SkylightInfo_GetQuantities(TElementInfo* r, TSkylightQuantities* out) { Get<Quantities, TSkylightInfo>(r, out); }
void SkylightInfo_SetQuantities(TElementInfo* r, const TSkylightQuantities* in) { Set<Quantities, TSkylightInfo>(r, in); }

// clang-format on

void SkylightInfo_GetPlacement(TElementInfo* record, TSkylightPlacement*)
{
    // Nothing is copied out and the second pointer is not looked at, so it may be null. The call
    // still reports a record that is not a skylight.
    Guard([&] { Locate<TSkylightPlacement, Placement, TSkylightInfo>(RecordNamed(record)); });
}

void SkylightInfo_SetPlacement(TElementInfo* record, const TSkylightPlacement*)
{
    // As with the getter, only the record is checked; nothing in it changes.
    Guard([&] { Locate<TSkylightPlacement, Placement, TSkylightInfo>(RecordNamed(record)); });
}

// clang-format off
void LampInfo_GetAttributes(TElementInfo* r, TLampAttributes* out) { Get<Attributes, TLampInfo>(r, out); }
void LampInfo_SetAttributes(TElementInfo* r, const TLampAttributes* in) { Set<Attributes, TLampInfo>(r, in); }
void LampInfo_GetPlacement(TElementInfo* r, TLampPlacement* out) { Get<Placement, TLampInfo>(r, out); }
void LampInfo_SetPlacement(TElementInfo* r, const TLampPlacement* in) { Set<Placement, TLampInfo>(r, in); }
void LampInfo_GetQuantities(TElementInfo* r, TObjectQuantities* out) { Get<Quantities, TLampInfo>(r, out); }
void LampInfo_SetQuantities(TElementInfo* r, const TObjectQuantities* in) { Set<Quantities, TLampInfo>(r, in); }

void ObjectInfo_GetAttributes(TElementInfo* r, TObjectAttributes* out) { Get<Attributes, TObjectInfo>(r, out); }
void ObjectInfo_SetAttributes(TElementInfo* r, const TObjectAttributes* in) { Set<Attributes, TObjectInfo>(r, in); }
void ObjectInfo_GetPlacement(TElementInfo* r, TObjectPlacement* out) { Get<Placement, TObjectInfo>(r, out); }
// Both flags are normalised on the way in, while the relations stay with the record.
void ObjectInfo_SetPlacement(TElementInfo* r, const TObjectPlacement* in) { Set<Placement, TObjectInfo>(r, in); }
void ObjectInfo_GetQuantities(TElementInfo* r, TObjectQuantities* out) { Get<Quantities, TObjectInfo>(r, out); }
void ObjectInfo_SetQuantities(TElementInfo* r, const TObjectQuantities* in) { Set<Quantities, TObjectInfo>(r, in); }

void OpeningInfo_GetAttributes(TElementInfo* r, TOpeningAttributes* out) { Get<Attributes, TOpeningInfo>(r, out); }
void OpeningInfo_SetAttributes(TElementInfo* r, const TOpeningAttributes* in) { Set<Attributes, TOpeningInfo>(r, in); }
void OpeningInfo_GetPlacement(TElementInfo* r, TOpeningPlacement* out) { Get<Placement, TOpeningInfo>(r, out); }
void OpeningInfo_SetPlacement(TElementInfo* r, const TOpeningPlacement* in) { Set<Placement, TOpeningInfo>(r, in); }
// An opening's quantities use the door structure, though door and window records are refused here.
void OpeningInfo_GetQuantities(TElementInfo* r, TDoorQuantities* out) { Get<Quantities, TOpeningInfo>(r, out); }
void OpeningInfo_SetQuantities(TElementInfo* r, const TDoorQuantities* in) { Set<Quantities, TOpeningInfo>(r, in); }

void ZoneInfo_GetAttributes(TElementInfo* r, TZoneAttributes* out) { Get<Attributes, TZoneInfo>(r, out); }
void ZoneInfo_SetAttributes(TElementInfo* r, const TZoneAttributes* in) { Set<Attributes, TZoneInfo>(r, in); }
void ZoneInfo_GetQuantities(TElementInfo* r, TZoneQuantities* out) { Get<Quantities, TZoneInfo>(r, out); }
void ZoneInfo_SetQuantities(TElementInfo* r, const TZoneQuantities* in) { Set<Quantities, TZoneInfo>(r, in); }

// clang-format on

void ZoneInfo_GetPlacement(TElementInfo* record, void* out)
{
    // The host's structure is not laid out like TZonePlacement, so CopyOut cannot serve. The host
    // must supply HostZonePlacementSize bytes: the first HostZonePlacementPlainSize are copied
    // from the record and the rest are cleared.
    Guard(
        [&]
        {
            TElementInfo& owner = RecordNamed(record);
            const TZonePlacement& placement = Locate<TZonePlacement, Placement, TZoneInfo>(owner);
            // Required cannot be used on a void pointer, as it returns a reference, so the null
            // check is written out.
            if (out == nullptr)
                ThrowNull("structure");
            // Fetched before the first write, so if it throws the host's buffer is still
            // untouched.
            TZonePlacement* const handle = HandOutRecordPart(owner, placement.zone_placement);
            auto* bytes = static_cast<unsigned char*>(out);
            std::memcpy(bytes, &placement, HostZonePlacementPlainSize);
            // Has to follow the copy above, which has just put the record's own pointer into these
            // bytes; the host must see the handle instead.
            std::memcpy(bytes, &handle, sizeof handle); // the structure's first field
            std::memset(bytes + HostZonePlacementPlainSize, 0,
                        HostZonePlacementSize - HostZonePlacementPlainSize);
        });
}

void ZoneInfo_SetPlacement(TElementInfo* record, const void* in)
{
    // Takes only the four positions from the host. The handle and everything else in its structure
    // are ignored, so the related parts and elements of the zone stay.
    Guard(
        [&]
        {
            TZonePlacement& placement = Locate<TZonePlacement, Placement, TZoneInfo>(RecordNamed(record));
            if (in == nullptr)
                ThrowNull("structure");
            const auto* bytes = static_cast<const unsigned char*>(in);
            // Copied into a local array because the host's bytes carry no promise of alignment for
            // a double. The four values lie one after another from HostZonePlacementPositions:
            // with eight-byte doubles, pos_x at offset 0 from there, pos_y at 8, ref_pos_x at 16
            // and ref_pos_y at 24.
            double positions[4];
            std::memcpy(positions, bytes + HostZonePlacementPositions, sizeof positions);
            placement.pos_x = positions[0];
            placement.pos_y = positions[1];
            placement.ref_pos_x = positions[2];
            placement.ref_pos_y = positions[3];
        });
}

// ---- Lists ------------------------------------------------------------------------------

void TElementPlacement_AddRelation(TElementPlacement* placement, const TElementRelation* relation)
{
    Guard(
        [&]
        {
            // The handle is the element_placement that a placement getter gave out.
            RecordPartNamed<TElementPlacement>(placement, "placement handle")
                .relations.push_back(Incoming(relation));
        });
}

TLayerQuantity* TCompositeQuantities_AddLayer(TCompositeQuantities* quantities, const TLayerQuantity* layer)
{
    return Guard<TLayerQuantity*>(nullptr,
                                  [&]
                                  {
                                      TCompositeQuantities& composite = RecordPartNamed<TCompositeQuantities>(
                                          quantities, "composite handle");
                                      // Checked before AddLayer is called; the other way round, a
                                      // refused layer would leave an empty one behind in the
                                      // composite.
                                      const TLayerQuantity incoming = Incoming(layer);
                                      // The assignment yields the stored layer itself, so the
                                      // address returned is that of the new entry and not of the
                                      // local copy.
                                      return &(composite.AddLayer() = incoming);
                                  });
}

void BeamInfo_AddAttributesSegment(std::vector<TBeamSegmentAttributes>* segments,
                                   const TBeamSegmentAttributes* segment)
{
    Append(segments, segment);
}

void BeamInfo_AddQuantitiesSegment(std::vector<TBeamSegmentQuantity>* segments,
                                   const TBeamSegmentQuantity* segment)
{
    // TBeamSegmentQuantity has no Fields of its own, so apart from the null check the entry is
    // taken byte for byte.
    Append(segments, segment);
}

void ColumnInfo_AddAttributeSegment(std::vector<TColumnSegmentAttributes>* segments,
                                    const TColumnSegmentAttributes* segment)
{
    // The identifiers and material names of the segment are checked first, as Fields lists them
    // for TColumnSegmentAttributes.
    Append(segments, segment);
}

void ColumnInfo_AddQuantitySegment(std::vector<TColumnSegmentQuantity>* segments,
                                   const TColumnSegmentQuantity* segment)
{
    Append(segments, segment);
}

void ZonePlacement_AddRelatedWallPart(TZonePlacement* placement, const TZoneWallPart* part)
{
    Guard(
        [&]
        {
            // The handle is the one ZoneInfo_GetPlacement writes into the first field of the
            // host's structure.
            RecordPartNamed<TZonePlacement>(placement, "zone placement handle")
                .wall_parts.push_back(Incoming(part));
        });
}

void ZonePlacement_AddRelatedBeamPart(TZonePlacement* placement, const TZoneBeamPart* part)
{
    Guard(
        [&]
        {
            RecordPartNamed<TZonePlacement>(placement, "zone placement handle")
                .beam_parts.push_back(Incoming(part));
        });
}

void ZonePlacement_AddRelatedElement(TZonePlacement* placement, int32_t type, const TStringId* id)
{
    Guard(
        [&]
        {
            TZonePlacement& zone = RecordPartNamed<TZonePlacement>(placement, "zone placement handle");
            const TStringId& related = Required(id, "element id");
            // An id is a single text buffer and not a structure with Fields, so it is checked
            // directly. This comes before the list for its type is touched, and a refused id adds
            // nothing.
            RequireTerminated(related);
            zone.related_elements[static_cast<TElementType>(type)].push_back(related);
        });
}

// ---- Parameters -------------------------------------------------------------------------

int32_t ObjectParameters_GetParametersCount(TParametersStorage* parameters)
{
    // 0 stands both for an empty list and for a failure; only the report tells them apart.
    return Guard<int32_t>(0, [&] { return static_cast<int32_t>(Parameters(parameters).records.size()); });
}

void ObjectParameters_GetParameter(TParametersStorage* parameters, int32_t index, TParameter* out)
{
    // Valid indexes run from 0 to one below the count. With three parameters, 2 is the last: -1
    // and 3 both throw in ItemAt, and out is not written.
    Guard([&] { CopyOut(ItemAt(Parameters(parameters).records, index), out); });
}

char16_t* ObjectParameters_GetName(TParametersStorage* parameters, int32_t index)
{
    return Guard<BSTR>(nullptr,
                       [&]() -> BSTR
                       {
                           const TStringId& name = ItemAt(Parameters(parameters).records, index).name;
                           // A parameter without a name gives null, the same value as a failure,
                           // but nothing is reported for it.
                           return name ? Utf8ToSystemString(static_cast<const char*>(name)) : nullptr;
                       });
}

double ObjectParameters_GetRealValue(TParametersStorage* parameters, int32_t index)
{
    // The index is a position in values, a list apart from records, such as
    // ObjectParameters_AddRealValue returned. It is not the number of a parameter. A result of 0.0
    // may be a stored value or a failure.
    return Guard<double>(0.0, [&] { return ItemAt(Parameters(parameters).values, index); });
}

char16_t* ObjectParameters_GetStringValue(TParametersStorage* parameters, int32_t index)
{
    return Guard<BSTR>(nullptr, [&] { return ToSystemString(Parameters(parameters).GetStringParam(index)); });
}

void ObjectParameters_AddParameter(TParametersStorage* parameters, const TParameter* parameter)
{
    // Adds the description of a parameter only. Numbers and texts are stored by the two functions
    // below, which return the index of the new entry.
    Guard([&] { Parameters(parameters).records.push_back(Incoming(parameter)); });
}

int32_t ObjectParameters_AddRealValue(TParametersStorage* parameters, double value)
{
    // Fails with -1 because 0 is the index of the first value.
    return Guard<int32_t>(-1,
                          [&]
                          {
                              std::vector<double>& values = Parameters(parameters).values;
                              values.push_back(value);
                              // The new value is the last one, so its index is the size less one:
                              // with two values already stored, the size becomes 3 and the result
                              // is 2.
                              return static_cast<int32_t>(values.size() - 1);
                          });
}

int32_t ObjectParameters_AddStringValue(TParametersStorage* parameters, const char16_t* text)
{
    return Guard<int32_t>(-1,
                          [&]
                          {
                              TParametersStorage& storage = Parameters(parameters);
                              // A null text is stored as an empty string and is no error, unlike a
                              // null structure elsewhere in these exports. The index returned is
                              // the one AddStringParam gives.
                              return storage.AddStringParam(text != nullptr ? WideFromHost(text, "text")
                                                                            : std::wstring());
                          });
}
