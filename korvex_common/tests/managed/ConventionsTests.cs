// What every export shares: reports instead of exceptions, system strings, string vectors,
// and the exported names themselves.
using System;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    // The test folder: the program-data root, the library's folder (with the localisation
    // database) and the configuration file live there.
    static class Setup
    {
        public const string LocalisationSql =
            "CREATE TABLE language (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, full_code TEXT, short_code TEXT, " +
            "display_name TEXT, windows_id integer, osx_id TEXT);" +
            "CREATE TABLE string (id integer NOT NULL PRIMARY KEY AUTOINCREMENT, key TEXT NOT NULL, language integer, " +
            "value TEXT NOT NULL, approved integer);" +
            "INSERT INTO language (full_code, short_code, display_name, windows_id, osx_id) VALUES " +
            "('en-US', 'en', 'English', 9, 'en'), ('cs-CZ', 'cs', 'Čeština', 5, 'cs'), " +
            "('de-DE', 'de', 'Deutsch', 7, 'de-DE');" +
            "INSERT INTO string (key, language, value, approved) VALUES " +
            "('STR_WARNING', 1, 'Warning', 1), ('STR_WARNING', 2, 'Varování', 1), ('STR_YES', 2, 'Ano', 1);";

        public static void Prepare()
        {
            string root = Fixture.Path("ProgramData"), module = Fixture.Path("module");
            Directory.CreateDirectory(root);
            Directory.CreateDirectory(module);
            Shim.Shim_SetProgramDataRoot(root);
            Shim.Shim_SetUserDataFolder(Fixture.Path("user"));
            Shim.Shim_SetModuleFolder(module);
            var made = Fixture.Execute("sqlite3", LocalisationSql, Path.Combine(module, "zentrak_loc.db"));
            if (made.ExitCode != 0)
                throw new InvalidOperationException("sqlite3: " + made.Error);
            File.WriteAllText(Fixture.Path("config.ini"), "[Zentrak]\nlang=cs-CZ\nplain=value\n", new UTF8Encoding(false));
            Native.Config_Initialize(Fixture.Path("config.ini"));
        }
    }

    [Group("Conventions")]
    static class ConventionsTests
    {
        [Test]
        public static void ExceptionTestReportsOnceWithItsBacktrace()
        {
            Native.ExceptionTest();
            var e = Check.Throws(Reports.ThrowAny, "ExceptionTest");
            Check.Equal("Test KXException", e.Message, "message");
            Check.StartsWith("Exception: Test KXException (0))\n [Backtrace]\n", e.Report, "report");
            Check.Equal(0, Reports.Count, "further reports");

            Reports.Unregister();
            try
            {
                Native.ExceptionTest();
                Check.Equal(0, Reports.Count, "reports without a callback");
            }
            finally
            {
                Reports.Register();
            }
        }

        [Test]
        public static void ThrowExceptionOutsideACallbackIsReportedWithItsCode()
        {
            var e = Check.Throws(() => Library.Call(() => Native.ThrowException("disk gone", 7)), "ThrowException");
            Check.Equal("disk gone", e.Message, "message");
            Check.StartsWith("Exception: disk gone (7)", e.Report, "report");
        }

        [Test]
        public static void NullHandlesAreReportedNotFollowed()
        {
            var cases = new[]
            {
                new { What = "Config_GetProperty", Call = (Action)(() => Native.Config_GetProperty(IntPtr.Zero, "a")), Message = "Null configuration handle" },
                new { What = "HTTPServer_IsRunning", Call = (Action)(() => Native.HTTPServer_IsRunning(IntPtr.Zero)), Message = "Null server handle" },
                new { What = "HTTPRequest_GetMethod", Call = (Action)(() => Native.HTTPRequest_GetMethod(IntPtr.Zero)), Message = "Null request handle" },
                new { What = "UndoableOperation_GetName", Call = (Action)(() => Native.UndoableOperation_GetName(IntPtr.Zero)), Message = "Null operation handle" },
                new { What = "OutputStream_Write", Call = (Action)(() => Native.OutputStream_Write(IntPtr.Zero, new byte[1], 0, 1)), Message = "Null output stream" },
                new { What = "StringVector_GetSize", Call = (Action)(() => Native.StringVector_GetSize(IntPtr.Zero)), Message = "Null string vector" },
                new { What = "ThrowException", Call = (Action)(() => Native.ThrowException(null, 1)), Message = "Null exception text" },
            };
            foreach (var c in cases)
                Check.Equal(c.Message, Check.Throws(() => Library.Call(c.Call), c.What).Message, c.What);
            // The shared release exports ignore null.
            Library.Call(() => { Native.Config_Delete(IntPtr.Zero); Native.HTTPServer_Delete(IntPtr.Zero); Native.OutputStream_Close(IntPtr.Zero); });
        }

        [Test]
        public static void StringVectorKeepsTextAndGivesEmptyItemsAsNull()
        {
            IntPtr vector = Shim.Shim_NewStringVector();
            try
            {
                string text = "Žluťoučký kůň 🐎";
                Library.Call(() => Native.StringVector_Append(vector, text));
                Shim.Shim_StringVectorAppendUtf8(vector, "");
                Library.Call(() => Native.StringVector_Append(vector, ""));
                Check.Equal(3L, Native.StringVector_GetSize(vector), "size counts empty items");
                var stored = new byte[64];
                int length = Shim.Shim_StringVectorItemUtf8(vector, 0, stored, stored.Length);
                Check.Equal(text, Encoding.UTF8.GetString(stored, 0, length), "stored as UTF-8");
                Check.Equal(text, Library.Call(() => Native.StringVector_Get(vector, 0)), "read back");
                Check.Equal(null, Library.Call(() => Native.StringVector_Get(vector, 1)), "empty item");
                Check.Equal(null, Library.Call(() => Native.StringVector_Get(vector, 2)), "empty text appended");
                Check.Equal("String vector index out of range",
                            Check.Throws(() => Library.Call(() => Native.StringVector_Get(vector, 3)), "index 3").Message, "index 3");
            }
            finally
            {
                Shim.Shim_DeleteStringVector(vector);
            }
        }

        // The exported names of the interface, each resolvable.
        static readonly string[] Exports =
        {
            "RegisterExceptionHandler", "ThrowException", "ExceptionTest", "StringVector_Append", "StringVector_Get",
            "StringVector_GetSize", "CompleteCallback_Int", "CompleteCallback_String", "CompleteCallback_Strings",
            "CompleteHTTPRequest", "CompleteHTTPRequestDelayed", "ProgressHTTPRequest", "HTTPServer_Create",
            "HTTPServer_Delete", "HTTPServer_StartServer", "HTTPServer_StopServer", "HTTPServer_IsRunning",
            "HTTPServer_GetPort", "HTTPServer_GetServerName", "HTTPServer_SetServerName",
            "HTTPServer_RegisterRequestHandler", "HTTPServer_UnregisterRequestHandler", "HTTPRequest_GetBody",
            "HTTPRequest_GetMethod", "HTTPRequest_GetURI", "HTTPRequest_IsShortRequest", "UndoableOperation_GetName",
            "UndoableOperation_PeformAndDelete", "Config_Initialize", "Config_Create", "Config_Delete",
            "Config_GetProperty", "Config_GetBoolProperty", "Config_SetProperty", "Config_GetSetting",
            "LocalizationManager_Get", "LocalizationManager_GetCode", "LocalizationManager_GetLanguagesCount",
            "LocalizationManager_GetLanguage", "LocalizationManager_GetLang", "LocalizationManager_GetLangFromWindows",
            "LocalizationManager_GetLangFromOSX", "LocalizationManager_ReloadLocalizations", "OutputStream_Write",
            "OutputStream_Flush", "OutputStream_Close",
        };

        [Test]
        public static void EveryExportIsAPlainCNameAndResolves()
        {
            var listed = Fixture.Execute("nm", null, "-D", "--defined-only",
                                         Path.Combine(Fixture.LibraryFolder, "libKorvex_Common.so"));
            Check.Equal(0, listed.ExitCode, "nm: " + listed.Error);
            var names = listed.Output.Split('\n').Select(line => line.Split(' ').Last()).ToHashSet();
            foreach (string name in Exports)
            {
                Check.True(names.Contains(name), "nm -D lists " + name);
                var method = typeof(Native).GetMethods().FirstOrDefault(m =>
                    (m.GetCustomAttribute<DllImportAttribute>()?.EntryPoint ?? m.Name) == name);
                Check.True(method != null, "declared: " + name);
                Marshal.Prelink(method);
            }
        }
    }
}
