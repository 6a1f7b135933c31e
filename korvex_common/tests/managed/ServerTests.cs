// A standalone server whose routes the host serves, with every way of completing a request:
// whole or streamed, inside the callback or later from another thread, with progress, by an
// exception, or not at all.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Text;
using System.Threading;
using System.Threading.Tasks;

namespace Korvex.ManagedTests
{
    // What curl received.
    sealed class Answer
    {
        public int Status;
        public string StatusLine;
        public string Head;
        public string Body;
        public string Raw;
        // curl's own: 0 for a whole answer, 52 for an empty reply, 7 when nothing listens.
        public int ExitCode;

        public string Header(string name)
        {
            foreach (string line in Head.Split(new[] { "\r\n" }, StringSplitOptions.None))
                if (line.StartsWith(name + ": ", StringComparison.OrdinalIgnoreCase))
                    return line.Substring(name.Length + 2);
            return null;
        }
    }

    // A server with one route served by Handle; requests are handed to the test as they come.
    sealed class HostServer : IDisposable
    {
        public sealed class Handed
        {
            public IntPtr Request;
            public int Id;
        }

        // Kept in a field for as long as the server lives: the library calls it.
        readonly Native.RequestHandler m_handler;
        readonly Action<Handed> m_inside;
        readonly BlockingQueue<Handed> m_handed = new BlockingQueue<Handed>();
        public readonly IntPtr Server;
        public readonly int Port;
        public readonly List<Exception> CallbackFailures = new List<Exception>();

        // inside runs in the callback (on the server's thread) before it returns.
        public HostServer(Action<Handed> inside = null)
        {
            m_inside = inside;
            m_handler = Handle;
            Server = Native.HTTPServer_Create("managed test server");
            Library.Call(() => Native.HTTPServer_RegisterRequestHandler(Server, m_handler, "host"));
            Library.Call(() => Native.HTTPServer_StartServer(Server, 0, 0));
            Port = Native.HTTPServer_GetPort(Server);
            Check.True(Port > 0, "port " + Port);
        }

        void Handle(IntPtr request, int id)
        {
            try
            {
                var handed = new Handed { Request = request, Id = id };
                if (m_inside != null)
                    m_inside(handed);
                m_handed.Add(handed);
            }
            catch (Exception e)
            {
                lock (CallbackFailures)
                    CallbackFailures.Add(e);
            }
        }

        public Handed Next() { return m_handed.Take(TimeSpan.FromSeconds(60)); }

        public string Url(string path = "host") { return "http://127.0.0.1:" + Port + "/" + path; }

        public Task<Answer> Ask(params string[] curlArguments)
        {
            return Task.Run(() => Curl.Run(curlArguments));
        }

        public void Dispose()
        {
            Native.HTTPServer_Delete(Server);
            lock (CallbackFailures)
                Check.Equal(0, CallbackFailures.Count, "callback failures: " + string.Join("; ", CallbackFailures));
        }
    }

    sealed class BlockingQueue<T> where T : class
    {
        readonly Queue<T> m_items = new Queue<T>();

        public void Add(T item)
        {
            lock (m_items)
            {
                m_items.Enqueue(item);
                Monitor.PulseAll(m_items);
            }
        }

        public T Take(TimeSpan patience)
        {
            DateTime end = DateTime.UtcNow + patience;
            lock (m_items)
            {
                while (m_items.Count == 0)
                    if (!Monitor.Wait(m_items, end - DateTime.UtcNow > TimeSpan.Zero ? end - DateTime.UtcNow : TimeSpan.Zero))
                        throw new CheckFailed("nothing handed to the host");
                return m_items.Dequeue();
            }
        }
    }

    static class Curl
    {
        public static Answer Run(params string[] arguments)
        {
            var run = Fixture.Execute("curl", null, new[] { "-s", "-i", "--max-time", "60" }.Concat(arguments).ToArray());
            string raw = run.Output;
            // The last head: interim answers (102, their lines ended by a bare line feed) come first.
            while (raw.StartsWith("HTTP/1.1 1", StringComparison.Ordinal))
            {
                int crlf = raw.IndexOf("\r\n\r\n", StringComparison.Ordinal), lf = raw.IndexOf("\n\n", StringComparison.Ordinal);
                if (crlf < 0 && lf < 0)
                    break;
                raw = lf >= 0 && (crlf < 0 || lf < crlf) ? raw.Substring(lf + 2) : raw.Substring(crlf + 4);
            }
            int headEnd = raw.IndexOf("\r\n\r\n", StringComparison.Ordinal);
            if (headEnd < 0)
                return new Answer { Status = 0, Raw = run.Output, Head = "", Body = "", StatusLine = "", ExitCode = run.ExitCode };
            string head = raw.Substring(0, headEnd);
            string statusLine = head.Split(new[] { "\r\n" }, StringSplitOptions.None)[0];
            return new Answer
            {
                Status = int.Parse(statusLine.Split(' ')[1]),
                StatusLine = statusLine,
                Head = head,
                Body = raw.Substring(headEnd + 4),
                Raw = run.Output,
                ExitCode = run.ExitCode,
            };
        }
    }

    [Group("Server")]
    static class ServerTests
    {
        static readonly byte[] Json = Encoding.ASCII.GetBytes("{}\n");

        [Test]
        public static void PortWhileRunningAndNoneWhenStopped()
        {
            using (var host = new HostServer())
            {
                Check.True(Native.HTTPServer_IsRunning(host.Server), "running");
                Library.Call(() => Native.HTTPServer_SetServerName(host.Server, "Named"));
                Check.Equal("Named", Library.Call(() => Native.HTTPServer_GetServerName(host.Server)), "name");
                Library.Call(() => Native.HTTPServer_StopServer(host.Server));
                Check.Equal(false, Native.HTTPServer_IsRunning(host.Server), "stopped");
                Check.Equal(-1, Library.Call(() => Native.HTTPServer_GetPort(host.Server)), "port when stopped");
            }
        }

