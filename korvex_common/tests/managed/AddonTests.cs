// The add-on as a managed host drives it: made from the host's version record and callback
// table, served from the host's main loop, asking the host before it shows the user a box.
using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    // The host's layout of the add-on's version: three numbers and 16 bytes of date.
    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    struct KXVersion
    {
        public int Major, Minor, Build;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public byte[] Date;

        public static KXVersion Of(int major, int minor, int build, string date)
        {
            var bytes = new byte[16];
            Encoding.ASCII.GetBytes(date, 0, Math.Min(date.Length, 16), bytes, 0);
            return new KXVersion { Major = major, Minor = minor, Build = build, Date = bytes };
        }
    }

    static class AddonNative
    {
        const string Library = "Korvex_Common";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void HandleFunction(IntPtr addon);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool HandleQuestion(IntPtr addon);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Credentials(IntPtr resource, [MarshalAs(UnmanagedType.U1)] bool isProxy, IntPtr realm, int lastError, int id);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void ProcessDirectory(IntPtr directory, int id, IntPtr listener);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int CustomMessage(int message, int value, IntPtr data);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate IntPtr NewProgressWindow(IntPtr parent);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate int Approval(IntPtr message, IntPtr caption);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool Alert(IntPtr message, IntPtr caption);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool Warning(IntPtr message);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool Pump();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool Undoable(IntPtr operation);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool GetSelection(ref IntPtr json, [MarshalAs(UnmanagedType.U1)] bool reserved);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void SetSelection(ref IntPtr json);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool GetJson(ref IntPtr json);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Reload();

        [DllImport(Library)] public static extern void AddonBase_RegisterStatusHandler(IntPtr addon, GetSelection getSelection, SetSelection setSelection, GetJson getPens, GetJson getAddonInfo, GetJson getLocalizationInfo, Reload reload);
        [DllImport(Library)] public static extern IntPtr AddonBase_Create([MarshalAs(UnmanagedType.U1)] bool runHostCallsOnMainThread, [MarshalAs(UnmanagedType.U1)] bool runFileOperationsOnMainThread, int itemCheckPeriodSeconds, ref KXVersion version,
            HandleFunction processCompleted, Credentials credentials, ProcessDirectory processDirectory, CustomMessage customMessage, HandleQuestion addonFinished,
            NewProgressWindow newProgressWindow, Approval showApproval, Alert showAlert, Warning showWarning, Pump pump, Undoable executeUndoable);
        [DllImport(Library)] public static extern void AddonBase_Delete(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_InitAddon(IntPtr addon, IntPtr mainWindow, [MarshalAs(UnmanagedType.LPStr)] string software, [MarshalAs(UnmanagedType.LPStr)] string brand, [MarshalAs(UnmanagedType.LPStr)] string serverAddress, [MarshalAs(UnmanagedType.U1)] bool hideOnClose);
        [DllImport(Library)] public static extern void AddonBase_InitServer(IntPtr addon, int firstPort, int portRange);
        [DllImport(Library)] public static extern int AddonBase_DispatchMessages(IntPtr addon, int ms);
        [DllImport(Library)] public static extern void AddonBase_ProjectOpened(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_ProjectClosed(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_ProjectSettingsChanged(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_SelectionChanged(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_ShowCefWindow(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_CloseCefWindow(IntPtr addon);
        [DllImport(Library)] public static extern void AddonBase_TestNetworkConnectivity(IntPtr addon, [MarshalAs(UnmanagedType.LPStr)] string url);
        [DllImport(Library)] public static extern int AddonBase_ExecuteAddonCommand(IntPtr addon, int command);
        [DllImport(Library)] public static extern int AddonBase_ExecuteAddonCustomCommand(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string toolPath);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string AddonBase_ExecutePlugin(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string name, [MarshalAs(UnmanagedType.LPWStr)] string request);
        [DllImport(Library)] public static extern void AddonBase_ShowAlert(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string caption, [MarshalAs(UnmanagedType.LPWStr)] string message);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool AddonBase_ShowApproval(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string caption, [MarshalAs(UnmanagedType.LPWStr)] string message);
        [DllImport(Library)] public static extern void AddonBase_ShowWarning(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string message);
    }

    static class AddonShim
    {
        [DllImport("KorvexManagedShim")] public static extern void Shim_ScriptAnswer([MarshalAs(UnmanagedType.U1)] bool accepted);
    }

    // One add-on of the host with the callbacks a test gives (null: none). The delegates
    // live in static fields: the library may call a pump for the rest of the process.
    sealed class HostAddon : IDisposable
    {
        public sealed class Table
        {
            public AddonNative.Approval Approval;
            public AddonNative.Alert Alert;
            public AddonNative.Warning Warning;
            public AddonNative.Pump Pump;
            public AddonNative.GetSelection GetSelection;
            public AddonNative.SetSelection SetSelection;
            public AddonNative.GetJson GetPens;
            public AddonNative.GetJson GetAddonInfo;
            public AddonNative.GetJson GetLocalizationInfo;
            public AddonNative.Reload Reload;
            public AddonNative.Credentials Credentials;
            public AddonNative.ProcessDirectory ProcessDirectory;
            public AddonNative.NewProgressWindow NewProgressWindow;
            public AddonNative.Undoable Undoable;
            public AddonNative.HandleFunction ProcessCompleted;
            public AddonNative.CustomMessage CustomMessage;
            public AddonNative.HandleQuestion AddonFinished;
            // Request handlers call the host on the server's threads, not the main one.
            public bool HostCallsOnWorkers;
            // The host processes folders on its main thread.
            public bool FileOperationsOnMain;
        }

        static readonly List<Table> Kept = new List<Table>();
        public readonly IntPtr Addon;
        public int Port;
        string m_token;

        public HostAddon(Table table, string date = "01.02.2026")
        {
            lock (Kept)
                Kept.Add(table);
            var version = KXVersion.Of(1, 2, 3, date);
            Addon = Library.Call(() => AddonNative.AddonBase_Create(!table.HostCallsOnWorkers, table.FileOperationsOnMain, 0, ref version, table.ProcessCompleted,
                                                                    table.Credentials, table.ProcessDirectory, table.CustomMessage, table.AddonFinished,
                                                                    table.NewProgressWindow, table.Approval, table.Alert, table.Warning, table.Pump,
                                                                    table.Undoable));
            Check.True(Addon != IntPtr.Zero, "add-on made");
            if (table.GetSelection != null || table.SetSelection != null || table.GetPens != null || table.GetAddonInfo != null ||
                table.GetLocalizationInfo != null || table.Reload != null)
                Library.Call(() => AddonNative.AddonBase_RegisterStatusHandler(Addon, table.GetSelection, table.SetSelection, table.GetPens, table.GetAddonInfo,
                                                                               table.GetLocalizationInfo, table.Reload));
        }

        // InitAddon and InitServer on this (the main) thread, as a host starts its add-on.
        public void Start()
        {
            Library.Call(() => AddonNative.AddonBase_InitAddon(Addon, IntPtr.Zero, "archicad", null, null, false));
            Library.Call(() => AddonNative.AddonBase_InitServer(Addon, 0, 0));
            // The add-on is its own server: the handle is a server handle too.
            Port = Native.HTTPServer_GetPort(Addon);
            Check.True(Port > 0, "port " + Port);
            var token = new byte[128];
            int length = Shim.Shim_AccessToken(Addon, token, token.Length);
            m_token = Encoding.ASCII.GetString(token, 0, length);
        }

        // Runs the host's main loop until curl has its answer.
        public Answer Ask(string path, params string[] curlArguments) { return Serve(Send(path, curlArguments)); }

        // curl on another thread.
        public Task<Answer> Send(string path, params string[] curlArguments)
        {
            var arguments = new List<string> { "-H", "X-Korvex-Access-Token: " + m_token };
            arguments.AddRange(curlArguments);
            arguments.Add("http://127.0.0.1:" + Port + "/" + path);
            return Task.Run(() => Curl.Run(arguments.ToArray()));
        }

        // The host's main loop until the task ends. Where the request deletes the add-on
        // (a shutdown callback), the loop ends with it: there is nothing left to dispatch, and
        // the rest of the answer reaches curl without the add-on.
        public T Serve<T>(Task<T> task, bool endsTheAddOn = false)
        {
            while (!task.IsCompleted)
            {
                if (AddonNative.AddonBase_DispatchMessages(Addon, 50) >= 0)
                    continue;
                Check.True(endsTheAddOn, "dispatch");
                return task.Result;
            }
            return task.Result;
        }

        public void Dispose() { Library.Call(() => AddonNative.AddonBase_Delete(Addon)); }
    }

    [Group("Addon")]
    static class AddonTests
    {
        static string Text(IntPtr text) { return Marshal.PtrToStringUni(text); }

        static List<string[]> Shown()
        {
            var shown = new List<string[]>();
            var buffer = new byte[2048];
            for (int i = 0; i < Shim.Shim_ShownRequestCount(); ++i)
            {
                var entry = new string[2];
                for (int field = 0; field < 2; ++field)
                {
                    int units = Shim.Shim_ShownRequestText(i, field, buffer, buffer.Length / 2);
                    entry[field] = Encoding.Unicode.GetString(buffer, 0, units * 2);
                }
                shown.Add(entry);
            }
            return shown;
        }

        [Test]
        public static void EveryExportResolves()
        {
            Marshal.PrelinkAll(typeof(AddonNative));
            Marshal.PrelinkAll(typeof(AddonShim));
        }

        [Test]
        public static void ServesItsVersionFromTheHostsMainLoop()
        {
            using (var host = new HostAddon(new HostAddon.Table { Pump = () => true }))
            {
                host.Start();
                Answer answer = host.Ask("addon");
                Check.Equal(200, answer.Status, answer.Raw);
                Check.Equal("{\"BUILD\":\"01.02.2026\",\"NAME\":\"Korvex Tools\",\"VERSION\":\"1.2.3\"}", answer.Body.Trim(), "add-on info");
                AddonNative.AddonBase_SelectionChanged(host.Addon);
                AddonNative.AddonBase_ProjectSettingsChanged(host.Addon);
            }
        }

        [Test]
        public static void DateFillingItsWholeFieldIsReadWithoutRunningOver()
        {
            using (var host = new HostAddon(new HostAddon.Table(), "0123456789ABCDEF"))
            {
                host.Start();
                Answer answer = host.Ask("addon");
                Check.Equal(200, answer.Status, answer.Raw);
                // All 16 bytes, and nothing of what lies beyond the field.
                Check.Contains("\"BUILD\":\"0123456789ABCDEF\"", answer.Body, "date");
            }
        }

        sealed class BoxCase
        {
            public string Name;
            public bool HostHandles;           // the host's callbacks answer "handled"
            public bool ExpectBox;
        }

        [Test]
        public static void AlertsAndWarningsGoToTheHostFirst()
        {
            foreach (var c in new[]
                     {
                         new BoxCase { Name = "handled by the host", HostHandles = true, ExpectBox = false },
                         new BoxCase { Name = "left to the library", HostHandles = false, ExpectBox = true },
                     })
            {
                var seen = new List<string>();
                var table = new HostAddon.Table
                {
                    Alert = (message, caption) => { seen.Add(Text(message)); seen.Add(Text(caption)); return c.HostHandles; },
                    Warning = message => { seen.Add(Text(message)); return c.HostHandles; },
                };
                Shim.Shim_ResetUserInterface();
                using (var host = new HostAddon(table))
                {
                    Library.Call(() => AddonNative.AddonBase_ShowAlert(host.Addon, "Caption Ž", "Message ř"));
                    Library.Call(() => AddonNative.AddonBase_ShowWarning(host.Addon, "Careful"));
                }
                Check.Equal("Message ř|Caption Ž|Careful", string.Join("|", seen), c.Name + ": callbacks");
                List<string[]> shown = Shown();
                if (!c.ExpectBox)
                {
                    Check.Equal(0, shown.Count, c.Name + ": boxes");
                    continue;
                }
                Check.Equal(2, shown.Count, c.Name + ": boxes");
                Check.Equal("Caption Ž", shown[0][0], c.Name + ": alert title");
                Check.Equal("Message ř", shown[0][1], c.Name + ": alert text");
                Check.Equal("Careful", shown[1][1], c.Name + ": warning text");
            }
        }

        sealed class ApprovalCase
        {
            public string Name;
            public int HostAnswer;      // -1: no callback
            public bool ScriptedYes;
            public bool Expected;
            public bool ExpectBox;
        }

        [Test]
        public static void ApprovalAsksTheHostAndFallsBackToTheLibrarysBox()
        {
            foreach (var c in new[]
                     {
                         new ApprovalCase { Name = "host says yes", HostAnswer = 1, Expected = true },
                         new ApprovalCase { Name = "host says no (2)", HostAnswer = 2, Expected = false },
                         new ApprovalCase { Name = "host says no (-1 is a value too)", HostAnswer = 7, Expected = false },
                         new ApprovalCase { Name = "not handled, user says yes", HostAnswer = 0, ScriptedYes = true, Expected = true, ExpectBox = true },
                         new ApprovalCase { Name = "not handled, user says no", HostAnswer = 0, ScriptedYes = false, Expected = false, ExpectBox = true },
                         new ApprovalCase { Name = "no callback, user says yes", HostAnswer = -1, ScriptedYes = true, Expected = true, ExpectBox = true },
                     })
            {
                string asked = null;
                var table = new HostAddon.Table();
                if (c.HostAnswer >= 0)
                    table.Approval = (message, caption) => { asked = Text(message) + "|" + Text(caption); return c.HostAnswer; };
                Shim.Shim_ResetUserInterface();
                AddonShim.Shim_ScriptAnswer(c.ScriptedYes);
                bool answer;
                using (var host = new HostAddon(table))
                    answer = Library.Call(() => AddonNative.AddonBase_ShowApproval(host.Addon, "Delete?", "Delete the walls"));
                Check.Equal(c.Expected, answer, c.Name + ": answer");
                if (c.HostAnswer >= 0)
                    Check.Equal("Delete the walls|Delete?", asked, c.Name + ": callback arguments");
                List<string[]> shown = Shown();
                Check.Equal(c.ExpectBox ? 1 : 0, shown.Count, c.Name + ": boxes");
                if (c.ExpectBox)
                    Check.Equal("Delete?", shown[0][0], c.Name + ": box title");
                Shim.Shim_ResetUserInterface();
            }
        }

        [Test]
        public static void CommandsBeforeTheAddonStartsAreReportedFailures()
        {
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                Reports.Clear();
                Check.Equal(-1, AddonNative.AddonBase_ExecuteAddonCommand(host.Addon, 9246787), "command before InitAddon");
                Check.Throws(Reports.ThrowAny, "command report");
                Check.Equal(null, AddonNative.AddonBase_ExecutePlugin(host.Addon, "Tool", "{}"), "plug-in before InitAddon");
                Check.Throws(Reports.ThrowAny, "plug-in report");
            }
        }

        [Test]
        public static void NullHandleIsReportedNotFollowed()
        {
            KorvexException e = Check.Throws(() => Library.Call(() => AddonNative.AddonBase_ShowWarning(IntPtr.Zero, "x")), "null handle");
            Check.Contains("add-on handle", e.Message, "report");
            Reports.Clear();
            Check.Equal(-1, AddonNative.AddonBase_DispatchMessages(IntPtr.Zero, 0), "dispatch of none");
            Check.Throws(Reports.ThrowAny, "null handle of the dispatch");
        }

        // The host's in/out JSON: what the library handed, replaced by the host's text.
        static string Exchange(ref IntPtr json, string replacement)
        {
            string handed = Marshal.PtrToStringBSTR(json);
            if (replacement != null)
            {
                Marshal.FreeBSTR(json);
                json = Marshal.StringToBSTR(replacement);
            }
            return handed;
        }

        [Test]
        public static void PensAloneAreServedAndSelectionIsNot()
        {
            string handed = null;
            var table = new HostAddon.Table { GetPens = (ref IntPtr json) => { handed = Exchange(ref json, "{\"pens\":[{\"index\":1}]}"); return true; } };
            using (var host = new HostAddon(table))
            {
                host.Start();
                Answer pens = host.Ask("pens");
                Check.Equal(200, pens.Status, pens.Raw);
                Check.Contains("{\"index\":1}", pens.Body, "pens");
                Check.Equal("{}\n", handed, "handed to the host");
                Check.Equal(404, host.Ask("selection").Status, "selection without its function");
            }
        }

        // The short code of the language the library's texts are in now.
        static string CurrentLanguage()
        {
            var language = new TLangInfo();
            Native.LocalizationManager_GetLang(ref language, null);
            return language.ShortCode;
        }

        sealed class StatusCase
        {
            public string Name;
            public Func<List<string>, HostAddon.Table> Functions; // the host's, recording what they are handed
            public Func<HostAddon, Answer> Ask;
            public string Body;      // the answer's body
            public string[] Handed;  // what the host's functions were handed, each containing its text
        }

        // The host's status functions get what the library filled in and may replace it; the
        // reload of the texts comes to the host after the library's own.
        [Test]
        public static void StatusFunctionsSeeWhatTheLibraryFilledAndFollowItsReload()
        {
            foreach (var c in new[]
                     {
                         new StatusCase
                         {
                             Name = "add-on information replaced",
                             Functions = handed => new HostAddon.Table { GetAddonInfo = (ref IntPtr json) => { handed.Add(Exchange(ref json, "{\"NAME\":\"X\"}")); return true; } },
                             Ask = host => host.Ask("addon"), Body = "{\"NAME\":\"X\"}",
                             Handed = new[] { "{\"BUILD\":\"01.02.2026\",\"NAME\":\"Korvex Tools\",\"VERSION\":\"1.2.3\"}\n" },
                         },
                         new StatusCase
                         {
                             Name = "add-on information that is not JSON",
                             Functions = handed => new HostAddon.Table { GetAddonInfo = (ref IntPtr json) => { handed.Add(Exchange(ref json, "NAME=X")); return true; } },
                             Ask = host => host.Ask("addon"), Body = "{\"partial\":true}",
                             Handed = new[] { "\"NAME\":\"Korvex Tools\"" },
                         },
                         new StatusCase
                         {
                             Name = "localisation information replaced",
                             Functions = handed => new HostAddon.Table { GetLocalizationInfo = (ref IntPtr json) => { handed.Add(Exchange(ref json, "{\"CURRENT_LANGUAGE\":\"xx\"}")); return true; } },
                             Ask = host => host.Ask("localization"), Body = "{\"CURRENT_LANGUAGE\":\"xx\"}",
                             Handed = new[] { "{\"CURRENT_LANGUAGE\":\"cs-CZ\",\"LANGUAGES\":[{\"code\":\"en-US\",\"name\":\"English\"}," },
                         },
                         new StatusCase
                         {
                             Name = "texts reloaded for a new language, and back",
                             Functions = handed => new HostAddon.Table { Reload = () => handed.Add("reload " + CurrentLanguage()) },
                             Ask = host =>
                             {
                                 Answer changed = host.Ask("localization", "--data-binary", "de");
                                 Check.Equal(200, changed.Status, "German: " + changed.Raw);
                                 return host.Ask("localization", "--data-binary", "cs");
                             },
                             Body = "",
                             Handed = new[] { "reload de", "reload cs" },
                         },
                     })
            {
                var handed = new List<string>();
                using (var host = new HostAddon(c.Functions(handed)))
                {
                    host.Start();
                    Answer answer = c.Ask(host);
                    Check.Equal(200, answer.Status, c.Name + ": " + answer.Raw);
                    Check.Equal(c.Body, answer.Body.Trim(), c.Name + ": answer");
                }
                Check.Equal(c.Handed.Length, handed.Count, c.Name + ": calls " + string.Join("|", handed));
                for (int i = 0; i < handed.Count; ++i)
                    Check.Contains(c.Handed[i], handed[i], c.Name + ": handed");
            }
        }

        sealed class SelectCase
        {
            public string Name;
            public AddonNative.SetSelection Set;
            public string StatusText;
        }

        [Test]
        public static void SelectingFailsWithTheHostsReason()
        {
            foreach (var c in new[]
                     {
                         new SelectCase { Name = "no function", Set = null, StatusText = "Not supported" },
                         new SelectCase { Name = "host busy", Set = (ref IntPtr json) => Native.ThrowException("busy", 9), StatusText = "busy" },
                     })
            {
                var table = new HostAddon.Table
                {
                    GetSelection = (ref IntPtr json, bool reserved) => { Exchange(ref json, "{\"elements\":[]}"); return true; },
                    SetSelection = c.Set,
                };
                using (var host = new HostAddon(table))
                {
                    host.Start();
                    Answer answer = host.Ask("selection", "--data-binary", "{\"elements\":[\"W1\"]}");
                    Check.Equal(500, answer.Status, c.Name + ": " + answer.Raw);
                    Check.Contains(c.StatusText, answer.StatusLine + answer.Body, c.Name + ": reason");
                }
            }
        }
    }
}
