// The element routes served from a managed host's own model: its getters fill the
// library's records through the record exports, its setters read them back, and the page
// reads and writes the elements over HTTP.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.InteropServices;

namespace Korvex.ManagedTests
{
    // A failure of the host's own, handed back with its code.
    sealed class HostFailure : Exception
    {
        public readonly int Code;
        public HostFailure(string message, int code) : base(message) { Code = code; }
    }

    sealed class HostWall
    {
        public string Group = "", ContourPen = "1", Composite, Note = "", Reference = "";
        public string Checked; // an IFC property the host keeps in the wall's user data; null: none
        public int WallType;
        public bool HasDoors;
        public double Height = 3, Area = 12;
        public List<string> Columns = new List<string>();              // related columns
        public List<KeyValuePair<string, double>> Layers = new List<KeyValuePair<string, double>>(); // material, volume
    }

    sealed class HostObject
    {
        public double Width = 0.5;
        public string Label = "";
        public bool Visible = true;
        public double[] Sizes = { 0.25, 1.5 };
    }

    // The host's model and its functions for walls, objects and zones, as a host writes them.
    sealed class HostModel
    {
        public const int Placement = 0x2, Attributes = 0x4, Quantities = 0x8, UserData = 0x10, Ifc = 0x20;
        public const int Last = 0x2000, First = 0x4000;
        const int ColumnElement = 3, WallElement = 1;
        const int KindNumber = 1, KindString = 2, KindBool = 4, KindArray = 0x100;

        public readonly Dictionary<string, HostWall> Walls = new Dictionary<string, HostWall>(StringComparer.Ordinal);
        public readonly Dictionary<string, HostObject> Objects = new Dictionary<string, HostObject>(StringComparer.Ordinal);
        public readonly Dictionary<string, List<string>> Zones = new Dictionary<string, List<string>>(StringComparer.Ordinal);
        public readonly List<string> Calls = new List<string>();
        // A wall the host refuses to change.
        public string Locked;
        // An element the host's getter answers 5 for, filling nothing, as a host that
        // returns its failure rather than raising it.
        public string Unreadable;
        int m_created;
        // The id text of the last set, kept until the next one, as the library may read it until then.
        IntPtr m_lastId;

        // What a host's wrapper does around each of its functions: the library's reports
        // during the call and the host's own failures go back through ThrowException, and no
        // managed exception reaches the library.
        static void AsHost(Action body)
        {
            try
            {
                Reports.Clear();
                body();
                Reports.ThrowAny();
            }
            catch (HostFailure e)
            {
                Native.ThrowException(e.Message, e.Code);
            }
            catch (KorvexException e)
            {
                Native.ThrowException(e.Message, 1);
            }
            catch (Exception e)
            {
                Native.ThrowException("host: " + e.Message, 2);
            }
        }

        IntPtr Stored(Func<string> store)
        {
            string id = null;
            AsHost(() => id = store());
            if (m_lastId != IntPtr.Zero)
                Marshal.FreeHGlobal(m_lastId);
            m_lastId = id == null ? IntPtr.Zero : Marshal.StringToHGlobalUni(id);
            return m_lastId;
        }

        static string Describe(int flags)
        {
            return "n=" + (flags >> 16) + ((flags & First) != 0 ? " first" : "") + ((flags & Last) != 0 ? " last" : "");
        }

        static string IdOf(IntPtr record, out TElementInfoHeader header)
        {
            header = new TElementInfoHeader();
            Flat.TElementInfo_GetHeader(record, ref header);
            return header.id.ToString();
        }

        static T Find<T>(Dictionary<string, T> elements, string id, string kind)
        {
            T element;
            if (!elements.TryGetValue(id, out element))
                throw new HostFailure("No " + kind + " " + id, 404);
            return element;
        }

