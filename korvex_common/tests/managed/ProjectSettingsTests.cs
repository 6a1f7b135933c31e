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
            public int Code;
            public string Expected;
        }

        [Test]
        public static void PropertiesAreTheHostsAndAChangeIsSavedOnce()
        {
            foreach (var c in new[]
                     {
                         new LoadCase { Name = "loaded", Code = 0, Expected = "{\"a\":\"1\",\"b\":\"x\"}" },
                         new LoadCase { Name = "load failed", Code = 3, Expected = "{}" },
                     })
            {
                var loads = new List<int>();
                var saves = new List<string>();
                Install(id => { loads.Add(id); Native.CompleteCallback_String(id, c.Code, "{\"a\":\"1\",\"b\":\"x\"}"); },
                        (json, id) => { saves.Add(id + " " + Marshal.PtrToStringUni(json)); Native.CompleteCallback_Int(id, 0); });
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    host.Start();
                    Answer read = host.Ask("properties");
                    Check.Equal(200, read.Status, c.Name + ": " + read.Raw);
                    Check.Equal(c.Expected, read.Body.Trim(), c.Name + ": properties");
                    Check.Equal(0, saves.Count, c.Name + ": reading saves nothing");
                    Answer written = host.Ask("properties", "--data-binary", "{\"c\":\"2\"}");
                    Check.Equal(200, written.Status, c.Name + ": " + written.Raw);
                }
                Check.Equal(1, saves.Count, c.Name + ": one save");
                string[] save = saves[0].Split(new[] { ' ' }, 2);
                Check.True(int.Parse(save[0]) > loads[loads.Count - 1], c.Name + ": a fresh id: " + saves[0] + " after " + loads[loads.Count - 1]);
                Check.Equal(c.Code == 0 ? "{\"a\":\"1\",\"b\":\"x\",\"c\":\"2\"}" : "{\"c\":\"2\"}", save[1], c.Name + ": saved");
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
            Check.Equal("1.5 -2 3.25", string.Join(" ", point), "point");
            Install(null, null);
            point = new double[] { 9, 9, 9 };
            Check.Equal(false, SettingsNative.Shim_ProjectBasePoint(point), "answer without a function");
            Check.Equal("0 0 0", string.Join(" ", point), "point without a function");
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
