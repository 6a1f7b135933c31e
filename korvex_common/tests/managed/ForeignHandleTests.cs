// Every export that takes an element record, a part of one or an object lent to a callback,
// given what is not one as a host's mix-up of two IntPtrs gives it: a handle of another family
// (live or ended), one of its own family that has ended, a made-up value and an address. Each
// call fails with its report and its failure value, writes nothing the host handed it, and the
// host goes on. The exports come from the header, so that one added there is in the table
// without a word here.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.RegularExpressions;

namespace Korvex.ManagedTests
{
    [Group("Handles")]
    static class ForeignHandleTests
    {
        const string Unknown = "Not a handle the library handed out for this call";
        const string NotCreated = "Not a handle that this _Delete releases";
        const string PartEnded = "The object this handle views was deleted";

        // The C types of the handles that name a record, a part of one or what the library
        // lends a callback: the parameters these tests give foreign values.
        static readonly HashSet<string> LentTypes = new HashSet<string>
        {
            "TElementInfo", "TElementPlacement", "TCompositeQuantities", "TBeamSegmentAttributesList",
            "TBeamSegmentQuantityList", "TColumnSegmentAttributesList", "TColumnSegmentQuantityList",
            "TZonePlacementList", "TParametersStorage", "KorvexUserData", "IFCUserData", "StringVector",
            "UndoableOperation",
        };
        // The other handle types of the header: families the library hands out and finds by
        // their own tables, each refusing a value not its own (the Disposal, Geometry and
        // UserData groups). A handle type the header gains is one or the other.
        static readonly HashSet<string> OwnTableTypes = new HashSet<string>
        {
            "AddonBase", "HTTPServer", "HTTPRequest", "ElementHandler", "OutputStream", "Config", "TElementGeometry",
            "KorvexXMLProperties", "KorvexXMLPropertySets", "IFCUserDataPropertySet", "IFCUserDataProperty",
            "IFCUserDataValueType", "IFCUserDataValue", "TiXmlElement", "Shape3D", "Poly3D", "Path3D", "CMaterialXMLParser",
        };

        // One parameter of an export, as the header declares it.
        sealed class Parameter
        {
            public string Type; // without const and *
            public bool Pointer;
        }

        sealed class Export
        {
            public string Name;
            public List<Parameter> Parameters;
        }

        static string Header()
        {
            using (var stream = typeof(ForeignHandleTests).Assembly.GetManifestResourceStream("KorvexFlat.h"))
            using (var reader = new StreamReader(stream, Encoding.UTF8))
                return reader.ReadToEnd();
        }

        // The exports of the header (the family macro expanded), with their parameters.
        static List<Export> HeaderExports()
        {
            string header = Header();
            header = Regex.Replace(header, @"/\*.*?\*/", " ", RegexOptions.Singleline);
            header = Regex.Replace(header, @"//[^\n]*", " ");
            header = header.Replace("\\\r\n", " ").Replace("\\\n", " ");
            var family = Regex.Match(header, @"#define KORVEX_FLAT_COPY\(([^)]*)\)([^\n]*)");
            Check.True(family.Success, "the family macro of the copy exports in the header");
            string[] formals = family.Groups[1].Value.Split(',').Select(f => f.Trim()).ToArray();
            string body = family.Groups[2].Value;
            header = Regex.Replace(header, @"^\s*#[^\n]*", " ", RegexOptions.Multiline);
            header = Regex.Replace(header, @"KORVEX_FLAT_COPY\(([^)]*)\)", invocation =>
            {
                string[] actuals = invocation.Groups[1].Value.Split(',').Select(a => a.Trim()).ToArray();
                string expanded = body;
                for (int i = 0; i < formals.Length; ++i)
                    expanded = Regex.Replace(expanded, @"\b" + formals[i] + @"\b(\s*##\s*)?", actuals[i]);
                return expanded;
            });
            var exports = new List<Export>();
            foreach (Match declaration in Regex.Matches(header, @"[\w\*\s]+?\b(\w+)\s*\(([^()]*)\)\s*;"))
            {
                var parameters = new List<Parameter>();
                foreach (string text in declaration.Groups[2].Value.Split(','))
                {
                    string declared = Regex.Replace(text, @"\bconst\b", " ").Trim();
                    var parts = Regex.Match(declared, @"^(\w+)\s*(\**)");
                    if (declared == "void" || declared.Length == 0 || !parts.Success)
                        continue;
                    parameters.Add(new Parameter { Type = parts.Groups[1].Value, Pointer = parts.Groups[2].Length > 0 });
                }
                exports.Add(new Export { Name = declaration.Groups[1].Value, Parameters = parameters });
            }
            return exports;
        }

