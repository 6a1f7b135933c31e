// The add-on's life as a managed host leads it: where folder runs and their end reach the
// host, main-thread messages the library leaves to the host, the end of the browser
// process, the host's events, and waits for the host that the add-on's deletion releases.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    [Group("Addon")]
    static class AddonLifeTests
    {
        static int Me() { return Thread.CurrentThread.ManagedThreadId; }

        // How long a test waits for what must come: far more than a loaded machine takes.
        const int Patience = 30000;

        // The host's loop until the condition holds or the time is up.
        static bool ServeUntil(HostAddon host, Func<bool> condition, int ms)
        {
            var clock = Stopwatch.StartNew();
            while (!condition() && clock.ElapsedMilliseconds < ms)
                AddonNative.AddonBase_DispatchMessages(host.Addon, 20);
            return condition();
        }

        sealed class FolderCase
        {
            public bool FileOperationsOnMain;
        }

        [Test]
        public static void FolderRunsGoWhereTheSecondFlagSaysAndEndOnTheMainThread()
        {
            foreach (var c in new[] { new FolderCase { FileOperationsOnMain = true }, new FolderCase { FileOperationsOnMain = false } })
            {
                int main = Me();
                var seen = new List<string>();
                var table = new HostAddon.Table
                {
                    HostCallsOnWorkers = true,
                    FileOperationsOnMain = c.FileOperationsOnMain,
                    ProcessDirectory = (directory, id, listener) =>
                    {
                        lock (seen)
                            seen.Add("process on " + (Me() == main ? "main" : "worker"));
                        Native.CompleteCallback_String(id, 0, "done");
                    },
                };
                IntPtr ended = IntPtr.Zero;
                table.ProcessCompleted = addon =>
                {
                    lock (seen)
                        seen.Add("completed on " + (Me() == main ? "main" : "worker"));
                    ended = addon;
                };
                string name = c.FileOperationsOnMain ? "flag set" : "flag clear";
                using (var host = new HostAddon(table))
                {
                    host.Start();
                    Answer answer = host.Ask("process", "--data-binary", "1;2;3");
                    Check.Equal(202, answer.Status, name + ": " + answer.Raw);
                    Check.True(ServeUntil(host, () => { lock (seen) return seen.Count == 2; }, Patience), name + ": both callbacks: " + string.Join("|", seen));
                    Check.Equal(host.Addon, ended, name + ": the add-on handed to the end of the run");
                }
                Check.Equal((c.FileOperationsOnMain ? "process on main" : "process on worker") + "|completed on main", string.Join("|", seen), name);
            }
        }

        sealed class MessageCase
        {
            public string Name;
            public bool FileOperationsOnMain;
            public bool HostFunction;
            public bool ExpectAsked;
        }

        [Test]
        public static void MessagesTheLibraryLeavesGoToTheHostsMainThread()
        {
            // The host's own export of the model is such a message: the page asks for it, and
            // with file operations on the main thread the library hands it to the host there.
            foreach (var c in new[]
                     {
                         new MessageCase { Name = "on the main thread, host function", FileOperationsOnMain = true, HostFunction = true, ExpectAsked = true },
                         new MessageCase { Name = "on the main thread, no host function", FileOperationsOnMain = true, HostFunction = false },
                         new MessageCase { Name = "on the worker, host function", FileOperationsOnMain = false, HostFunction = true },
                     })
            {
                int main = Me();
                var asked = new List<string>();
                var table = new HostAddon.Table { HostCallsOnWorkers = true, FileOperationsOnMain = c.FileOperationsOnMain };
                if (c.HostFunction)
                    table.CustomMessage = (message, value, data) =>
                    {
                        lock (asked)
                            asked.Add(message + " " + value + " " + (data == IntPtr.Zero ? "null" : "data") + (Me() == main ? " on main" : " on worker"));
                        return 1;
                    };
                using (var host = new HostAddon(table))
                {
                    host.Start();
                    Answer answer = host.Ask("download?url=exportrrffile");
                    Check.Equal(200, answer.Status, c.Name + ": " + answer.Raw);
                    // The export runs after the answer: the host's loop serves it.
                    bool done = ServeUntil(host, () => { lock (asked) return asked.Count > 0; }, c.ExpectAsked ? Patience : 500);
                    Check.Equal(c.ExpectAsked, done, c.Name + ": asked");
                }
                if (c.ExpectAsked)
                    Check.Equal("20 0 null on main", string.Join("|", asked), c.Name);
            }
        }

        sealed class FinishedCase
        {
            public string Name;
            public int Answer;          // -1: no host function; 0 false; 1 true
            public bool ExpectUpdater;
        }

        [Test]
        public static void TheBrowsersEndAsksTheHostBeforeTheUpdaterRuns()
        {
            // A stored update beside the library, with its digest as the store keeps it, and
            // an updater program that notes its runs.
            string module = Path.Combine(Fixture.Path("module"));
            string updates = Path.Combine(module, "update");
            string updater = Path.Combine(module, "Zentrak_Updater.exe");
            string marker = Fixture.Path("updater-ran");
            Directory.CreateDirectory(updates);
            File.WriteAllText(Path.Combine(updates, "setup.exe"), "installer");
            using (var sha = System.Security.Cryptography.SHA256.Create())
                File.WriteAllText(Path.Combine(updates, ".sha256"),
                                  BitConverter.ToString(sha.ComputeHash(System.Text.Encoding.ASCII.GetBytes("installer"))).Replace("-", ""));
            File.WriteAllText(updater, "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n");
            Check.Equal(0, Fixture.Execute("chmod", null, "+x", updater).ExitCode, "chmod");
            try
            {
                foreach (var c in new[]
                         {
                             // First: no earlier run of the updater may still be writing.
                             new FinishedCase { Name = "host says false", Answer = 0, ExpectUpdater = false },
                             new FinishedCase { Name = "host says true", Answer = 1, ExpectUpdater = true },
                             new FinishedCase { Name = "no host function", Answer = -1, ExpectUpdater = true },
                         })
                {
                    File.Delete(marker);
                    var handed = new List<IntPtr>();
                    var table = new HostAddon.Table { HostCallsOnWorkers = true };
                    if (c.Answer >= 0)
                        table.AddonFinished = addon => { lock (handed) handed.Add(addon); return c.Answer == 1; };
                    IntPtr addonHandle;
                    using (var host = new HostAddon(table))
                    {
                        addonHandle = host.Addon;
                        host.Start();
                        // What the bridge sends on its way out.
                        Answer answer = host.Ask("cef", "-H", "X-Korvex-CEF-Command: IPC_CEF_FINISHED");
                        Check.Equal(200, answer.Status, c.Name + ": " + answer.Raw);
                        if (c.Answer >= 0)
                            Check.Equal(addonHandle, handed.Single(), c.Name + ": the host asked with the add-on");
                    }
                    // Deleting the add-on ends the browser's side too: the host is asked again.
                    if (c.Answer >= 0)
                        Check.Equal(2, handed.Count, c.Name + ": asked at the browser's end and at the deletion");
                    var clock = Stopwatch.StartNew();
                    while (!File.Exists(marker) && clock.ElapsedMilliseconds < (c.ExpectUpdater ? Patience : 1000))
                        Thread.Sleep(20);
                    Check.Equal(c.ExpectUpdater, File.Exists(marker), c.Name + ": the updater ran");
                    // The runs started at the deletion end before the next case looks.
                    if (c.ExpectUpdater)
                        Thread.Sleep(1000);
                }
            }
            finally
            {
                Directory.Delete(updates, true);
                File.Delete(updater);
            }
        }

        [Test]
        public static void DeletingTheAddonReleasesAWaitTheHostNeverCompletes()
        {
            int pending = 0;
            var table = new HostAddon.Table
            {
                HostCallsOnWorkers = true,
                ProcessDirectory = (directory, id, listener) => Interlocked.Exchange(ref pending, id),
            };
            Task<Answer> request;
            var host = new HostAddon(table);
            try
            {
                host.Start();
                request = host.Send("process", "--data-binary", "1;2;3");
                Check.True(ServeUntil(host, () => Volatile.Read(ref pending) != 0, Patience), "the host was asked");
            }
            catch
            {
                host.Dispose();
                throw;
            }
            var clock = Stopwatch.StartNew();
            host.Dispose();
            Check.True(request.Wait(30000), "the waiting request ended with the add-on");
            Check.True(clock.ElapsedMilliseconds < 30000, "deletion took " + clock.ElapsedMilliseconds + " ms");
            // The id was withdrawn: the host's late answer finds nothing and reports nothing.
            Library.Call(() => Native.CompleteCallback_String(pending, 0, "late"));
            Check.True(!request.Result.Body.Contains("late"), "no late answer: " + request.Result.Raw);
        }

        // Deleting one add-on withdraws only the waits it made: another add-on's, and a
        // standalone server's request, are still the host's to answer.
        [Test]
        public static void DeletingAnAddonLeavesTheWaitsOfOthersToTheHost()
        {
            int[] pending = new int[2];
            Func<int, HostAddon> waitingAddon = index => new HostAddon(new HostAddon.Table
            {
                HostCallsOnWorkers = true,
                ProcessDirectory = (directory, id, listener) => Interlocked.Exchange(ref pending[index], id),
            });
            using (var server = new HostServer())
            using (var other = waitingAddon(1))
            {
                var deleted = waitingAddon(0);
                Task<Answer> deletedAsked, otherAsked;
                try
                {
                    deleted.Start();
                    other.Start();
                    deletedAsked = deleted.Send("process", "--data-binary", "1;2;3");
                    otherAsked = other.Send("process", "--data-binary", "4;5;6");
                    Check.True(ServeUntil(deleted, () => Volatile.Read(ref pending[0]) != 0 && Volatile.Read(ref pending[1]) != 0, Patience),
                               "both add-ons asked the host");
                }
                catch
                {
                    deleted.Dispose();
                    throw;
                }
                Task<Answer> serverAsked = server.Ask(server.Url());
                HostServer.Handed handed = server.Next();
                byte[] body = Encoding.ASCII.GetBytes("from the host");
                try
                {
                    deleted.Dispose();
                    Check.True(deletedAsked.Wait(30000), "the deleted add-on's request ended with it");
                    Check.True(!deletedAsked.Result.Body.Contains("done"), "no answer of the host: " + deletedAsked.Result.Raw);
                }
                finally
                {
                    // The host answers the others whatever happened to the deleted add-on.
                    Library.Call(() => Native.CompleteHTTPRequest(handed.Id, 200, body, body.Length, "text/plain", null));
                    Library.Call(() => Native.CompleteCallback_String(pending[1], 0, "done"));
                }
                Answer served = serverAsked.Result;
                Check.Equal(200, served.Status, "the server's request: " + served.Raw);
                Check.Equal("from the host", served.Body, "the host's answer");
                Answer processed = other.Serve(otherAsked);
                Check.Equal(202, processed.Status, "the other add-on's request: " + processed.Raw);
            }
        }

        sealed class EventCase
        {
            public string Name;
            public Action<IntPtr> Event;
            public string[] Changed;
        }

        // The counter of a state key in the event route's answer (0 when absent).
        static int Counter(string info, string key)
        {
            string pattern = "\"" + key + "\":";
            int at = info.IndexOf(pattern, StringComparison.Ordinal);
            if (at < 0)
                return 0;
            string digits = new string(info.Substring(at + pattern.Length).TakeWhile(char.IsDigit).ToArray());
            return digits.Length == 0 ? 0 : int.Parse(digits);
        }

        [Test]
        public static void HostEventsMarkTheStatesThePageFollows()
        {
            string[] keys = { "properties", "pens", "selection" };
            foreach (var c in new[]
                     {
                         new EventCase { Name = "project opened", Event = AddonNative.AddonBase_ProjectOpened, Changed = new[] { "properties", "pens" } },
                         new EventCase { Name = "project closed", Event = AddonNative.AddonBase_ProjectClosed, Changed = new[] { "properties", "pens" } },
                         new EventCase { Name = "settings changed", Event = AddonNative.AddonBase_ProjectSettingsChanged, Changed = new[] { "properties", "pens" } },
                         new EventCase { Name = "selection changed", Event = AddonNative.AddonBase_SelectionChanged, Changed = new[] { "selection" } },
                     })
            {
                using (var host = new HostAddon(new HostAddon.Table()))
                {
                    host.Start();
                    Library.Call(() => c.Event(host.Addon));
                    // A fresh add-on has counted nothing; a page that knows counters no key
                    // has hears at once of every key the event counted.
                    Answer after = host.Ask("event", "--data-binary", "{\"properties\":999999,\"pens\":999999,\"selection\":999999}");
                    Check.Equal(200, after.Status, c.Name + ": " + after.Raw);
                    foreach (string key in keys)
                        Check.Equal(c.Changed.Contains(key) ? 1 : 0, Counter(after.Body, key), c.Name + ": " + key + " in " + after.Body);
                }
            }
        }

        [Test]
        public static void BrowserWindowCommandsWithoutABrowser()
        {
            using (var host = new HostAddon(new HostAddon.Table()))
            {
                host.Start();
                // Brought forward on the host's main thread: one message for the host's loop.
                Library.Call(() => AddonNative.AddonBase_ShowCefWindow(host.Addon));
                Check.Equal(1, AddonNative.AddonBase_DispatchMessages(host.Addon, 1000), "messages the host's loop ran");
                // Nothing to close.
                Library.Call(() => AddonNative.AddonBase_CloseCefWindow(host.Addon));
                Check.Equal(0, AddonNative.AddonBase_DispatchMessages(host.Addon, 0), "nothing queued by a close");
                // A tool page needs the bridge program beside the library, which this one lacks.
                Reports.Clear();
                int result = AddonNative.AddonBase_ExecuteAddonCustomCommand(host.Addon, "tools/report");
                Check.True(result != 0, "no bridge to start: " + result);
                Reports.Clear();
            }
        }
    }
}
