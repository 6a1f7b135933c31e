// Text as a managed host may hand it: a .NET string can hold a lone surrogate, which has no
// UTF-8 form. Every export refuses such text with a report and its failure value, and
// nothing is stored or written from it; keys that are not ASCII come back as themselves.
using System;
using System.IO;

namespace Korvex.ManagedTests
{
    [Group("Config")]
    static class ConfigTextTests
    {
        [Test]
        public static void SettingsSurviveTextWithoutAUtf8Form()
        {
            IntPtr config = Native.Config_Create();
            try
            {
                Native.Config_SetProperty(config, "survivor", "kept");
                string file = Fixture.Path("config.ini");
                byte[] before = File.ReadAllBytes(file);
                var cases = new[]
                {
                    new { Key = "survivor", Value = "a\uD800b", Message = "Invalid UTF-16 value" },
                    new { Key = "survivor", Value = "x\uD83D", Message = "Invalid UTF-16 value" },
                    new { Key = "k\uDC00", Value = "v", Message = "Invalid UTF-16 key" },
                };
                foreach (var c in cases)
                {
                    bool result = true;
                    var e = Check.Throws(() => Library.Call(() => result = Native.Config_SetProperty(config, c.Key, c.Value)),
                                         c.Key + "=" + c.Value);
                    Check.Equal(c.Message, e.Message, "message");
                    Check.Equal(false, result, "result");
                    Check.True(before.AsSpanEquals(File.ReadAllBytes(file)), "file unchanged by " + c.Message);
                }
                IntPtr fresh = Native.Config_Create();
                Check.Equal("kept", Library.Call(() => Native.Config_GetProperty(fresh, "survivor")), "a new handle reads the key");
                Native.Config_Delete(fresh);
                Check.True(Library.Call(() => Native.Config_SetProperty(config, "survivor", "h\uD83D\uDC0E")), "a pair in order");
            }
            finally
            {
                Native.Config_Delete(config);
            }
        }
    }

    [Group("Localization")]
    static class LocalizationTextTests
    {
        [Test]
        public static void KeysThatAreNotAsciiAnswerThemselves()
        {
            foreach (string key in new[] { "hm.klíč", "žádný.klíč 🐎" })
                Check.Equal(key, Library.Call(() => Native.LocalizationManager_GetCode(key)), key);
        }
    }

    [Group("UserData")]
    static class UserDataTextTests
    {
        [Test]
        public static void NamesAndValuesWithoutAUtf8FormAreRefused()
        {
            IntPtr userData = Flat.KorvexUserData_Create();
            IntPtr ifc = Flat.IFCUserData_Create();
            try
            {
                IntPtr properties = Flat.KorvexUserData_GetProperties(userData);
                bool stored = true;
                var e = Check.Throws(() => Library.Call(() => stored = Flat.KorvexXMLProperties_SetUniquePropertyValue(properties, "x", "x\uD800y")),
                                     "unique property value");
                Check.Equal("Invalid UTF-16 text", e.Message, "message");
                Check.Equal(false, stored, "result");
                Check.Equal(false, Flat.KorvexXMLProperties_HasUniquePropertyValue(properties, "x"), "nothing stored");

                IntPtr set = new IntPtr(1);
                e = Check.Throws(() => Library.Call(() => set = Flat.IFCUserData_GetPropertySetByName(ifc, "Pset_\uD83D")),
                                 "property set name");
                Check.Equal("Invalid UTF-16 text", e.Message, "message");
                Check.Equal(IntPtr.Zero, set, "result");
                Check.Equal(0, Flat.IFCUserData_GetPropertySetsCount(ifc), "no set made");
            }
            finally
            {
                Flat.IFCUserData_Delete(ifc);
                Flat.KorvexUserData_Delete(userData);
            }
        }
    }
}
