// The flat interface as a managed host declares it. Wide text goes in as UTF-16
// (LPWStr), narrow text as UTF-8 (LPStr on this runtime); text the library owns comes
// back as IntPtr; system strings are marshalled as BStr, which frees them; bool is one byte.
using System;
using System.Runtime.InteropServices;

namespace Korvex.ManagedTests
{
    [StructLayout(LayoutKind.Sequential, Pack = 1, CharSet = CharSet.Unicode)]
    struct TLangInfo
    {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 3)] public string ShortCode;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 6)] public string FullCode;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 64)] public string DisplayName;
        public int WindowsId;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)] public string OsxId;
    }

    static class Native
    {
        const string Library = "Korvex_Common";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void ExceptionHandler(IntPtr message, int zero, IntPtr report);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void RequestHandler(IntPtr request, int completionId);

        public static string Utf8(IntPtr text) { return text == IntPtr.Zero ? null : Marshal.PtrToStringAnsi(text); }

        // ---- Conventions ----
        [DllImport(Library)] public static extern void RegisterExceptionHandler(ExceptionHandler handler);
        [DllImport(Library)] public static extern void ThrowException([MarshalAs(UnmanagedType.LPWStr)] string text, int code);
        [DllImport(Library)] public static extern void ExceptionTest();
        [DllImport(Library)] public static extern void StringVector_Append(IntPtr vector, [MarshalAs(UnmanagedType.LPWStr)] string text);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string StringVector_Get(IntPtr vector, int index);
        [DllImport(Library)] public static extern long StringVector_GetSize(IntPtr vector);

        // ---- Completions ----
        [DllImport(Library)] public static extern void CompleteCallback_Int(int id, int code);
        [DllImport(Library)] public static extern void CompleteCallback_String(int id, int code, [MarshalAs(UnmanagedType.LPWStr)] string text);
        [DllImport(Library)] public static extern void CompleteCallback_Strings(int id, int code, [MarshalAs(UnmanagedType.LPWStr)] string first, [MarshalAs(UnmanagedType.LPWStr)] string second);
        [DllImport(Library)] public static extern void CompleteHTTPRequest(int id, int status, byte[] body, int length, [MarshalAs(UnmanagedType.LPStr)] string contentType, [MarshalAs(UnmanagedType.LPStr)] string statusText);
        [DllImport(Library)] public static extern IntPtr CompleteHTTPRequestDelayed(int id, int status, [MarshalAs(UnmanagedType.LPStr)] string statusText);
        [DllImport(Library)] public static extern void ProgressHTTPRequest(int id, int numerator, int denominator, [MarshalAs(UnmanagedType.LPWStr)] string text);

        // ---- Server, requests, undoable operations ----
        [DllImport(Library)] public static extern IntPtr HTTPServer_Create([MarshalAs(UnmanagedType.LPStr)] string name);
        [DllImport(Library)] public static extern void HTTPServer_Delete(IntPtr server);
        [DllImport(Library)] public static extern void HTTPServer_StartServer(IntPtr server, int firstPort, int portRange);
        [DllImport(Library)] public static extern void HTTPServer_StopServer(IntPtr server);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool HTTPServer_IsRunning(IntPtr server);
        [DllImport(Library)] public static extern int HTTPServer_GetPort(IntPtr server);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string HTTPServer_GetServerName(IntPtr server);
        [DllImport(Library)] public static extern void HTTPServer_SetServerName(IntPtr server, [MarshalAs(UnmanagedType.LPStr)] string name);
        [DllImport(Library)] public static extern void HTTPServer_RegisterRequestHandler(IntPtr server, RequestHandler handler, [MarshalAs(UnmanagedType.LPWStr)] string pattern);
        [DllImport(Library)] public static extern void HTTPServer_UnregisterRequestHandler(IntPtr server, IntPtr handler, [MarshalAs(UnmanagedType.LPWStr)] string pattern);
        [DllImport(Library)] public static extern int HTTPRequest_GetBody(IntPtr request, byte[] buffer, int size);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string HTTPRequest_GetMethod(IntPtr request);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string HTTPRequest_GetURI(IntPtr request);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool HTTPRequest_IsShortRequest(IntPtr request);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string UndoableOperation_GetName(IntPtr operation);
        [DllImport(Library)] public static extern void UndoableOperation_PeformAndDelete(IntPtr operation);

        // ---- Configuration, localisation, streams ----
        [DllImport(Library)] public static extern void Config_Initialize([MarshalAs(UnmanagedType.LPWStr)] string path);
        [DllImport(Library)] public static extern IntPtr Config_Create();
        [DllImport(Library)] public static extern void Config_Delete(IntPtr config);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string Config_GetProperty(IntPtr config, [MarshalAs(UnmanagedType.LPWStr)] string key);
        [DllImport(Library, EntryPoint = "Config_GetProperty")] public static extern IntPtr Config_GetPropertyRaw(IntPtr config, [MarshalAs(UnmanagedType.LPWStr)] string key);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool Config_GetBoolProperty(IntPtr config, [MarshalAs(UnmanagedType.LPStr)] string key, [MarshalAs(UnmanagedType.U1)] bool defaultValue);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool Config_SetProperty(IntPtr config, [MarshalAs(UnmanagedType.LPWStr)] string key, [MarshalAs(UnmanagedType.LPWStr)] string value);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string Config_GetSetting(IntPtr config, int setting);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string LocalizationManager_Get(int code);
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.BStr)] public static extern string LocalizationManager_GetCode([MarshalAs(UnmanagedType.LPStr)] string key);
        [DllImport(Library)] public static extern int LocalizationManager_GetLanguagesCount();
        [DllImport(Library)] [return: MarshalAs(UnmanagedType.U1)] public static extern bool LocalizationManager_GetLanguage(ref TLangInfo language, int index);
        [DllImport(Library, EntryPoint = "LocalizationManager_GetLanguage")] [return: MarshalAs(UnmanagedType.U1)] public static extern bool LocalizationManager_GetLanguageRaw(byte[] language, int index);
        [DllImport(Library)] public static extern void LocalizationManager_GetLang(ref TLangInfo language, [MarshalAs(UnmanagedType.LPWStr)] string name);
        [DllImport(Library)] public static extern void LocalizationManager_GetLangFromWindows(ref TLangInfo language, int windowsId);
        [DllImport(Library)] public static extern void LocalizationManager_GetLangFromOSX(ref TLangInfo language, [MarshalAs(UnmanagedType.LPStr)] string osxId);
        [DllImport(Library)] public static extern void LocalizationManager_ReloadLocalizations([MarshalAs(UnmanagedType.U1)] bool onlyWhenChanged);
        [DllImport(Library)] public static extern void OutputStream_Write(IntPtr stream, byte[] buffer, int offset, int count);
        [DllImport(Library)] public static extern void OutputStream_Flush(IntPtr stream);
        [DllImport(Library)] public static extern void OutputStream_Close(IntPtr stream);
    }

    // The test-only native library beside the library.
    static class Shim
    {
        const string Library = "KorvexManagedShim";

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        public delegate void HostFunction();

        [DllImport(Library)] public static extern void Shim_UseTestClock(long startMicro);
        [DllImport(Library)] public static extern void Shim_AdvanceClock(long seconds);
        [DllImport(Library)] public static extern void Shim_SetProgramDataRoot([MarshalAs(UnmanagedType.LPWStr)] string folder);
        [DllImport(Library)] public static extern void Shim_SetUserDataFolder([MarshalAs(UnmanagedType.LPWStr)] string folder);
        [DllImport(Library)] public static extern void Shim_SetModuleFolder([MarshalAs(UnmanagedType.LPWStr)] string folder);
        [DllImport(Library)] public static extern IntPtr Shim_NewStringVector();
        [DllImport(Library)] public static extern void Shim_DeleteStringVector(IntPtr vector);
        [DllImport(Library)] public static extern void Shim_StringVectorAppendUtf8(IntPtr vector, [MarshalAs(UnmanagedType.LPStr)] string text);
        [DllImport(Library)] public static extern int Shim_StringVectorItemUtf8(IntPtr vector, int index, byte[] buffer, int size);
        [DllImport(Library)] public static extern int Shim_AccessToken(IntPtr addon, byte[] buffer, int size);
        [DllImport(Library)] public static extern int Shim_QueuedForMainThread(IntPtr addon);
        [DllImport(Library)] public static extern int Shim_AddonDeletionsUnderWay();
        [DllImport(Library)] public static extern int Shim_ShownRequestCount();
        [DllImport(Library)] public static extern int Shim_ShownRequestText(int index, int field, byte[] buffer, int units);
        [DllImport(Library)] public static extern void Shim_ResetUserInterface();
        [DllImport(Library)] public static extern IntPtr Shim_NewOperation([MarshalAs(UnmanagedType.LPWStr)] string name, [MarshalAs(UnmanagedType.U1)] bool fails);
        [DllImport(Library)] public static extern void Shim_DeleteOperation(IntPtr operation);
        [DllImport(Library)] public static extern int Shim_OperationCount(int field);
        [DllImport(Library)] public static extern void Shim_Empty();
        [DllImport(Library)] public static extern long Shim_HeapBytesInUse();
        [DllImport(Library)] public static extern int Shim_Run(int count, [MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPStr)] string[] arguments,
                                                               byte[] input, int inputLength, out IntPtr output, out int outputLength,
                                                               out IntPtr error, out int errorLength);
        [DllImport(Library)] public static extern int Shim_Start(int count, [MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPStr)] string[] arguments);
        [DllImport(Library)] public static extern void Shim_Stop(int pid);
        [DllImport(Library)] public static extern void Shim_Free(IntPtr bytes);
        [DllImport(Library)] public static extern int Shim_CaptureOutput([MarshalAs(UnmanagedType.LPStr)] string path);
        [DllImport(Library)] public static extern void Shim_RestoreOutput();
        [DllImport(Library)] public static extern void Shim_CallHost(HostFunction function);
    }
}