        TypedFunctions Functions<T>(Dictionary<string, T> elements, string kind, Action<int, IntPtr, T> fill, Func<int, IntPtr, string, string> store)
        {
            return new TypedFunctions
            {
                List = ids => AsHost(() =>
                {
                    Calls.Add("list " + kind);
                    foreach (string id in elements.Keys)
                        Native.StringVector_Append(ids, id);
                }),
                Delete = ids => AsHost(() =>
                {
                    for (int i = 0; i < Native.StringVector_GetSize(ids); ++i)
                    {
                        string id = Native.StringVector_Get(ids, i);
                        Calls.Add("delete " + id);
                        elements.Remove(id);
                    }
                }),
                Get = (flags, record) =>
                {
                    int result = 0;
                    AsHost(() =>
                    {
                        TElementInfoHeader header;
                        string id = IdOf(record, out header);
                        Calls.Add("get " + id + " " + Describe(flags));
                        if (id == Unreadable)
                            result = 5;
                        else
                            fill(flags, record, Find(elements, id, kind));
                    });
                    return result;
                },
                Set = (flags, record) => Stored(() =>
                {
                    TElementInfoHeader header;
                    string id = IdOf(record, out header);
                    Calls.Add("set " + id);
                    return store(flags, record, id);
                }),
                Features = type => 0x1F,
            };
        }

        // ---- Walls ----

        public TypedFunctions WallFunctions() { return Functions(Walls, "wall", FillWall, StoreWall); }

