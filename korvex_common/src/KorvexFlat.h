/* The flat interface of Korvex_Common in C, for host authors: every export, every host
 * callback type and every plain structure, with no C++ header behind it. A managed host
 * declares the same functions and layouts in its own language; a C or C++ host includes
 * this file and links the library.
 *
 * Conventions of every export (README, "Writing a host of the flat interface"):
 * - Handles are opaque pointer-sized values; what a _Create export or a view getter makes is
 *   released with its family's _Delete export (null is ignored). Every handle is a number
 *   never given out twice, never an address: a call on one whose object has gone, one of
 *   another family (a user-data handle passed as a record) or a value the library never
 *   handed out fails and reports it, and nothing is read or written through it. Element
 *   records, string vectors and element handlers lent to a callback are handles for that
 *   call; the parts of a record (the handle fields of its structures, its user data and IFC
 *   data, its geometry) for as long as the record lives.
 * - Wide text is NUL-terminated UTF-16 (char16_t); narrow text is NUL-terminated UTF-8.
 * - Text results are system strings (BSTR): UTF-16 units after a 32-bit byte length,
 *   freed with SysFreeString; a host makes the ones it hands back with SysAllocString or
 *   SysAllocStringLen (exported here, since Linux has none of its own).
 * - No exception crosses an export: a failure is reported to the callback given to
 *   RegisterExceptionHandler, and the export returns its failure value (null, false, 0 or
 *   -1, as its comment says).
 * - bool is one byte (a managed host marshals it as one byte, not as a 4-byte BOOL).
 *
 * In C++ the declarations live in the namespace korvex_flat, so that they do not meet the
 * library's own classes of the same names; do not include this file together with the
 * library's C++ headers of the flat interface (DLLExport/). */
#ifndef KORVEX_FLAT_H
#define KORVEX_FLAT_H

#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#define KORVEX_FLAT_ASSERT(condition, text) static_assert(condition, text)
#define KORVEX_FLAT_BEGIN                                                                                    \
    namespace korvex_flat                                                                                    \
    {                                                                                                        \
    extern "C"                                                                                               \
    {
#define KORVEX_FLAT_END                                                                                      \
    }                                                                                                        \
    }
#else
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <uchar.h>
#define KORVEX_FLAT_ASSERT(condition, text) _Static_assert(condition, text)
#define KORVEX_FLAT_BEGIN
#define KORVEX_FLAT_END
#endif