        [Test]
        public static void CompletedInsideTheCallbackWithBodyAndType()
        {
            string method = null, uri = null;
            int length = -1;
            bool shortRequest = false;
            using (var host = new HostServer(handed =>
            {
                method = Native.HTTPRequest_GetMethod(handed.Request);
                uri = Native.HTTPRequest_GetURI(handed.Request);
                length = Native.HTTPRequest_GetBody(handed.Request, null, 0);
                shortRequest = Native.HTTPRequest_IsShortRequest(handed.Request);
                Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, "application/json", null);
            }))
            {
                Answer answer = Curl.Run("--data-binary", "hello world", host.Url("host?x=%C5%BD"));
                Check.Equal(200, answer.Status, answer.Raw);
                Check.Equal("application/json", answer.Header("Content-Type"), "type");
                Check.Equal("{}\n", answer.Body, "body");
                Check.Equal("POST", method, "method");
                Check.Contains("/host?x=", uri, "URI");
                Check.Equal(11, length, "body length");
                Check.True(shortRequest, "short request");
            }
        }

        [Test]
        public static void BodyIsCopiedOnlyIntoABufferThatHoldsIt()
        {
            byte[] small = Enumerable.Repeat((byte)0x5A, 10).ToArray(), exact = new byte[11];
            int[] lengths = new int[2];
            using (var host = new HostServer(handed =>
            {
                lengths[0] = Native.HTTPRequest_GetBody(handed.Request, small, small.Length);
                lengths[1] = Native.HTTPRequest_GetBody(handed.Request, exact, exact.Length);
                Native.CompleteHTTPRequest(handed.Id, 204, null, 0, null, null);
            }))
            {
                Check.Equal(204, Curl.Run("--data-binary", "hello world", host.Url()).Status, "answer");
                Check.Equal(11, lengths[0], "length with a short buffer");
                Check.True(small.All(b => b == 0x5A), "short buffer unchanged");
                Check.Equal("hello world", Encoding.ASCII.GetString(exact), "body");
            }
        }

