// Element records through the flat interface: the plain structures' layouts, their copies
// in and out of records (read back as the element routes write the record), the lists
// reached through the structures' handles and the records' library-part parameters.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    // Records made as the element adapter makes them, and their JSON as the routes write it.
    static class Records
    {
        const string Library = "KorvexManagedShim";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void Fill(int flags, IntPtr record);

        [DllImport(Library)] public static extern IntPtr Shim_NewRecord(int type, [MarshalAs(UnmanagedType.LPStr)] string id);
        [DllImport(Library)] public static extern void Shim_DeleteRecord(IntPtr record);
        [DllImport(Library)] static extern int Shim_RecordJson(IntPtr record, byte[] buffer, int size);
        [DllImport(Library)] public static extern void Shim_FillRecord(int type, Fill fill);

        public const int Wall = 1, Slab = 2, Column = 3, Beam = 4, Roof = 5, Shell = 6, Door = 7, Window = 8,
                         Skylight = 9, Lamp = 10, Object = 11, Opening = 12, Zone = 18;

        public static string Json(IntPtr record)
        {
            int length = Shim_RecordJson(record, null, 0);
            var buffer = new byte[length + 1];
            Shim_RecordJson(record, buffer, buffer.Length);
            return Encoding.UTF8.GetString(buffer, 0, length);
        }

        // Runs the test on a new record of the type, freed afterwards.
        public static void With(int type, string id, Action<IntPtr> test)
        {
            IntPtr record = Shim_NewRecord(type, id);
            Check.True(record != IntPtr.Zero, "record of type " + type);
            try
            {
                test(record);
            }
            finally
            {
                Shim_DeleteRecord(record);
            }
        }
    }

    [Group("Elements")]
    static class ElementTests
    {
        [Test]
        public static void StructuresHaveTheInterfaceSizes()
        {
            var sizes = new[]
            {
                new { Type = typeof(TElementInfoHeader), Size = 336 }, new { Type = typeof(TStructureRef), Size = 44 },
                new { Type = typeof(TElementRelation), Size = 44 }, new { Type = typeof(TLayerQuantity), Size = 64 },
                new { Type = typeof(TPlacementHandle), Size = 8 }, new { Type = typeof(TWallAttributes), Size = 216 },
                new { Type = typeof(TWallPlacement), Size = 120 }, new { Type = typeof(TWallQuantities), Size = 136 },
                new { Type = typeof(TSlabAttributes), Size = 284 }, new { Type = typeof(TRoofAttributes), Size = 208 },
                new { Type = typeof(THorizontalStructureQuantities), Size = 104 }, new { Type = typeof(TBeamAttributes), Size = 168 },
                new { Type = typeof(TBeamSegmentAttributes), Size = 288 }, new { Type = typeof(TBeamSegmentQuantity), Size = 72 },
                new { Type = typeof(TBeamQuantities), Size = 88 }, new { Type = typeof(TColumnAttributes), Size = 88 },
                new { Type = typeof(TColumnSegmentAttributes), Size = 168 }, new { Type = typeof(TColumnSegmentQuantity), Size = 152 },
                new { Type = typeof(TColumnQuantities), Size = 176 }, new { Type = typeof(TOpeningAttributes), Size = 424 },
                new { Type = typeof(TDoorAttributes), Size = 432 }, new { Type = typeof(TDoorPlacement), Size = 56 },
                new { Type = typeof(TOpeningPlacement), Size = 64 }, new { Type = typeof(TDoorQuantities), Size = 152 },
                new { Type = typeof(TSkylightAttributes), Size = 440 }, new { Type = typeof(TSkylightQuantities), Size = 56 },
                new { Type = typeof(TObjectAttributes), Size = 560 }, new { Type = typeof(TObjectPlacement), Size = 88 },
                new { Type = typeof(TObjectQuantities), Size = 24 }, new { Type = typeof(TLampAttributes), Size = 584 },
                new { Type = typeof(TZoneAttributes), Size = 528 }, new { Type = typeof(TZonePlacement), Size = 128 },
                new { Type = typeof(TZoneWallPart), Size = 64 }, new { Type = typeof(TZoneBeamPart), Size = 56 },
                new { Type = typeof(TZoneQuantities), Size = 112 }, new { Type = typeof(TObjectParameter), Size = 64 },
                new { Type = typeof(ElementSynchronisationInfo), Size = 408 }, new { Type = typeof(Point3DKX), Size = 24 },
                new { Type = typeof(AABB), Size = 56 },
            };
            foreach (var c in sizes)
                Check.Equal(c.Size, Marshal.SizeOf(c.Type), "size of " + c.Type.Name);
            Check.Equal(56, (int)Marshal.OffsetOf(typeof(TOpeningPlacement), "shape_type"), "opening shape_type");
            Check.Equal(60, (int)Marshal.OffsetOf(typeof(TOpeningPlacement), "vertical"), "opening vertical");
            Check.Equal(240, (int)Marshal.OffsetOf(typeof(TSlabAttributes), "structure"), "slab structure");
            Check.Equal(204, (int)Marshal.OffsetOf(typeof(TRoofAttributes), "kind"), "roof type");
            Check.Equal(241, (int)Marshal.OffsetOf(typeof(ElementSynchronisationInfo), "TargetFlag"), "target flag");
        }

        [Test]
        public static void EveryExportIsPresent()
        {
            var entries = typeof(Flat).GetMethods(BindingFlags.Public | BindingFlags.Static)
                              .Select(m => new { Method = m, Import = m.GetCustomAttribute<DllImportAttribute>() })
                              .Where(m => m.Import != null)
                              .ToList();
            foreach (var entry in entries)
                Marshal.Prelink(entry.Method);
            var names = new HashSet<string>(entries.Select(e => e.Import.EntryPoint ?? e.Method.Name));
            Check.Equal(229, names.Count, "exports declared");
            var listed = Fixture.Execute("nm", null, "-D", "--defined-only", Path.Combine(Fixture.LibraryFolder, "libKorvex_Common.so"));
            Check.Equal(0, listed.ExitCode, "nm: " + listed.Error);
            var symbols = new HashSet<string>(listed.Output.Split('\n').Select(line => line.Split(' ').Last()));
            var missing = names.Where(name => !symbols.Contains(name)).ToList();
            Check.Equal("", string.Join(", ", missing), "exports missing from the library");
        }

        [Test]
        public static void WallAttributesReachTheElementJson()
        {
            Records.With(Records.Wall, "W1", wall =>
            {
                var attributes = new TWallAttributes();
                Flat.WallInfo_GetAttributes(wall, ref attributes);
                attributes.contour_pen = TStringId.Of("3");
                attributes.structure = new TStructureRef { structure_type = 1, id = TStringId.Of("17") };
                attributes.wall_type = 2;
                attributes.has_doors = 1;
                attributes.has_windows = 2;
                Library.Call(() => Flat.WallInfo_SetAttributes(wall, ref attributes));
                string json = Records.Json(wall);
                foreach (var part in new[] { "\"contour_pen\":\"3\"", "\"structure_type\":\"composite\"", "\"composite\":\"17\"",
                                             "\"wall_type\":\"trapezoid\"", "\"has_doors\":true" })
                    Check.Contains(part, json, "wall JSON");
                Check.True(!json.Contains("has_windows"), "has_windows not known: " + json);
            });
        }

        [Test]
        public static void OpeningAndSlabFieldsSitWhereHostsPutThem()
        {
            Records.With(Records.Opening, "O1", opening =>
            {
                var placement = new TOpeningPlacement();
                Flat.OpeningInfo_GetPlacement(opening, ref placement);
                placement.shape_type = 1;
                placement.vertical = 1;
                Flat.OpeningInfo_SetPlacement(opening, ref placement);
                Check.Contains("\"shape_type\":\"circular\"", Records.Json(opening), "opening");
                Check.Contains("\"vertical\":true", Records.Json(opening), "opening");
            });
            Records.With(Records.Slab, "S1", slab =>
            {
                var attributes = new TSlabAttributes { structure = new TStructureRef { structure_type = 1, id = TStringId.Of("9") } };
                Flat.SlabInfo_SetAttributes(slab, ref attributes);
                Check.Contains("\"composite\":\"9\"", Records.Json(slab), "slab");
            });
        }

        // Gets and sets back the three structures of a record of each type.
        static readonly Dictionary<int, Action<IntPtr>> RoundTrips = new Dictionary<int, Action<IntPtr>>
        {
            { Records.Wall, r => { var a = new TWallAttributes(); var p = new TWallPlacement(); var q = new TWallQuantities();
                Flat.WallInfo_GetAttributes(r, ref a); Flat.WallInfo_SetAttributes(r, ref a); Flat.WallInfo_GetPlacement(r, ref p);
                Flat.WallInfo_SetPlacement(r, ref p); Flat.WallInfo_GetQuantities(r, ref q); Flat.WallInfo_SetQuantities(r, ref q); } },
            { Records.Slab, r => { var a = new TSlabAttributes(); var p = new TPlacementHandle(); var q = new THorizontalStructureQuantities();
                Flat.SlabInfo_GetAttributes(r, ref a); Flat.SlabInfo_SetAttributes(r, ref a); Flat.SlabInfo_GetPlacement(r, ref p);
                Flat.SlabInfo_SetPlacement(r, ref p); Flat.SlabInfo_GetQuantities(r, ref q); Flat.SlabInfo_SetQuantities(r, ref q); } },
            { Records.Roof, r => { var a = new TRoofAttributes(); var p = new TPlacementHandle(); var q = new THorizontalStructureQuantities();
                Flat.RoofInfo_GetAttributes(r, ref a); Flat.RoofInfo_SetAttributes(r, ref a); Flat.RoofInfo_GetPlacement(r, ref p);
                Flat.RoofInfo_SetPlacement(r, ref p); Flat.RoofInfo_GetQuantities(r, ref q); Flat.RoofInfo_SetQuantities(r, ref q); } },
            { Records.Shell, r => { var a = new TRoofAttributes(); var p = new TPlacementHandle(); var q = new THorizontalStructureQuantities();
                Flat.ShellInfo_GetAttributes(r, ref a); Flat.ShellInfo_SetAttributes(r, ref a); Flat.ShellInfo_GetPlacement(r, ref p);
                Flat.ShellInfo_SetPlacement(r, ref p); Flat.ShellInfo_GetQuantities(r, ref q); Flat.ShellInfo_SetQuantities(r, ref q); } },
            { Records.Beam, r => { var a = new TBeamAttributes(); var p = new TPlacementHandle(); var q = new TBeamQuantities();
                Flat.BeamInfo_GetAttributes(r, ref a); Flat.BeamInfo_SetAttributes(r, ref a); Flat.BeamInfo_GetPlacement(r, ref p);
                Flat.BeamInfo_SetPlacement(r, ref p); Flat.BeamInfo_GetQuantities(r, ref q); Flat.BeamInfo_SetQuantities(r, ref q); } },
            { Records.Column, r => { var a = new TColumnAttributes(); var p = new TPlacementHandle(); var q = new TColumnQuantities();
                Flat.ColumnInfo_GetAttributes(r, ref a); Flat.ColumnInfo_SetAttributes(r, ref a); Flat.ColumnInfo_GetPlacement(r, ref p);
                Flat.ColumnInfo_SetPlacement(r, ref p); Flat.ColumnInfo_GetQuantities(r, ref q); Flat.ColumnInfo_SetQuantities(r, ref q); } },
            { Records.Door, r => { var a = new TDoorAttributes(); var p = new TDoorPlacement(); var q = new TDoorQuantities();
                Flat.DoorInfo_GetAttributes(r, ref a); Flat.DoorInfo_SetAttributes(r, ref a); Flat.DoorInfo_GetPlacement(r, ref p);
                Flat.DoorInfo_SetPlacement(r, ref p); Flat.DoorInfo_GetQuantities(r, ref q); Flat.DoorInfo_SetQuantities(r, ref q); } },
            { Records.Window, r => { var a = new TDoorAttributes(); var p = new TDoorPlacement(); var q = new TDoorQuantities();
                Flat.WindowInfo_GetAttributes(r, ref a); Flat.WindowInfo_SetAttributes(r, ref a); Flat.WindowInfo_GetPlacement(r, ref p);
                Flat.WindowInfo_SetPlacement(r, ref p); Flat.WindowInfo_GetQuantities(r, ref q); Flat.WindowInfo_SetQuantities(r, ref q); } },
            { Records.Skylight, r => { var a = new TSkylightAttributes(); var q = new TSkylightQuantities();
                Flat.SkylightInfo_GetAttributes(r, ref a); Flat.SkylightInfo_SetAttributes(r, ref a);
                Flat.SkylightInfo_GetQuantities(r, ref q); Flat.SkylightInfo_SetQuantities(r, ref q); } },
            { Records.Lamp, r => { var a = new TLampAttributes(); var p = new TPlacementHandle(); var q = new TObjectQuantities();
                Flat.LampInfo_GetAttributes(r, ref a); Flat.LampInfo_SetAttributes(r, ref a); Flat.LampInfo_GetPlacement(r, ref p);
                Flat.LampInfo_SetPlacement(r, ref p); Flat.LampInfo_GetQuantities(r, ref q); Flat.LampInfo_SetQuantities(r, ref q); } },
            { Records.Object, r => { var a = new TObjectAttributes(); var p = new TObjectPlacement(); var q = new TObjectQuantities();
                Flat.ObjectInfo_GetAttributes(r, ref a); Flat.ObjectInfo_SetAttributes(r, ref a); Flat.ObjectInfo_GetPlacement(r, ref p);
                Flat.ObjectInfo_SetPlacement(r, ref p); Flat.ObjectInfo_GetQuantities(r, ref q); Flat.ObjectInfo_SetQuantities(r, ref q); } },
            { Records.Opening, r => { var a = new TOpeningAttributes(); var p = new TOpeningPlacement(); var q = new TDoorQuantities();
                Flat.OpeningInfo_GetAttributes(r, ref a); Flat.OpeningInfo_SetAttributes(r, ref a); Flat.OpeningInfo_GetPlacement(r, ref p);
                Flat.OpeningInfo_SetPlacement(r, ref p); Flat.OpeningInfo_GetQuantities(r, ref q); Flat.OpeningInfo_SetQuantities(r, ref q); } },
            { Records.Zone, r => { var a = new TZoneAttributes(); var p = new TZonePlacement(); var q = new TZoneQuantities();
                Flat.ZoneInfo_GetAttributes(r, ref a); Flat.ZoneInfo_SetAttributes(r, ref a); Flat.ZoneInfo_GetPlacementStruct(r, ref p);
                Flat.ZoneInfo_SetPlacementStruct(r, ref p); Flat.ZoneInfo_GetQuantities(r, ref q); Flat.ZoneInfo_SetQuantities(r, ref q); } },
        };

        [Test]
        public static void GetThenSetLeavesEveryRecordAsItWas()
        {
            foreach (var roundTrip in RoundTrips)
                Records.With(roundTrip.Key, "E" + roundTrip.Key, record =>
                {
                    var header = new TElementInfoHeader();
                    Flat.TElementInfo_GetHeader(record, ref header);
                    header.group = TStringId.Of("G7");
                    header.floor = 2;
                    Flat.TElementInfo_SetHeader(record, ref header);
                    string before = Records.Json(record);
                    Library.Call(() => roundTrip.Value(record));
                    Library.Call(() => roundTrip.Value(record));
                    Check.Equal(before, Records.Json(record), "record of type " + roundTrip.Key);
                    Check.Contains("\"group\":\"G7\"", before, "header");
                });
        }

        [Test]
        public static void SetKeepsTheRecordsHandlesAndReadsFlagBytes()
        {
            Records.With(Records.Wall, "W1", wall =>
            {
                var placement = new TWallPlacement();
                Flat.WallInfo_GetPlacement(wall, ref placement);
                IntPtr handle = placement.placement;
                Check.True(handle != IntPtr.Zero, "placement handle");
                var fresh = new TWallPlacement { height = 3.5, mirrored = 2 };
                Library.Call(() => Flat.WallInfo_SetPlacement(wall, ref fresh));
                Flat.WallInfo_GetPlacement(wall, ref placement);
                Check.Equal(handle, placement.placement, "handle after a Set without it");
                Check.Equal((byte)1, placement.mirrored, "flag byte 2 read as true");
                Check.Contains("\"mirrored\":true", Records.Json(wall), "wall");
            });
        }

        [Test]
        public static void DoorAndWindowRoofAndShellShareTheirExports()
        {
            Records.With(Records.Door, "D1", door =>
            {
                var quantities = new TDoorQuantities { surface = new TGrossNet { net = 1.5, gross = 2.5 } };
                Library.Call(() => Flat.WindowInfo_SetQuantities(door, ref quantities));
                var read = new TDoorQuantities();
                Flat.DoorInfo_GetQuantities(door, ref read);
                Check.Equal(2.5, read.surface.gross, "door quantities set through the window export");
                Check.True(read.composite != IntPtr.Zero, "composite handle kept");
            });
            Records.With(Records.Roof, "R1", roof =>
            {
                var attributes = new TRoofAttributes { kind = 1, pen = TStringId.Of("5") };
                Flat.RoofInfo_SetAttributes(roof, ref attributes);
                var read = new TRoofAttributes();
                Library.Call(() => Flat.ShellInfo_GetAttributes(roof, ref read));
                Check.Equal(1, read.kind, "roof_type read through the shell export");
                Check.Equal("5", read.pen.ToString(), "pen");
            });
        }

        [Test]
        public static void RefusedCallsReportAndChangeNothing()
        {
            Records.With(Records.Zone, "Z1", zone =>
            {
                var attributes = new TWallAttributes { wall_type = 7 };
                var e = Check.Throws(() => Library.Call(() => Flat.WallInfo_GetAttributes(zone, ref attributes)), "wall export on a zone");
                Check.Equal("Element record of another type: zone", e.Message, "message");
                Check.Equal(7, attributes.wall_type, "buffer unchanged");
                Check.Equal(0, Reports.Count, "one report");
            });
            Records.With(Records.Skylight, "K1", skylight =>
            {
                var buffer = Enumerable.Repeat((byte)0xAB, 16).ToArray();
                Library.Call(() => Flat.SkylightInfo_GetPlacement(skylight, buffer));
                Check.True(buffer.All(b => b == 0xAB), "skylight placement buffer unchanged");
            });
            Records.With(Records.Wall, "W1", wall =>
            {
                var header = new TElementInfoHeader();
                Flat.TElementInfo_GetHeader(wall, ref header);
                string before = Records.Json(wall);
                header.group = TStringId.Of(new string('g', 40));
                var e = Check.Throws(() => Library.Call(() => Flat.TElementInfo_SetHeader(wall, ref header)), "40-byte identifier");
                Check.Equal("Too long string ID", e.Message, "message");
                Check.Equal(before, Records.Json(wall), "record unchanged");
            });
            var none = new TWallAttributes();
            Check.Equal("Null element record",
                        Check.Throws(() => Library.Call(() => Flat.WallInfo_GetAttributes(IntPtr.Zero, ref none)), "null").Message, "null record");
        }

        [Test]
        public static void ZonePlacementCrossesAsItsPlainPart()
        {
            Records.With(Records.Zone, "Z1", zone =>
            {
                var placement = new TZonePlacement();
                Flat.ZoneInfo_GetPlacementStruct(zone, ref placement);
                var part = new TZoneWallPart { guid = TStringId.Of("W9"), edge = 3, a = 0.5, b = 1.5 };
                Library.Call(() => Flat.ZonePlacement_AddRelatedWallPart(placement.zone, ref part));
                var w1 = TStringId.Of("W1"); var w2 = TStringId.Of("W2"); var s1 = TStringId.Of("S1");
                Flat.ZonePlacement_AddRelatedElement(placement.zone, Records.Wall, ref w1);
                Flat.ZonePlacement_AddRelatedElement(placement.zone, Records.Wall, ref w2);
                Flat.ZonePlacement_AddRelatedElement(placement.zone, Records.Slab, ref s1);
                string json = Records.Json(zone);
                Check.Contains("\"walls\":[\"W1\",\"W2\"]", json, "related walls");
                Check.Contains("\"slabs\":[\"S1\"]", json, "related slabs");

                var bytes = Enumerable.Repeat((byte)0xAB, 128).ToArray();
                Library.Call(() => Flat.ZoneInfo_GetPlacement(zone, bytes));
                Check.Equal(placement.zone, (IntPtr)BitConverter.ToInt64(bytes, 0), "handle");
                Check.True(bytes.Skip(8).Take(32).All(b => b == 0), "positions (zero)");
                Check.True(bytes.Skip(40).All(b => b == 0), "bytes 40 to 127 zeroed");
                BitConverter.GetBytes(4.25).CopyTo(bytes, 8);
                BitConverter.GetBytes(-1.0).CopyTo(bytes, 32);
                string wallParts = json.Substring(json.IndexOf("\"wall_parts\""));
                Library.Call(() => Flat.ZoneInfo_SetPlacement(zone, bytes));
                json = Records.Json(zone);
                Check.Contains("\"pos\":{\"x\":4.25", json, "pos set");
                Check.Contains(wallParts.Substring(0, wallParts.IndexOf(']') + 1), json, "wall parts unchanged");
            });
        }

        [Test]
        public static void ListsGrowThroughTheStructuresHandles()
        {
            Records.With(Records.Beam, "B1", beam =>
            {
                var placement = new TPlacementHandle();
                Flat.BeamInfo_GetPlacement(beam, ref placement);
                var relation = new TElementRelation { type = 1, id = TStringId.Of("C4") };
                Library.Call(() => Flat.TElementPlacement_AddRelation(placement.placement, ref relation));
                var quantities = new TBeamQuantities();
                Flat.BeamInfo_GetQuantities(beam, ref quantities);
                var layer = new TLayerQuantity { volume = 0.25, surface = 2, building_material = TStringId.Of("21"), component = 1 };
                IntPtr stored = Library.Call(() => Flat.TCompositeQuantities_AddLayer(quantities.composite, ref layer));
                var back = (TLayerQuantity)Marshal.PtrToStructure(stored, typeof(TLayerQuantity));
                Check.Equal(0.25, back.volume, "layer volume");
                Check.Equal("21", back.building_material.ToString(), "layer material");
                Check.Equal(1, back.component, "layer component");
                var attributes = new TBeamAttributes();
                Flat.BeamInfo_GetAttributes(beam, ref attributes);
                var segment = new TBeamSegmentAttributes { id = TStringId.Of("seg-1"), beam_type = 1 };
                Library.Call(() => Flat.BeamInfo_AddAttributesSegment(attributes.segments, ref segment));
                var segmentQuantity = new TBeamSegmentQuantity { top = 1.25 };
                Library.Call(() => Flat.BeamInfo_AddQuantitiesSegment(quantities.segments, ref segmentQuantity));
                string json = Records.Json(beam);
                Check.Contains("\"relations\":[{", json, "relations");
                Check.Contains("\"C4\"", json, "related id");
                Check.Contains("\"seg-1\"", json, "attribute segment");
                Check.Contains("\"top\":1.25", json, "quantity segment");
                Check.Contains("\"layers\":[{", json, "layers");
            });
            Records.With(Records.Column, "C1", column =>
            {
                var attributes = new TColumnAttributes();
                Flat.ColumnInfo_GetAttributes(column, ref attributes);
                var segment = new TColumnSegmentAttributes { id = TStringId.Of("core-1") };
                Library.Call(() => Flat.ColumnInfo_AddAttributeSegment(attributes.segments, ref segment));
                var quantities = new TColumnQuantities();
                Flat.ColumnInfo_GetQuantities(column, ref quantities);
                var segmentQuantity = new TColumnSegmentQuantity { core_volume = new TGrossNet { net = 0.5, gross = 0.75 } };
                Library.Call(() => Flat.ColumnInfo_AddQuantitySegment(quantities.segments, ref segmentQuantity));
                string json = Records.Json(column);
                Check.Contains("\"core-1\"", json, "column segment");
                Check.Contains("\"volume\":{\"gross\":0.75,\"net\":0.5}}}]", json, "column quantity segment");
            });
        }

        [Test]
        public static void ObjectParametersKeepTheirStores()
        {
            Records.With(Records.Object, "O1", obj =>
            {
                var attributes = new TObjectAttributes();
                Flat.ObjectInfo_GetAttributes(obj, ref attributes);
                IntPtr parameters = attributes.parameters;
                Check.Equal(0, Library.Call(() => Flat.ObjectParameters_AddRealValue(parameters, 2.5)), "first real");
                Check.Equal(1, Flat.ObjectParameters_AddRealValue(parameters, 7), "second real");
                int empty = Library.Call(() => Flat.ObjectParameters_AddStringValue(parameters, null));
                int named = Flat.ObjectParameters_AddStringValue(parameters, "Dveře č. 1");
                Check.Equal(empty + 1, named, "string indices");
                Check.Equal("", Flat.ObjectParameters_GetStringValue(parameters, empty), "null stored as empty");
                Check.Equal("Dveře č. 1", Flat.ObjectParameters_GetStringValue(parameters, named), "text");
                IntPtr outside = Flat.ObjectParameters_GetStringValueRaw(parameters, -1);
                Check.True(outside != IntPtr.Zero, "index -1: a system string, not null");
                Check.Equal("", Marshal.PtrToStringBSTR(outside), "index -1: empty");
                Marshal.FreeBSTR(outside);

                var width = new TObjectParameter { name = TStringId.Of("width"), kind = 1, value = 0.9 };
                var unnamed = new TObjectParameter { kind = 4, value = 1 };
                Library.Call(() => Flat.ObjectParameters_AddParameter(parameters, ref width));
                Flat.ObjectParameters_AddParameter(parameters, ref unnamed);
                Check.Equal(2, Flat.ObjectParameters_GetParametersCount(parameters), "parameters");
                Check.Equal("width", Flat.ObjectParameters_GetName(parameters, 0), "name");
                Check.Equal(null, Flat.ObjectParameters_GetName(parameters, 1), "empty name");
                Check.Equal(7.0, Flat.ObjectParameters_GetRealValue(parameters, 1), "real value");
                var read = new TObjectParameter();
                Flat.ObjectParameters_GetParameter(parameters, 0, ref read);
                Check.Equal(0.9, read.value, "parameter value");
                Check.Contains("\"width\":0.9", Records.Json(obj), "par");
                var e = Check.Throws(() => Library.Call(() => Flat.ObjectParameters_GetParameter(parameters, 2, ref read)), "index = count");
                Check.Equal("Index out of range", e.Message, "message");
                Check.Throws(() => Library.Call(() => Flat.ObjectParameters_GetRealValue(parameters, 2)), "real index = count");
            });
            Records.With(Records.Opening, "P1", opening =>
            {
                var attributes = new TOpeningAttributes();
                Flat.OpeningInfo_GetAttributes(opening, ref attributes);
                Check.Equal(IntPtr.Zero, attributes.parameters, "an opening has no parameters");
            });
        }

        [Test]
        public static void RecordPartsAreReachable()
        {
            Records.With(Records.Wall, "W1", wall =>
            {
                IntPtr userData = Library.Call(() => Flat.TElementInfo_GetUserData(wall));
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "note", "ok");
                Flat.KorvexXMLProperties_Delete(properties);
                IntPtr ifc = Flat.TElementInfo_GetIFC(wall);
                IntPtr set = Flat.IFCUserData_GetPropertySetByName(ifc, "Pset_WallCommon");
                Flat.IFCUserDataPropertySet_Delete(set);
                IntPtr geometry = Flat.TElementInfo_GetGeometry(wall);
                var normal = new Point3DKX { x = 0, y = 1, z = 0 };
                Flat.Geometry_SetNormal(geometry, ref normal);
                string json = Records.Json(wall);
                Check.Contains("\"note\":\"ok\"", json, "user data");
                Check.Contains("Pset_WallCommon", json, "IFC data");
                Check.Contains("\"outside_normal\":{", json, "geometry");
                var read = new Point3DKX();
                Flat.Geometry_GetNormal(geometry, ref read);
                Check.Equal(1.0, read.y, "normal");
            });
        }
    }
}
