// The standalone server disposed of as .NET hosts do it: while a route still runs, also sync
// over async (Task.Run(Dispose).Wait(5000)) inside the route itself.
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
