// What a call across the flat interface costs a managed host: ns per call of
// HTTPServer_IsRunning, of Config_GetProperty (system string made and freed by the
// marshaller), of a host callback made through the library's helper, of the add-on's
// AddonBase_SelectionChanged (the status handler's state marked and its waiters woken) and
// of AddonBase_ShowWarning answered by the host's warning callback, each against a plain
// P/Invoke of an empty function, in the same run.
//   mono --optimize=all ManagedBench.exe [calls]
using System;
using System.IO;
using System.Runtime.InteropServices;

static class Native
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void HostFunction();

    [DllImport("KorvexManagedShim")] public static extern void Shim_Empty();
    [DllImport("KorvexManagedShim")] public static extern void Shim_CallHost(HostFunction function);
    [DllImport("KorvexManagedShim")] public static extern void Shim_SetProgramDataRoot([MarshalAs(UnmanagedType.LPWStr)] string folder);
    [DllImport("Korvex_Common")] public static extern IntPtr HTTPServer_Create([MarshalAs(UnmanagedType.LPStr)] string name);
    [DllImport("Korvex_Common")] public static extern void HTTPServer_Delete(IntPtr server);
    [DllImport("Korvex_Common")] [return: MarshalAs(UnmanagedType.U1)] public static extern bool HTTPServer_IsRunning(IntPtr server);
    [DllImport("Korvex_Common")] public static extern void Config_Initialize([MarshalAs(UnmanagedType.LPWStr)] string path);
    [DllImport("Korvex_Common")] public static extern IntPtr Config_Create();
    [DllImport("Korvex_Common")] public static extern void Config_Delete(IntPtr config);
    [DllImport("Korvex_Common")] [return: MarshalAs(UnmanagedType.BStr)] public static extern string Config_GetProperty(IntPtr config, [MarshalAs(UnmanagedType.LPWStr)] string key);

    [StructLayout(LayoutKind.Sequential, Pack = 4)]
    public struct KXVersion
    {
        public int Major, Minor, Build;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 16)] public byte[] Date;
    }
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)] [return: MarshalAs(UnmanagedType.U1)] public delegate bool Warning(IntPtr message);
    [DllImport("Korvex_Common")] public static extern IntPtr AddonBase_Create([MarshalAs(UnmanagedType.U1)] bool runHostCallsOnMainThread, [MarshalAs(UnmanagedType.U1)] bool runFileOperationsOnMainThread,
        int itemCheckPeriodSeconds, ref KXVersion version, IntPtr processCompleted, IntPtr credentials, IntPtr processDirectory, IntPtr customMessage, IntPtr addonFinished,
        IntPtr newProgressWindow, IntPtr showApproval, IntPtr showAlert, Warning showWarning, IntPtr pump, IntPtr executeUndoable);
    [DllImport("Korvex_Common")] public static extern void AddonBase_Delete(IntPtr addon);
    [DllImport("Korvex_Common")] public static extern void AddonBase_InitAddon(IntPtr addon, IntPtr mainWindow, [MarshalAs(UnmanagedType.LPStr)] string software, [MarshalAs(UnmanagedType.LPStr)] string brand, [MarshalAs(UnmanagedType.LPStr)] string serverAddress, [MarshalAs(UnmanagedType.U1)] bool hideOnClose);
    [DllImport("Korvex_Common")] public static extern void AddonBase_SelectionChanged(IntPtr addon);
    [DllImport("Korvex_Common")] public static extern void AddonBase_ShowWarning(IntPtr addon, [MarshalAs(UnmanagedType.LPWStr)] string message);
}

static class ManagedBench
{
    static int s_calls;
    static readonly Native.HostFunction Callback = () => ++s_calls;
    static readonly Native.Warning Warning = message => ++s_calls > 0;

    static double Time(string name, int calls, Action<int> body) { return BenchTiming.Time(name, 40, calls, body); }

    static int Main(string[] arguments)
    {
        int calls = arguments.Length > 0 ? int.Parse(arguments[0]) : 2000000;
        string folder = Path.Combine(Path.GetTempPath(), "korvex-bench-" + Guid.NewGuid().ToString("N"));
        Directory.CreateDirectory(folder);
        try
        {
            Native.Shim_SetProgramDataRoot(folder);
            File.WriteAllText(Path.Combine(folder, "config.ini"), "[Zentrak]\nkey=a value of some length\n");
            Native.Config_Initialize(Path.Combine(folder, "config.ini"));
            IntPtr server = Native.HTTPServer_Create("bench");
            IntPtr config = Native.Config_Create();

            double empty = Time("empty P/Invoke (shim)", calls, n => { for (int i = 0; i < n; ++i) Native.Shim_Empty(); });
            double running = Time("HTTPServer_IsRunning", calls, n => { for (int i = 0; i < n; ++i) Native.HTTPServer_IsRunning(server); });
            double property = Time("Config_GetProperty (BSTR made, freed)", calls / 4,
                                   n => { for (int i = 0; i < n; ++i) Native.Config_GetProperty(config, "key"); });
            double callback = Time("host callback through the helper", calls, n => { for (int i = 0; i < n; ++i) Native.Shim_CallHost(Callback); });

            var version = new Native.KXVersion { Major = 1, Minor = 2, Build = 3, Date = new byte[16] };
            IntPtr addon = Native.AddonBase_Create(false, false, 0, ref version, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, IntPtr.Zero,
                                                   IntPtr.Zero, IntPtr.Zero, IntPtr.Zero, Warning, IntPtr.Zero, IntPtr.Zero);
            // Its status handler is what a selection change reaches.
            Native.AddonBase_InitAddon(addon, IntPtr.Zero, "archicad", null, null, false);
            double selection = Time("AddonBase_SelectionChanged", calls,
                                    n => { for (int i = 0; i < n; ++i) Native.AddonBase_SelectionChanged(addon); });
            double warning = Time("AddonBase_ShowWarning (host answers)", calls / 4,
                                  n => { for (int i = 0; i < n; ++i) Native.AddonBase_ShowWarning(addon, "Careful"); });

            Console.WriteLine("ratios to the empty P/Invoke: IsRunning {0:F2}, GetProperty {1:F2}, callback {2:F2}, " +
                              "SelectionChanged {3:F2}, ShowWarning {4:F2}",
                              running / empty, property / empty, callback / empty, selection / empty, warning / empty);
            Native.AddonBase_Delete(addon);
            Native.Config_Delete(config);
            Native.HTTPServer_Delete(server);
            return s_calls > 0 ? 0 : 1;
        }
        finally
        {
            Directory.Delete(folder, true);
        }
    }
}