        // A host that keeps each request's handle (a wrapper that logs its requests once they
        // are done) reads the last one while the next request is served, in its callback: the
        // kept handle reads nothing and reports that its request has ended, whoever now has the
        // memory of that request; the next request's own handle reads its own request.
        [Test]
        public static void AKeptRequestHandleReadsNothingWhileTheNextRequestIsServed()
        {
            const int Requests = 20;
            const string Ended = "The request this handle names has ended";
            var readings = new List<string>();
            IntPtr kept = IntPtr.Zero;
            using (var host = new HostServer(handed =>
            {
                if (kept != IntPtr.Zero)
                {
                    Reports.Clear();
                    string uri = Native.HTTPRequest_GetURI(kept);
                    string method = Native.HTTPRequest_GetMethod(kept);
                    int body = Native.HTTPRequest_GetBody(kept, null, 0);
                    string reported = string.Join(",", Reports.Take());
                    string own = Native.HTTPRequest_GetURI(handed.Request);
                    lock (readings)
                        readings.Add(string.Format("{0}|{1}|{2}|{3}|{4}", uri ?? "nothing", method ?? "nothing", body,
                                                   reported, own));
                }
                kept = handed.Request;
                Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, "application/json", null);
            }))
            {
                // One connection: each request's memory is free again when the next one comes.
                string[] urls = Enumerable.Range(0, Requests).Select(i => host.Url("host?token=SECRET-" + i)).ToArray();
                Answer answer = host.Ask(urls).Result;
                Check.Equal(0, answer.ExitCode, answer.Raw);
                lock (readings)
                {
                    Check.Equal(Requests - 1, readings.Count, "readings");
                    for (int i = 1; i < Requests; ++i)
                    {
                        string expected = "nothing|nothing|0|" + string.Join(",", Enumerable.Repeat(Ended, 3)) + "|";
                        Check.True(readings[i - 1].StartsWith(expected), "request " + i + ": " + readings[i - 1]);
                        Check.True(readings[i - 1].EndsWith("token=SECRET-" + i), "request " + i + ": " + readings[i - 1]);
                    }
                }
            }
        }

        [Test]
        public static void CompletedLaterFromAnotherThread()
        {
            using (var host = new HostServer())
            {
                var asked = host.Ask(host.Url());
                var handed = host.Next();
                Thread.Sleep(200);
                var completer = new Thread(() => Library.Call(() => Native.CompleteHTTPRequest(handed.Id, 201, Json, 3, "application/json", "Made")));
                completer.Start();
                completer.Join();
                Answer answer = asked.Result;
                Check.Equal("HTTP/1.1 201 Made", answer.StatusLine, answer.Raw);
                Check.Equal("{}\n", answer.Body, "body");
            }
        }

        [Test]
        public static void NoBodyMeansTheDefaultTypeAndIntCompletionMeansUnanswered()
        {
            using (var host = new HostServer())
            {
                var asked = host.Ask(host.Url());
                Library.Call(() => Native.CompleteHTTPRequest(host.Next().Id, 200, Json, 0, "application/json", null));
                Answer answer = asked.Result;
                Check.Equal(200, answer.Status, answer.Raw);
                Check.Equal("text/html; charset=utf-8", answer.Header("Content-Type"), "type without a body");

                asked = host.Ask(host.Url());
                Library.Call(() => Native.CompleteCallback_Int(host.Next().Id, 0));
                Check.Equal(500, asked.Result.Status, "completed without an answer");

                Library.Call(() => Native.CompleteCallback_Int(424242, 0));
                Library.Call(() => Native.CompleteHTTPRequest(424242, 200, Json, 3, null, null));
                Check.True(Native.CompleteHTTPRequestDelayed(424242, 200, null) == IntPtr.Zero, "delayed answer of no request");
            }
        }

        [Test]
        public static void StreamedAnswerClosedBeforeOrAfterTheHandlerReturned()
        {
            byte[] buffer = Encoding.ASCII.GetBytes("0123456789ABCDEFGHIJ");
            // Opened and closed inside the callback; opened inside, closed later; opened later.
            foreach (string mode in new[] { "closed inside", "opened inside", "opened later" })
            {
                IntPtr insideStream = IntPtr.Zero;
                using (var host = new HostServer(handed =>
                {
                    if (mode == "opened later")
                        return;
                    insideStream = Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming");
                    Native.OutputStream_Write(insideStream, buffer, 10, 5);
                    if (mode != "closed inside")
                        return;
                    Native.OutputStream_Close(insideStream);
                    insideStream = IntPtr.Zero;
                }))
                {
                    var asked = host.Ask(host.Url());
                    var handed = host.Next();
                    IntPtr stream = insideStream;
                    if (mode == "opened later")
                    {
                        stream = Library.Call(() => Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming"));
                        Check.True(stream != IntPtr.Zero, "stream");
                        Library.Call(() => Native.OutputStream_Write(stream, buffer, 10, 5));
                    }
                    string expected = "ABCDE";
                    if (stream != IntPtr.Zero)
                    {
                        Library.Call(() => Native.OutputStream_Flush(stream));
                        Library.Call(() => Native.OutputStream_Write(stream, buffer, 0, 1));
                        Library.Call(() => Native.OutputStream_Close(stream));
                        expected += "0";
                    }
                    Answer answer = asked.Result;
                    Check.Equal("HTTP/1.1 200 Streaming", answer.StatusLine, mode + ": " + answer.Raw);
                    Check.Equal("chunked", answer.Header("Transfer-Encoding"), mode + ": chunked");
                    Check.Equal(expected, answer.Body, mode + ": body");
                }
            }
        }

        // A host whose own code fails while it streams its answer, raising the failure and
        // closing the stream in its clean-up: the answer is cut off, never ended as whole
        // (curl: 18, the body short of its framing, or 56, the connection reset). Closed
        // without a failure, the same stream ends its answer whole.
        [Test]
        public static void AStreamedAnswerTheHostBreaksOffIsCutOff()
        {
            byte[] buffer = Encoding.ASCII.GetBytes("part");
            foreach (bool fails in new[] { true, false })
            {
                using (var host = new HostServer(handed =>
                {
                    IntPtr stream = Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming");
                    try
                    {
                        Native.OutputStream_Write(stream, buffer, 0, 4);
                        if (fails)
                            throw new InvalidOperationException("the host's source failed");
                    }
                    catch (InvalidOperationException e)
                    {
                        Native.ThrowException(e.Message, 5);
                    }
                    finally
                    {
                        Native.OutputStream_Close(stream);
                    }
                }))
                {
                    var run = Fixture.Execute("curl", null, "-sS", "--max-time", "60", host.Url());
                    if (fails)
                    {
                        Check.True(run.ExitCode == 18 || run.ExitCode == 56, "curl's exit " + run.ExitCode + ": " + run.Error);
                    }
                    else
                    {
                        Check.Equal(0, run.ExitCode, "whole: " + run.Error);
                        Check.Equal("part", run.Output, "the body");
                    }
                    Check.Equal(404, Curl.Run(host.Url("nowhere")).Status, "the server serves on");
                }
            }
        }

        // A host that completes its requests later, from threads of its own (its callback
        // returned long before), and whose source fails while it streams: it answers the request
        // with an error status (after raising the failure with ThrowException, or without; from
        // its thread or another) and closes the stream, or closes it after a write that failed.
        // The answer is cut off (curl: 18 or 56). Closed without a failure, or where a raise alone
        // tells of one (in no callback a raise names no answer: it reaches the exception callback
        // alone), it ends whole and its connection is kept; and an answer another thread streams
        // at the same time as a failing one goes on whole.
        [Test]
        public static void AStreamedAnswerTheHostFailsAfterItsCallbackReturnedIsCutOff()
        {
            byte[] piece = Enumerable.Repeat((byte)'p', 10000).ToArray();
            Action<IntPtr, int> raise = (stream, id) => Native.ThrowException("the host's source failed", 5);
            Action<IntPtr, int> answer500 = (stream, id) => Native.CompleteHTTPRequest(id, 500, null, 0, null, "Failed");
            var cases = new[]
            {
                new { Name = "raised", End = raise, ClosedElsewhere = false, Whole = true },
                new { Name = "raised, closed by another thread", End = raise, ClosedElsewhere = true, Whole = true },
                new { Name = "raised and answered 500", End = raise + answer500, ClosedElsewhere = false, Whole = false },
                new { Name = "answered 500, closed by another thread", End = answer500, ClosedElsewhere = true, Whole = false },
                new { Name = "answered 500 by another thread",
                      End = (Action<IntPtr, int>)((stream, id) => Task.Run(() => answer500(stream, id)).Wait()), ClosedElsewhere = false,
                      Whole = false },
                new { Name = "a write outside its buffer", End = (Action<IntPtr, int>)((stream, id) => Native.OutputStream_Write(stream, piece, -1, 5)),
                      ClosedElsewhere = false, Whole = false },
                new { Name = "no failure", End = (Action<IntPtr, int>)((stream, id) => { }), ClosedElsewhere = false, Whole = true },
                new { Name = "no failure, closed by another thread", End = (Action<IntPtr, int>)((stream, id) => { }), ClosedElsewhere = true,
                      Whole = true },
            };
            using (var host = new HostServer())
            {
                foreach (var c in cases)
                {
                    // curl asks again, on the same connection when it is kept.
                    var asked = Task.Run(() => Fixture.Execute("curl", null, "-sS", "--max-time", "60", "-w",
                                                               "%{exitcode} %{num_connects} %{size_download}\n", "-o", "/dev/null",
                                                               host.Url(), "-o", "/dev/null", host.Url("nowhere")));
                    var handed = host.Next();
                    IntPtr left = IntPtr.Zero;
                    var writer = new Thread(() =>
                    {
                        IntPtr stream = Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming");
                        for (int i = 0; i < 10; ++i)
                            Native.OutputStream_Write(stream, piece, 0, piece.Length);
                        c.End(stream, handed.Id);
                        if (c.ClosedElsewhere)
                            left = stream;
                        else
                            Native.OutputStream_Close(stream);
                    });
                    writer.Start();
                    writer.Join();
                    if (left != IntPtr.Zero)
                        Native.OutputStream_Close(left);
                    string[] lines = asked.Result.Output.Split('\n');
                    if (c.Whole)
                    {
                        Check.Equal("0 1 100000", lines[0], c.Name + ": whole");
                        Check.True(lines[1].StartsWith("0 0 "), c.Name + ": the connection kept: " + lines[1]);
                    }
                    else
                    {
                        Check.True(lines[0].StartsWith("18 ") || lines[0].StartsWith("56 "), c.Name + ": cut off: " + lines[0]);
                    }
                }

                var failing = Task.Run(() => Fixture.Execute("curl", null, "-sS", "--max-time", "60", "-w", "%{exitcode} %{size_download}",
                                                             "-o", "/dev/null", host.Url()));
                var failingId = host.Next().Id;
                var goingOn = Task.Run(() => Fixture.Execute("curl", null, "-sS", "--max-time", "60", "-w", "%{exitcode} %{size_download}",
                                                             "-o", "/dev/null", host.Url()));
                var goingOnId = host.Next().Id;
                var goingOnWriting = new ManualResetEventSlim();
                var failed = new ManualResetEventSlim();
                var failingThread = new Thread(() =>
                {
                    IntPtr stream = Native.CompleteHTTPRequestDelayed(failingId, 200, "Streaming");
                    Native.OutputStream_Write(stream, piece, 0, piece.Length);
                    goingOnWriting.Wait();
                    Native.ThrowException("the host's source failed", 5);
                    Native.CompleteHTTPRequest(failingId, 500, null, 0, null, "Failed");
                    Native.OutputStream_Close(stream);
                    failed.Set();
                });
                var goingOnThread = new Thread(() =>
                {
                    IntPtr stream = Native.CompleteHTTPRequestDelayed(goingOnId, 200, "Streaming");
                    Native.OutputStream_Write(stream, piece, 0, piece.Length);
                    goingOnWriting.Set();
                    failed.Wait();
                    Native.OutputStream_Write(stream, piece, 0, piece.Length);
                    Native.OutputStream_Close(stream);
                });
                failingThread.Start();
                goingOnThread.Start();
                failingThread.Join();
                goingOnThread.Join();
                string cut = failing.Result.Output;
                Check.True(cut.StartsWith("18 ") || cut.StartsWith("56 "), "the failing answer cut off: " + cut);
                Check.Equal("0 20000", goingOn.Result.Output, "the other answer whole");
                Reports.Clear();
            }
        }

        // A host written as .NET developers write one: each request is served by an async
        // method that awaits between its writes (its continuations run on pool threads), catches
        // its source's failure, raises it with ThrowException and answers its request 500, and
        // closes the stream in finally.
        static async Task ServeAwaitingAsync(int id, bool fails, byte[] piece)
        {
            IntPtr stream = IntPtr.Zero;
            try
            {
                stream = Native.CompleteHTTPRequestDelayed(id, 200, "Streaming");
                for (int i = 0; i < 10; ++i)
                {
                    await Task.Delay(1).ConfigureAwait(false);
                    if (fails && i == 5)
                        throw new InvalidOperationException("the host's source failed");
                    Native.OutputStream_Write(stream, piece, 0, piece.Length);
                }
            }
            catch (InvalidOperationException e)
            {
                Native.ThrowException(e.Message, 5);
                Native.CompleteHTTPRequest(id, 500, null, 0, null, "Failed");
            }
            finally
            {
                if (stream != IntPtr.Zero)
                    Native.OutputStream_Close(stream);
            }
        }

        // Forty requests at once, every other one failing half-way: each failing answer is cut
        // off (curl: 18 or 56), each good one arrives whole, however the pool's threads took
        // turns at their pieces; each failure reaches the exception callback.
        [Test]
        public static void AnAsyncHostsFailuresCutOffTheirOwnAnswersOnly()
        {
            byte[] piece = Enumerable.Repeat((byte)'p', 10000).ToArray();
            using (var host = new HostServer(handed =>
            {
                bool fails = Native.HTTPRequest_GetURI(handed.Request).Contains("fail=1");
                // Started and left to run, as a host's callback starts its async work.
                var serving = ServeAwaitingAsync(handed.Id, fails, piece);
                GC.KeepAlive(serving);
            }))
            {
                Reports.Clear();
                const int Requests = 40;
                // Threads of their own: the pool's threads are the host's.
                var results = new string[Requests];
                var clients = Enumerable.Range(0, Requests).Select(i => new Thread(() =>
                    results[i] = Fixture.Execute("curl", null, "-sS", "--max-time", "120", "-w", "%{exitcode} %{size_download}",
                                                 "-o", "/dev/null", host.Url("host?fail=" + (i % 2))).Output)).ToArray();
                foreach (var client in clients)
                    client.Start();
                foreach (var client in clients)
                    client.Join();
                for (int i = 0; i < Requests; ++i)
                {
                    string result = results[i];
                    if (i % 2 == 1)
                        Check.True(result.StartsWith("18 ") || result.StartsWith("56 "), "request " + i + " cut off: " + result);
                    else
                        Check.Equal("0 100000", result, "request " + i + " whole");
                }
                var reported = Reports.Take();
                Check.Equal(Requests / 2, reported.Count(m => m == "the host's source failed"), "failures reported");
                Check.Equal(Requests / 2, reported.Count, "nothing else reported: " + string.Join("; ", reported));
            }
        }

        // A host that awaits a TaskCompletionSource has its continuation run inside whichever
        // callback completes it: here the callback the library makes for a second request
        // fails the source the first request awaits, so the first request's catch raises (and
        // its finally closes its stream, or it answers 500) inside the second's call. The
        // failure is the first request's: its answer is cut off or 500, the second answer is the
        // 200 its own code sends, and the exception callback hears of the failure.
        [Test]
        public static void AFailureRunInsideAnotherRequestsCallbackIsChargedToItsOwnRequest()
        {
            byte[] piece = Enumerable.Repeat((byte)'p', 10000).ToArray();
            foreach (bool streamed in new[] { true, false })
            {
                string mode = streamed ? "streamed" : "answered whole";
                var source = new TaskCompletionSource<bool>();
                int continuationThread = -1, callbackThread = -2;
                Func<int, Task> first = async id =>
                {
                    IntPtr stream = IntPtr.Zero;
                    try
                    {
                        if (streamed)
                        {
                            stream = Native.CompleteHTTPRequestDelayed(id, 200, "Streaming");
                            Native.OutputStream_Write(stream, piece, 0, piece.Length);
                        }
                        await source.Task;
                        Native.CompleteHTTPRequest(id, 200, Json, 3, null, null);
                    }
                    catch (InvalidOperationException e)
                    {
                        continuationThread = Thread.CurrentThread.ManagedThreadId;
                        Native.ThrowException(e.Message, 5);
                        if (!streamed)
                            Native.CompleteHTTPRequest(id, 500, null, 0, null, "Failed");
                    }
                    finally
                    {
                        if (stream != IntPtr.Zero)
                            Native.OutputStream_Close(stream);
                    }
                };
                int handed = 0;
                using (var host = new HostServer(h =>
                {
                    if (Interlocked.Increment(ref handed) == 1)
                    {
                        var serving = first(h.Id);
                        GC.KeepAlive(serving);
                        return;
                    }
                    callbackThread = Thread.CurrentThread.ManagedThreadId;
                    source.SetException(new InvalidOperationException("the first request's source failed"));
                    Native.CompleteHTTPRequest(h.Id, 200, Json, 3, "application/json", null);
                }))
                {
                    Reports.Clear();
                    var failing = host.Ask("-sS", "-w", "\n%{exitcode}", host.Url());
                    host.Next();
                    Answer second = Curl.Run(host.Url());
                    host.Next();
                    Check.Equal(callbackThread, continuationThread, mode + ": the continuation ran inside the second callback");
                    Check.Equal(200, second.Status, mode + ": the second answer: " + second.Raw);
                    Check.Equal("{}\n", second.Body, mode + ": the second body");
                    string firstAnswer = failing.Result.Raw;
                    if (streamed)
                        Check.True(firstAnswer.EndsWith("\n18") || firstAnswer.EndsWith("\n56"), mode + ": cut off: " + firstAnswer);
                    else
                        Check.StartsWith("HTTP/1.1 500 Failed", firstAnswer, mode);
                    Check.Equal("the first request's source failed", string.Join("; ", Reports.Take()), mode + ": reported");
                }
            }
        }

        // A desktop host's UI thread: a synchronisation context whose work and continuations
        // run one after another on its one thread, as a window's message loop runs them.
        sealed class UiThread : SynchronizationContext, IDisposable
        {
            readonly System.Collections.Concurrent.BlockingCollection<Action> m_work =
                new System.Collections.Concurrent.BlockingCollection<Action>();
            readonly Thread m_thread;
            readonly List<Exception> m_failures = new List<Exception>();

            public UiThread()
            {
                m_thread = new Thread(() =>
                {
                    SetSynchronizationContext(this);
                    foreach (Action work in m_work.GetConsumingEnumerable())
                    {
                        try
                        {
                            work();
                        }
                        catch (Exception e)
                        {
                            lock (m_failures)
                                m_failures.Add(e);
                        }
                    }
                });
                m_thread.Start();
            }

            public override void Post(SendOrPostCallback callback, object state) { m_work.Add(() => callback(state)); }

            public override void Send(SendOrPostCallback callback, object state) { throw new NotSupportedException("Send to the UI thread"); }

            // Starts an async method on the UI thread: its continuations come back here.
            public void Start(Func<Task> method) { m_work.Add(() => GC.KeepAlive(method())); }

            public void Dispose()
            {
                m_work.CompleteAdding();
                m_thread.Join();
                lock (m_failures)
                    Check.Equal(0, m_failures.Count, "UI thread failures: " + string.Join("; ", m_failures));
            }
        }

        // A request's answer streamed on the UI thread: its first piece, then the rest of its
        // source, read asynchronously. A failure of the source is raised with ThrowException, and
        // the request is answered as failed with an error status (answerFailure) or not.
        static async Task StreamOnTheUiThreadAsync(int id, byte[] piece, Task<bool> rest, ManualResetEventSlim written,
                                                   bool answerFailure)
        {
            IntPtr stream = Native.CompleteHTTPRequestDelayed(id, 200, "Streaming");
            try
            {
                Native.OutputStream_Write(stream, piece, 0, piece.Length);
                written.Set();
                await rest;
            }
            catch (System.IO.IOException e)
            {
                Native.ThrowException(e.Message, 5);
                if (answerFailure)
                    Native.CompleteHTTPRequest(id, 500, null, 0, null, "Failed");
            }
            finally
            {
                Native.OutputStream_Close(stream);
            }
        }

        // A background job of the host (a backup), awaited on the UI thread, which reports its
        // failure with ThrowException: in no callback, and about no request.
        static async Task BackUpAsync(Task backup)
        {
            try
            {
                await backup;
            }
            catch (System.IO.IOException e)
            {
                Native.ThrowException(e.Message, 9);
            }
        }

        // A desktop host whose continuations all run on its UI thread: a background job's failure
        // is raised there between the last write of a good answer and its close. The raise names
        // no answer: it reaches the exception callback and the answer ends whole, its connection
        // kept. The answer whose own source fails is cut off when its request is answered with an
        // error status; a raise alone, in no callback, is a report and cuts nothing (the library
        // cannot tell it from the job's).
        [Test]
        public static void ARaiseThatNamesNoAnswerCutsNothingOnAUiThread()
        {
            byte[] piece = Enumerable.Repeat((byte)'p', 10000).ToArray();
            var cases = new[]
            {
                new { Name = "a background job fails", JobFails = true, SourceFails = false, AnswerFailure = false, Whole = true,
                      Reported = "the backup failed" },
                new { Name = "nothing fails", JobFails = false, SourceFails = false, AnswerFailure = false, Whole = true, Reported = "" },
                new { Name = "the source fails, answered 500", JobFails = false, SourceFails = true, AnswerFailure = true, Whole = false,
                      Reported = "the source failed" },
                new { Name = "the source fails, only raised", JobFails = false, SourceFails = true, AnswerFailure = false, Whole = true,
                      Reported = "the source failed" },
            };
            using (var ui = new UiThread())
            using (var host = new HostServer())
            {
                foreach (var c in cases)
                {
                    Reports.Clear();
                    var asked = Task.Run(() => Fixture.Execute("curl", null, "-sS", "--max-time", "60", "-w",
                                                               "%{exitcode} %{size_download} %{num_connects}\n", "-o", "/dev/null",
                                                               host.Url(), "-o", "/dev/null", host.Url("nowhere")));
                    var backup = new TaskCompletionSource<bool>();
                    ui.Start(() => BackUpAsync(backup.Task));
                    int id = host.Next().Id;
                    var rest = new TaskCompletionSource<bool>();
                    var written = new ManualResetEventSlim();
                    ui.Start(() => StreamOnTheUiThreadAsync(id, piece, rest.Task, written, c.AnswerFailure));
                    Check.True(written.Wait(60000), c.Name + ": written");
                    // The job's continuation is queued on the UI thread first, then the answer's.
                    if (c.JobFails)
                        backup.SetException(new System.IO.IOException("the backup failed"));
                    else
                        backup.SetResult(true);
                    if (c.SourceFails)
                        rest.SetException(new System.IO.IOException("the source failed"));
                    else
                        rest.SetResult(true);
                    string[] lines = asked.Result.Output.Split('\n');
                    if (c.Whole)
                    {
                        Check.Equal("0 10000 1", lines[0], c.Name + ": whole");
                        Check.True(lines[1].StartsWith("0 0 "), c.Name + ": the connection kept: " + lines[1]);
                    }
                    else
                    {
                        Check.True(lines[0].StartsWith("18 ") || lines[0].StartsWith("56 "), c.Name + ": cut off: " + lines[0]);
                    }
                    Check.Equal(c.Reported, string.Join("; ", Reports.Take()), c.Name + ": reported");
                }
            }
        }

        // A callback that hands its request to the pool and waits for it (Task.Run(...).Wait), whose
        // source fails there: the raise is made in no callback (the pool's thread is in none), so
        // it is a report only: the callback does not fail for it and the answer ends whole, unless
        // the work answers its request 500 as well, which cuts the answer off.
        [Test]
        public static void ARaiseInWorkACallbackWaitsForIsAReportUnlessTheRequestIsAnswered()
        {
            byte[] piece = Enumerable.Repeat((byte)'p', 10000).ToArray();
            foreach (bool answerFailure in new[] { false, true })
            {
                string mode = answerFailure ? "answered 500" : "only raised";
                using (var host = new HostServer(handed => Task.Run(() =>
                {
                    IntPtr stream = Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming");
                    try
                    {
                        Native.OutputStream_Write(stream, piece, 0, piece.Length);
                        throw new System.IO.IOException("the source failed");
                    }
                    catch (System.IO.IOException e)
                    {
                        Native.ThrowException(e.Message, 5);
                        if (answerFailure)
                            Native.CompleteHTTPRequest(handed.Id, 500, null, 0, null, "Failed");
                    }
                    finally
                    {
                        Native.OutputStream_Close(stream);
                    }
                }).Wait()))
                {
                    Reports.Clear();
                    var run = Fixture.Execute("curl", null, "-sS", "--max-time", "60", "-w", "%{exitcode} %{size_download}", "-o",
                                              "/dev/null", host.Url());
                    if (answerFailure)
                        Check.True(run.Output.StartsWith("18 ") || run.Output.StartsWith("56 "), mode + ": cut off: " + run.Output);
                    else
                        Check.Equal("0 10000", run.Output, mode + ": whole");
                    Check.Equal("the source failed", string.Join("; ", Reports.Take()), mode + ": reported");
                }
            }
        }

        [Test]
        public static void SilentHostGets410AndALateCompletionIsIgnored()
        {
            Shim.Shim_UseTestClock(1000000000);
            using (var host = new HostServer())
            {
                var asked = host.Ask(host.Url());
                var handed = host.Next();
                Shim.Shim_AdvanceClock(301);
                Answer answer = asked.Result;
                Check.Equal("HTTP/1.1 410 Processing of the request timed out", answer.StatusLine, answer.Raw);
                Check.Equal("text/html; charset=utf-8", answer.Header("Content-Type"), "type");
                Library.Call(() => Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, null, null));
            }
        }

        [Test]
        public static void ProgressKeepsTheRequestAliveAndMayNotGoBack()
        {
            Shim.Shim_UseTestClock(1000000000);
            using (var host = new HostServer())
            {
                var asked = host.Ask(host.Url());
                var handed = host.Next();
                for (int report = 1; report <= 3; ++report)
                {
                    Shim.Shim_AdvanceClock(200);
                    Library.Call(() => Native.ProgressHTTPRequest(handed.Id, report, 10, "working"));
                }
                Shim.Shim_AdvanceClock(200);
                Thread.Sleep(300); // the waiter looks at the clock meanwhile
                Check.Equal(false, asked.IsCompleted, "still waiting after 800 s with reports");
                Library.Call(() => Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, "application/json", null));
                Answer answer = asked.Result;
                Check.Equal(200, answer.Status, answer.Raw);
                Check.Contains("HTTP/1.1 102 Processing", answer.Raw, "interim answers");

                asked = host.Ask(host.Url());
                handed = host.Next();
                Library.Call(() => Native.ProgressHTTPRequest(handed.Id, 5, 10, null));
                var e = Check.Throws(() => Library.Call(() => Native.ProgressHTTPRequest(handed.Id, 4, 10, "")), "decreasing");
                Check.Equal("Nominator MUST not decrease", e.Message, "message");
                Check.Equal(500, asked.Result.Status, "answered at once");
            }
        }

        [Test]
        public static void HostRaisingAnExceptionIsAnswered500AtOnce()
        {
            using (var host = new HostServer(handed => Native.ThrowException("nope", 3)))
            {
                var watch = System.Diagnostics.Stopwatch.StartNew();
                Check.Equal(500, Curl.Run(host.Url()).Status, "answer");
                Check.True(watch.ElapsedMilliseconds < 30000, "at once");
                Check.Equal(0, Reports.Count, "reports");
            }
        }

        [Test]
        public static void UndoableOperationsRunOnceAndFailedOnesStay()
        {
            int performed = Shim.Shim_OperationCount(0), deleted = Shim.Shim_OperationCount(1);
            IntPtr operation = Shim.Shim_NewOperation("Modify elements", false);
            Check.Equal("Modify elements", Library.Call(() => Native.UndoableOperation_GetName(operation)), "name");
            Library.Call(() => Native.UndoableOperation_PeformAndDelete(operation));
            Check.Equal(performed + 1, Shim.Shim_OperationCount(0), "performed");
            Check.Equal(deleted + 1, Shim.Shim_OperationCount(1), "deleted");

            IntPtr failing = Shim.Shim_NewOperation("Failing", true);
            var e = Check.Throws(() => Library.Call(() => Native.UndoableOperation_PeformAndDelete(failing)), "failing");
            Check.StartsWith("Exception: Operation failed (5)", e.Report, "report");
            Check.Equal(deleted + 1, Shim.Shim_OperationCount(1), "a failed operation is kept");
            Shim.Shim_DeleteOperation(failing);
        }

        // A status no client can parse (outside 100 to 599) is refused as status 0 is, whole or
        // streamed: the host hears why, and the request is answered 500.
        [Test]
        public static void AStatusOutsideHttpIsRefusedAndAnswered500()
        {
            using (var host = new HostServer())
            {
                foreach (int status in new[] { 0, -7, 99, 600, 1000 })
                {
                    foreach (bool streamed in new[] { false, true })
                    {
                        string name = "status " + status + (streamed ? " streamed" : "");
                        var asked = host.Ask(host.Url());
                        var handed = host.Next();
                        IntPtr stream = IntPtr.Zero;
                        var e = Check.Throws(() => Library.Call(() =>
                        {
                            if (streamed)
                                stream = Native.CompleteHTTPRequestDelayed(handed.Id, status, null);
                            else
                                Native.CompleteHTTPRequest(handed.Id, status, Json, 3, null, null);
                        }), name);
                        Check.Equal("Invalid response code", e.Message, name + ": message");
                        Check.True(stream == IntPtr.Zero, name + ": no stream");
                        Answer answer = asked.Result;
                        Check.Equal(500, answer.Status, name + ": " + answer.Raw);
                    }
                }
                var valid = host.Ask(host.Url());
                Library.Call(() => Native.CompleteHTTPRequest(host.Next().Id, 599, Json, 3, null, null));
                Check.Equal(599, valid.Result.Status, "the highest status");
            }
        }

        [Test]
        public static void AHeaderValueOfTheHostNeverEndsItsLine()
        {
            using (var host = new HostServer())
            {
                // Lines ended, and control characters no field value may hold.
                foreach (string type in new[] { "text/plain\r\nSet-Cookie: injected=1", "text/plain\nSet-Cookie: injected=1",
                                                "text/plain\rX: y", "text/plain\u0001injected", "text/plain;\u001binjected",
                                                "text/plain\u007finjected" })
                {
                    var asked = host.Ask(host.Url());
                    var handed = host.Next();
                    var e = Check.Throws(() => Library.Call(() => Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, type, null)),
                                         "content type " + type);
                    Check.Equal("A header of the answer holds a control character", e.Message, "message");
                    Answer answer = asked.Result;
                    Check.Equal(500, answer.Status, answer.Raw);
                    Check.Equal(null, answer.Header("Set-Cookie"), "no header of the host's own");
                    Check.Equal(false, answer.Raw.Contains("injected"), "nothing of it sent");
                }
                // A type that is one line of visible characters and blanks goes out as it stands.
                foreach (string type in new[] { "text/plain; charset=\"utf-8\"", "text/plain;\tcharset=utf-8" })
                {
                    var plain = host.Ask(host.Url());
                    Library.Call(() => Native.CompleteHTTPRequest(host.Next().Id, 200, Json, 3, type, null));
                    Check.Equal(type, plain.Result.Header("Content-Type"), "type");
                }
            }
        }

        [Test]
        public static void StopWithHostRequestsWaitingAnswersThemAndReturns()
        {
            using (var host = new HostServer())
            {
                var first = host.Ask(host.Url());
                var second = host.Ask(host.Url());
                var handed = new[] { host.Next(), host.Next() };
                // Bounded only by the test's patience: the stop must not wait for the host.
                var stop = Task.Run(() => Library.Call(() => Native.HTTPServer_StopServer(host.Server)));
                Check.True(stop.Wait(30000), "the stop returned while the host kept its requests");
                foreach (Answer answer in new[] { first.Result, second.Result })
                    Check.Equal("HTTP/1.1 503 The server is stopping", answer.StatusLine, answer.Raw);
                // The host's late answers find nothing, and report nothing.
                Library.Call(() => Native.CompleteHTTPRequest(handed[0].Id, 200, Json, 3, null, null));
                Check.True(Native.CompleteHTTPRequestDelayed(handed[1].Id, 200, null) == IntPtr.Zero, "no stream");
                Library.Call(() => Native.ProgressHTTPRequest(handed[1].Id, 1, 2, null));
                // Started again, the server serves the host as before.
                Library.Call(() => Native.HTTPServer_StartServer(host.Server, 0, 0));
                int port = Native.HTTPServer_GetPort(host.Server);
                var again = Task.Run(() => Curl.Run("http://127.0.0.1:" + port + "/host"));
                Library.Call(() => Native.CompleteHTTPRequest(host.Next().Id, 201, Json, 3, null, null));
                Check.Equal(201, again.Result.Status, again.Result.Raw);
            }
        }

        [Test]
        public static void StopWithAStreamTheHostHoldsReturnsAndLaterWritesFail()
        {
            byte[] buffer = Encoding.ASCII.GetBytes("part");
            foreach (bool sameThread in new[] { true, false })
            {
                string mode = sameThread ? "stopped by the stream's thread" : "stopped by another thread";
                using (var host = new HostServer())
                {
                    var asked = host.Ask(host.Url());
                    var handed = host.Next();
                    IntPtr stream = Library.Call(() => Native.CompleteHTTPRequestDelayed(handed.Id, 200, "Streaming"));
                    Check.True(stream != IntPtr.Zero, mode + ": stream");
                    Library.Call(() => Native.OutputStream_Write(stream, buffer, 0, 4));
                    Library.Call(() => Native.OutputStream_Flush(stream));
                    // Should the stop wait for the stream after all, this closes it and the test fails.
                    bool watchdogClosed = false;
                    var stopped = new ManualResetEventSlim();
                    var watchdog = new Thread(() =>
                    {
                        if (stopped.Wait(30000))
                            return;
                        watchdogClosed = true;
                        Native.OutputStream_Close(stream);
                    });
                    watchdog.Start();
                    if (sameThread)
                        Library.Call(() => Native.HTTPServer_StopServer(host.Server));
                    else
                        Task.Run(() => Library.Call(() => Native.HTTPServer_StopServer(host.Server))).Wait();
                    stopped.Set();
                    watchdog.Join();
                    Check.Equal(false, watchdogClosed, mode + ": the stop returned while the host held the stream");
                    var e = Check.Throws(() => Library.Call(() => Native.OutputStream_Write(stream, buffer, 0, 4)), mode + ": write");
                    Check.Equal("The answer's connection is closed", e.Message, mode + ": message");
                    Library.Call(() => Native.OutputStream_Flush(stream));
                    Library.Call(() => Native.OutputStream_Close(stream));
                    // The page had the head and what was written.
                    Answer answer = asked.Result;
                    Check.Equal("HTTP/1.1 200 Streaming", answer.StatusLine, mode + ": " + answer.Raw);
                    Check.Contains("part", answer.Body, mode + ": body");
                }
            }
        }

        // A route that answers its request and then stops or deletes its own server (a
        // shutdown request, a Dispose pattern): the answer it completed goes out whole, the
        // server stops (or goes once the route has returned), and nothing crashes.
        [Test]
        public static void ARouteThatStopsOrDeletesItsOwnServerStillAnswers()
        {
            foreach (bool delete in new[] { false, true })
            {
                string mode = delete ? "deleted" : "stopped";
                IntPtr server = IntPtr.Zero;
                var reported = new List<string>();
                Native.RequestHandler handler = (request, id) =>
                {
                    Native.CompleteHTTPRequest(id, 200, Json, 3, "application/json", null);
                    Reports.Clear();
                    if (delete)
                        Native.HTTPServer_Delete(server);
                    else
                        Native.HTTPServer_StopServer(server);
                    reported.AddRange(Reports.Take());
                };
                server = Native.HTTPServer_Create("stopped by its route");
                Library.Call(() => Native.HTTPServer_RegisterRequestHandler(server, handler, "shutdown"));
                Library.Call(() => Native.HTTPServer_StartServer(server, 0, 0));
                int port = Native.HTTPServer_GetPort(server);
                string url = "http://127.0.0.1:" + port + "/shutdown";
                Answer answer = Curl.Run(url);
                Check.Equal(200, answer.Status, mode + ": " + answer.Raw);
                Check.Equal("{}\n", answer.Body, mode + ": the body");
                Check.Equal(0, reported.Count, mode + ": reports: " + string.Join("; ", reported));
                // The port closes once the stop (or the deletion's) has run.
                var end = DateTime.UtcNow + TimeSpan.FromSeconds(60);
                while (Fixture.Execute("curl", null, "-s", "-o", "/dev/null", "--max-time", "10", url).ExitCode != 7 && DateTime.UtcNow < end)
                    Thread.Sleep(50);
                Check.Equal(7, Fixture.Execute("curl", null, "-s", "-o", "/dev/null", "--max-time", "10", url).ExitCode, mode + ": no longer served");
                if (!delete)
                {
                    Check.Equal(false, Native.HTTPServer_IsRunning(server), "not running");
                    Native.HTTPServer_Delete(server);
                }
                GC.KeepAlive(handler);
            }
        }

        [Test]
        public static void UnregisteringWithoutAHandlerRemovesTheHostsRoute()
        {
            using (var host = new HostServer(handed => Native.CompleteHTTPRequest(handed.Id, 200, Json, 3, null, null)))
            {
                Check.Equal(200, Curl.Run(host.Url()).Status, "before");
                Library.Call(() => Native.HTTPServer_UnregisterRequestHandler(host.Server, IntPtr.Zero, "host"));
                Check.Equal(404, Curl.Run(host.Url()).Status, "after");
            }
        }
    }
}
