// Navigations the browser hands elsewhere, new windows, the proxy of each navigation and
// the cookies the servers set: real pages, the desktop's opener stubbed, fake peers on
// 127.0.0.1.
#include "BrowserTestSupport.h"

#include "BrowserHandler.h"
#include "platform/CefApp.h"
#include "platform/Process.h"

#include "CUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>

namespace
{
using namespace BrowserTest;

// The desktop's opener for the run: a script that appends its one argument as a line.
class OpenerStub
{
public:
    explicit OpenerStub(BrowserRun& run) : m_log(run.root.File("opened.txt"))
    {
        const std::string script = run.root.File("opener.sh");
        KorvexTest::WriteFileBytes(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + m_log + "\"\n");
        ::chmod(script.c_str(), 0700);
        Process::SetOpenProgram(script);
    }
    ~OpenerStub() { Process::SetOpenProgram(""); }

    std::vector<std::string> Opened() const
    {
        std::vector<std::string> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

private:
    std::string m_log;
};

std::string Page(const std::string& title, const std::string& body)
{
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// Waits until the named frame of the page shows the site's page of that name. The site's
// count says only that the page was asked for: the frame keeps its empty first document
// until the answer has come and been parsed, and a click there would find nothing.
bool WaitForFrame(BrowserRun& run, const std::string& frame, const std::string& page)
{
    const std::string window = "frames['" + frame + "']";
    return run.WaitForEvaluation(window + ".location.pathname + ' ' + " + window + ".document.readyState",
                                 "/page/" + page + " complete");
}

TEST(BrowserNavigation, XmlDocumentsOfTheMainFrameGoToTheHost)
{
    BrowserRun run;
    run.site.AddPage("start", Page("Start", "<a id='xml' href='/page/data.xml?v=1'>xml</a>"));
    run.site.AddPage("data.xml", "<data/>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        r.Evaluate("document.getElementById('xml').click()");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.HostRequests().empty(); }));
        // A second request would follow at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto requests = r.listener.HostRequests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].url, CUtils::StringUTF8ToWstring(r.site.Url("page/data.xml?v=1")));
        EXPECT_EQ(requests[0].method, L"GET");
        EXPECT_EQ(r.site.RequestCount("data.xml"), 0) << "the browser does not request it";
        EXPECT_EQ(r.Evaluate("document.title"), "Start");
    });
}

TEST(BrowserNavigation, PdfDocumentsGoToTheOpenerFromTheMainFrameOnly)
{
    BrowserRun run;
    OpenerStub opener(run);
    run.site.AddPage("start", Page("Start", "<a id='viewer' href='https://viewer.test/view?file=a.pdf'>pdf</a>"
                                            "<a id='local' href='client://ui/local.pdf'>local</a>"
                                            "<iframe name='inner' src='/page/inner'></iframe>"));
    run.site.AddPage("inner", Page("Inner", "<a id='doc' href='/page/doc.pdf'>doc</a>"));
    run.site.AddPage("doc.pdf", Page("Doc", "<script>fetch('/report/framed', {method: 'POST', body: 'in'});</script>"));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        ASSERT_TRUE(WaitForFrame(r, "inner", "inner"));
        r.Evaluate("document.getElementById('viewer').click()");
        EXPECT_TRUE(r.listener.WaitFor([&] { return !opener.Opened().empty(); }));
        EXPECT_EQ(opener.Opened(), std::vector<std::string>({"https://viewer.test/view?file=a.pdf"}));

        // In a frame the document loads where it is.
        ASSERT_EQ(r.Evaluate("frames['inner'].document.getElementById('doc').click()"), "undefined");
        EXPECT_EQ(r.site.WaitForReport("framed"), "in");
        // An address that is not a web page's opens nothing.
        // (The web address clicked after it is the next one the opener gets.)
        r.Evaluate("document.getElementById('local').click()");
        r.Evaluate("document.getElementById('viewer').click()");
        EXPECT_TRUE(r.listener.WaitFor([&] { return opener.Opened().size() >= 2; }));
        EXPECT_EQ(opener.Opened(), std::vector<std::string>(2, "https://viewer.test/view?file=a.pdf"));
        EXPECT_EQ(r.CurrentUrl(), r.site.Url("page/start"));
        EXPECT_EQ(r.Evaluate("document.title"), "Start");
    });
}

