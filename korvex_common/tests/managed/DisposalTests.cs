// The add-on and its standalone server disposed of as .NET hosts do it: on a UI thread whose
// continuations run between the add-on's main-thread work (a single-thread synchronisation
// context), in the callback that says a run ended, sync over async (Task.Run(Dispose)
// .Wait(5000)), from a finalizer while requests wait, and while a route still runs.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.Linq;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    // The host's UI thread as a desktop application has one: what is posted to it runs there,
    // between the add-on's main-thread work, until the loop is told to end.
    sealed class UiThread : SynchronizationContext
    {
        readonly Queue<KeyValuePair<SendOrPostCallback, object>> m_posted = new Queue<KeyValuePair<SendOrPostCallback, object>>();

        public override void Post(SendOrPostCallback work, object state)
        {
            lock (m_posted)
                m_posted.Enqueue(new KeyValuePair<SendOrPostCallback, object>(work, state));
        }

        public override void Send(SendOrPostCallback work, object state) { throw new NotSupportedException("the UI thread is not sent to"); }

        // Runs the loop on the calling thread (which becomes the UI thread) while the condition
        // holds: posted work, then the add-on's messages while its handle is alive.
        public void RunWhile(Func<bool> condition, Func<IntPtr> addon)
        {
            SynchronizationContext previous = Current;
            SetSynchronizationContext(this);
            try
            {
                while (condition())
                {
                    KeyValuePair<SendOrPostCallback, object>? next = null;
                    lock (m_posted)
                        if (m_posted.Count > 0)
                            next = m_posted.Dequeue();
                    if (next.HasValue)
                    {
                        next.Value.Key(next.Value.Value);
                        continue;
                    }
                    IntPtr handle = addon();
                    if (handle != IntPtr.Zero)
                        AddonNative.AddonBase_DispatchMessages(handle, 10);
                    else
                        Thread.Sleep(10);
                }
            }
            finally
            {
                SetSynchronizationContext(previous);
            }
        }
    }

    // A hang is the test's failure, not the whole run's: the program ends with a word.
    sealed class HangGuard : IDisposable
    {
        readonly ManualResetEventSlim m_done = new ManualResetEventSlim();

        public HangGuard(string what)
        {
            var watch = new Thread(() =>
            {
                if (!m_done.Wait(TimeSpan.FromSeconds(180)))
                {
                    Console.WriteLine("[  FAILED  ] {0} never ended", what);
                    Environment.Exit(1);
                }
            }) { IsBackground = true };
            watch.Start();
        }

        public void Dispose() { m_done.Set(); }
    }

    [Group("Disposal")]
    static class DisposalTests
    {
        // Far more than a loaded machine takes for what must come: only a hang runs into it.
        static readonly TimeSpan Patience = TimeSpan.FromSeconds(120);
        static readonly byte[] Bye = Encoding.ASCII.GetBytes("bye");

        static bool Listens(int port)
        {
            try
            {
                using (var client = new TcpClient())
                {
                    client.Connect("127.0.0.1", port);
                    return true;
                }
            }
            catch (SocketException)
            {
                return false;
            }
        }

        // The add-on's end came and is over (whichever thread ran it): its browser side told
        // the host, and its port takes no connection.
        internal static bool Gone(Func<bool> finished, int port)
        {
            var clock = Stopwatch.StartNew();
            while ((!finished() || Shim.Shim_AddonDeletionsUnderWay() != 0) && clock.Elapsed < Patience)
                Thread.Sleep(10);
            return finished() && Shim.Shim_AddonDeletionsUnderWay() == 0 && !Listens(port);
        }

        // The add-on as a .NET host wraps it: disposed once, never used afterwards.
        sealed class DisposableAddon : IDisposable
        {
            public HostAddon Host;
            int m_disposed;

            public bool IsDisposed { get { return Volatile.Read(ref m_disposed) != 0; } }
            public IntPtr Handle { get { return IsDisposed ? IntPtr.Zero : Host.Addon; } }

            public void Dispose()
            {
                if (Interlocked.Exchange(ref m_disposed, 1) == 0)
                    AddonNative.AddonBase_Delete(Host.Addon);
            }
        }

        enum Where
        {
            RunEnded,  // processCompleted, which a worker waits for
            FolderRun, // processDirectory on the UI thread, which a worker waits for
            Request,   // the elements' request function on the UI thread
        }

        // How the callback disposes of the add-on.
        enum How
        {
            Dispose,          // Dispose() in the callback
            TaskRunWait,      // Task.Run(Dispose).Wait(5000) in the callback
            AwaitThenDispose, // await Task.Yield(); Dispose(): after the callback, on the UI thread
        }

        sealed class InsideCase
        {
            public string Name;
            public Where Where;
            public How How;
            public int Status;
            public string Body;
        }

        // Disposing of the add-on from one of its callbacks on the UI thread (a worker may be
        // waiting for that thread): the disposal returns (inside the callback, or in the
        // continuation it posted), the request gets its answer, and the add-on goes once the
        // UI thread has left it.
        [Test]
        public static void DisposingTheAddonInsideAUiThreadCallbackNeitherHangsNorLeavesIt()
        {
            var cases = new List<InsideCase>();
            foreach (How how in new[] { How.Dispose, How.TaskRunWait, How.AwaitThenDispose })
            {
                string name = ", " + how;
                cases.Add(new InsideCase { Name = "run ended" + name, Where = Where.RunEnded, How = how, Status = 202 });
                cases.Add(new InsideCase { Name = "folder run" + name, Where = Where.FolderRun, How = how, Status = 202 });
                cases.Add(new InsideCase { Name = "request" + name, Where = Where.Request, How = how, Status = 200, Body = "bye" });
            }
            foreach (var c in cases)
            {
                using (new HangGuard(c.Name))
                {
                    int ui = Thread.CurrentThread.ManagedThreadId;
                    var addon = new DisposableAddon();
                    int finished = 0;
                    bool disposalReturned = false, onUiThread = false;
                    Action dispose = null;
                    switch (c.How)
                    {
                    case How.Dispose:
                        dispose = () =>
                        {
                            onUiThread = Thread.CurrentThread.ManagedThreadId == ui;
                            addon.Dispose();
                            disposalReturned = true;
                        };
                        break;
                    case How.TaskRunWait:
                        dispose = () =>
                        {
                            onUiThread = Thread.CurrentThread.ManagedThreadId == ui;
                            var disposal = Task.Run(() => addon.Dispose());
                            disposal.Wait(5000);
                            // (The state the test needs: the disposal returned while this
                            // callback still runs. Waiting longer only guards against a hang.)
                            disposalReturned = disposal.Wait(Patience);
                        };
                        break;
                    case How.AwaitThenDispose:
                        dispose = async () =>
                        {
                            await Task.Yield(); // the rest runs on the UI thread, posted
                            onUiThread = Thread.CurrentThread.ManagedThreadId == ui;
                            addon.Dispose();
                            disposalReturned = true;
                        };
                        break;
                    }
                    var table = new HostAddon.Table
                    {
                        HostCallsOnWorkers = c.Where != Where.Request,
                        FileOperationsOnMain = c.Where == Where.FolderRun,
                        ProcessDirectory = (directory, id, listener) =>
                        {
                            Native.CompleteCallback_String(id, 0, "done");
                            if (c.Where == Where.FolderRun)
                                dispose();
                        },
                        ProcessCompleted = handle =>
                        {
                            if (c.Where == Where.RunEnded)
                                dispose();
                        },
                        AddonFinished = handle => { Interlocked.Increment(ref finished); return false; },
                    };
                    addon.Host = new HostAddon(table);
                    if (c.Where == Where.Request)
                    {
                        var getters = HandlerTests.NoGetters();
                        getters[0] = new TypedFunctions { Features = type => 1 }.Getter();
                        HandlerTests.RegisterElements(addon.Host, getters, (handler, request, id) =>
                        {
                            Native.CompleteHTTPRequest(id, 200, Bye, Bye.Length, "text/plain", null);
                            dispose();
                            return true;
                        });
                    }
                    addon.Host.Start();
                    int port = addon.Host.Port;
                    Task<Answer> asked = c.Where == Where.Request ? addon.Host.Send("element/wall")
                                                                  : addon.Host.Send("process", "--data-binary", "1;2;3");
                    new UiThread().RunWhile(() => !asked.IsCompleted || !disposalReturned, () => addon.Handle);
                    Answer answer = asked.Result;
                    Check.Equal(0, answer.ExitCode, c.Name + ": curl's exit: " + answer.Raw);
                    Check.Equal(c.Status, answer.Status, c.Name + ": " + answer.Raw);
                    if (c.Body != null)
                        Check.Equal(c.Body, answer.Body, c.Name + ": the body");
                    Check.True(addon.IsDisposed, c.Name + ": disposed");
                    Check.True(onUiThread, c.Name + ": the callback ran on the UI thread");
                    Check.True(disposalReturned, c.Name + ": the disposal returned");
                    Check.True(Gone(() => Volatile.Read(ref finished) > 0, port), c.Name + ": the add-on went");
                    Check.Equal(0, Reports.Take().Count, c.Name + ": reports");
                }
            }
        }

        // A view the host's request function on the UI thread reads, then disposes of sync over
        // async (Task.Run(props.Dispose).Wait()): the disposal returns inside the callback, the
        // request gets its answer, and the view's handle names nothing afterwards.
        [Test]
        public static void AViewReadOnTheUiThreadIsDisposedByATaskItWaitsFor()
        {
            using (new HangGuard("a view disposed by a task"))
            {
                IntPtr document = Flat.KorvexUserData_Create();
                IntPtr props = Flat.KorvexUserData_GetProperties(document);
                Flat.KorvexUserData_Delete(document);
                bool disposalReturned = false, wasEmpty = false;
                var addon = new DisposableAddon();
                addon.Host = new HostAddon(new HostAddon.Table { HostCallsOnWorkers = false });
                var getters = HandlerTests.NoGetters();
                getters[0] = new TypedFunctions { Features = type => 1 }.Getter();
                HandlerTests.RegisterElements(addon.Host, getters, (handler, request, id) =>
                {
                    wasEmpty = Flat.KorvexXMLProperties_IsEmpty(props);
                    var disposal = Task.Run(() => Flat.KorvexXMLProperties_Delete(props));
                    disposalReturned = disposal.Wait(Patience);
                    Native.CompleteHTTPRequest(id, 200, Bye, Bye.Length, "text/plain", null);
                    return true;
                });
                addon.Host.Start();
                Task<Answer> asked = addon.Host.Send("element/wall");
                new UiThread().RunWhile(() => !asked.IsCompleted, () => addon.Handle);
                Answer answer = asked.Result;
                Check.Equal(200, answer.Status, answer.Raw);
                Check.Equal("bye", answer.Body, "the body");
                Check.True(wasEmpty, "the view read its document");
                Check.True(disposalReturned, "the disposal returned inside the callback");
                Check.Equal(0, Reports.Take().Count, "reports");
                Check.True(!Flat.KorvexXMLProperties_IsEmpty(props), "the disposed view reads nothing");
                var reports = Reports.Take();
                Check.Equal(1, reports.Count, "one report");
                Check.Equal("The view this handle names was released", reports[0], "its report");
                addon.Dispose();
            }
        }

        // How the UI thread's callback ends the request it read, or the server that parked it.
        enum Ending
        {
            StopTheServer,           // HTTPServer_StopServer in the callback
            DeleteTheServer,         // HTTPServer_Delete in the callback
            DeleteByATaskWaitedFor,  // Task.Run(Delete).Wait() in the callback
            StreamFinishedByATask,   // the callback begins a stream, a task finishes and closes it
        }

        // A request of the host's own standalone server, parked by its route (which returns
        // without an answer) for the UI thread to answer in a callback of the add-on (the
        // request function, run inside AddonBase_DispatchMessages). The callback reads the
        // request, answers it and ends it or its server as the case says: what it does returns
        // while the callback still runs (a stop joins the worker that served the request, a
        // close waits for the uses of the stream), the page gets its answer, and the request's
        // handle names nothing afterwards.
        [Test]
        public static void ARequestReadInsideAUiThreadCallbackEndsThereFromAnyThread()
        {
            foreach (Ending ending in new[] { Ending.StopTheServer, Ending.DeleteTheServer, Ending.DeleteByATaskWaitedFor,
                                              Ending.StreamFinishedByATask })
            {
                string name = ending.ToString();
                using (new HangGuard(name))
                {
                    var parked = new BlockingQueue<HostServer.Handed>();
                    Native.RequestHandler park = (request, id) => parked.Add(new HostServer.Handed { Request = request, Id = id });
                    IntPtr server = Native.HTTPServer_Create("parks requests");
                    Library.Call(() => Native.HTTPServer_RegisterRequestHandler(server, park, "parked"));
                    Library.Call(() => Native.HTTPServer_StartServer(server, 0, 0));
                    string address = "127.0.0.1:" + Native.HTTPServer_GetPort(server) + "/parked";
                    Task<Answer> page = Task.Run(() => Curl.Run("http://" + address));
                    HostServer.Handed handed = parked.Take(Patience);

                    bool ended = false, answeredInside = false;
                    string uri = null;
                    var addon = new DisposableAddon();
                    addon.Host = new HostAddon(new HostAddon.Table { HostCallsOnWorkers = false });
                    var getters = HandlerTests.NoGetters();
                    getters[0] = new TypedFunctions { Features = type => 1 }.Getter();
                    HandlerTests.RegisterElements(addon.Host, getters, (handler, request, id) =>
                    {
                        Native.CompleteHTTPRequest(id, 200, Bye, Bye.Length, "text/plain", null);
                        uri = Native.HTTPRequest_GetURI(handed.Request);
                        byte[] seen = Encoding.UTF8.GetBytes("seen " + uri);
                        if (ending == Ending.StreamFinishedByATask)
                        {
                            IntPtr stream = Native.CompleteHTTPRequestDelayed(handed.Id, 200, null);
                            Native.OutputStream_Write(stream, seen, 0, seen.Length);
                            byte[] rest = Encoding.UTF8.GetBytes(", done");
                            Task.Run(() =>
                            {
                                Native.OutputStream_Write(stream, rest, 0, rest.Length);
                                Native.OutputStream_Close(stream);
                            });
                            // The page's answer ends with the task's close, not with this callback.
                            answeredInside = page.Wait(Patience);
                        }
                        else
                        {
                            Native.CompleteHTTPRequest(handed.Id, 200, seen, seen.Length, "text/plain", null);
                        }
                        if (ending == Ending.StopTheServer)
                            Native.HTTPServer_StopServer(server);
                        else if (ending == Ending.DeleteTheServer)
                            Native.HTTPServer_Delete(server);
                        else if (ending == Ending.DeleteByATaskWaitedFor)
                            Task.Run(() => Native.HTTPServer_Delete(server)).Wait();
                        ended = true;
                        return true;
                    });
                    addon.Host.Start();
                    Reports.Clear();
                    Task<Answer> element = addon.Host.Send("element/wall");
                    new UiThread().RunWhile(() => !element.IsCompleted || !ended, () => addon.Handle);
                    Check.Equal("bye", element.Result.Body, name + ": the element's answer: " + element.Result.Raw);
                    Check.Equal(0, Reports.Take().Count, name + ": reports of the callback");
                    Check.Equal(address, uri, name + ": the request read inside the callback");
                    Answer answer = page.Result;
                    Check.Equal(0, answer.ExitCode, name + ": curl's exit: " + answer.Raw);
                    Check.Equal(200, answer.Status, name + ": " + answer.Raw);
                    Check.Equal("seen " + address + (ending == Ending.StreamFinishedByATask ? ", done" : ""), answer.Body,
                                name + ": the page's answer");
                    if (ending == Ending.StreamFinishedByATask)
                        Check.True(answeredInside, name + ": the page had its answer while the callback still ran");
                    if (ending == Ending.StopTheServer || ending == Ending.StreamFinishedByATask)
                    {
                        Library.Call(() => Native.HTTPServer_StopServer(server));
                        Library.Call(() => Native.HTTPServer_Delete(server));
                    }
                    // The handle the callback read names nothing now.
                    Check.Equal(null, Native.HTTPRequest_GetURI(handed.Request), name + ": the ended request reads");
                    Check.Equal("The request this handle names has ended", string.Join("; ", Reports.Take()),
                                name + ": its report");
                    addon.Dispose();
                    GC.KeepAlive(park);
                }
            }
        }

        sealed class WaitingCase
        {
            public string Name;
            public bool OnUiThread; // the host's request function runs there (else on workers)
            public bool Taken;      // the host takes the requests and never answers them
        }

        // Disposed of by a finalizer while requests wait (for the host's answer, or for a UI
        // thread that no longer runs the add-on's work): each is answered 503 "The add-on is
        // stopping", which a page can act on, and the add-on goes.
        [Test]
        public static void AFinalizersDisposalAnswersWaitingRequestsThatTheAddonIsStopping()
        {
            const int Waiting = 5;
            foreach (var c in new[]
                     {
                         new WaitingCase { Name = "waiting for the host on workers", OnUiThread = false, Taken = true },
                         new WaitingCase { Name = "waiting for the host on the UI thread", OnUiThread = true, Taken = true },
                         new WaitingCase { Name = "waiting for the UI thread", OnUiThread = true, Taken = false },
                     })
            {
                using (new HangGuard(c.Name))
                {
                    var addon = new DisposableAddon();
                    int finished = 0;
                    var taken = new List<int>();
                    addon.Host = new HostAddon(new HostAddon.Table
                    {
                        HostCallsOnWorkers = !c.OnUiThread,
                        AddonFinished = handle => { Interlocked.Increment(ref finished); return false; },
                    });
                    var getters = HandlerTests.NoGetters();
                    getters[0] = new TypedFunctions { Features = type => 1 }.Getter();
                    HandlerTests.RegisterElements(addon.Host, getters, (handler, request, id) =>
                    {
                        lock (taken)
                            taken.Add(id);
                        return true;
                    });
                    addon.Host.Start();
                    int port = addon.Host.Port;
                    var asked = Enumerable.Range(0, Waiting).Select(i => addon.Host.Send("element/wall")).ToArray();
                    Func<bool> allWait = () =>
                    {
                        if (c.Taken)
                            lock (taken)
                                return taken.Count == Waiting;
                        // Nothing runs the add-on's work meanwhile: every request waits for it.
                        return Shim.Shim_QueuedForMainThread(addon.Host.Addon) >= Waiting;
                    };
                    // The finalizer: the last reference went, the runtime disposes of the object.
                    var finalizer = new Thread(() =>
                    {
                        var clock = Stopwatch.StartNew();
                        while (!allWait() && clock.Elapsed < Patience)
                            Thread.Sleep(10);
                        addon.Dispose();
                    });
                    finalizer.Start();
                    if (c.OnUiThread && c.Taken)
                        new UiThread().RunWhile(() => !addon.IsDisposed, () => addon.Handle);
                    finalizer.Join();
                    foreach (var request in asked)
                    {
                        Answer answer = request.Result;
                        Check.Equal(0, answer.ExitCode, c.Name + ": curl's exit: " + answer.Raw);
                        Check.Equal("HTTP/1.1 503 The add-on is stopping", answer.StatusLine, c.Name + ": " + answer.Raw);
                    }
                    Check.True(Gone(() => Volatile.Read(ref finished) > 0, port), c.Name + ": the add-on went");
                    lock (taken)
                    {
                        Check.Equal(c.Taken ? Waiting : 0, taken.Count, c.Name + ": taken by the host");
                        // The host's late answers find nothing and report nothing.
                        foreach (int id in taken)
                            Native.CompleteHTTPRequest(id, 200, Bye, Bye.Length, "text/plain", null);
                    }
                    Check.Equal(0, Reports.Take().Count, c.Name + ": reports");
                }
            }
        }

        enum Route
        {
            AnswersThenDisposesSyncOverAsync, // Task.Run(Dispose).Wait(5000) in the route
            AnswersThenBlocks,
            BlocksUnanswered,
        }

        sealed class RouteCase
        {
            public string Name;
            public Route Route;
            public string StatusLine;
            public string Body;
            public string Reported;
        }

        // A server disposed of from another thread while its route still runs: the route's
        // answer goes out (503 "The server is stopping" when it gave none) as curl sees it, the
        // disposal returns while the route still blocks and reports what it left running, and
        // what the route does later reaches nobody.
        [Test]
        public static void AServerDisposedWhileARouteRunsAnswersWithoutWaitingForIt()
        {
            foreach (var c in new[]
                     {
                         new RouteCase { Name = "answers, then disposes sync over async", Route = Route.AnswersThenDisposesSyncOverAsync,
                                         StatusLine = "HTTP/1.1 200 OK", Body = "bye",
                                         Reported = "The server stopped while its handlers still ran: GET /route: its answer sent" },
                         new RouteCase { Name = "answers, then blocks", Route = Route.AnswersThenBlocks, StatusLine = "HTTP/1.1 200 OK", Body = "bye",
                                         Reported = "The server stopped while its handlers still ran: GET /route: its answer sent" },
                         new RouteCase { Name = "blocks unanswered", Route = Route.BlocksUnanswered, StatusLine = "HTTP/1.1 503 The server is stopping", Body = "",
                                         Reported = "The server stopped while its handlers still ran: GET /route: answered 503 \"The server is stopping\"" },
                     })
            {
                using (new HangGuard(c.Name))
                {
                    IntPtr server = IntPtr.Zero;
                    int disposed = 0;
                    Action dispose = () =>
                    {
                        if (Interlocked.Exchange(ref disposed, 1) == 0)
                            Native.HTTPServer_Delete(server);
                    };
                    var entered = new ManualResetEventSlim();
                    var release = new ManualResetEventSlim();
                    var returned = new ManualResetEventSlim();
                    int routeId = 0;
                    Native.RequestHandler route = (request, id) =>
                    {
                        routeId = id;
                        if (c.Route != Route.BlocksUnanswered)
                            Native.CompleteHTTPRequest(id, 200, Bye, Bye.Length, "text/plain", null);
                        entered.Set();
                        if (c.Route == Route.AnswersThenDisposesSyncOverAsync)
                            Task.Run(dispose).Wait(5000);
                        else
                            release.Wait();
                        returned.Set();
                    };
                    server = Native.HTTPServer_Create("disposed of");
                    Library.Call(() => Native.HTTPServer_RegisterRequestHandler(server, route, "route"));
                    Library.Call(() => Native.HTTPServer_StartServer(server, 0, 0));
                    int port = Native.HTTPServer_GetPort(server);
                    Task<Answer> asked = Task.Run(() => Curl.Run("http://127.0.0.1:" + port + "/route"));
                    Reports.Clear();
                    try
                    {
                        Check.True(entered.Wait(Patience), c.Name + ": the route ran");
                        if (c.Route != Route.AnswersThenDisposesSyncOverAsync)
                        {
                            Check.True(Task.Run(dispose).Wait(Patience), c.Name + ": the disposal returned");
                            Check.True(!returned.IsSet, c.Name + ": while the route still blocks");
                        }
                        Answer answer = asked.Result;
                        Check.Equal(0, answer.ExitCode, c.Name + ": curl's exit: " + answer.Raw);
                        Check.Equal(c.StatusLine, answer.StatusLine, c.Name + ": " + answer.Raw);
                        Check.Equal(c.Body, answer.Body, c.Name + ": the body");
                        Check.True(!Listens(port), c.Name + ": no longer served");
                        if (c.Route == Route.AnswersThenDisposesSyncOverAsync)
                            Check.True(returned.Wait(Patience), c.Name + ": the route returned");
                        Check.Equal(c.Reported, string.Join("; ", Reports.Take()), c.Name + ": reported");
                    }
                    finally
                    {
                        release.Set();
                    }
                    Check.True(returned.Wait(Patience), c.Name + ": the route returned");
                    // Its late answer reaches nobody and reports nothing.
                    Native.CompleteHTTPRequest(routeId, 200, Bye, Bye.Length, "text/plain", null);
                    Check.Equal(0, Reports.Take().Count, c.Name + ": late answer reported");
                    GC.KeepAlive(route);
                }
            }
        }
    }
}
