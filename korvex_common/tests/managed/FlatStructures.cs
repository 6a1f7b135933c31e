// The plain structures of element records, user data and geometry as a managed host
// declares them: identifiers as fixed byte buffers of UTF-8 with a terminating NUL, bool
// fields as bytes, handles as IntPtr. Every structure is blittable, so P/Invoke passes
// the caller's memory itself.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    [StructLayout(LayoutKind.Sequential)]
    unsafe struct TStringId
    {
        public fixed byte Text[40];

        public static TStringId Of(string text)
        {
            var id = new TStringId();
            FixedText.Set(id.Text, 40, text);
            return id;
        }

        public override string ToString() { fixed (byte* text = Text) return FixedText.Get(text, 40); }
    }

    [StructLayout(LayoutKind.Sequential)]
    unsafe struct TLongStringId
    {
        public fixed byte Text[80];

        public static TLongStringId Of(string text)
        {
            var id = new TLongStringId();
            FixedText.Set(id.Text, 80, text);
            return id;
        }

        public override string ToString() { fixed (byte* text = Text) return FixedText.Get(text, 80); }
    }

    static unsafe class FixedText
    {
        // The UTF-8 bytes of the text, all of them: a text that fills the buffer has no NUL.
        public static void Set(byte* buffer, int size, string text)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(text);
            for (int i = 0; i < size; ++i)
                buffer[i] = i < bytes.Length ? bytes[i] : (byte)0;
        }

        public static string Get(byte* buffer, int size)
        {
            int length = 0;
            while (length < size && buffer[length] != 0)
                ++length;
            return Encoding.UTF8.GetString(buffer, length);
        }
    }

    [StructLayout(LayoutKind.Sequential)] struct Point3DKX { public double x, y, z; }
    [StructLayout(LayoutKind.Sequential)] struct AABB { public Point3DKX min, max; public long word; }
    [StructLayout(LayoutKind.Sequential)] struct TGrossNet { public double net, gross; }
    [StructLayout(LayoutKind.Sequential)] struct TRange { public double min, max; }
    [StructLayout(LayoutKind.Sequential)] struct TStructureRef { public int structure_type; public TStringId id; }

    [StructLayout(LayoutKind.Sequential)]
    struct TElementInfoHeader
    {
        public TStringId id;
        public int type;
        public TStringId group, hotlink;
        public int floor, layer, renovation;
        public TStringId renovation_filter, team_owner, team_lock;
        public TLongStringId design_option;
    }

    [StructLayout(LayoutKind.Sequential)] struct TElementRelation { public int type; public TStringId id; }
    [StructLayout(LayoutKind.Sequential)] struct TLayerQuantity { public double volume, surface; public TStringId building_material; public int component; }
    // The placement of slabs, roofs, shells, beams, columns and lamps: the relations' handle.
    [StructLayout(LayoutKind.Sequential)] struct TPlacementHandle { public IntPtr placement; }

    [StructLayout(LayoutKind.Sequential)]
    struct TWallAttributes
    {
        public TStringId contour_pen, contour_line, contour_pen_3d, below_view_line;
        public TStructureRef structure;
        public int wall_type, has_doors, has_windows;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TWallPlacement
    {
        public IntPtr placement;
        public double beg_x, beg_y, end_x, end_y, height, offset_from_outside, offset, bottom_offset, top_offset;
        public double slant_alpha, slant_beta, thickness, thicknes_end;
        public byte mirrored;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TWallQuantities
    {
        public TGrossNet volume;
        public double perimeter, area;
        public TRange length, height, thickness;
        public TGrossNet interior_surface, exterior_surface;
        public double edge_surface, min_opening_size;
        public IntPtr composite;
    }

    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    struct TSlabAttributes
    {
        public TStringId contour_pen, contour_line, contour_section_pen, floor_fill_pen, floor_fill_bg_pen, floor_fill;
        public TStructureRef structure;
    }

    // Roofs (roof_type) and shells (shell_type) alike.
    [StructLayout(LayoutKind.Sequential)]
    struct TRoofAttributes
    {
        public TStringId pen, line, contour_pen, contour_line;
        public TStructureRef structure;
        public int kind;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct THorizontalStructureQuantities
    {
        public TGrossNet volume;
        public double perimeter, area, thickness;
        public TGrossNet interior_surface, exterior_surface, edge_surface;
        public double min_opening_size;
        public IntPtr composite;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TBeamAttributes { public TStringId pen, line, ref_pen, ref_line; public IntPtr segments; }

    [StructLayout(LayoutKind.Sequential)]
    struct TBeamSegmentAttributes
    {
        public TStringId id;
        public TStructureRef structure;
        public int beam_type;
        public TStringId left_building_material, right_building_material, top_building_material, bottom_building_material,
                         ends_building_material;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TBeamSegmentQuantity { public TGrossNet volume; public TRange length; public double top, bottom, left, right, ends; }

    [StructLayout(LayoutKind.Sequential)]
    struct TBeamQuantities { public TBeamSegmentQuantity whole; public IntPtr segments, composite; }

    [StructLayout(LayoutKind.Sequential)]
    struct TColumnAttributes { public TStringId core_pen, veneer_line_pen; public IntPtr segments; }

    [StructLayout(LayoutKind.Sequential)]
    struct TColumnSegmentAttributes
    {
        public TStringId id;
        public TStructureRef structure;
        public int column_type;
        public TStringId ends_material, veneer_building_material;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TColumnSegmentQuantity
    {
        public TGrossNet core_volume, core_surface, core_top_surface, core_bottom_surface;
        public TGrossNet veneer_volume, veneer_surface, veneer_top_surface, veneer_bottom_surface;
        public double area, reserved, height;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TColumnQuantities { public TColumnSegmentQuantity whole; public double perimeter; public IntPtr segments, composite; }

    [StructLayout(LayoutKind.Sequential)]
    struct TOpeningAttributes
    {
        public TStringId pen, material;
        public double width, height;
        public TLongStringId @object, object_type;
        public TStringId parent, label, name, unnamed;
        public IntPtr parameters;
    }

    [StructLayout(LayoutKind.Sequential)] struct TDoorAttributes { public TOpeningAttributes opening; public byte has_reveal; }

    [StructLayout(LayoutKind.Sequential)]
    struct TDoorPlacement
    {
        public double lower;
        public int fix_point;
        public double location, direction_x, direction_y, reveal_offset;
        public byte direction_z;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TOpeningPlacement { public TDoorPlacement door; public int shape_type; public byte vertical; }

    [StructLayout(LayoutKind.Sequential)]
    struct TDoorQuantities
    {
        public TGrossNet surface, volume;
        public double reveal_height, reveal_width, opposite_height, opposite_width;
        public double nominal_reveal_height, nominal_reveal_width, nominal_opposite_height, nominal_opposite_width;
        public double sill_nominal, sill_reveal, sill_opposite, head_nominal, head_reveal, head_opposite;
        public IntPtr composite;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TSkylightAttributes { public TOpeningAttributes opening; public double azimuth_angle, elevation_angle; }

    [StructLayout(LayoutKind.Sequential)]
    struct TSkylightQuantities { public double width, height, surface, volume, sill_height, header_height; public IntPtr composite; }

    [StructLayout(LayoutKind.Sequential)]
    unsafe struct TObjectAttributes
    {
        public TStringId material, pen, line;
        public TLongStringId @object, object_type;
        public fixed byte document_name[256];
        public int is_placeable, is_template, missing_definition;
        public IntPtr parameters;
    }

    [StructLayout(LayoutKind.Sequential)]
    struct TObjectPlacement
    {
        public Point3DKX position, offset;
        public double angle;
        public byte fixed_angle, reflected;
        public double x_ratio, y_ratio;
        public IntPtr placement;
    }

    [StructLayout(LayoutKind.Sequential)] struct TObjectQuantities { public double surface, volume; public IntPtr composite; }

    [StructLayout(LayoutKind.Sequential)]
    struct TLampAttributes { public TObjectAttributes @object; public double red, green, blue; }

    [StructLayout(LayoutKind.Sequential)]
    struct TZoneAttributes
    {
        public TStringId pen;
        public TLongStringId name;
        public TStringId room_nr, zone_category;
        public double room_base_level, room_height, room_top_offset, room_floor_thickness, reduce_percent;
        public TStringId material, floor_pen, floor_bg_pen, floor_fill, floor_contour_pen, floor_contour_line, stamp;
        public byte is_manual;
    }

    // The host's zone placement: its lists and map are the library's, reached through the handle.
    [StructLayout(LayoutKind.Sequential, Size = 128)]
    struct TZonePlacement { public IntPtr zone; public double pos_x, pos_y, ref_pos_x, ref_pos_y; }

    [StructLayout(LayoutKind.Sequential)] struct TZoneWallPart { public TStringId guid; public int edge; public double a, b; }
    [StructLayout(LayoutKind.Sequential)] struct TZoneBeamPart { public TStringId guid; public double a, b; }

    [StructLayout(LayoutKind.Sequential)]
    struct TZoneQuantities
    {
        public double area_gross, perimeter_gross, perimeter_holes, perimeter_walls;
        public int corners_total, corners_concave;
        public double walls_surface, doors_width, doors_surface, windows_width, windows_surface, area_net, perimeter_net;
        public double volume, area_calculated;
    }

    // value is a double, a string index (its low 4 bytes), or rows and columns of an array.
    [StructLayout(LayoutKind.Sequential)]
    struct TObjectParameter { public TStringId name; public int kind; public double value; public int first; }

    [StructLayout(LayoutKind.Sequential)]
    struct ElementSynchronisationInfo
    {
        public TStringId Target, Parent;
        public double PositionOrigin, HeadingOffset, InclinationOffset, PositionOffsetX, PositionOffsetY, PositionOffsetZ;
        public int SyncPosition;
        public byte SyncHeading, SyncInclination, SyncFloor, SyncParentMirror, FlippedMirror;
        public int PositionReference;
        public byte SyncExistence, SyncLength, SyncHeight;
        public double PositionOriginZ;
        public byte PreserveType;
        public TLongStringId PreservedType;
        public byte TargetFlag;
        public TLongStringId SyncLengthParam, SyncHeightParam;
        public byte SyncTopTexture;
    }
}
