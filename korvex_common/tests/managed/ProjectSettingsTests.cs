// Project settings kept by the managed host: loaded through its load function on first
// read, saved through its save function when let go after a change, answered later through
// completions from any thread. Its own group: the functions stay installed for the process.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    static class SettingsNative
    {
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Load(int id);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Save(IntPtr json, int id);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool BasePoint(IntPtr xyz);

        [DllImport("Korvex_Common")] public static extern void InitProjectSettings(Load load, Save save, BasePoint basePoint);
        [DllImport("KorvexManagedShim")] public static extern int Shim_ReadProjectSetting([MarshalAs(UnmanagedType.LPStr)] string name, byte[] buffer, int units);
        [DllImport("KorvexManagedShim")] [return: MarshalAs(UnmanagedType.U1)] public static extern bool Shim_ProjectBasePoint(double[] xyz);

        public static string Read(string name)
        {
            var buffer = new byte[512];
            int units = Shim_ReadProjectSetting(name, buffer, buffer.Length / 2);
            return Encoding.Unicode.GetString(buffer, 0, units * 2);
        }
    }

    [Group("ProjectSettings")]
    static class ProjectSettingsTests
    {
        static void Install(SettingsNative.Load load, SettingsNative.Save save, SettingsNative.BasePoint basePoint = null)
        {
            Library.Call(() => SettingsNative.InitProjectSettings(Alive.Keep(load), Alive.Keep(save), Alive.Keep(basePoint)));
        }

        [Test]
        public static void EveryExportResolves()
        {
            Marshal.PrelinkAll(typeof(SettingsNative));
        }

        sealed class LoadCase
        {
            public string Name;
            public int Code;        // the load's answer
            public string Loaded;   // the load's text
            public int SaveCode;    // the save's answer
            public string Read;     // what the page reads; null: the read fails with Reason
            public int Posted;      // the status of a post
            public string Reason;   // a part of a refused post's answer
            public string Saved;    // what the host is asked to save; null: nothing
        }

        // The page sees the settings the host loaded and a post saves all of them, those the
        // settings cannot hold (a name with a blank, an array, a control character) as the
        // host gave them. Settings that did not load are neither read as none nor changed (the
        // read and the post are refused with the reason, nothing saved), and a save the host
        // refuses is the post's failure.
        [Test]
        public static void PropertiesAreTheHostsAndAChangeIsSavedOnce()
        {
            const string Loaded = "{\"a\":\"1\",\"b\":\"x\"}";
            foreach (var c in new[]
                     {
                         new LoadCase { Name = "loaded", Loaded = Loaded, Read = Loaded, Posted = 200, Saved = "{\"a\":\"1\",\"b\":\"x\",\"c\":\"2\"}" },
                         new LoadCase { Name = "members the settings cannot hold", Loaded = "{\"a\":\"1\",\"Plot no\":\"7\",\"list\":[1,{\"k\":2}],\"bell\":\"x\\u0007\"}",
                                        Read = "{\"a\":\"1\"}", Posted = 200,
                                        Saved = "{\"Plot no\":\"7\",\"a\":\"1\",\"bell\":\"x\\u0007\",\"c\":\"2\",\"list\":[1,{\"k\":2}]}" },
                         new LoadCase { Name = "load failed", Code = 3, Loaded = Loaded, Posted = 500, Reason = "the host answered 3" },
                         new LoadCase { Name = "no JSON", Loaded = "{\"a\":", Posted = 500, Reason = "no JSON object" },
                         new LoadCase { Name = "no object", Loaded = "[\"a\"]", Posted = 500, Reason = "no JSON object" },
                         new LoadCase { Name = "save refused", Loaded = Loaded, SaveCode = 5, Read = Loaded, Posted = 500,
                                        Reason = "The host did not save the project settings (5)", Saved = "{\"a\":\"1\",\"b\":\"x\",\"c\":\"2\"}" },
                     })
            {
                var loads = new List<int>();
                var saves = new List<string>();
                Install(id => { loads.Add(id); Native.CompleteCallback_String(id, c.Code, c.Loaded); },
                        (json, id) => { saves.Add(id + " " + Marshal.PtrToStringUni(json)); Native.CompleteCallback_Int(id, c.SaveCode); });
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    host.Start();
                    Answer read = host.Ask("properties");
                    Check.Equal(c.Read != null ? 200 : 500, read.Status, c.Name + ": " + read.Raw);
                    if (c.Read != null)
                        Check.Equal(c.Read, read.Body.Trim(), c.Name + ": properties");
                    else
                        Check.True(read.Body.Contains(c.Reason), c.Name + ": " + read.Raw);
                    Check.Equal(0, saves.Count, c.Name + ": reading saves nothing");
                    Answer written = host.Ask("properties", "--data-binary", "{\"c\":\"2\"}");
                    Check.Equal(c.Posted, written.Status, c.Name + ": " + written.Raw);
                    if (c.Reason != null)
                        Check.True(written.Body.Contains(c.Reason), c.Name + ": " + written.Raw);
                    Check.Equal(c.Saved == null ? 0 : 1, saves.Count, c.Name + ": saves while posting");
                }
                Check.Equal(c.Saved == null ? 0 : 1, saves.Count, c.Name + ": saves");
                if (c.Saved == null)
                    continue;
                string[] save = saves[0].Split(new[] { ' ' }, 2);
                Check.True(int.Parse(save[0]) > loads[loads.Count - 1], c.Name + ": a fresh id: " + saves[0] + " after " + loads[loads.Count - 1]);
                Check.Equal(c.Saved, save[1], c.Name + ": saved");
            }
        }

        [Test]
        public static void WithoutASaveFunctionAChangeIsNotSaved()
        {
            Install(id => Native.CompleteCallback_String(id, 0, "{\"a\":\"1\"}"), null);
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                host.Start();
                Answer written = host.Ask("properties", "--data-binary", "{\"c\":\"2\"}");
                Check.Equal(200, written.Status, written.Raw);
                Check.Equal("{\"a\":\"1\"}", host.Ask("properties").Body.Trim(), "properties the host has");
            }
        }

        [Test]
        public static void ACompletionFromAnotherThreadEndsAWaitOnTheMainThread()
        {
            long completedAt = 0;
            var clock = Stopwatch.StartNew();
            Install(id => Task.Run(() =>
            {
                Thread.Sleep(30);
                Interlocked.Exchange(ref completedAt, clock.ElapsedTicks);
                Native.CompleteCallback_String(id, 0, "{\"late\":\"yes\"}");
            }), null);
            Check.Equal("yes", SettingsNative.Read("late"), "the completed load");
            double ms = (clock.ElapsedTicks - Interlocked.Read(ref completedAt)) * 1000.0 / Stopwatch.Frequency;
            Console.WriteLine("  the wait ended {0:F1} ms after the completion", ms);
        }

        [Test]
        public static void TheBasePointIsTheHostsAnswer()
        {
            Install(null, null, xyz =>
            {
                Marshal.Copy(new[] { 1.5, -2.0, 3.25 }, 0, xyz, 3);
                return true;
            });
            var point = new double[] { 9, 9, 9 };
            Check.Equal(true, SettingsNative.Shim_ProjectBasePoint(point), "answer");
            Check.Equal("1.5 -2 3.25", Invariant.Numbers(point), "point");
            Install(null, null);
            point = new double[] { 9, 9, 9 };
            Check.Equal(false, SettingsNative.Shim_ProjectBasePoint(point), "answer without a function");
            Check.Equal("0 0 0", Invariant.Numbers(point), "point without a function");
        }

        [Test]
        public static void DeletingTheAddonEndsASaveTheHostNeverAnswers()
        {
            int saveId = 0;
            Install(id => Native.CompleteCallback_String(id, 0, "{}"), (json, id) => Volatile.Write(ref saveId, id));
            var host = new HostAddon(new HostAddon.Table { HostCallsOnWorkers = true });
            host.Start();
            Task<Answer> asked = host.Send("properties", "--data-binary", "{\"c\":\"2\"}");
            for (int i = 0; i < 3000 && Volatile.Read(ref saveId) == 0; ++i)
                Thread.Sleep(10);
            Check.True(saveId != 0, "save asked");
            Check.True(Task.Run(() => host.Dispose()).Wait(30000), "deletion returned");
            Check.True(asked.Wait(30000), "the request ended");
            // The save is over: its id is no longer pending.
            Library.Call(() => Native.CompleteCallback_Int(saveId, 0));
            Install(null, null);
        }
    }
}