        static void FillWall(int flags, IntPtr record, HostWall wall)
        {
            TElementInfoHeader header;
            IdOf(record, out header);
            header.group = TStringId.Of(wall.Group);
            header.floor = 1;
            Flat.TElementInfo_SetHeader(record, ref header);
            if ((flags & Attributes) != 0)
            {
                var attributes = new TWallAttributes();
                Flat.WallInfo_GetAttributes(record, ref attributes);
                attributes.contour_pen = TStringId.Of(wall.ContourPen);
                attributes.structure = wall.Composite == null ? new TStructureRef()
                                                              : new TStructureRef { structure_type = 1, id = TStringId.Of(wall.Composite) };
                attributes.wall_type = wall.WallType;
                attributes.has_doors = wall.HasDoors ? 1 : 0;
                Flat.WallInfo_SetAttributes(record, ref attributes);
            }
            if ((flags & Placement) != 0)
            {
                var placement = new TWallPlacement();
                Flat.WallInfo_GetPlacement(record, ref placement);
                placement.end_x = 5;
                placement.height = wall.Height;
                placement.thickness = 0.3;
                Flat.WallInfo_SetPlacement(record, ref placement);
                foreach (string column in wall.Columns)
                {
                    var relation = new TElementRelation { type = ColumnElement, id = TStringId.Of(column) };
                    Flat.TElementPlacement_AddRelation(placement.placement, ref relation);
                }
            }
            if ((flags & Quantities) != 0)
            {
                var quantities = new TWallQuantities();
                Flat.WallInfo_GetQuantities(record, ref quantities);
                quantities.area = wall.Area;
                Flat.WallInfo_SetQuantities(record, ref quantities);
                foreach (var layer in wall.Layers)
                {
                    var entry = new TLayerQuantity { volume = layer.Value, surface = wall.Area, building_material = TStringId.Of(layer.Key) };
                    Flat.TCompositeQuantities_AddLayer(quantities.composite, ref entry);
                }
            }
            if ((flags & UserData) != 0)
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(Flat.TElementInfo_GetUserData(record));
                Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "note", wall.Note);
                Flat.KorvexXMLProperties_Delete(properties);
                if (wall.Checked != null)
                    WithUserDataIfc(record, ifc => WithValue(ifc, "Pset_Custom", "Checked", value => Flat.IFCUserDataValue_SetValue(value, wall.Checked)));
            }
            if ((flags & Ifc) != 0)
                WithReference(record, value => Flat.IFCUserDataValue_SetValue(value, wall.Reference));
        }

        // The value of the wall's IFC reference, reached through the views of the record's IFC data.
        static void WithReference(IntPtr record, Action<IntPtr> use)
        {
            WithValue(Flat.TElementInfo_GetIFC(record), "Pset_WallCommon", "Reference", use);
        }

        // The IFC data of the record's user data.
        static void WithUserDataIfc(IntPtr record, Action<IntPtr> use)
        {
            IntPtr ifc = Flat.KorvexUserData_GetIfcProperties(Flat.TElementInfo_GetUserData(record));
            try
            {
                use(ifc);
            }
            finally
            {
                Flat.IFCUserData_Delete(ifc);
            }
        }

        static void WithValue(IntPtr ifc, string setName, string propertyName, Action<IntPtr> use)
        {
            IntPtr set = Flat.IFCUserData_GetPropertySetByName(ifc, setName);
            IntPtr property = Flat.IFCUserDataPropertySet_GetPropertyByName(set, propertyName);
            IntPtr value = Flat.IFCUserDataProperty_GetValue(property, 0, 0);
            try
            {
                use(value);
            }
            finally
            {
                Flat.IFCUserDataValue_Delete(value);
                Flat.IFCUserDataProperty_Delete(property);
                Flat.IFCUserDataPropertySet_Delete(set);
            }
        }

        string StoreWall(int flags, IntPtr record, string id)
        {
            if (id == Locked)
                throw new HostFailure("Wall " + id + " is locked", 7);
            HostWall wall;
            if (id == "")
            {
                id = "W" + (100 + ++m_created);
                wall = new HostWall();
            }
            else
                wall = Find(Walls, id, "wall");
            TElementInfoHeader header;
            IdOf(record, out header);
            wall.Group = header.group.ToString();
            if ((flags & Attributes) != 0)
            {
                var attributes = new TWallAttributes();
                Flat.WallInfo_GetAttributes(record, ref attributes);
                wall.ContourPen = attributes.contour_pen.ToString();
                wall.Composite = attributes.structure.structure_type == 1 ? attributes.structure.id.ToString() : null;
                wall.WallType = attributes.wall_type;
                wall.HasDoors = attributes.has_doors != 0;
            }
            if ((flags & Placement) != 0)
            {
                var placement = new TWallPlacement();
                Flat.WallInfo_GetPlacement(record, ref placement);
                wall.Height = placement.height;
            }
            if ((flags & UserData) != 0)
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(Flat.TElementInfo_GetUserData(record));
                wall.Note = Flat.KorvexXMLProperties_GetUniquePropertyValueOrDefault(properties, "note", "");
                Flat.KorvexXMLProperties_Delete(properties);
                WithUserDataIfc(record, ifc =>
                {
                    if (Flat.IFCUserData_HasProperty(ifc, "Pset_Custom", "Checked"))
                        WithValue(ifc, "Pset_Custom", "Checked", value => wall.Checked = Flat.IFCUserDataValue_GetAsString(value));
                });
            }
            if ((flags & Ifc) != 0)
                WithReference(record, value => wall.Reference = Flat.IFCUserDataValue_GetAsString(value));
            Walls[id] = wall;
            return id;
        }

        // ---- Objects: library-part parameters ----

        public TypedFunctions ObjectFunctions() { return Functions(Objects, "object", FillObject, StoreObject); }

        static double Packed(int low, int high) { return BitConverter.Int64BitsToDouble((long)(uint)low | ((long)high << 32)); }

        static void FillObject(int flags, IntPtr record, HostObject item)
        {
            if ((flags & Attributes) == 0)
                return;
            var attributes = new TObjectAttributes();
            Flat.ObjectInfo_GetAttributes(record, ref attributes);
            attributes.@object = TLongStringId.Of("Chair");
            Flat.ObjectInfo_SetAttributes(record, ref attributes);
            IntPtr parameters = attributes.parameters;
            var width = new TObjectParameter { name = TStringId.Of("width"), kind = KindNumber, value = item.Width };
            Flat.ObjectParameters_AddParameter(parameters, ref width);
            int text = Flat.ObjectParameters_AddStringValue(parameters, item.Label);
            var label = new TObjectParameter { name = TStringId.Of("label"), kind = KindString, value = Packed(text, 0) };
            Flat.ObjectParameters_AddParameter(parameters, ref label);
            var visible = new TObjectParameter { name = TStringId.Of("visible"), kind = KindBool, value = item.Visible ? 1 : 0 };
            Flat.ObjectParameters_AddParameter(parameters, ref visible);
            int first = -1;
            foreach (double size in item.Sizes)
            {
                int index = Flat.ObjectParameters_AddRealValue(parameters, size);
                if (first < 0)
                    first = index;
            }
            var sizes = new TObjectParameter { name = TStringId.Of("sizes"), kind = KindArray | KindNumber, value = Packed(item.Sizes.Length, 1), first = first };
            Flat.ObjectParameters_AddParameter(parameters, ref sizes);
        }

        string StoreObject(int flags, IntPtr record, string id)
        {
            HostObject item = Find(Objects, id, "object");
            if ((flags & Attributes) == 0)
                return id;
            var attributes = new TObjectAttributes();
            Flat.ObjectInfo_GetAttributes(record, ref attributes);
            IntPtr parameters = attributes.parameters;
            for (int i = 0; i < Flat.ObjectParameters_GetParametersCount(parameters); ++i)
            {
                var parameter = new TObjectParameter();
                Flat.ObjectParameters_GetParameter(parameters, i, ref parameter);
                string name = Flat.ObjectParameters_GetName(parameters, i);
                // A number's value is the entry's own; a text's entry holds its index in the
                // string store, an array's the index of its first value in the real store.
                if (name == "width")
                    item.Width = parameter.value;
                else if (name == "label")
                    item.Label = Flat.ObjectParameters_GetStringValue(parameters, (int)BitConverter.DoubleToInt64Bits(parameter.value));
                else if (name == "visible")
                    item.Visible = parameter.value != 0;
                else if (name == "sizes")
                    item.Sizes = Enumerable.Range(parameter.first, (int)(BitConverter.DoubleToInt64Bits(parameter.value) & 0xFFFFFFFF))
                                     .Select(index => Flat.ObjectParameters_GetRealValue(parameters, index)).ToArray();
            }
            return id;
        }

        // ---- Zones: the related elements behind the placement's handle ----

        public TypedFunctions ZoneFunctions() { return Functions(Zones, "zone", FillZone, (flags, record, id) => id); }

        static void FillZone(int flags, IntPtr record, List<string> walls)
        {
            if ((flags & Placement) == 0)
                return;
            var placement = new TZonePlacement();
            Flat.ZoneInfo_GetPlacementStruct(record, ref placement);
            placement.pos_x = 2.5;
            Flat.ZoneInfo_SetPlacementStruct(record, ref placement);
            foreach (string wall in walls)
            {
                var id = TStringId.Of(wall);
                Flat.ZonePlacement_AddRelatedElement(placement.zone, WallElement, ref id);
            }
        }
    }

    [Group("ElementRoutes")]
    static class ElementRouteTests
    {
        // Slots of the getters in the registration.
        const int WallSlot = 0, SlabSlot = 1, ObjectSlot = 10, ZoneSlot = 12;

        static HostModel Model()
        {
            var model = new HostModel();
            model.Walls["W1"] = new HostWall
            {
                Group = "G1", ContourPen = "3", Composite = "17", WallType = 2, HasDoors = true, Height = 2.75, Area = 13.5,
                Note = "load-bearing", Reference = "EW-01", Columns = { "C4", "C5" },
                Layers = { new KeyValuePair<string, double>("21", 0.25), new KeyValuePair<string, double>("22", 0.5) },
            };
            model.Walls["W2"] = new HostWall { ContourPen = "8", Note = "partition" };
            model.Objects["O1"] = new HostObject { Label = "Židle" };
            model.Zones["Z1"] = new List<string> { "W1", "W2" };
            return model;
        }

        // The host's add-on serving the model's walls, objects and zones (and, with slabs, the
        // wall functions wrongly given as the slab getter).
        static HostAddon Serve(HostModel model, bool slabsToo = false)
        {
            var host = new HostAddon(new HostAddon.Table());
            var getters = HandlerTests.NoGetters();
            getters[WallSlot] = model.WallFunctions().Getter();
            getters[ObjectSlot] = model.ObjectFunctions().Getter();
            getters[ZoneSlot] = model.ZoneFunctions().Getter();
            if (slabsToo)
                getters[SlabSlot] = model.WallFunctions().Getter();
            HandlerTests.RegisterElements(host, getters);
            host.Start();
            return host;
        }

        static string Get(HostAddon host, string path, int status = 200)
        {
            Answer answer = host.Ask(path);
            Check.Equal(status, answer.Status, path + ": " + answer.Raw);
            return answer.Body;
        }

        static string Post(HostAddon host, string path, string body, int status = 200)
        {
            Answer answer = host.Ask(path, "-H", "Content-Type: application/json", "--data-binary", body);
            Check.Equal(status, answer.Status, path + " " + body + ": " + answer.Raw);
            return answer.Body;
        }

        static void ContainsAll(string json, string what, params string[] parts)
        {
            foreach (string part in parts)
                Check.Contains(part, json, what);
        }

        [Test]
        public static void OneElementIsWhatTheHostPutInItsRecord()
        {
            var model = Model();
            using (var host = Serve(model))
            {
                string wall = Get(host, "element/wall/W1?placement=1&quantities=1&ifc=1");
                ContainsAll(wall, "wall W1", "\"id\":\"W1\"", "\"group\":\"G1\"", "\"type\":\"wall\"", "\"contour_pen\":\"3\"",
                            "\"structure_type\":\"composite\"", "\"composite\":\"17\"", "\"wall_type\":\"trapezoid\"", "\"has_doors\":true",
                            "\"height\":2.75", "\"area\":13.5", "\"C4\"", "\"C5\"", "\"note\":\"load-bearing\"", "Pset_WallCommon", "EW-01");
                Check.Equal("get W1 n=1 first last", string.Join("|", model.Calls), "host calls");

                string item = Get(host, "element/object/O1");
                ContainsAll(item, "object O1", "\"object\":\"Chair\"", "\"width\":0.5", "\"label\":\"\\u017didle\"", "\"visible\":true",
                            "\"sizes\":[0.25,1.5]");
                string zone = Get(host, "element/zone/Z1?placement=1");
                ContainsAll(zone, "zone Z1", "\"walls\":[\"W1\",\"W2\"]");
            }
        }

        [Test]
        public static void ListsHoldEveryElementTheHostListsWithTheFlagsOfItsPlace()
        {
            var model = Model();
            using (var host = Serve(model))
            {
                string keyed = Get(host, "element/wall?attributes=1");
                ContainsAll(keyed, "walls by id", "{\"elements\":{\"W1\":{", "\"W2\":{", "\"contour_pen\":\"3\"", "\"contour_pen\":\"8\"");
                Check.Equal("list wall|get W1 n=2 first|get W2 n=2 last", string.Join("|", model.Calls), "host calls");
                string array = Get(host, "element/wall?array=1");
                Check.StartsWith("{\"elements\":[{\"header\":{", array, "walls as an array");
                Check.True(!array.Contains("contour_pen"), "no attributes unless asked: " + array);
                model.Walls.Clear();
                Check.Equal("{\"elements\":null}", Get(host, "element/wall").Trim(), "no walls");
            }
        }

        [Test]
        public static void PostedPartsReachTheHostsModelThroughItsSetter()
        {
            var model = Model();
            using (var host = Serve(model))
            {
                Post(host, "element/wall/W2",
                     "{\"header\":{\"group\":\"G9\"},\"attributes\":{\"contour_pen\":\"5\",\"structure_type\":\"composite\",\"composite\":\"31\"," +
                     "\"wall_type\":\"trapezoid\",\"has_doors\":true},\"user_data\":{\"properties\":{\"unique\":{\"note\":\"moved\"}}}}");
                // Whether a wall has doors is the host's to tell: the page's word is not read.
                HostWall w2 = model.Walls["W2"];
                Check.Equal("G9|5|31|2|False|moved", string.Join("|", w2.Group, w2.ContourPen, w2.Composite, w2.WallType, w2.HasDoors, w2.Note),
                            "the host's wall");
                ContainsAll(Get(host, "element/wall/W2"), "read back", "\"group\":\"G9\"", "\"composite\":\"31\"", "\"note\":\"moved\"");

                // What a read gives, written back unchanged, changes nothing.
                string before = Get(host, "element/wall/W1?placement=1&ifc=1");
                Post(host, "element/wall/W1", before);
                Check.Equal(before, Get(host, "element/wall/W1?placement=1&ifc=1"), "round trip");
                Check.Equal("EW-01", model.Walls["W1"].Reference, "IFC reference read back by the host");

                string item = Get(host, "element/object/O1");
                Post(host, "element/object/O1", item.Replace("\"width\":0.5", "\"width\":1.25").Replace("\\u017didle", "St\\u016fl").Replace("[0.25,1.5]", "[2.5,3,4]"));
                Check.Equal(1.25, model.Objects["O1"].Width, "width parameter");
                Check.Equal("Stůl", model.Objects["O1"].Label, "text parameter");
                Check.Equal("2.5 3 4", Invariant.Numbers(model.Objects["O1"].Sizes), "array parameter");
            }
        }

        [Test]
        public static void NewElementsGetTheHostsIdsAndDeletionsReachItsModel()
        {
            var model = Model();
            using (var host = Serve(model))
            {
                Check.Equal("{\"id\":\"W101\"}", Post(host, "element/wall", "{\"header\":{},\"attributes\":{\"contour_pen\":\"6\"}}").Trim(),
                            "created");
                Check.Equal("6", model.Walls["W101"].ContourPen, "new wall's pen");
                string many = Post(host, "element/wall", "{\"elements\":{\"W1\":{\"header\":{}},\"\":{\"header\":{}}}}");
                Check.Equal("{\"\":\"W102\",\"W1\":false}", many.Trim(), "ids of a keyed list");
                Post(host, "element/wall", "{\"delete_elements\":[\"W2\",\"W101\"]}");
                Check.Equal("W1,W102", string.Join(",", model.Walls.Keys.OrderBy(k => k)), "walls left");
                ContainsAll(model.Calls.Last(), "delete call", "delete W101");
            }
        }

        // IFC properties a host keeps in an element's user data, posted against the element,
        // change what the page changed with the rest of the post; JSON of them a reader does
        // not take is refused with 400, naming the member, before the host is asked to store
        // anything. A copy, posted as a new element, takes them as the page shows them.
        [Test]
        public static void UserDataIfcPropertiesPostedChangeWhatThePageChanged()
        {
            var model = Model();
            model.Walls["W2"].Checked = "yes";
            using (var host = Serve(model))
            {
                string wall = Get(host, "element/wall/W2");
                ContainsAll(wall, "wall W2", "\"ifc_properties\":{", "\"Pset_Custom\":{", "\"nominal_value\":\"yes\"");
                model.Calls.Clear();
                Post(host, "element/wall/W2", wall.Replace("\"note\":\"partition\"", "\"note\":\"moved\""));
                Check.Equal("moved", model.Walls["W2"].Note, "the rest of the post is taken");
                // The host's record is read once to judge the post before any of it is set.
                Check.Equal("get W2 n=0|get W2 n=1 first last|set W2", string.Join("|", model.Calls), "host calls");

                model.Calls.Clear();
                string changed = wall.Replace("\"note\":\"partition\"", "\"note\":\"again\"")
                                     .Replace("\"nominal_value\":\"yes\"", "\"nominal_value\":\"no\"");
                Check.True(changed.Contains("\"nominal_value\":\"no\""), "the change is made: " + changed);
                Post(host, "element/wall/W2", changed);
                Check.Equal("no", model.Walls["W2"].Checked, "the IFC property changed");
                Check.Equal("again", model.Walls["W2"].Note, "with the rest of the post");

                model.Calls.Clear();
                string malformed = wall.Replace("\"note\":\"partition\"", "\"note\":\"lost\"")
                                       .Replace("\"nominal_value\":\"yes\"", "\"nominal_value\":5");
                string answer = Post(host, "element/wall/W2", malformed, 400);
                ContainsAll(answer, "refused", "The user data member \\\"ifc_properties\\\" is not taken",
                            "Checked/nominal_value is no text");
                Check.True(!answer.Contains("[Backtrace]"), "no backtrace: " + answer);
                Check.Equal("again", model.Walls["W2"].Note, "nothing of the post is taken");
                Check.Equal("get W2 n=0", string.Join("|", model.Calls), "the host is not asked to store");

                // A copy, the wall read posted as a new one, is created with the IFC properties it shows.
                model.Calls.Clear();
                string copy = changed.Replace("\"id\":\"W2\"", "\"id\":\"\"");
                Check.True(copy != changed, "the copy names no wall: " + copy);
                Check.Equal("{\"id\":\"W101\"}", Post(host, "element/wall", copy).Trim(), "created");
                Check.Equal("no", model.Walls["W101"].Checked, "the copy's IFC property");
                Check.Equal("again", model.Walls["W101"].Note, "the copy's note");
            }
        }

        sealed class FailureCase
        {
            public string Name;
            public string Path;
            public string Body; // null: a GET
            public int Status;
            public string[] Answer; // parts of the answer
            public string Calls;    // the host's calls
            public string Unreadable; // the element the host's getter fails for
        }

        [Test]
        public static void FailuresAnswerWithTheirErrorAndLeaveTheModelAlone()
        {
            const string GetOne = "get W1 n=1 first last", GetMissing = "get W404 n=1 first last";
            var cases = new[]
            {
                new FailureCase { Name = "unknown id", Path = "element/wall/W404", Status = 500,
                                  Answer = new[] { "{\"error\":404,", "No wall W404" }, Calls = GetMissing },
                new FailureCase { Name = "a record of another class", Path = "element/slab/W1", Status = 500,
                                  Answer = new[] { "Element record of another type: slab" }, Calls = GetOne },
                new FailureCase { Name = "the host's setter fails", Path = "element/wall/W2", Body = "{\"header\":{\"group\":\"G5\"}}", Status = 500,
                                  Answer = new[] { "{\"error\":7,", "Wall W2 is locked" }, Calls = "get W2 n=1 first last|set W2" },
                new FailureCase { Name = "set of an unknown id", Path = "element/wall/W404", Body = "{\"header\":{}}", Status = 500,
                                  Answer = new[] { "{\"error\":404,", "No wall W404" }, Calls = GetMissing },
                new FailureCase { Name = "not JSON", Path = "element/wall/W1", Body = "{\"header\":", Status = 400,
                                  Answer = new[] { "\"code\":15" }, Calls = "" },
                new FailureCase { Name = "another type in the header", Path = "element/wall/W1", Body = "{\"header\":{\"type\":\"slab\"}}", Status = 500,
                                  Answer = new[] { "Type of the object doesn't match handler type" }, Calls = "" },
                new FailureCase { Name = "an identifier too long", Path = "element/wall/W1",
                                  Body = "{\"header\":{},\"attributes\":{\"contour_pen\":\"" + new string('9', 60) + "\"}}", Status = 500,
                                  Answer = new[] { "Too long string ID" }, Calls = "" }, // the shape, before the host is asked
                new FailureCase { Name = "no such element type", Path = "element/brick/B1", Status = 404, Answer = new string[0], Calls = "" },
                // The getter's result is the route's error: no record of defaults is read,
                // listed, or written over the element.
                new FailureCase { Name = "the getter answers an error", Path = "element/wall/W2", Unreadable = "W2", Status = 500,
                                  Answer = new[] { "{\"error\":5,", "The host could not read the element W2 (5)" }, Calls = "get W2 n=1 first last" },
                new FailureCase { Name = "a list with an element the getter fails", Path = "element/wall", Unreadable = "W2", Status = 500,
                                  // read again whole, as for an element deleted since it was listed
                                  Answer = new[] { "{\"error\":5,", "W2 (5)" },
                                  Calls = "list wall|get W1 n=2 first|get W2 n=2 last|list wall|get W1 n=2 first|get W2 n=2 last" },
                new FailureCase { Name = "a set of an element the getter fails", Path = "element/wall/W2", Body = "{\"header\":{\"group\":\"G5\"}}",
                                  Unreadable = "W2", Status = 500, Answer = new[] { "{\"error\":5,", "W2 (5)" }, Calls = "get W2 n=1 first last" },
            };
            var model = Model();
            model.Locked = "W2";
            using (var host = Serve(model, slabsToo: true))
            {
                string walls = Get(host, "element/wall?attributes=1&user_data=1");
                foreach (var c in cases)
                {
                    model.Calls.Clear();
                    model.Unreadable = c.Unreadable;
                    Answer answer = c.Body == null ? host.Ask(c.Path) : host.Ask(c.Path, "--data-binary", c.Body);
                    model.Unreadable = null;
                    Check.Equal(c.Status, answer.Status, c.Name + ": " + answer.Raw);
                    ContainsAll(answer.Body, c.Name, c.Answer);
                    Check.Equal(c.Calls, string.Join("|", model.Calls), c.Name + ": host calls");
                    Check.Equal(walls, Get(host, "element/wall?attributes=1&user_data=1"), c.Name + ": walls unchanged");
                }
            }
        }
    }
}