        // What a test gives an export in place of a handle it takes.
        sealed class Value
        {
            public string What;
            public IntPtr Handle;
            public string[] Takes = new string[0]; // the handle types it is one of
            public string Ended;                   // its report there; null while it lives
            public bool Part;                      // a part the host did not make (no _Delete of its)
        }

        // The report an export whose parameter is of type gives for the value; null when the
        // value is the export's own to use.
        static string Expected(Export export, Parameter parameter, Value value)
        {
            if (!value.Takes.Contains(parameter.Type))
                return Unknown;
            if (export.Name.EndsWith("_Delete") && value.Part)
                return NotCreated;
            return value.Ended;
        }

        // The managed declaration of an export.
        static MethodInfo Declaration(string name)
        {
            return new[] { typeof(Flat), typeof(Native) }
                .SelectMany(type => type.GetMethods(BindingFlags.Public | BindingFlags.Static))
                .FirstOrDefault(method => method.Name == name && method.GetCustomAttribute<DllImportAttribute>() != null &&
                                          (method.GetCustomAttribute<DllImportAttribute>().EntryPoint ?? name) == name);
        }

        static object Default(Type type)
        {
            if (type == typeof(string))
                return "x";
            if (type == typeof(byte[]))
                return Enumerable.Repeat((byte)0xAB, 256).ToArray();
            return type.IsValueType ? Activator.CreateInstance(type) : null;
        }

        static bool IsFailureValue(object result)
        {
            return result == null || result.Equals(IntPtr.Zero) || result.Equals(false) || result.Equals(0) ||
                   result.Equals(-1) || result.Equals(0L) || result.Equals(0.0);
        }

        // Calls the export with value at position (the others as a host fills them, handles of
        // other types from others) and returns what went wrong, or null.
        static string Call(Export export, MethodInfo method, int position, Value value, Dictionary<string, IntPtr> others)
        {
            ParameterInfo[] managed = method.GetParameters();
            if (managed.Length != export.Parameters.Count)
                return "the managed declaration has " + managed.Length + " parameters, the header " + export.Parameters.Count;
            var arguments = new object[managed.Length];
            for (int i = 0; i < managed.Length; ++i)
            {
                Type type = managed[i].ParameterType.IsByRef ? managed[i].ParameterType.GetElementType() : managed[i].ParameterType;
                if (i == position)
                    arguments[i] = value.Handle;
                else if (type == typeof(IntPtr) && others.ContainsKey(export.Parameters[i].Type))
                    arguments[i] = others[export.Parameters[i].Type];
                else
                    arguments[i] = Default(type);
            }
            // What the arguments held, apart (a call may write into the boxes it was given).
            object[] given = arguments.Select(a => a is byte[] bytes ? bytes.Clone()
                                                   : a != null && a.GetType().IsValueType && !a.GetType().IsPrimitive && !(a is IntPtr) ? Default(a.GetType())
                                                   : a).ToArray();
            Reports.Clear();
            object result = method.Invoke(null, arguments);
            List<string> reports = Reports.Take();
            string expected = Expected(export, export.Parameters[position], value);
            if (reports.Count != 1 || reports[0] != expected)
                return "reported <" + string.Join(" | ", reports) + ">, not <" + expected + ">";
            if (!IsFailureValue(result))
                return "answered " + result;
            for (int i = 0; i < arguments.Length; ++i)
            {
                bool same = arguments[i] is byte[] written ? written.SequenceEqual((byte[])given[i]) : Equals(arguments[i], given[i]);
                if (!same)
                    return "wrote into its argument " + (i + 1);
            }
            return null;
        }

