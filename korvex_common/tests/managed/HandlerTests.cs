// The add-on's routes served by a managed host's registered functions: attributes, elements
// with their typed records and the undo step, custom data, folders processed by the host,
// and the host's progress window during an IFC export's decoration.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    // The host's layout of what its progress function is handed.
    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    struct ProgressState
    {
        public IntPtr Caption;
        public IntPtr PhaseText;
        public int Style;
        public double Minimum;
        public double Maximum;
        public double Value;
    }

    static class HandlerNative
    {
        const string Library = "Korvex_Common";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int GetAttribute(int type, IntPtr id, int flags, ref IntPtr json);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int SetAttribute(int type, IntPtr id, IntPtr json);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int ListAttributes(int type, int flags, ref IntPtr json);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int SupportedTypes();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int AttributeUserData(int type, IntPtr id, IntPtr userData);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void ListAll(int type, IntPtr ids);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Getter(IntPtr record);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool HandleRequest(IntPtr handler, IntPtr request, int id);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void ListTyped(IntPtr ids);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int GetInfo(int flags, IntPtr record);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate IntPtr SetInfo(int flags, IntPtr record);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int Features(int type);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool CustomData(int id, IntPtr type, IntPtr module, IntPtr body, int length);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int Progress(IntPtr state, int command);

        [DllImport(Library)] public static extern void AddonBase_RegisterAttributeHandler(IntPtr addon, GetAttribute get, SetAttribute set, ListAttributes list, SupportedTypes types, AttributeUserData getUserData, AttributeUserData setUserData);
        [DllImport(Library)] public static extern void AddonBase_RegisterElementHandler(IntPtr addon, ListAll list, ListAll delete,
            Getter wall, Getter slab, Getter roof, Getter shell, Getter door, Getter window, Getter skylight, Getter lamp,
            Getter beam, Getter column, Getter objects, Getter opening, Getter zone, HandleRequest handleRequest);
        [DllImport(Library)] public static extern void AddonBase_RegisterCustomDataHandler(IntPtr addon, CustomData projectData, CustomData addonData);
        [DllImport(Library)] public static extern void ElementHandler_DefaultRequestHandle(IntPtr handler, IntPtr request);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool AddonBase_PreprocessDirectory(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string folder);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string AddonBase_DecorateIfcExport(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string source, [MarshalAs(UnmanagedType.LPWStr)] string title, int deleteSource);
    }

    // Delegates the library may call for the rest of the process.
    static class Alive
    {
        static readonly List<Delegate> Kept = new List<Delegate>();

        public static T Keep<T>(T function) where T : class
        {
            lock (Kept)
                Kept.Add(function as Delegate);
            return function;
        }

        public static IntPtr Pointer<T>(T function) where T : class
        {
            return function == null ? IntPtr.Zero : Marshal.GetFunctionPointerForDelegate(Keep(function) as Delegate);
        }
    }

    // A host's functions for one element type, written into the record its getter is handed.
    sealed class TypedFunctions
    {
        public HandlerNative.ListTyped List;
        public HandlerNative.ListTyped Delete;
        public HandlerNative.GetInfo Get;
        public HandlerNative.SetInfo Set;
        public HandlerNative.Features Features;

        public HandlerNative.Getter Getter()
        {
            IntPtr[] entries = { Alive.Pointer(List), Alive.Pointer(Delete), Alive.Pointer(Get), Alive.Pointer(Set), Alive.Pointer(Features) };
            return Alive.Keep<HandlerNative.Getter>(record => Marshal.Copy(entries, 0, record, entries.Length));
        }
    }

    [Group("Handlers")]
    static class HandlerTests
    {
        static readonly int MainThread = Thread.CurrentThread.ManagedThreadId;

        static bool OnMain() { return Thread.CurrentThread.ManagedThreadId == MainThread; }

        static string Text(IntPtr text) { return Marshal.PtrToStringUni(text); }

        static void Reply(ref IntPtr json, string text)
        {
            Marshal.FreeBSTR(json);
            json = Marshal.StringToBSTR(text);
        }

        internal static HandlerNative.Getter[] NoGetters() { return new HandlerNative.Getter[13]; }

        // The thirteen getters in the order of the registration: wall, slab, roof, shell,
        // door, window, skylight, lamp, beam, column, object, opening, zone.
        internal static void RegisterElements(HostAddon host, HandlerNative.Getter[] getters, HandlerNative.HandleRequest handleRequest = null,
                                     HandlerNative.ListAll list = null)
        {
            var g = getters.Select(Alive.Keep).ToArray();
            Library.Call(() => HandlerNative.AddonBase_RegisterElementHandler(host.Addon, Alive.Keep(list), null, g[0], g[1], g[2], g[3], g[4], g[5], g[6],
                                                                              g[7], g[8], g[9], g[10], g[11], g[12], Alive.Keep(handleRequest)));
        }

        [Test]
        public static void EveryExportResolves()
        {
            Marshal.PrelinkAll(typeof(HandlerNative));
        }

        // ---- Attributes ----

        [Test]
        public static void AttributeRoutesFollowTheMaskAndMissingFunctionsAnswerMinusFive()
        {
            var asked = new List<string>();
            HandlerNative.SupportedTypes mask = () => 0x2001; // pen and building material
            HandlerNative.GetAttribute get = (int type, IntPtr id, int flags, ref IntPtr json) =>
            {
                asked.Add(type + ":" + Native.Utf8(id) + ":" + Marshal.PtrToStringBSTR(json) + ":" + OnMain());
                Reply(ref json, "{\"name\":\"Beton\"}");
                return 0;
            };
            HandlerNative.ListAttributes list = (int type, int flags, ref IntPtr json) => { Reply(ref json, "not JSON"); return 7; };
            string set = null;
            HandlerNative.SetAttribute setAttribute = (type, id, json) => { set = type + ":" + Native.Utf8(id) + ":" + Text(json); return 0; };
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, Alive.Keep(get), Alive.Keep(setAttribute), Alive.Keep(list),
                                                                                    Alive.Keep(mask), null, null));
                host.Start();
                Answer one = host.Ask("attribute/building_material/7");
                Check.Equal(200, one.Status, one.Raw);
                Check.Equal("{\"name\":\"Beton\"}", one.Body.Trim(), "attribute");
                Check.Equal("14:7::True", string.Join("|", asked), "handed to the host");
                Answer listed = host.Ask("attribute/pen");
                Check.Equal(500, listed.Status, listed.Raw);
                Check.Equal("{\"error\":7,\"res\":null}", listed.Body.Trim(), "host's code, its text cleared");
                Answer posted = host.Ask("attribute/pen/3", "--data-binary", "{\"color\": 5}");
                Check.Equal(200, posted.Status, posted.Raw);
                Check.Equal("1:3:{\"color\":5}", set, "posted attribute");
                Check.Equal(404, host.Ask("attribute/layer/1").Status, "layer not served");
            }
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, null, null, null, Alive.Keep(mask), null, null));
                host.Start();
                Answer answer = host.Ask("attribute/pen");
                Check.Equal(500, answer.Status, answer.Raw);
                Check.Equal("{\"error\":-5,\"res\":null}", answer.Body.Trim(), "no list function");
            }
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, Alive.Keep(get), null, Alive.Keep(list), null, null, null));
                host.Start();
                Check.Equal(404, host.Ask("attribute/pen").Status, "no types: no attribute routes");
            }
        }

        // ---- Elements ----

        static TypedFunctions Walls(List<string> calls, string setId = "W1")
        {
            IntPtr lastId = IntPtr.Zero;
            return new TypedFunctions
            {
                List = ids => { calls.Add("list"); Native.StringVector_Append(ids, "W1"); Native.StringVector_Append(ids, "W2"); },
                Delete = ids => calls.Add("delete " + Native.StringVector_GetSize(ids)),
                Get = (flags, record) => { calls.Add("get" + (OnMain() ? "" : " off main")); return record == IntPtr.Zero ? 1 : 0; },
                Set = (flags, record) =>
                {
                    calls.Add("set");
                    // Kept until the next call, as a host keeps the text it returns.
                    if (lastId != IntPtr.Zero)
                        Marshal.FreeHGlobal(lastId);
                    lastId = setId == null ? IntPtr.Zero : Marshal.StringToHGlobalUni(setId);
                    return lastId;
                },
                Features = type => 0x7,
            };
        }

        [Test]
        public static void ElementTypesServedAreThoseOfTheGettersThatMakeAHandler()
        {
            var calls = new List<string>();
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                var getters = NoGetters();
                getters[4] = Walls(calls).Getter(); // a door getter alone makes no handler
                RegisterElements(host, getters);
                host.Start();
                Check.Equal(404, host.Ask("element/door/D1").Status, "door without a handler");
            }
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                var getters = NoGetters();
                getters[0] = Walls(calls).Getter();
                RegisterElements(host, getters);
                host.Start();
                Answer one = host.Ask("element/wall/W1");
                Check.Equal(200, one.Status, one.Raw);
                Check.Contains("\"id\":\"W1\"", one.Body, "element");
                Answer all = host.Ask("element/wall");
                Check.Equal(200, all.Status, all.Raw);
                Check.Contains("\"W1\":{", all.Body, "first listed");
                Check.Contains("\"W2\":{", all.Body, "second listed");
                Check.Equal("get|list|get|get", string.Join("|", calls), "host calls, on the main thread");
                Check.Equal(404, host.Ask("element/slab/S1").Status, "slab not served");
            }
        }

        sealed class RequestCase
        {
            public string Name;
            public bool Take;
            public Action<IntPtr, IntPtr, int> Then; // handler, request, id, on the main thread
            public int Status;
            public string Body;
        }

        [Test]
        public static void TheHostsRequestFunctionAnswersOrLeavesItToTheLibrary()
        {
            byte[] hostBody = Encoding.ASCII.GetBytes("{\"host\":1}");
            foreach (var c in new[]
                     {
                         new RequestCase { Name = "declined", Take = false, Status = 200, Body = "\"id\":\"W1\"" },
                         new RequestCase
                         {
                             Name = "answered by the host", Take = true, Status = 201, Body = "{\"host\":1}",
                             Then = (handler, request, id) => Native.CompleteHTTPRequest(id, 201, hostBody, hostBody.Length, "application/json", null),
                         },
                         new RequestCase
                         {
                             Name = "the library's handling from another thread", Take = true, Status = 200, Body = "\"id\":\"W1\"",
                             Then = (handler, request, id) => Task.Run(() =>
                             {
                                 HandlerNative.ElementHandler_DefaultRequestHandle(handler, request);
                                 Native.CompleteCallback_Int(id, 0);
                             }),
                         },
                     })
            {
                var calls = new List<string>();
                bool onMain = false;
                HandlerNative.HandleRequest handle = (handler, request, id) =>
                {
                    onMain = OnMain();
                    calls.Add("request " + Native.HTTPRequest_GetMethod(request));
                    if (c.Then != null)
                        c.Then(handler, request, id);
                    return c.Take;
                };
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    var getters = NoGetters();
                    getters[0] = Walls(calls).Getter();
                    RegisterElements(host, getters, handle);
                    host.Start();
                    Answer answer = host.Ask("element/wall/W1");
                    Check.Equal(c.Status, answer.Status, c.Name + ": " + answer.Raw);
                    Check.Contains(c.Body, answer.Body, c.Name + ": body");
                    Check.True(onMain, c.Name + ": request function on the main thread");
                }
                string expected = c.Status == 201 ? "request GET" : c.Take ? "request GET|get off main" : "request GET|get";
                Check.Equal(expected, string.Join("|", calls), c.Name + ": calls");
            }
        }

        // A host that keeps the element handler of its first request and hands it, with the
        // next request, to the library's handling: the kept handler is refused with its report
        // (it was lent for the first request only) and the next request is served as declined.
        [Test]
        public static void AHandlerKeptFromAnEarlierRequestIsRefused()
        {
            var calls = new List<string>();
            IntPtr kept = IntPtr.Zero;
            HandlerNative.HandleRequest handle = (handler, request, id) =>
            {
                if (kept == IntPtr.Zero)
                {
                    kept = handler;
                    return false;
                }
                Reports.Clear();
                HandlerNative.ElementHandler_DefaultRequestHandle(kept, request);
                calls.AddRange(Reports.Take());
                return false;
            };
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                var getters = NoGetters();
                getters[0] = Walls(new List<string>()).Getter();
                RegisterElements(host, getters, handle);
                host.Start();
                for (int i = 0; i < 2; ++i)
                {
                    Answer answer = host.Ask("element/wall/W1");
                    Check.Equal(200, answer.Status, "request " + i + ": " + answer.Raw);
                    Check.Contains("\"id\":\"W1\"", answer.Body, "request " + i + ": body");
                }
            }
            Check.Equal("The element handler this handle names was lent to a request that has ended", string.Join("|", calls),
                        "reports of the kept handler");
        }

        [Test]
        public static void ANullElementIdFromTheHostFailsThePostNotTheProcess()
        {
            var calls = new List<string>();
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                var getters = NoGetters();
                getters[0] = Walls(calls, setId: null).Getter();
                RegisterElements(host, getters);
                host.Start();
                Answer answer = host.Ask("element/wall/W1", "--data-binary", "{\"header\":{}}");
                Check.Equal(500, answer.Status, answer.Raw);
                Check.Contains("The host returned no element id", answer.Body, "reason");
            }
            Check.Equal("get|set", string.Join("|", calls), "host calls");
        }

        sealed class UndoCase
        {
            public string Name;
            public bool Take;
        }

        [Test]
        public static void ModificationsRunAsTheHostsUndoStep()
        {
            foreach (var c in new[] { new UndoCase { Name = "taken, run from the pump later", Take = true },
                                      new UndoCase { Name = "declined", Take = false } })
            {
                var calls = new List<string>();
                IntPtr taken = IntPtr.Zero;
                var since = new Stopwatch();
                var table = new HostAddon.Table
                {
                    Undoable = operation =>
                    {
                        calls.Add("undo " + Native.UndoableOperation_GetName(operation));
                        if (c.Take)
                        {
                            taken = operation;
                            since.Restart();
                        }
                        return c.Take;
                    },
                    Pump = () =>
                    {
                        if (taken != IntPtr.Zero && since.ElapsedMilliseconds >= 100)
                        {
                            IntPtr operation = taken;
                            taken = IntPtr.Zero;
                            calls.Add("perform");
                            Native.UndoableOperation_PeformAndDelete(operation);
                        }
                        return true;
                    },
                };
                using (var host = new HostAddon(table))
                {
                    var getters = NoGetters();
                    getters[0] = Walls(calls, "W9").Getter();
                    RegisterElements(host, getters);
                    host.Start();
                    Answer answer = host.Ask("element/wall/W1", "--data-binary", "{\"header\":{}}");
                    Check.Equal(200, answer.Status, c.Name + ": " + answer.Raw);
                    Check.Equal("{\"id\":\"W9\"}", answer.Body.Trim(), c.Name + ": answer");
                }
                string expected = c.Take ? "undo Modify elements|perform|get|set" : "undo Modify elements|get|set";
                Check.Equal(expected, string.Join("|", calls), c.Name + ": calls");
            }
        }

        [Test]
        public static void WaitsKeepCallingThePumpOfTheFirstAddonAfterOneMadeWithout()
        {
            var calls = new List<string>();
            IntPtr taken = IntPtr.Zero;
            int pumped = 0;
            var first = new HostAddon.Table
            {
                Pump = () =>
                {
                    ++pumped;
                    if (taken != IntPtr.Zero)
                    {
                        IntPtr operation = taken;
                        taken = IntPtr.Zero;
                        Native.UndoableOperation_PeformAndDelete(operation);
                    }
                    return true;
                },
            };
            using (new HostAddon(first))
            using (var second = new HostAddon(new HostAddon.Table { Undoable = operation => { taken = operation; return true; } }))
            {
                var getters = NoGetters();
                getters[0] = Walls(calls, "W9").Getter();
                RegisterElements(second, getters);
                second.Start();
                Answer answer = second.Ask("element/wall/W1", "--data-binary", "{\"header\":{}}");
                Check.Equal(200, answer.Status, answer.Raw);
                Check.True(pumped > 0, "the first add-on's pump ran the wait");
            }
            Check.Equal("get|set", string.Join("|", calls), "host calls");
        }

        [Test]
        public static void DeletingTheAddonEndsTheWaitForAnUndoStepNeverRun()
        {
            var calls = new List<string>();
            IntPtr taken = IntPtr.Zero;
            var table = new HostAddon.Table
            {
                HostCallsOnWorkers = true,
                Undoable = operation => { taken = operation; return true; },
            };
            var host = new HostAddon(table);
            var getters = NoGetters();
            getters[0] = Walls(calls).Getter();
            RegisterElements(host, getters);
            host.Start();
            Task<Answer> asked = host.Send("element/wall/W1", "--data-binary", "{\"header\":{}}");
            for (int i = 0; i < 3000 && taken == IntPtr.Zero; ++i)
                Thread.Sleep(10);
            Check.True(taken != IntPtr.Zero, "operation handed to the host");
            var deleting = Task.Run(() => host.Dispose());
            Check.True(deleting.Wait(30000), "deletion returned");
            Check.True(asked.Wait(30000), "the request ended");
            Check.Equal(500, asked.Result.Status, asked.Result.Raw);
            // The late run deletes the operation without running it.
            Library.Call(() => Native.UndoableOperation_PeformAndDelete(taken));
            Check.Equal("", string.Join("|", calls), "host calls");
        }

        sealed class LateCase
        {
            public string Name;
            public Action<HostAddon, List<string>> Register; // after InitServer; the host's functions record their calls
            public string Path;
            public int Status;
            public string[] Calls;
        }

        // The server copies the attribute, element and custom-data functions as it starts:
        // registered later they change nothing. The status functions are read at each call,
        // but the routes they add are those of InitAddon.
        [Test]
        public static void FunctionsRegisteredAfterTheServerStartsServeOnlyWhereTheyAreReadAtEachCall()
        {
            foreach (var c in new[]
                     {
                         new LateCase
                         {
                             Name = "element getter", Path = "element/wall/W1", Status = 404, Calls = new string[0],
                             Register = (host, calls) =>
                             {
                                 var getters = NoGetters();
                                 getters[0] = Walls(calls).Getter();
                                 RegisterElements(host, getters);
                             },
                         },
                         new LateCase
                         {
                             Name = "attribute functions", Path = "attribute/pen", Status = 404, Calls = new string[0],
                             Register = (host, calls) => Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(
                                 host.Addon, null, null, Alive.Keep<HandlerNative.ListAttributes>((int type, int flags, ref IntPtr json) => { calls.Add("list"); return 0; }),
                                 Alive.Keep<HandlerNative.SupportedTypes>(() => 1), null, null)),
                         },
                         new LateCase
                         {
                             Name = "custom data", Path = "addon_data?type=file&module=notes", Status = 200, Calls = new string[0],
                             Register = (host, calls) => Library.Call(() => HandlerNative.AddonBase_RegisterCustomDataHandler(
                                 host.Addon, null, Alive.Keep<HandlerNative.CustomData>((id, type, module, body, length) => { calls.Add("addon data"); return false; }))),
                         },
                         new LateCase
                         {
                             Name = "status: pens", Path = "pens", Status = 404, Calls = new string[0],
                             Register = (host, calls) => Library.Call(() => AddonNative.AddonBase_RegisterStatusHandler(
                                 host.Addon, null, null, Alive.Keep<AddonNative.GetJson>((ref IntPtr json) => { calls.Add("pens"); return true; }), null, null, null)),
                         },
                         new LateCase
                         {
                             Name = "status: localisation information", Path = "localization", Status = 200, Calls = new[] { "localisation info" },
                             Register = (host, calls) => Library.Call(() => AddonNative.AddonBase_RegisterStatusHandler(
                                 host.Addon, null, null, null, null, Alive.Keep<AddonNative.GetJson>((ref IntPtr json) => { calls.Add("localisation info"); return true; }), null)),
                         },
                     })
            {
                var calls = new List<string>();
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    host.Start();
                    c.Register(host, calls);
                    Answer answer = host.Ask(c.Path);
                    Check.Equal(c.Status, answer.Status, c.Name + ": " + answer.Raw);
                }
                Check.Equal(string.Join("|", c.Calls), string.Join("|", calls), c.Name + ": host calls");
            }
        }

        // ---- Custom data ----

        // Which thread calls the host for a request: with the first creation flag, attribute
        // requests run on the add-on's main thread (the host's loop); custom-data requests are
        // ordinary routes and call the host on the server's worker thread whatever the flag.
        [Test]
        public static void CustomDataCallsTheHostOnTheServersThreadWhateverTheFlag()
        {
            foreach (bool hostCallsOnMain in new[] { true, false })
            {
                var threads = new List<string>();
                HandlerNative.CustomData addonData = (id, type, module, body, length) =>
                {
                    threads.Add("custom data on " + (OnMain() ? "main" : "worker"));
                    Native.CompleteHTTPRequest(id, 204, null, 0, null, null);
                    return true;
                };
                HandlerNative.GetAttribute get = (int type, IntPtr id, int flags, ref IntPtr json) =>
                {
                    threads.Add("attribute on " + (OnMain() ? "main" : "worker"));
                    Reply(ref json, "{}");
                    return 0;
                };
                using (var host = new HostAddon(new HostAddon.Table { HostCallsOnWorkers = !hostCallsOnMain }))
                {
                    Library.Call(() => HandlerNative.AddonBase_RegisterCustomDataHandler(host.Addon, null, Alive.Keep(addonData)));
                    Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, Alive.Keep(get), null, null,
                                                                                        Alive.Keep<HandlerNative.SupportedTypes>(() => 1), null, null));
                    host.Start();
                    Check.Equal(204, host.Ask("addon_data?type=file&module=notes").Status, "custom data");
                    Check.Equal(200, host.Ask("attribute/pen/1").Status, "attribute");
                }
                Check.Equal("custom data on worker|attribute on " + (hostCallsOnMain ? "main" : "worker"), string.Join("|", threads),
                            hostCallsOnMain ? "host calls on the main thread" : "host calls on the server's threads");
            }
        }

        [Test]
        public static void CustomDataGoesToTheHostWhenItTakesIt()
        {
            var seen = new List<string>();
            bool take = true;
            HandlerNative.CustomData addonData = (id, type, module, body, length) =>
            {
                var bytes = new byte[length];
                if (body != IntPtr.Zero)
                    Marshal.Copy(body, bytes, 0, length);
                seen.Add(Text(type) + "/" + Text(module) + ":" + (body == IntPtr.Zero ? "null" : Encoding.ASCII.GetString(bytes)) + ":" + length);
                if (take)
                {
                    byte[] answer = Encoding.ASCII.GetBytes("from host");
                    Native.CompleteHTTPRequest(id, 200, answer, answer.Length, "text/plain", null);
                }
                return take;
            };
            HandlerNative.CustomData projectData = (id, type, module, body, length) => { seen.Add("project"); return false; };
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Library.Call(() => HandlerNative.AddonBase_RegisterCustomDataHandler(host.Addon, Alive.Keep(projectData), Alive.Keep(addonData)));
                host.Start();
                Answer read = host.Ask("addon_data?type=file&module=notes");
                Check.Equal(200, read.Status, read.Raw);
                Check.Equal("from host", read.Body, "host's answer");
                Answer written = host.Ask("addon_data?type=file&module=notes", "--data-binary", "12345");
                Check.Equal("from host", written.Body, "host's answer to the POST");
                take = false;
                Answer own = host.Ask("addon_data?type=text&module=notes");
                Check.Equal(400, own.Status, "the library's answer: " + own.Raw);
                Answer project = host.Ask("project_data?type=file&module=notes");
                Check.Equal(400, project.Status, "project data the host declined: " + project.Raw);
            }
            Check.Equal("file/notes:null:0|file/notes:12345:5|text/notes:null:0|project", string.Join("|", seen), "calls");
            seen.Clear();
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Library.Call(() => HandlerNative.AddonBase_RegisterCustomDataHandler(host.Addon, Alive.Keep(projectData), null));
                host.Start();
                Answer project = host.Ask("project_data?type=file&module=notes");
                Check.Equal(400, project.Status, project.Raw);
            }
            Check.Equal(0, seen.Count, "a project-data function alone is never called");
        }

        // A host whose custom-data callback disposes of its add-on after answering (a shutdown
        // request): the add-on cannot go while its own handler runs, so the delete returns at
        // once, the answer goes out whole, and the add-on goes once the handler has returned.
        [Test]
        public static void DeletingTheAddOnInsideItsOwnCallbackDeletesItOnceTheCallbackReturned()
        {
            var reported = new List<string>();
            IntPtr addon = IntPtr.Zero;
            int finished = 0;
            HandlerNative.CustomData addonData = (id, type, module, body, length) =>
            {
                byte[] answer = Encoding.ASCII.GetBytes("bye");
                Native.CompleteHTTPRequest(id, 200, answer, answer.Length, "text/plain", null);
                Reports.Clear();
                AddonNative.AddonBase_Delete(addon);
                reported.AddRange(Reports.Take());
                return true;
            };
            // Deleted by its callback: the host never deletes it again.
            var host = new HostAddon(new HostAddon.Table { AddonFinished = handle => { Interlocked.Increment(ref finished); return false; } });
            addon = host.Addon;
            Library.Call(() => HandlerNative.AddonBase_RegisterCustomDataHandler(host.Addon, null, Alive.Keep(addonData)));
            host.Start();
            int port = host.Port;
            Answer served = host.Serve(host.Send("addon_data?type=file&module=shutdown"), endsTheAddOn: true);
            Check.Equal(200, served.Status, served.Raw);
            Check.Equal("bye", served.Body, "the answer");
            Check.Equal("", string.Join("; ", reported), "reports");
            // It went once its handler had returned.
            Check.True(DisposalTests.Gone(() => Volatile.Read(ref finished) > 0, port), "the add-on went");
            Check.Equal(1, Volatile.Read(ref finished), "the add-on's end");
        }

        // ---- Folders ----

        sealed class FolderCase
        {
            public int Code;
            public string Text;
            public int Status;
        }

        [Test]
        public static void TheHostProcessesPostedFilesAndItsVerdictIsTheAnswer()
        {
            foreach (var c in new[] { new FolderCase { Code = 0, Text = "done", Status = 202 }, new FolderCase { Code = 5, Text = "bad", Status = 200 } })
            {
                string folder = null;
                var table = new HostAddon.Table
                {
                    ProcessDirectory = (directory, id, listener) =>
                    {
                        folder = Text(directory);
                        Native.CompleteCallback_String(id, c.Code, c.Text);
                    },
                };
                using (var host = new HostAddon(table))
                {
                    host.Start();
                    Answer answer = host.Ask("process", "--data-binary", "1;2;3");
                    Check.Equal(c.Status, answer.Status, c.Text + ": " + answer.Raw);
                    if (c.Status == 200)
                        Check.Contains(c.Text, answer.Body, "the host's text");
                    Check.True(folder != null, c.Text + ": host asked");
                    Check.Equal(false, Library.Call(() => HandlerNative.AddonBase_PreprocessDirectory(host.Addon, null)), "null folder");
                }
            }
        }

        // ---- Progress ----

        static void WriteModel(string path)
        {
            File.WriteAllText(path, "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n" +
                                    "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n" +
                                    "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W1',$,$,$,$,'W1');\n" +
                                    "#21=IFCWALL('0aaaaaaaaaaaaaaaaaaaab',#6,'W2',$,$,$,$,'W2');\n" +
                                    "ENDSEC;\nEND-ISO-10303-21;\n");
        }

        // ---- Decoration ----

        // The sets assigned to each entity of the decorated IFC file in the archive, read with
        // unzip: entity id -> "SET: name value | name value" in file order.
        static Dictionary<string, List<string>> DecoratedSets(string archive, string member)
        {
            Fixture.Run unzip = Fixture.Execute("unzip", null, "-p", archive, member);
            Check.Equal(0, unzip.ExitCode, "unzip: " + unzip.Error);
            var bodies = new Dictionary<string, string>();
            foreach (System.Text.RegularExpressions.Match line in
                     System.Text.RegularExpressions.Regex.Matches(unzip.Output, @"^(#\d+)=(.*);\r?$", System.Text.RegularExpressions.RegexOptions.Multiline))
                bodies[line.Groups[1].Value] = line.Groups[2].Value;
            var sets = new Dictionary<string, List<string>>();
            foreach (string body in bodies.Values.Where(b => b.StartsWith("IFCRELDEFINESBYPROPERTIES(")))
            {
                var relation = System.Text.RegularExpressions.Regex.Match(body, @"\(([#\d,]+)\),(#\d+)\)$");
                var set = System.Text.RegularExpressions.Regex.Match(bodies[relation.Groups[2].Value], @"^\w+\('[^']*',#\d+,'([^']*)',.*\(([#\d,]+)\)\)$");
                var members = set.Groups[2].Value.Split(',').Select(id =>
                {
                    var quantity = System.Text.RegularExpressions.Regex.Match(bodies[id], @"^IFCQUANTITY\w+\('([^']*)',\$,\$,([^,)]*)");
                    return quantity.Groups[1].Value + " " + quantity.Groups[2].Value;
                });
                foreach (string entity in relation.Groups[1].Value.Split(','))
                {
                    if (!sets.ContainsKey(entity))
                        sets[entity] = new List<string>();
                    sets[entity].Add(set.Groups[1].Value + ": " + string.Join(" | ", members));
                }
            }
            return sets;
        }

        sealed class ListingCase
        {
            public string Name;
            public bool ListAll; // the host's one list function for every type, else each type's own
        }

        // A host's list function appends the ids of the type asked for to the list it is
        // handed; every category of the decoration starts from an empty one, so the slab's
        // getter is never asked for the wall and no entity gets another's quantities.
        [Test]
        public static void EachDecoratedEntityGetsOnlyTheQuantitiesOfItsOwnCategory()
        {
            foreach (var c in new[] { new ListingCase { Name = "list function for all types", ListAll = true },
                                      new ListingCase { Name = "each type's list function", ListAll = false } })
            {
                string source = Fixture.Path("categories.ifc");
                File.WriteAllText(source, "ISO-10303-21;\nHEADER;\nFILE_SCHEMA(('IFC2X3'));\nENDSEC;\nDATA;\n" +
                                          "#6=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n" +
                                          "#20=IFCWALL('0aaaaaaaaaaaaaaaaaaaaa',#6,'W',$,$,$,$,'101');\n" +
                                          "#22=IFCSLAB('0aaaaaaaaaaaaaaaaaaaac',#6,'S',$,$,$,$,'201',$);\n" +
                                          "ENDSEC;\nEND-ISO-10303-21;\n");
                var asked = new List<string>();
                Func<IntPtr, string> idOf = record =>
                {
                    var header = new TElementInfoHeader();
                    Flat.TElementInfo_GetHeader(record, ref header);
                    return header.id.ToString();
                };
                var walls = new TypedFunctions
                {
                    List = c.ListAll ? null : (HandlerNative.ListTyped)(ids => Native.StringVector_Append(ids, "101")),
                    Get = (flags, record) =>
                    {
                        asked.Add("wall " + idOf(record));
                        var q = new TWallQuantities();
                        Flat.WallInfo_GetQuantities(record, ref q);
                        q.area = 20;
                        Flat.WallInfo_SetQuantities(record, ref q);
                        return 0;
                    },
                };
                var slabs = new TypedFunctions
                {
                    List = c.ListAll ? null : (HandlerNative.ListTyped)(ids => Native.StringVector_Append(ids, "201")),
                    Get = (flags, record) =>
                    {
                        asked.Add("slab " + idOf(record));
                        var q = new THorizontalStructureQuantities();
                        Flat.SlabInfo_GetQuantities(record, ref q);
                        q.area = 9;
                        Flat.SlabInfo_SetQuantities(record, ref q);
                        return 0;
                    },
                };
                HandlerNative.ListAll listAll = (type, ids) =>
                {
                    if (type == 1)
                        Native.StringVector_Append(ids, "101");
                    else if (type == 2)
                        Native.StringVector_Append(ids, "201");
                };
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    var getters = NoGetters();
                    getters[0] = walls.Getter();
                    getters[1] = slabs.Getter();
                    RegisterElements(host, getters, null, c.ListAll ? listAll : null);
                    Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, null, null, null, Alive.Keep<HandlerNative.SupportedTypes>(() => 1 << 13),
                                                                                        null, null));
                    host.Start();
                    Check.Equal("categories.zip", Library.Call(() => HandlerNative.AddonBase_DecorateIfcExport(host.Addon, source, "Exporting", 0)), c.Name + ": archive");
                }
                Check.Equal("wall 101|slab 201", string.Join("|", asked), c.Name + ": getters asked");
                var sets = DecoratedSets(Fixture.Path("categories.zip"), "categories.ifc");
                // The next case's decoration finds the name free again (an archive there is kept).
                File.Delete(Fixture.Path("categories.zip"));
                Check.Equal("BaseQuantities: Length 0. | Height 0. | Width 0. | GrossFootprintArea 20. | NetFootprintArea 20. | GrossVolume 0. | NetVolume 0.",
                            string.Join(" || ", sets["#20"]), c.Name + ": the wall's sets");
                Check.Equal("BaseQuantities: GrossVolume 0. | NetVolume 0. | Perimeter 0. | Area 9. | Thickness 0. | Top Surface Area 0. | Bottom Surface Area 0. | Edge Surface Area 0.",
                            string.Join(" || ", sets["#22"]), c.Name + ": the slab's sets");
            }
        }

        [Test]
        public static void TheHostsProgressFunctionFollowsTheDecorationAndCanStopIt()
        {
            Check.Equal(44, Marshal.SizeOf(typeof(ProgressState)), "the host's progress record");
            foreach (bool stop in new[] { false, true })
            {
                var commands = new List<string>();
                bool allOnMain = true;
                HandlerNative.Progress progress = (state, command) =>
                {
                    allOnMain &= OnMain();
                    var s = (ProgressState)Marshal.PtrToStructure(state, typeof(ProgressState));
                    if (command == 10)
                        commands.Add("10 " + Text(s.Caption));
                    else if (command == 12)
                        commands.Add("12 " + s.Minimum + "<=" + s.Value + "<=" + s.Maximum);
                    else
                        commands.Add(command.ToString());
                    return stop && command == 12 ? 1 : 0;
                };
                IntPtr function = Alive.Pointer(progress);
                var table = new HostAddon.Table { NewProgressWindow = parent => function };
                string source = Fixture.Path("house.ifc");
                WriteModel(source);
                var calls = new List<string>();
                using (var host = new HostAddon(table))
                {
                    var getters = NoGetters();
                    getters[0] = Walls(calls).Getter();
                    RegisterElements(host, getters);
                    Library.Call(() => HandlerNative.AddonBase_RegisterAttributeHandler(host.Addon, null, null, null, Alive.Keep<HandlerNative.SupportedTypes>(() => 1 << 13),
                                                                                        null, null));
                    host.Start();
                    if (stop)
                    {
                        Reports.Clear();
                        Check.Equal(null, HandlerNative.AddonBase_DecorateIfcExport(host.Addon, source, "Exporting", 0), "stopped export");
                        KorvexException e = Check.Throws(Reports.ThrowAny, "report of the stop");
                        Check.Equal("Aborted", e.Message, "message");
                        Check.Contains("-7004", e.Report, "code");
                        Check.Equal(0, Reports.Count, "one report");
                    }
                    else
                    {
                        string archive = Library.Call(() => HandlerNative.AddonBase_DecorateIfcExport(host.Addon, source, "Exporting", 0));
                        Check.Equal("house.zip", archive, "archive");
                    }
                }
                string seen = string.Join("|", commands);
                Check.True(allOnMain, "progress on the main thread: " + seen);
                Check.StartsWith("10 Exporting|11|12 0<=", seen, "shown, phase, first value");
                Check.True(commands.Last() == "13", "hidden at the end: " + seen);
                Check.True(commands.Any(x => x.StartsWith("12 ") && !x.EndsWith("<=100")), "a maximum set: " + seen);
            }
        }
    }
}