TEST(BrowserNavigation, NewTabLinksGoToTheOpenerFramesOpenNothingAndScriptPopUpsOpen)
{
    BrowserRun run;
    OpenerStub opener(run);
    run.site.AddPage("start", Page("Start", "<a id='tab' href='http://tab.test/x' target='_blank'>tab</a>"
                                            "<iframe name='inner' src='/page/inner'></iframe>"));
    run.site.AddPage("inner", Page("Inner", "<a id='tab' href='/page/popup' target='_blank'>tab</a>"
                                            "<a id='named' href='/page/popup' target='elsewhere'>named</a>"
                                            "<a id='here' href='/page/popup' target='inner'>here</a>"
                                            "<form id='form' action='/page/popup' target='_blank'></form>"));
    run.site.AddPage("popup", Page("Popup", ""));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        ASSERT_TRUE(WaitForFrame(r, "inner", "inner"));
        // A frame asks for no window: its links that would open one are stopped before the
        // page's own handlers (which see the default prevented), its form does not submit,
        // its window.open answers null.
        const std::string inner = "frames['inner']";
        for (const char* link : {"tab", "named"})
        {
            const std::string clicked = inner + ".document.getElementById('" + link + "')";
            EXPECT_EQ(r.Evaluate("(() => { let prevented; " + clicked + ".addEventListener('click', e => prevented ="
                                 " e.defaultPrevented); " + clicked + ".click(); return String(prevented); })()"),
                      "true")
                << link;
        }
        r.Evaluate(inner + ".document.getElementById('form').submit(); " + inner +
                   ".document.getElementById('form').requestSubmit(); 1");
        EXPECT_EQ(r.Evaluate("String(" + inner + ".open('/page/popup', 'p', 'width=300,height=200'))"), "null");
        // The main page's new-tab link goes to the opener: the only one it gets.
        r.Evaluate("document.getElementById('tab').click()");
        ASSERT_TRUE(r.listener.WaitFor([&] { return !opener.Opened().empty(); }));
        EXPECT_EQ(opener.Opened(), std::vector<std::string>{"http://tab.test/x"});
        EXPECT_EQ(r.site.RequestCount("popup"), 0);
        EXPECT_EQ(r.listener.Windows().size(), 1u) << "no window for links";
        // A link into a frame of the page loads there.
        r.Evaluate(inner + ".document.getElementById('here').click(); 1");
        EXPECT_TRUE(WaitForFrame(r, "inner", "popup"));

        // The page's own window.open does: a second window, and both reported.
        r.Evaluate("window.open('/page/popup', 'p', 'width=300,height=200'); 1");
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.site.RequestCount("popup") == 2; }));
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.Windows().size() >= 3; }));
        const auto windows = r.listener.Windows();
        EXPECT_EQ(windows[1].handle, windows[0].handle);
        EXPECT_NE(windows[2].handle, windows[0].handle);
        EXPECT_EQ(opener.Opened().size(), 1u);
    });
}
// A peer on 127.0.0.1 that answers every request with one page (setting two cookies) and
// records the request lines: as a proxy it sees the absolute form.
class RecordingPeer
{
public:
    RecordingPeer()
    {
        m_socket = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_socket, 8);
        ::getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~RecordingPeer()
    {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_thread.join();
    }
    int Port() const { return m_port; }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }

private:
    void Serve()
    {
        for (;;)
        {
            const int connection = ::accept(m_socket, nullptr, nullptr);
            if (connection < 0)
                return;
            std::string head;
            char buffer[4096];
            ssize_t count;
            while (head.find("\r\n\r\n") == std::string::npos && (count = ::recv(connection, buffer, sizeof buffer, 0)) > 0)
                head.append(buffer, static_cast<size_t>(count));
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_lines.push_back(head.substr(0, head.find("\r\n")));
            }
            const std::string body = "<html><head><title>Proxied</title></head><body>proxied</body></html>";
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nSet-Cookie: a=1\r\n"
                                       "Cache-Control: no-store\r\nSet-Cookie: b=2; Path=/\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(connection);
        }
    }

    int m_socket = -1;
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// The proxy preference of the first browser's context, as JSON-like text.
std::string ProxyPreference(BrowserRun& run)
{
    std::string text;
    run.OnUiThread([&run, &text] {
        auto* handler = dynamic_cast<BrowserHandler*>(run.listener.Control());
        CefRefPtr<CefBrowser> browser = handler != nullptr ? handler->FirstBrowser() : nullptr;
        CefRefPtr<CefValue> value = browser ? browser->GetHost()->GetRequestContext()->GetPreference("proxy") : nullptr;
        CefRefPtr<CefDictionaryValue> proxy = value ? value->GetDictionary() : nullptr;
        if (!proxy)
            return;
        text = "mode=" + proxy->GetString("mode");
        if (proxy->HasKey("server"))
            text += " server=" + proxy->GetString("server");
    });
    return text;
}

TEST(BrowserNavigation, ProxyOfEachNavigationAndCookiesOfEachResponse)
{
    BrowserRun run;
    RecordingPeer proxy;
    run.site.AddPage("start", Page("Start", ""));
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Start"; }));
        EXPECT_EQ(ProxyPreference(r), "mode=direct");
        const auto asked = r.listener.ProxyQuestions();
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back(), CUtils::StringUTF8ToWstring(r.site.Url("page/start")));
        EXPECT_TRUE(r.listener.CookiesReceived().empty()) << "a response without cookies";

        r.listener.proxyText = L"127.0.0.1:" + std::to_wstring(proxy.Port());
        r.listener.proxyAnswer = true;
        r.Evaluate("location.href = 'http://proxied.test/x'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Proxied"; }));
        EXPECT_EQ(proxy.Lines(), std::vector<std::string>({"GET http://proxied.test/x HTTP/1.1"}));
        EXPECT_EQ(ProxyPreference(r), "mode=fixed_servers server=127.0.0.1:" + std::to_string(proxy.Port()));
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.CookiesReceived().empty(); }));
        const auto cookies = r.listener.CookiesReceived();
        ASSERT_EQ(cookies.size(), 1u);
        EXPECT_EQ(cookies[0].url, L"http://proxied.test/x");
        EXPECT_EQ(cookies[0].lines, "a=1\nb=2");
    });
}

// A port of 127.0.0.1 that nothing listens on.
int UnusedPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(probe);
    return ntohs(address.sin_port);
}

TEST(BrowserNavigation, TheCorsRelayTakesTheChosenProxy)
{
    BrowserRun run;
    RecordingPeer proxy;
    run.AddArchive("ui", {{"index.html", Page("UI", "")}});
    run.listener.startUrl = "client://ui/index.html";
    run.listener.proxyText = L"127.0.0.1:" + std::to_wstring(proxy.Port());
    run.listener.proxyAnswer = true;
    // Requests to the host leave through the browser process's relay; nothing listens there,
    // so only the proxy answers them.
    const std::string host = "127.0.0.1:" + std::to_string(UnusedPort());
    run.listener.onControl = [host](BrowserControl* control) {
        static_cast<BrowserHandler*>(control)->AddCorsHost("client://ui", host);
    };
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("fetch('http://" + host + "/data', {credentials: 'include'}); 1");
        EXPECT_TRUE(r.listener.WaitFor([&proxy, &host] {
            const auto lines = proxy.Lines();
            return std::find(lines.begin(), lines.end(), "GET http://" + host + "/data HTTP/1.1") != lines.end();
        }));
    });
}
} // namespace