/* The size of a structure and the offsets of its fields are part of the interface. */
#define KORVEX_FLAT_SIZE(Type, bytes)                                                                        \
    KORVEX_FLAT_ASSERT(sizeof(Type) == (bytes), #Type " is " #bytes " bytes")
#define KORVEX_FLAT_AT(Type, field, offset)                                                                  \
    KORVEX_FLAT_ASSERT(offsetof(Type, field) == (offset), #Type "." #field " is at " #offset)

KORVEX_FLAT_BEGIN

/* ---- Handles ---------------------------------------------------------------------------- */

typedef char16_t* BSTR;

typedef struct AddonBase AddonBase;                 /* AddonBase_Create; also a server handle */
typedef struct HTTPServer HTTPServer;               /* HTTPServer_Create */
typedef struct HTTPRequest HTTPRequest;             /* handed to request callbacks */
typedef struct ElementHandler ElementHandler;       /* handed to the element request callback */
typedef struct UndoableOperation UndoableOperation; /* handed to the undo callback */
typedef struct StringVector StringVector;           /* lent to list and delete callbacks */
typedef struct OutputStream OutputStream;           /* CompleteHTTPRequestDelayed */
typedef struct Config Config;                       /* Config_Create */
typedef struct TElementInfo TElementInfo;           /* element records lent to callbacks */
typedef struct TElementGeometry TElementGeometry;   /* TElementInfo_GetGeometry */
typedef struct KorvexUserData KorvexUserData;
typedef struct KorvexXMLProperties KorvexXMLProperties;
typedef struct KorvexXMLPropertySets KorvexXMLPropertySets;
typedef struct IFCUserData IFCUserData;
typedef struct IFCUserDataPropertySet IFCUserDataPropertySet;
typedef struct IFCUserDataProperty IFCUserDataProperty;
typedef struct IFCUserDataValueType IFCUserDataValueType;
typedef struct IFCUserDataValue IFCUserDataValue;
typedef struct TiXmlElement TiXmlElement; /* nodes of user-data documents, never freed */
typedef struct Shape3D Shape3D;
typedef struct Poly3D Poly3D;
typedef struct Path3D Path3D;
typedef struct CMaterialXMLParser CMaterialXMLParser;

/* Lists inside an element record, reached through the handle fields of its structures
 * (handles, as every other). */
typedef struct TElementPlacement TElementPlacement;       /* placement handle */
typedef struct TCompositeQuantities TCompositeQuantities; /* composite handle */
typedef struct TBeamSegmentAttributesList TBeamSegmentAttributesList;
typedef struct TBeamSegmentQuantityList TBeamSegmentQuantityList;
typedef struct TColumnSegmentAttributesList TColumnSegmentAttributesList;
typedef struct TColumnSegmentQuantityList TColumnSegmentQuantityList;
typedef struct TParametersStorage TParametersStorage; /* parameters handle */
typedef struct TZonePlacementList TZonePlacementList; /* zone placement handle */

/* ---- Plain structures ------------------------------------------------------------------- */

/* Identifiers and names: NUL-terminated UTF-8 in a fixed buffer; empty means "not set". */
typedef struct TStringId
{
    char text[40];
} TStringId;
typedef struct TLongStringId
{
    char text[80];
} TLongStringId;

/* 0 false, 1 true, 2 not set. */
typedef int32_t TBool3;

typedef struct TGrossNet
{
    double net;
    double gross;
} TGrossNet;

typedef struct TRange
{
    double min;
    double max;
} TRange;

typedef struct Point3DKX
{
    double x, y, z;
} Point3DKX;

/* An empty box has its minima at DBL_MAX and its maxima at -DBL_MAX. */
typedef struct AABB
{
    Point3DKX min;
    Point3DKX max;
    double reserved; /* kept with the box; 0 after it is computed */
} AABB;

/* The add-on's version as AddonBase_Create takes it. */
typedef struct KXVersion
{
    int32_t major, minor, build;
    char assembly_date[16];
} KXVersion;

/* structure_type: 0 basic building material, 1 composite, 2 profile. */
typedef struct TStructureRef
{
    int32_t structure_type;
    TStringId structure_id;
} TStructureRef;

/* type: element types 1 wall, 2 slab, 3 column, 4 beam, 5 roof, 6 shell, 7 door, 8 window,
 * 9 skylight, 10 lamp, 11 object, 12 opening, 18 zone; renovation: -1 undefined, 0 new,
 * 1 existing, 2 demolished. */
typedef struct TElementInfoHeader
{
    TStringId id;
    int32_t type;
    TStringId group;
    TStringId hotlink;
    int32_t floor;
    int32_t layer;
    int32_t renovation;
    TStringId renovation_filter;
    TStringId team_owner;
    TStringId team_lock;
    TLongStringId design_option;
} TElementInfoHeader;

/* type: 0 begin, 1 end, 2 reference line, 3 reference line endpoints, 4 intersection. */
typedef struct TElementRelation
{
    int32_t type;
    TStringId id;
} TElementRelation;

typedef struct TLayerQuantity
{
    double volume;
    double surface;
    TStringId building_material;
    int32_t component; /* negative: no component */
} TLayerQuantity;

/* Walls. wall_type: 0 normal, 1 poly, 2 trapezoid. */
typedef struct TWallAttributes
{
    TStringId contour_pen;
    TStringId contour_line;
    TStringId contour_pen_3d;
    TStringId below_view_line;
    TStructureRef structure;
    int32_t wall_type;
    TBool3 has_doors;
    TBool3 has_windows;
} TWallAttributes;

typedef struct TWallPlacement
{
    TElementPlacement* element_placement;
    double beg_x, beg_y, end_x, end_y;
    double height;
    double offset_from_outside;
    double offset;
    double bottom_offset;
    double top_offset;
    double slant_alpha;
    double slant_beta;
    double thickness;
    double thicknes_end;
    bool mirrored;
} TWallPlacement;

typedef struct TWallQuantities
{
    TGrossNet volume;
    double perimeter;
    double area;
    TRange length;
    TRange height;
    TRange thickness;
    TGrossNet interior_surface;
    TGrossNet exterior_surface;
    double edge_surface;
    double min_opening_size;
    TCompositeQuantities* composite_quantities;
} TWallQuantities;

/* Slabs, roofs and shells. roof_type: 0 plane, 1 poly; shell_type: 0 extruded, 1 revolved,
 * 2 ruled. Their placement is the placement handle alone. */
typedef struct TSlabAttributes
{
    TStringId contour_pen;
    TStringId contour_line;
    TStringId contour_section_pen;
    TStringId floor_fill_pen;
    TStringId floor_fill_bg_pen;
    TStringId floor_fill;
    TStructureRef structure;
} TSlabAttributes;

typedef struct TShellBaseAttributes
{
    TStringId pen;
    TStringId line;
    TStringId contour_pen;
    TStringId contour_line;
    TStructureRef structure;
} TShellBaseAttributes;

typedef struct TRoofAttributes
{
    TShellBaseAttributes base;
    int32_t roof_type;
} TRoofAttributes;

typedef struct TShellAttributes
{
    TShellBaseAttributes base;
    int32_t shell_type;
} TShellAttributes;

typedef struct TPlacementHandle
{
    TElementPlacement* element_placement;
} TPlacementHandle;
typedef TPlacementHandle TSlabPlacement;
typedef TPlacementHandle TRoofPlacement;
typedef TPlacementHandle TShellPlacement;
typedef TPlacementHandle TBeamPlacement;
typedef TPlacementHandle TColumnPlacement;
typedef TPlacementHandle TLampPlacement;

/* interior_surface is the top surface, exterior_surface the bottom one. */
typedef struct THorizontalStructureQuantities
{
    TGrossNet volume;
    double perimeter;
    double area;
    double thickness;
    TGrossNet interior_surface;
    TGrossNet exterior_surface;
    TGrossNet edge_surface;
    double min_opening_size;
    TCompositeQuantities* composite_quantities;
} THorizontalStructureQuantities;

/* Beams. beam_type: 0 rectangle, 1 circle, 2 profile. */
typedef struct TBeamAttributes
{
    TStringId pen;
    TStringId line;
    TStringId ref_pen;
    TStringId ref_line;
    TBeamSegmentAttributesList* segment_list;
} TBeamAttributes;

typedef struct TBeamSegmentAttributes
{
    TStringId id;
    TStructureRef structure;
    int32_t beam_type;
    TStringId left_building_material;
    TStringId right_building_material;
    TStringId top_building_material;
    TStringId bottom_building_material;
    TStringId ends_building_material;
} TBeamSegmentAttributes;

typedef struct TBeamSegmentQuantity
{
    TGrossNet volume;
    TRange length;
    double top, bottom, left, right, ends;
} TBeamSegmentQuantity;

typedef struct TBeamQuantities
{
    TBeamSegmentQuantity whole;
    TBeamSegmentQuantityList* segment_list;
    TCompositeQuantities* composite_quantities;
} TBeamQuantities;

/* Columns. column_type: 0 rectangle, 1 circle, 2 profile. */
typedef struct TColumnAttributes
{
    TStringId core_pen;
    TStringId veneer_line_pen;
    TColumnSegmentAttributesList* segment_list;
} TColumnAttributes;

typedef struct TColumnSegmentAttributes
{
    TStringId id;
    TStructureRef structure;
    int32_t column_type;
    TStringId ends_material;
    TStringId veneer_building_material;
} TColumnSegmentAttributes;

/* The veneer counts as present when its gross volume is above 0. */
typedef struct TColumnSegmentQuantity
{
    TGrossNet core_volume;
    TGrossNet core_surface;
    TGrossNet core_top_surface;
    TGrossNet core_bottom_surface;
    TGrossNet veneer_volume;
    TGrossNet veneer_surface;
    TGrossNet veneer_top_surface;
    TGrossNet veneer_bottom_surface;
    double area;
    double reserved;
    double height;
} TColumnSegmentQuantity;

typedef struct TColumnQuantities
{
    TColumnSegmentQuantity whole;
    double perimeter;
    TColumnSegmentQuantityList* segment_list;
    TCompositeQuantities* composite_quantities;
} TColumnQuantities;

/* Doors, windows, skylights and openings. The parameters handle is null in an opening. */
typedef struct TOpeningAttributes
{
    TStringId pen;
    TStringId material;
    double width;
    double height;
    TLongStringId object;
    TLongStringId object_type;
    TStringId parent;
    TStringId label;
    TLongStringId name;
    TParametersStorage* parameters;
} TOpeningAttributes;

typedef struct TDoorAttributes
{
    TOpeningAttributes opening;
    bool has_reveal;
} TDoorAttributes;

typedef struct TSkylightAttributes
{
    TOpeningAttributes opening;
    double azimuth_angle;
    double elevation_angle;
} TSkylightAttributes;

/* fix_point: 0 begin, 1 center, 2 end; direction_z: true "as wall", false "vertical". */
typedef struct TDoorPlacement
{
    double lower;
    int32_t fix_point;
    double location;
    double direction_x;
    double direction_y;
    double reveal_offset;
    bool direction_z;
} TDoorPlacement;

/* shape_type: 0 rectangular, 1 circular, 2 polygon. */
typedef struct TOpeningPlacement
{
    TDoorPlacement door_placement;
    int32_t shape_type;
    bool vertical;
} TOpeningPlacement;

/* A skylight is placed by its roof: its placement has no fields, and its exports copy
 * nothing. */
typedef struct TSkylightPlacement
{
    char unused;
} TSkylightPlacement;

typedef struct THeightWidth
{
    double height;
    double width;
} THeightWidth;

typedef struct TSideHeights
{
    double nominal;
    double reveal;
    double opposite;
} TSideHeights;

typedef struct TDoorQuantities
{
    TGrossNet surface;
    TGrossNet volume;
    THeightWidth reveal;
    THeightWidth opposite;
    THeightWidth nominal_reveal;
    THeightWidth nominal_opposite;
    TSideHeights sill_height;
    TSideHeights head_height;
    TCompositeQuantities* composite_quantities;
} TDoorQuantities;

typedef struct TSkylightQuantities
{
    double width;
    double height;
    double surface;
    double volume;
    double sill_height;
    double header_height;
    TCompositeQuantities* composite_quantities;
} TSkylightQuantities;

/* Objects and lamps. */
typedef struct TObjectAttributes
{
    TStringId material;
    TStringId pen;
    TStringId line;
    TLongStringId object;
    TLongStringId object_type;
    char document_name[256]; /* UTF-8 */
    TBool3 is_placeable;
    TBool3 is_template;
    TBool3 missing_definition;
    TParametersStorage* parameters;
} TObjectAttributes;

typedef struct TLightColour
{
    double red, green, blue;
} TLightColour;

typedef struct TLampAttributes
{
    TObjectAttributes object;
    TLightColour light_colour;
} TLampAttributes;

typedef struct TObjectPlacement
{
    Point3DKX position;
    Point3DKX offset;
    double angle;
    bool fixed_angle;
    bool reflected;
    double x_ratio;
    double y_ratio;
    TElementPlacement* element_placement;
} TObjectPlacement;

typedef struct TObjectQuantities
{
    double surface;
    double volume;
    TCompositeQuantities* composite_quantities;
} TObjectQuantities;

/* Zones. */
typedef struct TZoneAttributes
{
    TStringId pen;
    TLongStringId name;
    TStringId room_nr;
    TStringId zone_category;
    double room_base_level;
    double room_height;
    double room_top_offset;
    double room_floor_thickness;
    double reduce_percent;
    TStringId material;
    TStringId floor_pen;
    TStringId floor_bg_pen;
    TStringId floor_fill;
    TStringId floor_contour_pen;
    TStringId floor_contour_line;
    TStringId stamp;
    bool is_manual;
} TZoneAttributes;

/* The zone placement as the host holds it: ZoneInfo_GetPlacement writes the handle and
 * the two positions and zeroes the rest (the record's lists stay the record's, reached
 * through the handle); ZoneInfo_SetPlacement takes the positions only. */
typedef struct TZonePlacement
{
    TZonePlacementList* zone_placement;
    double pos_x, pos_y;
    double ref_pos_x, ref_pos_y;
    unsigned char lists[88];
} TZonePlacement;

typedef struct TZoneWallPart
{
    TStringId guid;
    int32_t edge;
    double a, b;
} TZoneWallPart;

typedef struct TZoneBeamPart
{
    TStringId guid;
    double a, b;
} TZoneBeamPart;

typedef struct TZoneQuantities
{
    double area_gross;
    double perimeter_gross;
    double perimeter_holes;
    double perimeter_walls;
    int32_t corners_total;
    int32_t corners_concave;
    double walls_surface;
    double doors_width;
    double doors_surface;
    double windows_width;
    double windows_surface;
    double area_net;
    double perimeter_net;
    double volume;
    double area_calculated;
} TZoneQuantities;

/* One library-part parameter. kind: 1 real, 2 string, 4 boolean, plus 0x100 for an array.
 * A scalar real or boolean is value (a boolean is true when not 0.0); a scalar string is
 * index into the string store; an array has rows and columns, its element [i][j] at
 * first + i * columns + j of the real store (real and boolean arrays) or the string store. */
typedef struct TObjectParameter
{
    TStringId name;
    uint32_t kind;
    union
    {
        double value;
        int32_t index;
        struct
        {
            int32_t rows;
            int32_t columns;
        } array;
    } data;
    int32_t first;
} TObjectParameter;

/* Element synchronisation settings; sync_position: 0 no, 1 cartesian, 2 plane. */
typedef struct ElementSynchronisationInfo
{
    TStringId target;
    TStringId parent;
    double position_origin;
    double heading_offset;
    double inclination_offset;
    double position_offset[3];
    int32_t sync_position;
    bool sync_heading;
    bool sync_inclination;
    bool sync_floor;
    bool sync_parent_mirror;
    bool flipped_mirror;
    int32_t position_reference;
    bool sync_existence;
    bool sync_length;
    bool sync_height;
    double position_origin_z;
    bool preserve_type;
    TLongStringId preserved_type;
    bool applies_to_target; /* Target is the element id given to the export */
    TLongStringId sync_length_param;
    TLongStringId sync_height_param;
    bool sync_top_texture;
} ElementSynchronisationInfo;

/* A language, UTF-16, each text NUL-terminated; packed. */
#pragma pack(push, 1)
typedef struct TLangInfo
{
    char16_t short_code[3];
    char16_t full_code[6];
    char16_t display_name[64];
    int32_t windows_id;
    char16_t osx_id[32];
} TLangInfo;
#pragma pack(pop)

/* What the host's progress function receives; packed on 4-byte boundaries, valid only
 * during the call. */
#pragma pack(push, 4)
typedef struct ProgressState
{
    const char16_t* caption;
    const char16_t* phase_text;
    int32_t style;
    double minimum;
    double maximum; /* 100.0 until set */
    double value;
} ProgressState;
#pragma pack(pop)

KORVEX_FLAT_SIZE(TStringId, 40);
KORVEX_FLAT_SIZE(TLongStringId, 80);
KORVEX_FLAT_SIZE(KXVersion, 28);
KORVEX_FLAT_SIZE(TStructureRef, 44);
KORVEX_FLAT_SIZE(TElementInfoHeader, 336);
KORVEX_FLAT_AT(TElementInfoHeader, type, 40);
KORVEX_FLAT_AT(TElementInfoHeader, floor, 124);
KORVEX_FLAT_AT(TElementInfoHeader, design_option, 256);
KORVEX_FLAT_SIZE(TElementRelation, 44);
KORVEX_FLAT_SIZE(TLayerQuantity, 64);
KORVEX_FLAT_AT(TLayerQuantity, component, 56);
KORVEX_FLAT_SIZE(TWallAttributes, 216);
KORVEX_FLAT_AT(TWallAttributes, wall_type, 204);
KORVEX_FLAT_SIZE(TWallPlacement, 120);
KORVEX_FLAT_AT(TWallPlacement, mirrored, 112);
KORVEX_FLAT_SIZE(TWallQuantities, 136);
KORVEX_FLAT_AT(TWallQuantities, composite_quantities, 128);
KORVEX_FLAT_SIZE(TSlabAttributes, 284);
KORVEX_FLAT_AT(TSlabAttributes, structure, 240);
KORVEX_FLAT_SIZE(TRoofAttributes, 208);
KORVEX_FLAT_AT(TRoofAttributes, roof_type, 204);
KORVEX_FLAT_SIZE(TShellAttributes, 208);
KORVEX_FLAT_AT(TShellAttributes, shell_type, 204);
KORVEX_FLAT_SIZE(TPlacementHandle, 8);
KORVEX_FLAT_SIZE(THorizontalStructureQuantities, 104);
KORVEX_FLAT_AT(THorizontalStructureQuantities, composite_quantities, 96);
KORVEX_FLAT_SIZE(TBeamAttributes, 168);
KORVEX_FLAT_AT(TBeamAttributes, segment_list, 160);
KORVEX_FLAT_SIZE(TBeamSegmentAttributes, 288);
KORVEX_FLAT_AT(TBeamSegmentAttributes, beam_type, 84);
KORVEX_FLAT_SIZE(TBeamSegmentQuantity, 72);
KORVEX_FLAT_SIZE(TBeamQuantities, 88);
KORVEX_FLAT_AT(TBeamQuantities, segment_list, 72);
KORVEX_FLAT_SIZE(TColumnAttributes, 88);
KORVEX_FLAT_SIZE(TColumnSegmentAttributes, 168);
KORVEX_FLAT_AT(TColumnSegmentAttributes, veneer_building_material, 128);
KORVEX_FLAT_SIZE(TColumnSegmentQuantity, 152);
KORVEX_FLAT_SIZE(TColumnQuantities, 176);
KORVEX_FLAT_AT(TColumnQuantities, perimeter, 152);
KORVEX_FLAT_AT(TColumnQuantities, composite_quantities, 168);
KORVEX_FLAT_SIZE(TOpeningAttributes, 424);
KORVEX_FLAT_AT(TOpeningAttributes, parameters, 416);
KORVEX_FLAT_SIZE(TDoorAttributes, 432);
KORVEX_FLAT_AT(TDoorAttributes, has_reveal, 424);
KORVEX_FLAT_SIZE(TSkylightAttributes, 440);
KORVEX_FLAT_SIZE(TDoorPlacement, 56);
KORVEX_FLAT_AT(TDoorPlacement, direction_z, 48);
KORVEX_FLAT_SIZE(TOpeningPlacement, 64);
KORVEX_FLAT_AT(TOpeningPlacement, vertical, 60);
KORVEX_FLAT_SIZE(TDoorQuantities, 152);
KORVEX_FLAT_AT(TDoorQuantities, head_height, 120);
KORVEX_FLAT_SIZE(TSkylightQuantities, 56);
KORVEX_FLAT_SIZE(TObjectAttributes, 560);
KORVEX_FLAT_AT(TObjectAttributes, is_placeable, 536);
KORVEX_FLAT_AT(TObjectAttributes, parameters, 552);
KORVEX_FLAT_SIZE(TLampAttributes, 584);
KORVEX_FLAT_SIZE(TObjectPlacement, 88);
KORVEX_FLAT_AT(TObjectPlacement, reflected, 57);
KORVEX_FLAT_AT(TObjectPlacement, element_placement, 80);
KORVEX_FLAT_SIZE(TObjectQuantities, 24);
KORVEX_FLAT_SIZE(TZoneAttributes, 528);
KORVEX_FLAT_AT(TZoneAttributes, is_manual, 520);
KORVEX_FLAT_SIZE(TZonePlacement, 128);
KORVEX_FLAT_AT(TZonePlacement, pos_x, 8);
KORVEX_FLAT_AT(TZonePlacement, lists, 40);
KORVEX_FLAT_SIZE(TZoneWallPart, 64);
KORVEX_FLAT_AT(TZoneWallPart, a, 48);
KORVEX_FLAT_SIZE(TZoneBeamPart, 56);
KORVEX_FLAT_SIZE(TZoneQuantities, 112);
KORVEX_FLAT_AT(TZoneQuantities, walls_surface, 40);
KORVEX_FLAT_SIZE(TObjectParameter, 64);
KORVEX_FLAT_AT(TObjectParameter, data, 48);
KORVEX_FLAT_AT(TObjectParameter, first, 56);
KORVEX_FLAT_SIZE(ElementSynchronisationInfo, 408);
KORVEX_FLAT_AT(ElementSynchronisationInfo, position_reference, 140);
KORVEX_FLAT_AT(ElementSynchronisationInfo, preserved_type, 161);
KORVEX_FLAT_AT(ElementSynchronisationInfo, applies_to_target, 241);
KORVEX_FLAT_AT(ElementSynchronisationInfo, sync_top_texture, 402);
KORVEX_FLAT_SIZE(Point3DKX, 24);
KORVEX_FLAT_SIZE(AABB, 56);
KORVEX_FLAT_SIZE(TLangInfo, 214);
KORVEX_FLAT_AT(TLangInfo, windows_id, 146);
KORVEX_FLAT_SIZE(ProgressState, 44);
KORVEX_FLAT_AT(ProgressState, minimum, 20);
KORVEX_FLAT_SIZE(bool, 1);

/* ---- Host callbacks --------------------------------------------------------------------- */
/* Texts handed to a callback belong to the library and are valid only during the call. */

/* The narrow message, always 0, and the full report with its backtrace. */
typedef void (*KorvexExceptionHandler)(const char* message, int32_t zero, const char16_t* report);
/* The host's message pump: the library calls it while it waits on the host's main thread. */
typedef bool (*KorvexMessagePump)(void);

/* The add-on's table, in the order of AddonBase_Create (callbacks 0 to 8, then 9). */
typedef void (*KorvexProcessCompleted)(AddonBase* addon);
/* Completed later with CompleteCallback_Strings (id, code, user, password). */
typedef void (*KorvexCredentials)(const char16_t* resource, bool isProxy, const char16_t* realm,
                                  int32_t lastError, int32_t completionId);
/* Completed later with CompleteCallback_String (id, code, text). */
typedef void (*KorvexProcessDirectory)(const char16_t* directory, int32_t completionId, void* listener);
/* Main-thread messages the library does not handle; the answer goes to their sender. */
typedef int32_t (*KorvexCustomMessage)(int32_t message, int32_t value, void* data);
/* The browser process ended; false skips the library's own handling. */
typedef bool (*KorvexAddonFinished)(AddonBase* addon);
/* command: 10 show, 11 new phase, 12 set value, 13 hide; 0 goes on, anything else stops. */
typedef int32_t (*KorvexProgressFunction)(ProgressState* state, int32_t command);
/* The host's progress function for the add-on's progress window, or null. */
typedef KorvexProgressFunction (*KorvexNewProgressWindow)(void* parentWindow);
/* 0 not handled (the library asks), 1 yes, anything else no. */
typedef int32_t (*KorvexShowApproval)(const char16_t* message, const char16_t* caption);
/* True: handled. */
typedef bool (*KorvexShowAlert)(const char16_t* message, const char16_t* caption);
typedef bool (*KorvexShowWarning)(const char16_t* message);
/* True: the host took the operation and runs it with UndoableOperation_PeformAndDelete. */
typedef bool (*KorvexExecuteUndoable)(UndoableOperation* operation);

/* Status routes: JSON in and out through the address of a system string the host may
 * free and replace. */
typedef bool (*KorvexGetSelection)(BSTR* json, bool reserved);
typedef void (*KorvexSetSelection)(BSTR* json);
typedef bool (*KorvexGetJson)(BSTR* json);
typedef void (*KorvexReloadLocalizations)(void);

/* Attribute routes: 0 success, else the host's error code. */
typedef int32_t (*KorvexGetAttribute)(int32_t type, const char* id, int32_t flags, BSTR* json);
typedef int32_t (*KorvexSetAttribute)(int32_t type, const char* id, const char16_t* json);
typedef int32_t (*KorvexListAttributes)(int32_t type, int32_t flags, BSTR* json);
/* Bit n-1 set: attribute type n is served (1 to 20). */
typedef int32_t (*KorvexSupportedTypes)(void);
typedef int32_t (*KorvexAttributeUserData)(int32_t type, const char* id, KorvexUserData* userData);

/* Element routes. */
typedef void (*KorvexListElements)(int32_t type, StringVector* ids);
/* What a typed getter fills: the host's functions for one element type. */
typedef struct KorvexTypedRecord
{
    void (*list)(StringVector* ids);
    void (*remove)(StringVector* ids);
    /* 0, or an error code: the route's error, no record read or written. */
    int32_t (*get)(int32_t flags, TElementInfo* record);
    /* The element's id; never null. */
    const char16_t* (*set)(int32_t flags, TElementInfo* record);
    int32_t (*features)(int32_t type);
} KorvexTypedRecord;
typedef void (*KorvexElementGetter)(KorvexTypedRecord* record);
/* True: the host answers the request and completes the id; false: the library does. */
typedef bool (*KorvexHandleElementRequest)(ElementHandler* handler, HTTPRequest* request,
                                           int32_t completionId);
/* Custom-data routes; the body is null but for a POST. */
typedef bool (*KorvexCustomData)(int32_t completionId, const char16_t* type, const char16_t* module,
                                 const char* body, int32_t length);
/* A route of a standalone server. */
typedef void (*KorvexRequestFunction)(HTTPRequest* request, int32_t completionId);

/* Project settings: load is completed with CompleteCallback_String (id, code, JSON), save
 * with CompleteCallback_Int (id, code); the base point fills three doubles. */
typedef void (*KorvexLoadSettings)(int32_t completionId);
typedef void (*KorvexSaveSettings)(const char16_t* json, int32_t completionId);
typedef bool (*KorvexBasePoint)(double* xyz);

/* ---- Exports ---------------------------------------------------------------------------- */

/* System strings: the UTF-16 units after a 32-bit byte length, a NUL unit after them, in
 * one block of the C heap. Free every text result with SysFreeString; a JSON text that a
 * callback replaces is one made with SysAllocString or SysAllocStringLen. */
/* A copy of the NUL-terminated text; null for null text or when no memory is left. */
BSTR SysAllocString(const char16_t* text);
/* length units of text (null text: that many zero units); null when no memory is left. */
BSTR SysAllocStringLen(const char16_t* text, uint32_t length);
/* The units, without the NUL; 0 for null. */
uint32_t SysStringLen(BSTR text);
/* Null is ignored. */
void SysFreeString(BSTR text);

/* Conventions. */
void RegisterExceptionHandler(KorvexExceptionHandler handler);
/* Inside a callback: the callback's failure, thrown once it returns, unless the thread closes
 * a streamed answer or completes a request next within the callback (that answer's failure).
 * In no callback: a report to the exception callback, and nothing more. */
void ThrowException(const char16_t* text, int32_t code);
void ExceptionTest(void);
void StringVector_Append(StringVector* vector, const char16_t* text);
/* Null for an empty item or an index outside the list. */
BSTR StringVector_Get(StringVector* vector, int32_t index);
int64_t StringVector_GetSize(StringVector* vector);

/* The add-on. */
AddonBase* AddonBase_Create(bool runHostCallsOnMainThread, bool runFileOperationsOnMainThread,
                            int32_t itemCheckPeriodSeconds, const KXVersion* version,
                            KorvexProcessCompleted processCompleted, KorvexCredentials credentials,
                            KorvexProcessDirectory processDirectory, KorvexCustomMessage customMessage,
                            KorvexAddonFinished addonFinished, KorvexNewProgressWindow newProgressWindow,
                            KorvexShowApproval showApproval, KorvexShowAlert showAlert,
                            KorvexShowWarning showWarning, KorvexMessagePump pump,
                            KorvexExecuteUndoable executeUndoable);
void AddonBase_Delete(AddonBase* addon);
void AddonBase_InitAddon(AddonBase* addon, void* mainWindow, const char* software, const char* brand,
                         const char* serverAddress, bool hideOnClose);
void AddonBase_InitServer(AddonBase* addon, int32_t firstPort, int32_t portRange);
/* The host's main loop: waits up to ms for the add-on's main-thread work and runs it;
 * how many messages ran, -1 for a null handle. */
int32_t AddonBase_DispatchMessages(AddonBase* addon, int32_t ms);
void AddonBase_RegisterStatusHandler(AddonBase* addon, KorvexGetSelection getSelection,
                                     KorvexSetSelection setSelection, KorvexGetJson getPens,
                                     KorvexGetJson getAddonInfo, KorvexGetJson getLocalizationInfo,
                                     KorvexReloadLocalizations reloadLocalizations);
void AddonBase_RegisterAttributeHandler(AddonBase* addon, KorvexGetAttribute getAttribute,
                                        KorvexSetAttribute setAttribute, KorvexListAttributes listAttributes,
                                        KorvexSupportedTypes supportedTypes,
                                        KorvexAttributeUserData getUserData,
                                        KorvexAttributeUserData setUserData);
void AddonBase_RegisterElementHandler(AddonBase* addon, KorvexListElements list, KorvexListElements remove,
                                      KorvexElementGetter wall, KorvexElementGetter slab,
                                      KorvexElementGetter roof, KorvexElementGetter shell,
                                      KorvexElementGetter door, KorvexElementGetter window,
                                      KorvexElementGetter skylight, KorvexElementGetter lamp,
                                      KorvexElementGetter beam, KorvexElementGetter column,
                                      KorvexElementGetter object, KorvexElementGetter opening,
                                      KorvexElementGetter zone, KorvexHandleElementRequest handleRequest);
void AddonBase_RegisterCustomDataHandler(AddonBase* addon, KorvexCustomData projectData,
                                         KorvexCustomData addonData);
void ElementHandler_DefaultRequestHandle(ElementHandler* handler, HTTPRequest* request);
void AddonBase_ProjectOpened(AddonBase* addon);
void AddonBase_ProjectClosed(AddonBase* addon);
void AddonBase_ProjectSettingsChanged(AddonBase* addon);
void AddonBase_SelectionChanged(AddonBase* addon);
void AddonBase_ShowCefWindow(AddonBase* addon);
void AddonBase_CloseCefWindow(AddonBase* addon);
void AddonBase_TestNetworkConnectivity(AddonBase* addon, const char* url);
/* -1 when the command could not run. */
int32_t AddonBase_ExecuteAddonCommand(AddonBase* addon, int32_t command);
int32_t AddonBase_ExecuteAddonCustomCommand(AddonBase* addon, const char16_t* toolPath);
/* The plug-in's JSON answer; null when the run failed. */
BSTR AddonBase_ExecutePlugin(AddonBase* addon, const char16_t* name, const char16_t* request);
bool AddonBase_PreprocessDirectory(AddonBase* addon, const char16_t* folder);
/* The archive's file name; null when the run failed. */
BSTR AddonBase_DecorateIfcExport(AddonBase* addon, const char16_t* source, const char16_t* title,
                                 int32_t deleteSource);
/* Caption first. */
void AddonBase_ShowAlert(AddonBase* addon, const char16_t* caption, const char16_t* message);
bool AddonBase_ShowApproval(AddonBase* addon, const char16_t* caption, const char16_t* message);
void AddonBase_ShowWarning(AddonBase* addon, const char16_t* message);
void InitProjectSettings(KorvexLoadSettings load, KorvexSaveSettings save, KorvexBasePoint basePoint);

/* Completions: an id that is not pending is ignored. */
void CompleteCallback_Int(int32_t id, int32_t code);
void CompleteCallback_String(int32_t id, int32_t code, const char16_t* text);
void CompleteCallback_Strings(int32_t id, int32_t code, const char16_t* first, const char16_t* second);
/* A status outside 100 to 599 is refused (reported); the request is answered 500. A status
 * outside 200 to 399 for a request whose streamed answer is open cuts that answer off. */
void CompleteHTTPRequest(int32_t id, int32_t status, const uint8_t* body, int32_t length,
                         const char* contentType, const char* statusText);
/* The body's stream, ended by OutputStream_Close; null for an id not pending or already
 * answered (a status outside 200 to 399 cuts off its open streamed answer, as above). */
OutputStream* CompleteHTTPRequestDelayed(int32_t id, int32_t status, const char* statusText);
void ProgressHTTPRequest(int32_t id, int32_t numerator, int32_t denominator, const char16_t* text);

/* A standalone server, its requests, undoable operations. */
HTTPServer* HTTPServer_Create(const char* name);
void HTTPServer_Delete(HTTPServer* server);
void HTTPServer_StartServer(HTTPServer* server, int32_t firstPort, int32_t portRange);
void HTTPServer_StopServer(HTTPServer* server);
bool HTTPServer_IsRunning(HTTPServer* server);
/* -1 when the server listens on none. */
int32_t HTTPServer_GetPort(HTTPServer* server);
BSTR HTTPServer_GetServerName(HTTPServer* server);
void HTTPServer_SetServerName(HTTPServer* server, const char* name);
void HTTPServer_RegisterRequestHandler(HTTPServer* server, KorvexRequestFunction function,
                                       const char16_t* pattern);
void HTTPServer_UnregisterRequestHandler(HTTPServer* server, void* handler, const char16_t* pattern);
/* The body's length; copied only into a buffer that holds it whole. */
int32_t HTTPRequest_GetBody(HTTPRequest* request, uint8_t* buffer, int32_t size);
BSTR HTTPRequest_GetMethod(HTTPRequest* request);
BSTR HTTPRequest_GetURI(HTTPRequest* request);
bool HTTPRequest_IsShortRequest(HTTPRequest* request);
BSTR UndoableOperation_GetName(UndoableOperation* operation);
void UndoableOperation_PeformAndDelete(UndoableOperation* operation);

/* Configuration, localisation, streams. */
void Config_Initialize(const char16_t* path);
Config* Config_Create(void);
void Config_Delete(Config* config);
/* Empty (not null) when the key is not set. */
BSTR Config_GetProperty(Config* config, const char16_t* key);
bool Config_GetBoolProperty(Config* config, const char* key, bool defaultValue);
/* False when the key already holds the value; a change that cannot be stored (no
 * Config_Initialize before, or the file cannot be written) is reported and gives false. */
bool Config_SetProperty(Config* config, const char16_t* key, const char16_t* value);
/* 0 the IFC database file, 1 textures, 2 objects, 3 the common program-data folder, 4 the
 * user data folder, 5 the bridge program, 6 the library's folder, 7 the localisation
 * database's folder. */
BSTR Config_GetSetting(Config* config, int32_t setting);
BSTR LocalizationManager_Get(int32_t code);
BSTR LocalizationManager_GetCode(const char* key);
int32_t LocalizationManager_GetLanguagesCount(void);
bool LocalizationManager_GetLanguage(TLangInfo* language, int32_t index);
void LocalizationManager_GetLang(TLangInfo* language, const char16_t* name);
void LocalizationManager_GetLangFromWindows(TLangInfo* language, int32_t windowsId);
void LocalizationManager_GetLangFromOSX(TLangInfo* language, const char* osxId);
void LocalizationManager_ReloadLocalizations(bool onlyWhenChanged);
/* A streamed answer whose write or flush failed, whose request was answered with a failure
   status (CompleteHTTPRequest), or that a callback closes right after raising an exception
   (ThrowException), is cut off, never ended as whole by its close. */
void OutputStream_Write(OutputStream* stream, const uint8_t* buffer, int32_t offset, int32_t count);
void OutputStream_Flush(OutputStream* stream);
void OutputStream_Close(OutputStream* stream);

/* Element records. */
void TElementInfo_GetHeader(TElementInfo* record, TElementInfoHeader* out);
void TElementInfo_SetHeader(TElementInfo* record, const TElementInfoHeader* in);
TElementGeometry* TElementInfo_GetGeometry(TElementInfo* record);
IFCUserData* TElementInfo_GetIFC(TElementInfo* record);
KorvexUserData* TElementInfo_GetUserData(TElementInfo* record);

#define KORVEX_FLAT_COPY(Prefix, Attributes, Placement, Quantities)                                          \
    void Prefix##_GetAttributes(TElementInfo* record, Attributes* out);                                      \
    void Prefix##_SetAttributes(TElementInfo* record, const Attributes* in);                                 \
    void Prefix##_GetPlacement(TElementInfo* record, Placement* out);                                        \
    void Prefix##_SetPlacement(TElementInfo* record, const Placement* in);                                   \
    void Prefix##_GetQuantities(TElementInfo* record, Quantities* out);                                      \
    void Prefix##_SetQuantities(TElementInfo* record, const Quantities* in);
KORVEX_FLAT_COPY(WallInfo, TWallAttributes, TWallPlacement, TWallQuantities)
KORVEX_FLAT_COPY(SlabInfo, TSlabAttributes, TSlabPlacement, THorizontalStructureQuantities)
KORVEX_FLAT_COPY(RoofInfo, TRoofAttributes, TRoofPlacement, THorizontalStructureQuantities)
KORVEX_FLAT_COPY(ShellInfo, TShellAttributes, TShellPlacement, THorizontalStructureQuantities)
KORVEX_FLAT_COPY(BeamInfo, TBeamAttributes, TBeamPlacement, TBeamQuantities)
KORVEX_FLAT_COPY(ColumnInfo, TColumnAttributes, TColumnPlacement, TColumnQuantities)
KORVEX_FLAT_COPY(DoorInfo, TDoorAttributes, TDoorPlacement, TDoorQuantities)
KORVEX_FLAT_COPY(WindowInfo, TDoorAttributes, TDoorPlacement, TDoorQuantities)
KORVEX_FLAT_COPY(SkylightInfo, TSkylightAttributes, TSkylightPlacement, TSkylightQuantities)
KORVEX_FLAT_COPY(LampInfo, TLampAttributes, TLampPlacement, TObjectQuantities)
KORVEX_FLAT_COPY(ObjectInfo, TObjectAttributes, TObjectPlacement, TObjectQuantities)
KORVEX_FLAT_COPY(OpeningInfo, TOpeningAttributes, TOpeningPlacement, TDoorQuantities)
KORVEX_FLAT_COPY(ZoneInfo, TZoneAttributes, TZonePlacement, TZoneQuantities)
#undef KORVEX_FLAT_COPY

void TElementPlacement_AddRelation(TElementPlacement* placement, const TElementRelation* relation);
/* The stored layer, valid until the next layer is added. */
TLayerQuantity* TCompositeQuantities_AddLayer(TCompositeQuantities* quantities, const TLayerQuantity* layer);
void BeamInfo_AddAttributesSegment(TBeamSegmentAttributesList* segments,
                                   const TBeamSegmentAttributes* segment);
void BeamInfo_AddQuantitiesSegment(TBeamSegmentQuantityList* segments, const TBeamSegmentQuantity* segment);
void ColumnInfo_AddAttributeSegment(TColumnSegmentAttributesList* segments,
                                    const TColumnSegmentAttributes* segment);
void ColumnInfo_AddQuantitySegment(TColumnSegmentQuantityList* segments,
                                   const TColumnSegmentQuantity* segment);
void ZonePlacement_AddRelatedWallPart(TZonePlacementList* placement, const TZoneWallPart* part);
void ZonePlacement_AddRelatedBeamPart(TZonePlacementList* placement, const TZoneBeamPart* part);
void ZonePlacement_AddRelatedElement(TZonePlacementList* placement, int32_t type, const TStringId* id);

int32_t ObjectParameters_GetParametersCount(TParametersStorage* parameters);
void ObjectParameters_GetParameter(TParametersStorage* parameters, int32_t index, TObjectParameter* out);
/* Null for an empty name. */
BSTR ObjectParameters_GetName(TParametersStorage* parameters, int32_t index);
double ObjectParameters_GetRealValue(TParametersStorage* parameters, int32_t index);
/* Empty (not null) for an index that names no text. */
BSTR ObjectParameters_GetStringValue(TParametersStorage* parameters, int32_t index);
void ObjectParameters_AddParameter(TParametersStorage* parameters, const TObjectParameter* parameter);
int32_t ObjectParameters_AddRealValue(TParametersStorage* parameters, double value);
int32_t ObjectParameters_AddStringValue(TParametersStorage* parameters, const char16_t* text);

/* User data. */
KorvexUserData* KorvexUserData_Create(void);
/* 0, also for an empty text; 123000 plus the XML parser's error number, the document
   then left as it was. */
int32_t KorvexUserData_ReadFromMemory(KorvexUserData* userData, const char* xml);
/* Owned by the document (not a system string). */
const char* KorvexUserData_GetLastParseErrorMsg(KorvexUserData* userData);
/* The compact text's length; the text (no NUL) is copied when it fits. */
int32_t KorvexUserData_Serialize(KorvexUserData* userData, char* buffer, int32_t size);
bool KorvexUserData_IsDefault(KorvexUserData* userData);
void KorvexUserData_MakeDefault(KorvexUserData* userData);
bool KorvexUserData_HasData(KorvexUserData* userData, const char* name);
BSTR KorvexUserData_GetData(KorvexUserData* userData, const char* name);
/* A text that does not parse changes nothing (reported). */
void KorvexUserData_SetData(KorvexUserData* userData, const char* name, const char16_t* xml);
void KorvexUserData_ClearData(KorvexUserData* userData, const char* name);
bool KorvexUserData_HasElementSynchronization(KorvexUserData* userData);
void KorvexUserData_GetElementSynchronization(KorvexUserData* userData, ElementSynchronisationInfo* out,
                                              const char* elementId);
KorvexXMLProperties* KorvexUserData_GetProperties(KorvexUserData* userData);
KorvexXMLPropertySets* KorvexUserData_GetPropertySets(KorvexUserData* userData);
IFCUserData* KorvexUserData_GetIfcProperties(KorvexUserData* userData);
BSTR KorvexUserData_ToJson(KorvexUserData* userData);
/* Text that is no JSON, or JSON the document refuses, changes nothing (reported); null takes nothing. */
void KorvexUserData_FromJson(KorvexUserData* userData, const char16_t* json);
void KorvexUserData_Delete(KorvexUserData* userData);

bool KorvexXMLProperties_IsEmpty(KorvexXMLProperties* properties);
void KorvexXMLProperties_Clear(KorvexXMLProperties* properties);
bool KorvexXMLProperties_HasUniquePropertyValue(KorvexXMLProperties* properties, const char* name);
/* Null when the property does not exist. */
BSTR KorvexXMLProperties_GetUniquePropertyValue(KorvexXMLProperties* properties, const char* name);
BSTR KorvexXMLProperties_GetUniquePropertyValueOrDefault(KorvexXMLProperties* properties, const char* name,
                                                         const char16_t* defaultValue);
bool KorvexXMLProperties_SetUniquePropertyValue(KorvexXMLProperties* properties, const char* name,
                                                const char16_t* value);
bool KorvexXMLProperties_SetUniquePropertyCDataValue(KorvexXMLProperties* properties, const char* name,
                                                     const char* bytes, int32_t length);
bool KorvexXMLProperties_ClearUniqueProperty(KorvexXMLProperties* properties, const char* name);
TiXmlElement* KorvexXMLProperties_GetFirstUniqueProperty(KorvexXMLProperties* properties);
void KorvexXMLProperties_Delete(KorvexXMLProperties* properties);

TiXmlElement* KorvexXMLPropertySets_GetFirstSet(KorvexXMLPropertySets* sets);
TiXmlElement* KorvexXMLPropertySets_NextSet(TiXmlElement* set);
TiXmlElement* KorvexXMLPropertySets_GetSet(KorvexXMLPropertySets* sets, const char16_t* name);
void KorvexXMLPropertySets_Delete(KorvexXMLPropertySets* sets);

/* IFC user data. Property kinds: 0 SingleValue, 1 ListValue, 2 BoundedValue,
 * 3 EnumeratedValue, 4 TableValue, 5 ReferenceValue; primitive types: 0 integer, 1 real,
 * 2 boolean, 3 logical, 4 string, 5 complex; logical values: 0 false, 1 true, 2 unknown. */
IFCUserData* IFCUserData_Create(void);
int32_t IFCUserData_GetPropertySetsCount(IFCUserData* ifc);
IFCUserDataPropertySet* IFCUserData_GetPropertySet(IFCUserData* ifc, int32_t index);
IFCUserDataPropertySet* IFCUserData_GetPropertySetByName(IFCUserData* ifc, const char16_t* name);
bool IFCUserData_HasProperty(IFCUserData* ifc, const char16_t* setName, const char16_t* propertyName);
BSTR IFCUserData_ToJSON(IFCUserData* ifc);
void IFCUserData_Delete(IFCUserData* ifc);

BSTR IFCUserDataPropertySet_GetName(IFCUserDataPropertySet* set);
BSTR IFCUserDataPropertySet_GetDisplayName(IFCUserDataPropertySet* set);
int32_t IFCUserDataPropertySet_GetPropertiesCount(IFCUserDataPropertySet* set);
IFCUserDataProperty* IFCUserDataPropertySet_GetProperty(IFCUserDataPropertySet* set, int32_t index);
IFCUserDataProperty* IFCUserDataPropertySet_GetPropertyByName(IFCUserDataPropertySet* set,
                                                              const char16_t* name);
bool IFCUserDataPropertySet_HasProperty(IFCUserDataPropertySet* set, const char16_t* name);
bool IFCUserDataPropertySet_IsApplicableOnEntity(IFCUserDataPropertySet* set, const char16_t* entity);
BSTR IFCUserDataPropertySet_ToJSON(IFCUserDataPropertySet* set);
void IFCUserDataPropertySet_Delete(IFCUserDataPropertySet* set);

BSTR IFCUserDataProperty_GetName(IFCUserDataProperty* property);
BSTR IFCUserDataProperty_GetDisplayName(IFCUserDataProperty* property);
BSTR IFCUserDataProperty_GetDescription(IFCUserDataProperty* property);
int32_t IFCUserDataProperty_GetTypeEnum(IFCUserDataProperty* property);
bool IFCUserDataProperty_SetPropertyType(IFCUserDataProperty* property, int32_t type);
bool IFCUserDataProperty_IsCustom(IFCUserDataProperty* property);
int32_t IFCUserDataProperty_GetValuesCount(IFCUserDataProperty* property);
IFCUserDataValue* IFCUserDataProperty_GetValue(IFCUserDataProperty* property, int32_t index, int32_t column);
IFCUserDataValueType* IFCUserDataProperty_GetValueType(IFCUserDataProperty* property, int32_t column);
BSTR IFCUserDataProperty_GetValueAsString(IFCUserDataProperty* property);
BSTR IFCUserDataProperty_GetValueAsDisplayString(IFCUserDataProperty* property);
BSTR IFCUserDataProperty_ToJSON(IFCUserDataProperty* property);
void IFCUserDataProperty_Delete(IFCUserDataProperty* property);

BSTR IFCUserDataValueType_GetIfcType(IFCUserDataValueType* type);
BSTR IFCUserDataValueType_GetDisplayName(IFCUserDataValueType* type);
BSTR IFCUserDataValueType_GetDefinition(IFCUserDataValueType* type);
BSTR IFCUserDataValueType_GetUnit(IFCUserDataValueType* type);
BSTR IFCUserDataValueType_GetUnitName(IFCUserDataValueType* type);
int32_t IFCUserDataValueType_GetPrimitiveTypeEnum(IFCUserDataValueType* type);
bool IFCUserDataValueType_HasBaseType(IFCUserDataValueType* type);
bool IFCUserDataValueType_IsDerived(IFCUserDataValueType* type);
IFCUserDataValueType* IFCUserDataValueType_GetBaseType(IFCUserDataValueType* type);
int32_t IFCUserDataValueType_GetComplexComponentsCount(IFCUserDataValueType* type);
bool IFCUserDataValueType_SetType(IFCUserDataValueType* type, const char16_t* ifcType,
                                  const char16_t* primitiveType);
BSTR IFCUserDataValueType_ToJSON(IFCUserDataValueType* type);
void IFCUserDataValueType_Delete(IFCUserDataValueType* type);

BSTR IFCUserDataValue_GetAsString(IFCUserDataValue* value);
BSTR IFCUserDataValue_GetAsDisplayString(IFCUserDataValue* value);
int64_t IFCUserDataValue_GetAsInt(IFCUserDataValue* value);
double IFCUserDataValue_GetAsReal(IFCUserDataValue* value);
bool IFCUserDataValue_GetAsBool(IFCUserDataValue* value);
int32_t IFCUserDataValue_GetAsLogical(IFCUserDataValue* value);
BSTR IFCUserDataValue_GetDefinition(IFCUserDataValue* value);
bool IFCUserDataValue_IsReferenced(IFCUserDataValue* value);
IFCUserDataValueType* IFCUserDataValue_GetDataType(IFCUserDataValue* value);
IFCUserDataValue* IFCUserDataValue_GetSubValue(IFCUserDataValue* value, int32_t index);
bool IFCUserDataValue_SetValue(IFCUserDataValue* value, const char16_t* text);
bool IFCUserDataValue_SetIntValue(IFCUserDataValue* value, int64_t number);
bool IFCUserDataValue_SetDoubleValue(IFCUserDataValue* value, double number);
bool IFCUserDataValue_SetBoolValue(IFCUserDataValue* value, bool flag);
bool IFCUserDataValue_SetLogicalValue(IFCUserDataValue* value, int32_t logical);
BSTR IFCUserDataValue_ToJSON(IFCUserDataValue* value);
void IFCUserDataValue_Delete(IFCUserDataValue* value);

/* Geometry. The parts a getter hands out (a shape, a face, an outline, a hole) name what holds
   them and where: usable while that lives and the place is there, also after the list grows. */
void Geometry_GetNormal(TElementGeometry* geometry, Point3DKX* out);
void Geometry_SetNormal(TElementGeometry* geometry, const Point3DKX* in);
int32_t Geometry_GetShapesCount(TElementGeometry* geometry);
Shape3D* Geometry_GetShape(TElementGeometry* geometry, int32_t index);
void Geometry_AddShape(TElementGeometry* geometry, const Shape3D* shape);
Shape3D* Shape3D_Create(void);
int32_t Shape3D_GetFacesCount(Shape3D* shape);
Poly3D* Shape3D_GetFace(Shape3D* shape, int32_t index);
void Shape3D_AddFace(Shape3D* shape, const Poly3D* face);
BSTR Shape3D_ToJson(Shape3D* shape);
void Shape3D_Delete(Shape3D* shape);
Poly3D* Poly3D_Create(void);
void Poly3D_GetNormal(Poly3D* polygon, Point3DKX* out);
void Poly3D_SetNormal(Poly3D* polygon, const Point3DKX* in);
Path3D* Poly3D_GetOutline(Poly3D* polygon);
void Poly3D_SetOutline(Poly3D* polygon, const Path3D* path);
int32_t Poly3D_GetHolesCount(Poly3D* polygon);
Path3D* Poly3D_GetHole(Poly3D* polygon, int32_t index);
void Poly3D_AppendHole(Poly3D* polygon, const Path3D* hole);
void Poly3D_GetAABB(Poly3D* polygon, AABB* out);
void Poly3D_Delete(Poly3D* polygon);
Path3D* Path3D_Create(void);
int32_t Path3D_GetPointCount(Path3D* path);
void Path3D_GetPoint(Path3D* path, int32_t index, Point3DKX* out);
void Path3D_Append(Path3D* path, const Point3DKX* point);
void Path3D_Reset(Path3D* path);
void Path3D_GetAABB(Path3D* path, bool recompute, AABB* out);
void Path3D_Delete(Path3D* path);
int32_t GC_Compute(void);

/* Nodes of user-data documents; empty (not null) texts when there is nothing. */
BSTR TiXmlElement_Name(TiXmlElement* element);
BSTR TiXmlElement_Attribute(TiXmlElement* element, const char16_t* name);
BSTR TiXmlElement_TextValue(TiXmlElement* element);
TiXmlElement* TiXmlElement_FirstChildElement(TiXmlElement* element);
TiXmlElement* TiXmlElement_NextSibling(TiXmlElement* element);

/* Material libraries. */
CMaterialXMLParser* CMaterialXMLParser_Create(void);
/* 0 when the file was read, -1 when it was not. */
int32_t CMaterialXMLParser_Parse(CMaterialXMLParser* parser, const char16_t* path);
bool CMaterialXMLParser_GetUserData(CMaterialXMLParser* parser, const char16_t* path,
                                    KorvexUserData* userData);
void CMaterialXMLParser_Delete(CMaterialXMLParser* parser);

/* Cadastral VFK file to an SVG drawing beside it. */
bool CadastreTools_ParseVfk(const char16_t* path, int32_t units, bool originAtCentre);

KORVEX_FLAT_END

#undef KORVEX_FLAT_SIZE
#undef KORVEX_FLAT_AT
#undef KORVEX_FLAT_ASSERT
#undef KORVEX_FLAT_BEGIN
#undef KORVEX_FLAT_END

#endif /* KORVEX_FLAT_H */
