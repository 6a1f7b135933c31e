// The configuration and localisation exports as a host uses them.
using System;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    [Group("Config")]
    static class ConfigTests
    {
        static T WithConfig<T>(Func<IntPtr, T> use)
        {
            IntPtr config = Native.Config_Create();
            Check.True(config != IntPtr.Zero, "Config_Create");
            try
            {
                return use(config);
            }
            finally
            {
                Native.Config_Delete(config);
            }
        }

        [Test]
        public static void SettingsZeroToSevenAndNoOther()
        {
            WithConfig(config =>
            {
                Check.True(Library.Call(() => Native.Config_GetSetting(config, 0)).EndsWith("Korvec.db"), "setting 0");
                Check.StartsWith(Fixture.Path("ProgramData"), Native.Config_GetSetting(config, 3), "setting 3");
                Check.Equal(Fixture.Path("module") + "/Korvex Tools.exe", Native.Config_GetSetting(config, 5), "setting 5");
                Check.Equal(Fixture.Path("module"), Native.Config_GetSetting(config, 6), "setting 6");
                for (int setting = 0; setting <= 7; ++setting)
                    Check.True(!string.IsNullOrEmpty(Library.Call(() => Native.Config_GetSetting(config, setting))),
                               "setting " + setting);
                foreach (int setting in new[] { 8, -1 })
                {
                    string result = "unset";
                    var e = Check.Throws(() => Library.Call(() => result = Native.Config_GetSetting(config, setting)),
                                         "setting " + setting);
                    Check.Equal("Setting property out of range", e.Message, "message");
                    Check.Equal(null, result, "result of setting " + setting);
                }
                return 0;
            });
        }

        [Test]
        public static void PropertiesRoundTripAsUtf16AndMissingKeysAreEmpty()
        {
            WithConfig(config =>
            {
                string text = "Žluťoučký 🐎";
                Check.True(Library.Call(() => Native.Config_SetProperty(config, "horse", text)), "first set");
                Check.Equal(text, Library.Call(() => Native.Config_GetProperty(config, "horse")), "same handle");
                Check.Equal(text, WithConfig(other => Native.Config_GetProperty(other, "HORSE")), "new handle, other case");
                Check.Contains("horse=" + text, File.ReadAllText(Fixture.Path("config.ini"), Encoding.UTF8), "file");
                string missing = Library.Call(() => Native.Config_GetProperty(config, "no such key"));
                Check.True(missing != null, "missing key is not null");
                Check.Equal("", missing, "missing key");
                return 0;
            });
        }

        [Test]
        public static void SystemStringLayoutIsWhatTheRuntimeFrees()
        {
            WithConfig(config =>
            {
                IntPtr raw = Native.Config_GetPropertyRaw(config, "plain");
                Check.True(raw != IntPtr.Zero, "result");
                Check.Equal(2 * "value".Length, Marshal.ReadInt32(raw, -4), "byte length in front");
                Check.Equal("value", Marshal.PtrToStringUni(raw, "value".Length), "units");
                Check.Equal((short)0, Marshal.ReadInt16(raw, 2 * "value".Length), "terminator");
                Marshal.FreeBSTR(raw);
                return 0;
            });
        }

        static long ResidentKilobytes() { return Memory.HeldKilobytes(); }

        [Test]
        public static void HundredThousandCallsKeepNothing()
        {
            WithConfig(config =>
            {
                Native.Config_SetProperty(config, "long", new string('x', 200));
                Action calls = () =>
                {
                    for (int i = 0; i < 100000; ++i)
                        Native.Config_GetProperty(config, "long");
                    GC.Collect();
                    GC.WaitForPendingFinalizers();
                };
                calls(); // the runtime's own growth first
                long before = ResidentKilobytes();
                calls();
                long growth = ResidentKilobytes() - before;
                Check.True(growth <= 1024, "resident memory grew by " + growth + " kB");
                return 0;
            });
        }

        [Test]
        public static void BooleansReadOnlyTheirWords()
        {
            WithConfig(config =>
            {
                var cases = new[]
                {
                    new { Value = "On", Default = false, Expected = true },
                    new { Value = "TRUE", Default = false, Expected = true },
                    new { Value = "1", Default = false, Expected = true },
                    new { Value = "off", Default = true, Expected = false },
                    new { Value = "0", Default = true, Expected = false },
                    new { Value = "maybe", Default = true, Expected = true },
                    new { Value = "maybe", Default = false, Expected = false },
                };
                foreach (var c in cases)
                {
                    Native.Config_SetProperty(config, "flag", c.Value);
                    Check.Equal(c.Expected, Library.Call(() => Native.Config_GetBoolProperty(config, "flag", c.Default)),
                                c.Value + " with default " + c.Default);
                }
                Check.True(Native.Config_GetBoolProperty(config, "absent flag", true), "absent key gives the default");
                return 0;
            });
        }

        [Test]
        public static void StoringTheStoredValueLeavesTheFileAlone()
        {
            WithConfig(config =>
            {
                Native.Config_SetProperty(config, "same", "kept");
                string file = Fixture.Path("config.ini");
                byte[] bytes = File.ReadAllBytes(file);
                File.SetLastWriteTimeUtc(file, new DateTime(2020, 1, 1, 0, 0, 0, DateTimeKind.Utc));
                Check.Equal(false, Library.Call(() => Native.Config_SetProperty(config, "same", "kept")), "result");
                Check.True(bytes.AsSpanEquals(File.ReadAllBytes(file)), "file bytes");
                Check.Equal(new DateTime(2020, 1, 1, 0, 0, 0, DateTimeKind.Utc), File.GetLastWriteTimeUtc(file), "file time");
                return 0;
            });
        }

        [Test]
        public static void EntriesThatWouldBreakTheFileAreRefused()
        {
            WithConfig(config =>
            {
                byte[] bytes = File.ReadAllBytes(Fixture.Path("config.ini"));
                bool result = true;
                var e = Check.Throws(() => Library.Call(() => result = Native.Config_SetProperty(config, "a", "x\ny")), "line break");
                Check.StartsWith("std::exception: Invalid configuration entry: ", e.Message, "message");
                Check.Equal(false, result, "result");
                // Blanks the file's reader would drop: refused, never stored trimmed.
                foreach (string padded in new[] { "  a  b  ", "\t" })
                {
                    var blanks = Check.Throws(
                        () => Library.Call(() => result = Native.Config_SetProperty(config, "a", padded)),
                        "blanks");
                    Check.StartsWith("std::exception: Invalid configuration entry: values must not begin or end " +
                                     "with a blank or a tab", blanks.Message, "message");
                    Check.Equal(false, result, "result");
                }
                Check.True(bytes.AsSpanEquals(File.ReadAllBytes(Fixture.Path("config.ini"))), "file unchanged");
                return 0;
            });
        }
    }

    [Group("Localization")]
    static class LocalizationTests
    {
        [Test]
        public static void LanguagesByIndexWithinTheListOnly()
        {
            int count = Library.Call(() => Native.LocalizationManager_GetLanguagesCount());
            Check.Equal(3, count, "languages");
            Check.Equal(214, Marshal.SizeOf(typeof(TLangInfo)), "record size");
            Check.Equal(146, (int)Marshal.OffsetOf(typeof(TLangInfo), "WindowsId"), "Windows id offset");
            Check.Equal(150, (int)Marshal.OffsetOf(typeof(TLangInfo), "OsxId"), "macOS id offset");

            var info = new TLangInfo();
            Check.True(Library.Call(() => Native.LocalizationManager_GetLanguage(ref info, 0)), "index 0");
            Check.Equal("en", info.ShortCode, "English first");
            Check.True(Native.LocalizationManager_GetLanguage(ref info, 1), "index 1");
            Check.Equal("cs-CZ", info.FullCode, "full code");
            Check.Equal("Čeština", info.DisplayName, "display name");
            Check.Equal(5, info.WindowsId, "Windows id");
            Check.Equal("cs", info.OsxId, "macOS id");

            foreach (int index in new[] { -1, count })
            {
                var untouched = new byte[214];
                for (int i = 0; i < untouched.Length; ++i)
                    untouched[i] = 0x5A;
                Check.Equal(false, Library.Call(() => Native.LocalizationManager_GetLanguageRaw(untouched, index)), "index " + index);
                Check.True(Array.TrueForAll(untouched, b => b == 0x5A), "record unchanged for index " + index);
            }
        }

        [Test]
        public static void LanguagesByNameWindowsAndMacIdsFallBackToTheCurrent()
        {
            var info = new TLangInfo();
            Library.Call(() => Native.LocalizationManager_GetLang(ref info, null));
            Check.Equal("cs-CZ", info.FullCode, "null: the current (configured) language");
            var cases = new[]
            {
                new { Find = (Action)(() => Native.LocalizationManager_GetLang(ref info, "de")), Expected = "de-DE", What = "short code" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLang(ref info, "en-US")), Expected = "en-US", What = "full code" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLang(ref info, "xx")), Expected = "cs-CZ", What = "unknown name" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLangFromWindows(ref info, 7)), Expected = "de-DE", What = "Windows id" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLangFromWindows(ref info, 999)), Expected = "cs-CZ", What = "unknown Windows id" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLangFromOSX(ref info, "de-DE")), Expected = "de-DE", What = "macOS id" },
                new { Find = (Action)(() => Native.LocalizationManager_GetLangFromOSX(ref info, "zz")), Expected = "cs-CZ", What = "unknown macOS id" },
            };
            foreach (var c in cases)
            {
                info = new TLangInfo();
                Library.Call(c.Find);
                Check.Equal(c.Expected, info.FullCode, c.What);
            }
        }

        [Test]
        public static void TextsOfTheCurrentLanguageAndUnknownKeysAsThemselves()
        {
            Check.Equal("Varování", Library.Call(() => Native.LocalizationManager_GetCode("STR_WARNING")), "known key");
            Check.Equal("no.such.key", Library.Call(() => Native.LocalizationManager_GetCode("no.such.key")), "unknown key");
            Library.Call(() => Native.LocalizationManager_ReloadLocalizations(false));
            Check.Equal("Ano", Library.Call(() => Native.LocalizationManager_GetCode("STR_YES")), "after a reload");
            Check.Equal("Localized string code out of range",
                        Check.Throws(() => Library.Call(() => Native.LocalizationManager_Get(-1)), "code -1").Message, "code -1");
        }
    }

    static class Bytes
    {
        public static bool AsSpanEquals(this byte[] first, byte[] second)
        {
            if (first.Length != second.Length)
                return false;
            for (int i = 0; i < first.Length; ++i)
                if (first[i] != second[i])
                    return false;
            return true;
        }
    }
}