        static void RunTable(IEnumerable<Value> values, Dictionary<string, IntPtr> others)
        {
            var declared = Regex.Matches(Header(), @"typedef struct (\w+) \1;").Cast<Match>().Select(m => m.Groups[1].Value).ToList();
            Check.Equal("", string.Join(", ", declared.Where(type => !LentTypes.Contains(type) && !OwnTableTypes.Contains(type))),
                        "handle types of the header that no table takes");
            Check.Equal("", string.Join(", ", LentTypes.Where(type => !declared.Contains(type))), "handle types the header no longer has");
            var exports = HeaderExports().Where(e => e.Parameters.Any(p => p.Pointer && LentTypes.Contains(p.Type))).ToList();
            // The header's reading found the exports it must (the issue's own among them).
            foreach (string known in new[] { "SlabInfo_GetPlacement", "ZoneInfo_SetPlacement", "TElementPlacement_AddRelation",
                                             "ObjectParameters_AddStringValue", "CMaterialXMLParser_GetUserData", "StringVector_Get" })
                Check.True(exports.Any(e => e.Name == known), known + " read from the header");
            var failures = new List<string>();
            foreach (Export export in exports)
            {
                MethodInfo method = Declaration(export.Name);
                if (method == null)
                {
                    failures.Add(export.Name + ": no managed declaration");
                    continue;
                }
                for (int position = 0; position < export.Parameters.Count; ++position)
                {
                    Parameter parameter = export.Parameters[position];
                    if (!parameter.Pointer || !LentTypes.Contains(parameter.Type))
                        continue;
                    foreach (Value value in values)
                    {
                        if (Expected(export, parameter, value) == null)
                            continue; // its own, alive: the other tests use it so
                        string failure = Call(export, method, position, value, others);
                        if (failure != null)
                            failures.Add(export.Name + " given " + value.What + ": " + failure);
                    }
                }
            }
            Check.Equal("", string.Join("\n", failures), "exports given what is not theirs");
        }

        // A record's parts, as a host reads them from its structures.
        sealed class Parts
        {
            public IntPtr Record, Placement, Composite, UserData, Ifc, Parameters, Zone;
            public IntPtr BeamAttributeSegments, BeamQuantitySegments, ColumnAttributeSegments, ColumnQuantitySegments;
        }

        static Parts WallParts(IntPtr wall)
        {
            var placement = new TWallPlacement();
            var quantities = new TWallQuantities();
            Library.Call(() => Flat.WallInfo_GetPlacement(wall, ref placement));
            Library.Call(() => Flat.WallInfo_GetQuantities(wall, ref quantities));
            return new Parts
            {
                Record = wall, Placement = placement.placement, Composite = quantities.composite,
                UserData = Library.Call(() => Flat.TElementInfo_GetUserData(wall)), Ifc = Library.Call(() => Flat.TElementInfo_GetIFC(wall)),
            };
        }

        static IntPtr ParametersOf(IntPtr record)
        {
            var attributes = new TObjectAttributes();
            Library.Call(() => Flat.ObjectInfo_GetAttributes(record, ref attributes));
            return attributes.parameters;
        }

        static IEnumerable<Value> PartsAsValues(Parts parts, string whose, string ended)
        {
            yield return new Value { What = "the placement handle of " + whose, Handle = parts.Placement, Takes = new[] { "TElementPlacement" }, Ended = ended, Part = true };
            yield return new Value { What = "the composite handle of " + whose, Handle = parts.Composite, Takes = new[] { "TCompositeQuantities" }, Ended = ended, Part = true };
            yield return new Value { What = "the user data of " + whose, Handle = parts.UserData, Takes = new[] { "KorvexUserData" }, Ended = ended, Part = true };
            yield return new Value { What = "the IFC data of " + whose, Handle = parts.Ifc, Takes = new[] { "IFCUserData" }, Ended = ended, Part = true };
            if (parts.Parameters != IntPtr.Zero)
                yield return new Value { What = "the parameters handle of " + whose, Handle = parts.Parameters, Takes = new[] { "TParametersStorage" }, Ended = ended, Part = true };
            if (ended == null)
            {
                yield return new Value { What = "the zone placement handle of " + whose, Handle = parts.Zone, Takes = new[] { "TZonePlacementList" }, Part = true };
                yield return new Value { What = "the beam attribute segments of " + whose, Handle = parts.BeamAttributeSegments, Takes = new[] { "TBeamSegmentAttributesList" }, Part = true };
                yield return new Value { What = "the beam quantity segments of " + whose, Handle = parts.BeamQuantitySegments, Takes = new[] { "TBeamSegmentQuantityList" }, Part = true };
                yield return new Value { What = "the column attribute segments of " + whose, Handle = parts.ColumnAttributeSegments, Takes = new[] { "TColumnSegmentAttributesList" }, Part = true };
                yield return new Value { What = "the column quantity segments of " + whose, Handle = parts.ColumnQuantitySegments, Takes = new[] { "TColumnSegmentQuantityList" }, Part = true };
            }
        }

