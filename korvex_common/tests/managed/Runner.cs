// The managed host of the flat interface tests: a C# program that calls the library by
// P/Invoke as a host add-on does. Tests are static methods marked [Test] in classes
// marked [Group]; the program runs the groups named on its command line (all without
// one) and exits with 1 when a check failed.
//   mono KorvexManagedTests.exe [Group ...]
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Globalization;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;
using System.Text;

namespace Korvex.ManagedTests
{
    [AttributeUsage(AttributeTargets.Class)]
    sealed class GroupAttribute : Attribute
    {
        public readonly string Name;
        public GroupAttribute(string name) { Name = name; }
    }

    [AttributeUsage(AttributeTargets.Method)]
    sealed class TestAttribute : Attribute { }

    sealed class CheckFailed : Exception
    {
        public CheckFailed(string message) : base(message) { }
    }

    // The checks of the tests: each throws CheckFailed, which ends the test.
    static class Check
    {
        public static void True(bool condition, string what)
        {
            if (!condition)
                throw new CheckFailed(what);
        }

        public static void Equal<T>(T expected, T actual, string what)
        {
            if (!EqualityComparer<T>.Default.Equals(expected, actual))
                throw new CheckFailed(what + ": expected <" + expected + "> but was <" + actual + ">");
        }

        public static void StartsWith(string prefix, string actual, string what)
        {
            if (actual == null || !actual.StartsWith(prefix, StringComparison.Ordinal))
                throw new CheckFailed(what + ": expected a text starting <" + prefix + "> but was <" + actual + ">");
        }

        public static void Contains(string part, string actual, string what)
        {
            if (actual == null || actual.IndexOf(part, StringComparison.Ordinal) < 0)
                throw new CheckFailed(what + ": expected a text containing <" + part + "> but was <" + actual + ">");
        }

        // The call ends with the library's report as a KorvexException.
        public static KorvexException Throws(Action call, string what)
        {
            try
            {
                call();
            }
            catch (KorvexException e)
            {
                return e;
            }
            throw new CheckFailed(what + ": no exception");
        }
    }

    // Numbers as the tests expect them in any locale of the machine.
    static class Invariant
    {
        public static string Numbers(IEnumerable<double> values)
        {
            return string.Join(" ", values.Select(value => value.ToString(CultureInfo.InvariantCulture)));
        }
    }

    // A failure the library reported through the exception callback.
    sealed class KorvexException : Exception
    {
        public readonly string Report;
        public KorvexException(string message, string report) : base(message) { Report = report; }
    }

    // The reports of the library's exception callback, registered once for the process.
    static class Reports
    {
        sealed class Entry
        {
            public string Message;
            public int Zero;
            public string Text;
        }

        static readonly object Lock = new object();
        static readonly List<Entry> Received = new List<Entry>();
        // Kept in a static field: the library calls it for the life of the process.
        static readonly Native.ExceptionHandler Handler = OnReport;

        static void OnReport(IntPtr message, int zero, IntPtr text)
        {
            try
            {
                var entry = new Entry { Message = Native.Utf8(message), Zero = zero, Text = Marshal.PtrToStringUni(text) };
                lock (Lock)
                    Received.Add(entry);
            }
            catch (Exception e)
            {
                Console.Error.WriteLine("exception callback failed: " + e);
            }
        }

        public static void Register() { Native.RegisterExceptionHandler(Handler); }
        public static void Unregister() { Native.RegisterExceptionHandler(null); }

        public static int Count { get { lock (Lock) return Received.Count; } }

        public static void Clear() { lock (Lock) Received.Clear(); }

        // The messages reported since the last look, which are forgotten.
        public static List<string> Take()
        {
            lock (Lock)
            {
                var messages = Received.Select(entry => entry.Message).ToList();
                Received.Clear();
                return messages;
            }
        }

        // Throws the first report since the last look as a KorvexException (checking that
        // it came with a zero), and forgets them all.
        public static void ThrowAny()
        {
            Entry first;
            lock (Lock)
            {
                first = Received.FirstOrDefault();
                Received.Clear();
            }
            if (first == null)
                return;
            Check.Equal(0, first.Zero, "second argument of the report");
            throw new KorvexException(first.Message, first.Text);
        }
    }

    // Calls into the library that turn its reports into KorvexExceptions.
    static class Library
    {
        public static T Call<T>(Func<T> call)
        {
            Reports.Clear();
            T result = call();
            Reports.ThrowAny();
            return result;
        }

        public static void Call(Action call)
        {
            Reports.Clear();
            call();
            Reports.ThrowAny();
        }
    }

    // What the tests share: a folder of their own, and peer programs.
    static class Fixture
    {
        public static string Folder;

        public static string Path(string name) { return System.IO.Path.Combine(Folder, name); }

        public static string LibraryFolder
        {
            get { return System.IO.Path.GetDirectoryName(typeof(Fixture).Assembly.Location); }
        }

        public sealed class Run
        {
            public int ExitCode;
            public string Output;
            public string Error;
        }

