// What element records and IFC user data cost a managed host: ns per WallInfo_GetAttributes,
// per IFCUserDataValue_GetAsString (system string made and freed by the marshaller) and per
// wall callback filling its attributes, placement and quantities, each against a plain
// P/Invoke of an empty function, in the same run.
//   mono --optimize=all ManagedElementBench.exe [calls]
using System;
using System.Runtime.InteropServices;
using Korvex.ManagedTests;

static class Native
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)] public delegate void Fill(int flags, IntPtr record);

    [DllImport("KorvexManagedShim")] public static extern void Shim_Empty();
    [DllImport("KorvexManagedShim")] public static extern IntPtr Shim_NewRecord(int type, [MarshalAs(UnmanagedType.LPStr)] string id);
    [DllImport("KorvexManagedShim")] public static extern void Shim_DeleteRecord(IntPtr record);
    [DllImport("KorvexManagedShim")] public static extern void Shim_FillRecord(int type, Fill fill);
    [DllImport("Korvex_Common")] public static extern void WallInfo_GetAttributes(IntPtr record, ref TWallAttributes attributes);
    [DllImport("Korvex_Common")] public static extern void WallInfo_SetAttributes(IntPtr record, ref TWallAttributes attributes);
    [DllImport("Korvex_Common")] public static extern void WallInfo_SetPlacement(IntPtr record, ref TWallPlacement placement);
    [DllImport("Korvex_Common")] public static extern void WallInfo_SetQuantities(IntPtr record, ref TWallQuantities quantities);
    [DllImport("Korvex_Common")] public static extern IntPtr IFCUserData_Create();
    [DllImport("Korvex_Common")] public static extern void IFCUserData_Delete(IntPtr ifc);
    [DllImport("Korvex_Common")] public static extern IntPtr IFCUserData_GetPropertySetByName(IntPtr ifc, [MarshalAs(UnmanagedType.LPWStr)] string name);
    [DllImport("Korvex_Common")] public static extern void IFCUserDataPropertySet_Delete(IntPtr set);
    [DllImport("Korvex_Common")] public static extern IntPtr IFCUserDataPropertySet_GetPropertyByName(IntPtr set, [MarshalAs(UnmanagedType.LPWStr)] string name);
    [DllImport("Korvex_Common")] public static extern void IFCUserDataProperty_Delete(IntPtr property);
    [DllImport("Korvex_Common")] public static extern IntPtr IFCUserDataProperty_GetValue(IntPtr property, int index, int column);
    [DllImport("Korvex_Common")] public static extern void IFCUserDataValue_Delete(IntPtr value);
    [DllImport("Korvex_Common")] [return: MarshalAs(UnmanagedType.U1)] public static extern bool IFCUserDataValue_SetValue(IntPtr value, [MarshalAs(UnmanagedType.LPWStr)] string text);
    [DllImport("Korvex_Common")] [return: MarshalAs(UnmanagedType.BStr)] public static extern string IFCUserDataValue_GetAsString(IntPtr value);
}

static class ElementBench
{
    static int s_filled;

    // What a host's wall getter does: its three structures, filled and set.
    static readonly Native.Fill FillWall = (flags, record) =>
    {
        var attributes = new TWallAttributes { contour_pen = TStringId.Of("3"), wall_type = 2, has_doors = 1 };
        attributes.structure = new TStructureRef { structure_type = 1, id = TStringId.Of("17") };
        var placement = new TWallPlacement { end_x = 5, height = 3, thickness = 0.3 };
        var quantities = new TWallQuantities { area = 15, perimeter = 10.6 };
        Native.WallInfo_SetAttributes(record, ref attributes);
        Native.WallInfo_SetPlacement(record, ref placement);
        Native.WallInfo_SetQuantities(record, ref quantities);
        ++s_filled;
    };

    static double Time(string name, int calls, Action<int> body) { return BenchTiming.Time(name, 44, calls, body); }

    static int Main(string[] arguments)
    {
        int calls = arguments.Length > 0 ? int.Parse(arguments[0]) : 2000000;
        IntPtr wall = Native.Shim_NewRecord(1, "W1");
        IntPtr ifc = Native.IFCUserData_Create();
        IntPtr set = Native.IFCUserData_GetPropertySetByName(ifc, "Pset_WallCommon");
        IntPtr property = Native.IFCUserDataPropertySet_GetPropertyByName(set, "Reference");
        IntPtr value = Native.IFCUserDataProperty_GetValue(property, 0, 0);
        Native.IFCUserDataValue_SetValue(value, "Outer wall, 300 mm");
        var attributes = new TWallAttributes();

        double empty = Time("empty P/Invoke (shim)", calls, n => { for (int i = 0; i < n; ++i) Native.Shim_Empty(); });
        double get = Time("WallInfo_GetAttributes (216 bytes)", calls,
                          n => { for (int i = 0; i < n; ++i) Native.WallInfo_GetAttributes(wall, ref attributes); });
        double text = Time("IFCUserDataValue_GetAsString (BSTR)", calls / 4,
                           n => { for (int i = 0; i < n; ++i) Native.IFCUserDataValue_GetAsString(value); });
        double fill = Time("wall callback filling three structures", calls / 4,
                           n => { for (int i = 0; i < n; ++i) Native.Shim_FillRecord(1, FillWall); });

        Console.WriteLine("ratios to the empty P/Invoke: GetAttributes {0:F2}, GetAsString {1:F2}, wall callback {2:F2}",
                          get / empty, text / empty, fill / empty);
        Native.IFCUserDataValue_Delete(value);
        Native.IFCUserDataProperty_Delete(property);
        Native.IFCUserDataPropertySet_Delete(set);
        Native.IFCUserData_Delete(ifc);
        Native.Shim_DeleteRecord(wall);
        return s_filled > 0 && attributes.wall_type == 0 ? 0 : 1;
    }
}