        [Test]
        public static void WhatIsNotAnExportsOwnIsRefusedWithItsReportNeverFollowed()
        {
            IntPtr wall = Records.Shim_NewRecord(Records.Wall, "W1");
            IntPtr beam = Records.Shim_NewRecord(Records.Beam, "B1");
            IntPtr column = Records.Shim_NewRecord(Records.Column, "C1");
            IntPtr zone = Records.Shim_NewRecord(Records.Zone, "Z1");
            IntPtr objectRecord = Records.Shim_NewRecord(Records.Object, "O1");
            IntPtr userData = Flat.KorvexUserData_Create(), deletedUserData = Flat.KorvexUserData_Create();
            IntPtr ifc = Flat.IFCUserData_Create(), path = Flat.Path3D_Create(), parser = Flat.CMaterialXMLParser_Create();
            IntPtr configuration = Native.Config_Create(), server = Native.HTTPServer_Create("not a record");
            IntPtr strings = Shim.Shim_NewStringVector(), endedStrings = Shim.Shim_NewStringVector();
            IntPtr operation = Shim.Shim_NewOperation("kept", false), performed = Shim.Shim_NewOperation("run", false);
            IntPtr address = Marshal.AllocHGlobal(4096);
            Parts ended = null;
            string callbackFailure = null;
            // What getter callbacks read of their records, kept past the call (nothing
            // managed is thrown back into the library).
            Records.Fill keep = (flags, record) =>
            {
                try
                {
                    ended = WallParts(record);
                }
                catch (Exception e)
                {
                    callbackFailure = e.Message;
                }
            };
            Records.Fill keepObject = (flags, record) =>
            {
                try
                {
                    ended.Parameters = ParametersOf(record);
                }
                catch (Exception e)
                {
                    callbackFailure = e.Message;
                }
            };
            try
            {
                for (int i = 0; i < 4096; ++i)
                    Marshal.WriteByte(address, i, 0);
                Flat.KorvexUserData_Delete(deletedUserData);
                Shim.Shim_DeleteStringVector(endedStrings);
                Library.Call(() => Native.UndoableOperation_PeformAndDelete(performed));
                Records.Shim_FillRecord(Records.Wall, keep);
                Records.Shim_FillRecord(Records.Object, keepObject);
                Check.Equal(null, callbackFailure, "the getters' reads");
                Check.True(ended != null && ended.Parameters != IntPtr.Zero, "the getters kept their record's parts");

                Parts live = WallParts(wall);
                live.Parameters = ParametersOf(objectRecord);
                var beamAttributes = new TBeamAttributes();
                var beamQuantities = new TBeamQuantities();
                var columnAttributes = new TColumnAttributes();
                var columnQuantities = new TColumnQuantities();
                var zonePlacement = new TZonePlacement();
                Library.Call(() => Flat.BeamInfo_GetAttributes(beam, ref beamAttributes));
                Library.Call(() => Flat.BeamInfo_GetQuantities(beam, ref beamQuantities));
                Library.Call(() => Flat.ColumnInfo_GetAttributes(column, ref columnAttributes));
                Library.Call(() => Flat.ColumnInfo_GetQuantities(column, ref columnQuantities));
                Library.Call(() => Flat.ZoneInfo_GetPlacementStruct(zone, ref zonePlacement));
                live.BeamAttributeSegments = beamAttributes.segments;
                live.BeamQuantitySegments = beamQuantities.segments;
                live.ColumnAttributeSegments = columnAttributes.segments;
                live.ColumnQuantitySegments = columnQuantities.segments;
                live.Zone = zonePlacement.zone;

                var values = new List<Value>
                {
                    new Value { What = "a user-data handle", Handle = userData, Takes = new[] { "KorvexUserData" } },
                    new Value { What = "a deleted user-data handle", Handle = deletedUserData, Takes = new[] { "KorvexUserData" }, Ended = "The document this handle names was deleted" },
                    new Value { What = "IFC data the host made", Handle = ifc, Takes = new[] { "IFCUserData" } },
                    new Value { What = "a path", Handle = path },
                    new Value { What = "a configuration", Handle = configuration },
                    new Value { What = "a server", Handle = server },
                    new Value { What = "a string vector", Handle = strings, Takes = new[] { "StringVector" } },
                    new Value { What = "a string vector after its call", Handle = endedStrings, Takes = new[] { "StringVector" }, Ended = "The string vector this handle names was lent to a call that has returned" },
                    new Value { What = "an operation", Handle = operation, Takes = new[] { "UndoableOperation" } },
                    new Value { What = "an operation after its run", Handle = performed, Takes = new[] { "UndoableOperation" }, Ended = "The operation this handle names was performed" },
                    new Value { What = "a record", Handle = wall, Takes = new[] { "TElementInfo" } },
                    new Value { What = "a record after its callback", Handle = ended.Record, Takes = new[] { "TElementInfo" }, Ended = "The element record this handle names was lent to a call that has returned" },
                    new Value { What = "0x1", Handle = new IntPtr(1) },
                    new Value { What = "an address", Handle = address },
                };
                values.AddRange(PartsAsValues(live, "a record", null));
                values.AddRange(PartsAsValues(ended, "a record after its callback", PartEnded));
                var others = new Dictionary<string, IntPtr> { { "CMaterialXMLParser", parser } };
                RunTable(values, others);

                // A request's handle, while its request waits for the host and once answered
                // (a table of its own: a client waits for the first meanwhile).
                using (var host = new HostServer())
                {
                    var asked = host.Ask(host.Url());
                    HostServer.Handed request = host.Next();
                    var answered = host.Ask(host.Url());
                    HostServer.Handed done = host.Next();
                    Native.CompleteHTTPRequest(done.Id, 200, null, 0, null, "OK");
                    Check.Equal(200, answered.Result.Status, "the answered request");
                    RunTable(new[]
                    {
                        new Value { What = "a request", Handle = request.Request },
                        new Value { What = "an answered request", Handle = done.Request },
                    }, others);
                    // The host goes on: its request is read and answered as before.
                    Check.Equal("GET", Library.Call(() => Native.HTTPRequest_GetMethod(request.Request)), "the request read after the table");
                    Native.CompleteHTTPRequest(request.Id, 200, null, 0, null, "OK");
                    Check.Equal(200, asked.Result.Status, "the request answered after the table");
                }
                Check.Equal("W1", Library.Call(() => { var header = new TElementInfoHeader(); Flat.TElementInfo_GetHeader(wall, ref header); return header.id.ToString(); }), "the record read after the table");
                Library.Call(() => Flat.KorvexUserData_SetData(userData, "Kept", "<Kept/>"));
                Check.True(Library.Call(() => Flat.KorvexUserData_HasData(userData, "Kept")), "the document written after the table");
            }
            finally
            {
                GC.KeepAlive(keep);
                GC.KeepAlive(keepObject);
                Marshal.FreeHGlobal(address);
                Shim.Shim_DeleteOperation(operation);
                Shim.Shim_DeleteStringVector(strings);
                Native.HTTPServer_Delete(server);
                Native.Config_Delete(configuration);
                Flat.CMaterialXMLParser_Delete(parser);
                Flat.Path3D_Delete(path);
                Flat.IFCUserData_Delete(ifc);
                Flat.KorvexUserData_Delete(userData);
                foreach (IntPtr record in new[] { wall, beam, column, zone, objectRecord })
                    Records.Shim_DeleteRecord(record);
            }
        }
    }
}