        // Runs the program with the arguments (no shell) and the text on its standard input.
        // Started by the shim, not by the runtime's Process (see Shim_Run).
        public static Run Execute(string program, string input, params string[] arguments)
        {
            string[] argv = new[] { program }.Concat(arguments).ToArray();
            byte[] bytes = input != null ? new UTF8Encoding(false).GetBytes(input) : new byte[0];
            IntPtr output, error;
            int outputLength, errorLength;
            int exitCode = Shim.Shim_Run(argv.Length, argv, bytes, bytes.Length, out output, out outputLength, out error, out errorLength);
            try
            {
                Check.True(exitCode >= 0, program + " could not be started");
                return new Run { ExitCode = exitCode, Output = Text(output, outputLength), Error = Text(error, errorLength) };
            }
            finally
            {
                Shim.Shim_Free(output);
                Shim.Shim_Free(error);
            }
        }

        static string Text(IntPtr bytes, int length)
        {
            var copy = new byte[length];
            if (length > 0)
                Marshal.Copy(bytes, copy, 0, length);
            return new UTF8Encoding(false).GetString(copy);
        }
    }

    // What the process holds, for the tests that look for memory calls keep: its resident
    // memory; in a sanitizer build the bytes its allocator has handed out and not had back,
    // since the sanitizer keeps freed memory a while to catch late uses of it.
    static class Memory
    {
        public static long HeldKilobytes()
        {
            long heap = Shim.Shim_HeapBytesInUse();
            if (heap >= 0)
                return heap / 1024;
            foreach (string line in File.ReadAllLines("/proc/self/status"))
                if (line.StartsWith("VmRSS:"))
                    return long.Parse(line.Substring(6).Trim().Split(' ')[0]);
            throw new CheckFailed("no VmRSS");
        }
    }

    static class Program
    {
        static int Main(string[] arguments)
        {
            // A sanitizer build preloads its runtime into this process alone: the programs
            // the tests and the library start (curl, the bridge) go without it.
            Environment.SetEnvironmentVariable("LD_PRELOAD", null);
            // Every import resolves before the first test: a missing export fails here.
            Marshal.PrelinkAll(typeof(Native));
            Marshal.PrelinkAll(typeof(Shim));
            Fixture.Folder = Path.Combine(Path.GetTempPath(), "korvex-managed-" + Guid.NewGuid().ToString("N"));
            Directory.CreateDirectory(Fixture.Folder);
            bool passed = false;
            try
            {
                Setup.Prepare();
                Reports.Register();
                passed = RunGroups(arguments);
            }
            finally
            {
                passed &= RemoveFixtureFolder();
            }
            return passed ? 0 : 1;
        }

        // The library may still be ending what the last tests left it (an add-on deleted while
        // in use goes once its last thread has left it, and writes its last files then): the
        // folder goes once nothing writes in it any more. Still written after half a minute,
        // it fails the run, naming what was left.
        static bool RemoveFixtureFolder()
        {
            for (int attempt = 0;; ++attempt)
            {
                try
                {
                    Directory.Delete(Fixture.Folder, true);
                    return true;
                }
                catch (IOException) when (attempt < 300)
                {
                    System.Threading.Thread.Sleep(100);
                }
                catch (IOException failure)
                {
                    Console.Error.WriteLine("[  FAILED  ] the test folder is still written in: " + failure.Message);
                    foreach (string entry in Directory.EnumerateFileSystemEntries(Fixture.Folder, "*",
                                                                                 SearchOption.AllDirectories))
                        Console.Error.WriteLine("  " + entry);
                    return false;
                }
            }
        }

        static bool RunGroups(string[] wanted)
        {
            var groups = typeof(Program).Assembly.GetTypes()
                             .Select(type => new { Type = type, Group = type.GetCustomAttribute<GroupAttribute>() })
                             .Where(g => g.Group != null && (wanted.Length == 0 || wanted.Contains(g.Group.Name)))
                             .OrderBy(g => g.Group.Name)
                             .ToList();
            var unknown = wanted.Where(name => !groups.Any(g => g.Group.Name == name)).ToList();
            if (unknown.Count > 0)
            {
                Console.Error.WriteLine("no such group: " + string.Join(", ", unknown));
                return false;
            }
            int failed = 0, run = 0;
            foreach (var group in groups)
            {
                var tests = group.Type.GetMethods(BindingFlags.Public | BindingFlags.Static)
                                .Where(m => m.GetCustomAttribute<TestAttribute>() != null)
                                .OrderBy(m => m.MetadataToken);
                foreach (var test in tests)
                {
                    string name = group.Group.Name + "." + test.Name;
                    ++run;
                    var watch = Stopwatch.StartNew();
                    // What the library and the test write goes to a file, shown after the
                    // failure when the test fails: the failure comes first in the log.
                    string output = Fixture.Path("output.txt");
                    bool captured = Shim.Shim_CaptureOutput(output) == 0;
                    string failure = null;
                    try
                    {
                        Reports.Clear();
                        test.Invoke(null, null);
                    }
                    catch (TargetInvocationException e)
                    {
                        failure = e.InnerException is CheckFailed ? e.InnerException.Message : e.InnerException.ToString();
                    }
                    finally
                    {
                        if (captured)
                            Shim.Shim_RestoreOutput();
                    }
                    if (failure == null)
                    {
                        Console.WriteLine("[       OK ] {0} ({1} ms)", name, watch.ElapsedMilliseconds);
                        continue;
                    }
                    ++failed;
                    Console.WriteLine("[  FAILED  ] {0} ({1} ms): {2}", name, watch.ElapsedMilliseconds, failure);
                    if (captured)
                        Console.Write(File.ReadAllText(output));
                }
            }
            Console.WriteLine("{0} tests, {1} failed", run, failed);
            return failed == 0 && run > 0;
        }
    }
}
