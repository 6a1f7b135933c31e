// The network test of a managed host's add-on through a proxy that wants a password: the
// host is asked for it, and its answer decides. Its own group: the proxy setting stays
// with the process's connections.
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Net;
using System.Net.Sockets;
using System.Runtime.InteropServices;
using System.Threading;

namespace Korvex.ManagedTests
{
    [Group("Connectivity")]
    static class ConnectivityTests
    {
        static int FreePort()
        {
            var listener = new TcpListener(IPAddress.Loopback, 0);
            listener.Start();
            int port = ((IPEndPoint)listener.LocalEndpoint).Port;
            listener.Stop();
            return port;
        }

        static bool Listening(int port)
        {
            for (int i = 0; i < 600; ++i)
            {
                try
                {
                    using (var client = new TcpClient())
                    {
                        client.Connect(IPAddress.Loopback, port);
                        return true;
                    }
                }
                catch (SocketException)
                {
                    Thread.Sleep(50);
                }
            }
            return false;
        }

        [Test]
        public static void ProxyCredentialsComeFromTheHost()
        {
            int port = FreePort();
            string conf = Fixture.Path("tinyproxy.conf");
            File.WriteAllText(conf, "Port " + port + "\nListen 127.0.0.1\nTimeout 30\nBasicAuth user pass\nLogLevel Info\n");
            int proxy = Shim.Shim_Start(4, new[] { "tinyproxy", "-d", "-c", conf });
            Check.True(proxy > 0, "tinyproxy started");
            try
            {
                Check.True(Listening(port), "tinyproxy listening");
                var asked = new List<string>();
                int code = 5;
                string user = "", password = "";
                var table = new HostAddon.Table
                {
                    Credentials = (resource, isProxy, realm, lastError, id) =>
                    {
                        asked.Add(isProxy + " " + Marshal.PtrToStringUni(realm));
                        Native.CompleteCallback_Strings(id, code, user, password);
                    },
                };
                using (var host = new HostAddon(table))
                {
                    host.Start();
                    Answer set = host.Ask("config", "--data-binary", "{\"proxy\":\"PROXY 127.0.0.1:" + port + "\"}");
                    Check.Equal(200, set.Status, set.Raw);
                    string target = "http://127.0.0.1:" + host.Port + "/";
                    KorvexException refused = Check.Throws(() => Library.Call(() => AddonNative.AddonBase_TestNetworkConnectivity(host.Addon, target)),
                                                            "credentials refused");
                    Check.Contains("Proxy", refused.Message, "report");
                    Check.True(asked.Count >= 1, "host asked");
                    Check.Equal("True Tinyproxy", asked[0], "proxy flag and realm");
                    asked.Clear();
                    code = 0;
                    user = "user";
                    password = "pass";
                    Library.Call(() => AddonNative.AddonBase_TestNetworkConnectivity(host.Addon, target));
                    Check.Equal("True Tinyproxy", string.Join("|", asked), "asked once, the tunnel opened");
                    Check.Equal(200, host.Ask("config", "--data-binary", "{\"proxy\":\"direct\"}").Status, "proxy reset");
                }
            }
            finally
            {
                Shim.Shim_Stop(proxy);
            }
        }
    }
}
