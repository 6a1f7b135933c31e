// The resource routing in a real browser: requests relayed to hosts whose cross-origin
// rules the page lifted, the signing address fetched by a page, downloads the host performs,
// mail links, and the downloads the engine stores. A peer of the test's own on 127.0.0.1
// answers the relayed and downloaded requests.
#include "BrowserTestSupport.h"
#include "KorvexBuiltPaths.h"

#include "BrowserHandler.h"
#include "Network/URI.h"
#include "platform/CefInternalAddress.h"
#include "CUtils.h"
#include "platform/Process.h"
#include "platform/UserInterface.h"
#include "text/LocalizationManager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

namespace
{
using namespace BrowserTest;
using KorvexTest::W;
namespace fs = std::filesystem;

// The peer: relayed answers (with its own cross-origin header, a cookie, a redirect, a body
// in pieces, a body held after its first piece, a login), downloads, and a count of what
// reached it.
class Peer : public MHTTPRequestHandler
{
public:
    Peer()
    {
        m_server.RegisterRequestHandler(*this, L"peer/(path*)");
        m_server.StartServer(true, 0, 0);
        m_port = m_server.GetPorts().at(0);
    }
    ~Peer() override
    {
        Release();
        m_server.StopServer();
    }

    // Lets the held body go on.
    void Release()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_released = true;
        }
        m_changed.notify_all();
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(m_port); }
    std::string Url(const std::string& path) const { return "http://" + Host() + "/peer/" + path; }
    int Count(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_counts[path];
    }

    void HandleRequest(HTTPRequest& request) override
    {
        // The route leaves the whole path in its parameter.
        std::wstring rest;
        request.GetURI().GetParameter(L"path", rest);
        const std::string path = CUtils::WstringToStringUTF8(rest);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_counts[path];
        }
        // The server's own answer to every origin, as a public service would give it.
        request.AddResponseHeader("ACCESS-CONTROL-ALLOW-ORIGIN", "*");
        if (path == "setcookie")
        {
            request.AddResponseHeader("Set-Cookie", "relay=carried; Path=/");
            request.RespondHttp("set", 200, "text/plain", "OK");
        }
        else if (path == "cookie")
            request.RespondHttp("cookie:" + request.GetHeaders().GetHeader("Cookie"), 200, "text/plain", "OK");
        else if (path == "moved")
        {
            request.AddResponseHeader("Location", "/peer/target");
            request.RespondHttp("", 302, "text/plain", "Found");
        }
        else if (path == "target")
            request.RespondHttp("arrived", 200, "text/plain", "OK");
        else if (path == "pieces")
        {
            std::unique_ptr<OutputStream> body(request.RespondDelayed(200, "OK"));
            for (int i = 0; i < 5; ++i)
            {
                const std::string piece(20000, static_cast<char>('a' + i));
                body->Write(piece.data(), piece.size());
                body->Flush();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            body->Close();
        }
        else if (path == "guarded")
        {
            const std::string login = request.GetHeaders().GetHeader("Authorization");
            if (login.empty())
            {
                request.AddResponseHeader("WWW-Authenticate", "Basic realm=\"peer realm\"");
                request.RespondHttp("who?", 401, "text/plain", "Unauthorized");
            }
            else
                request.RespondHttp("let in: " + login, 200, "text/plain", "OK");
        }
        else if (path == "held")
        {
            std::unique_ptr<OutputStream> body(request.RespondDelayed(200, "OK"));
            const std::string first(1000, 'h');
            body->Write(first.data(), first.size());
            body->Flush();
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_changed.wait_for(lock, std::chrono::seconds(60), [this] { return m_released; });
            }
            const std::string rest(1000, 'i');
            body->Write(rest.data(), rest.size());
            body->Close();
        }
        else if (path.rfind("file", 0) == 0)
        {
            request.AddResponseHeader("Content-Disposition", "attachment; filename=\"report.bin\"");
            request.RespondHttp(std::string(100000, 'r'), 200, "application/octet-stream", "OK");
        }
        else
            request.RespondHttp("not here", 404, "text/plain", "Not Found");
    }

private:
    HTTPServer m_server{"Viewshell routing peer"};
    int m_port = 0;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_released = false;
    std::map<std::string, int> m_counts;
};

// A page of the offline archive "ui" that runs the script and posts what it found.
std::string ReportingPage(const std::string& script, const std::string& report)
{
    return "<html><head><title>UI</title></head><body><script>(async () => { const out = {}; try {" + script +
           "} catch (e) { out.error = String(e); } fetch('" + report +
           "', {method: 'POST', body: JSON.stringify(out)}); })();</script></body></html>";
}

Json::Value Parsed(const std::string& text)
{
    Json::Value value;
    Json::Reader().parse(text, value);
    return value;
}

TEST(BrowserRouting, RelayedFetchesCarryTheOriginCookiesRedirectsAndWholeBodies)
{
    BrowserRun run;
    Peer peer;
    const std::string script = "const peer = '" + peer.Url("") + "';"
        "let r = await fetch(peer + 'setcookie', {credentials: 'include'}); out.set = await r.text();"
        "r = await fetch(peer + 'cookie', {credentials: 'include'}); out.cookie = await r.text();"
        "r = await fetch(peer + 'moved', {credentials: 'include'}); out.moved = await r.text();"
        "r = await fetch(peer + 'pieces', {credentials: 'include'}); out.pieces = (await r.text()).length;"
        "out.type = r.headers.get('content-type');";
    run.AddArchive("ui", {{"index.html", ReportingPage(script, run.site.Url("report/relay"))}});
    run.listener.startUrl = "client://ui/index.html";
    const std::string host = peer.Host();
    run.listener.onControl = [host](BrowserControl* control) { static_cast<BrowserHandler*>(control)->AddCorsHost("client://ui", host); };
    run.Run([](BrowserRun& r) {
        const Json::Value found = Parsed(r.site.WaitForReport("relay"));
        // With credentials, only the page's own origin and an allowed credential pass.
        EXPECT_EQ(found["error"], Json::Value()) << found.toStyledString();
        EXPECT_EQ(found["set"], "set");
        EXPECT_EQ(found["cookie"], "cookie:relay=carried");
        EXPECT_EQ(found["moved"], "arrived");
        EXPECT_EQ(found["pieces"], 100000);
    });
    EXPECT_EQ(peer.Count("target"), 1);
}

TEST(BrowserRouting, RelayedBodiesReachThePageAsTheyArrive)
{
    BrowserRun run;
    Peer peer;
    const std::string script = "const r = await fetch('" + peer.Url("held") + "'); const reader = r.body.getReader();"
        "const text = new TextDecoder(); let chunk = await reader.read(); let got = text.decode(chunk.value);"
        "await fetch('" + run.site.Url("report/first") + "', {method: 'POST', body: got});"
        "while (!(chunk = await reader.read()).done) got += text.decode(chunk.value);"
        "out.length = got.length; out.last = got.slice(-1);";
    run.AddArchive("ui", {{"index.html", ReportingPage(script, run.site.Url("report/whole"))}});
    run.listener.startUrl = "client://ui/index.html";
    const std::string host = peer.Host();
    run.listener.onControl = [host](BrowserControl* control) { static_cast<BrowserHandler*>(control)->AddCorsHost("client://ui", host); };
    run.Run([&peer](BrowserRun& r) {
        // The peer holds the rest of its body until the page has shown its first piece.
        const std::string first = r.site.WaitForReport("first");
        EXPECT_FALSE(first.empty());
        EXPECT_EQ(first.find_first_not_of('h'), std::string::npos) << first;
        peer.Release();
        const Json::Value found = Parsed(r.site.WaitForReport("whole"));
        EXPECT_EQ(found["length"], 2000) << found.toStyledString();
        EXPECT_EQ(found["last"], "i");
    });
}

TEST(BrowserRouting, RelayedLoginsAreAskedOfTheHost)
{
    BrowserRun run;
    Peer peer;
    const std::string script = "const r = await fetch('" + peer.Url("guarded") + "');"
        "out.status = r.status; out.text = await r.text();";
    run.AddArchive("ui", {{"index.html", ReportingPage(script, run.site.Url("report/login"))}});
    run.listener.startUrl = "client://ui/index.html";
    run.listener.credentialsAnswer = true;
    run.listener.user = L"ann";
    run.listener.password = L"pw";
    const std::string host = peer.Host();
    run.listener.onControl = [host](BrowserControl* control) { static_cast<BrowserHandler*>(control)->AddCorsHost("client://ui", host); };
    run.Run([&peer](BrowserRun& r) {
        const Json::Value found = Parsed(r.site.WaitForReport("login"));
        EXPECT_EQ(found["status"], 200) << found.toStyledString();
        EXPECT_EQ(found["text"], "let in: Basic YW5uOnB3"); // ann:pw
        const auto asked = r.listener.Credentials();
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].hostAndPort, W(peer.Host()));
        EXPECT_FALSE(asked[0].isProxy);
        EXPECT_EQ(asked[0].realm, L"peer realm");
    });
}

TEST(BrowserRouting, UnlistedHostsStayUnderTheCrossOriginRules)
{
    BrowserRun run;
    Peer peer;
    const std::string script = "let r = await fetch('" + peer.Url("cookie") + "', {credentials: 'include'});"
                               "out.cookie = await r.text();";
    run.AddArchive("ui", {{"index.html", ReportingPage(script, run.site.Url("report/direct"))}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([](BrowserRun& r) {
        const Json::Value found = Parsed(r.site.WaitForReport("direct"));
        // "*" admits no request with credentials.
        EXPECT_NE(found["error"], Json::Value()) << found.toStyledString();
    });
}

TEST(BrowserRouting, PagesUseTheSigningAddressWithItsPreflight)
{
    BrowserRun run;
    fs::copy_file(KORVEX_STANDIN_SIGNER_JAR, run.root.File("module/kxsigner.jar"));
    fs::create_directories(run.root.File("signed"));
    const std::string script =
        "let r = await fetch('https://signing/analyze', {method: 'POST', body: '%PDF-1.4\\n%%EOF\\n',"
        " headers: {'Content-Disposition': 'attachment; filename=\"a.pdf\"'}});"
        "out.analyze = r.status + ' ' + await r.text();"
        "r = await fetch('https://signing/parameters', {method: 'POST', headers: {'KX-Signing-OutputDir': '" +
        run.root.File("signed") + "', 'KX-Signing-DisplaySignature': '1'}});"
        "out.parameters = r.status + ' ' + r.statusText;"
        "r = await fetch('https://signing/sign'); out.sign = r.status + ' ' + r.statusText;";
    run.AddArchive("ui", {{"index.html", ReportingPage(script, run.site.Url("report/signing"))}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([](BrowserRun& r) {
        const Json::Value found = Parsed(r.site.WaitForReport("signing"));
        EXPECT_EQ(found["error"], Json::Value()) << found.toStyledString();
        EXPECT_EQ(found["analyze"], "200 {\"code\":0,\"message\":\"Warning: [WARNING] test warningNo QR codes detected "
                                    "in the PDF.\\n\",\"okToSign\":true}\n");
        EXPECT_EQ(found["parameters"], "200 OK");
        EXPECT_EQ(found["sign"], "400 No files enqueued for signing");
    });
}

// What a document that is not admitted tries: the tool's own origin in a frame sandboxed
// without allow-same-origin (an opaque origin), a frame and a top-level page of another
// origin. Each tries the API object, the signing jobs (also by their internal address), the
// tool's local file and an offline entry: nothing is admitted, nothing changes, and the tool
// page itself is still served.
std::string Intrusion(const std::string& signedFolder, const std::string& report)
{
    const std::string tries =
        "const id = location.hash.substring(1);"
        "const status = p => p.then(r => String(r.status), () => 'blocked');"
        "out.api = typeof korvex;"
        "out.parameters = await status(fetch('https://signing/parameters', {method: 'POST', headers: "
        "  {'KX-Signing-OutputDir': '" + signedFolder + "'}}));"
        "out.batchfile = await status(fetch('https://signing/batchfile', {method: 'POST', body: '%PDF-1.4\\n%%EOF\\n',"
        "  headers: {'Content-Disposition': 'attachment; filename=\"report.pdf\"'}}));"
        "out.sign = await status(fetch('https://signing/sign', {method: 'POST'}));"
        "out.internal = await status(fetch('signing://signing/sign', {method: 'POST'}));"
        "out.filedata = await status(fetch('https://filedata/' + id));"
        "out.archive = await status(fetch('client://ui/secret.json'));";
    return ReportingPage(tries, report);
}

TEST(BrowserRouting, OnlyAdmittedDocumentsReachTheBrowsersOwnAddresses)
{
    BrowserRun run;
    fs::create_directories(run.root.File("signed"));
    const std::string signedFolder = run.root.File("signed");
    FixtureSite other;
    other.AddPage("frame", Intrusion(signedFolder, run.site.Url("report/foreign-frame")));
    other.AddPage("top", Intrusion(signedFolder, run.site.Url("report/foreign-top")));
    // The tool reads its own file and entry, then frames the others with the file's number;
    // it starts once loaded.
    const std::string tool =
        "await new Promise(started => window.go = started);"
        "const id = await new Promise(done => korvex.asset(d => done(d.data), 'probe.txt', 'mine'));"
        "out.own = await fetch('https://filedata/' + id).then(r => r.text(), () => 'blocked');"
        "out.entry = await fetch('client://ui/secret.json').then(r => r.text(), () => 'blocked');"
        "out.parameters = await fetch('https://signing/parameters', {method: 'POST', headers: "
        "  {'KX-Signing-OutputDir': '" + signedFolder + "'}}).then(r => r.status);"
        "for (const [src, sandbox] of [['client://ui/sandboxed.html', 'allow-scripts'],"
        "                              ['" + other.Url("page/frame") + "', null]]) {"
        "  const frame = document.createElement('iframe');"
        "  if (sandbox) frame.setAttribute('sandbox', sandbox);"
        "  frame.src = src + '#' + id; document.body.appendChild(frame);"
        "}"
        "out.id = id;";
    run.AddArchive("ui", {{"index.html", ReportingPage(tool, run.site.Url("report/tool"))},
                          {"sandboxed.html", Intrusion(signedFolder, run.site.Url("report/sandboxed"))},
                          {"secret.json", "{\"secret\":1}"}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "UI"; }));
        r.Evaluate("go(); 1");
        const Json::Value tool = Parsed(r.site.WaitForReport("tool"));
        EXPECT_EQ(tool["own"], "mine") << tool.toStyledString();
        EXPECT_EQ(tool["entry"], "{\"secret\":1}");
        EXPECT_EQ(tool["parameters"], 200);
        for (const char* report : {"sandboxed", "foreign-frame"})
        {
            const Json::Value tried = Parsed(r.site.WaitForReport(report));
            EXPECT_EQ(tried["error"], Json::Value()) << report << tried.toStyledString();
            EXPECT_EQ(tried["api"], "undefined") << report;
            for (const char* route : {"parameters", "batchfile", "sign", "internal", "filedata", "archive"})
                EXPECT_EQ(tried[route], "blocked") << report << ": " << route;
        }
        r.listener.Control()->LoadURL(KorvexTest::W(other.Url("page/top#") + tool["id"].asString()), std::string(),
                                      std::wstring());
        const Json::Value top = Parsed(r.site.WaitForReport("foreign-top"));
        EXPECT_EQ(top["api"], "undefined");
        for (const char* route : {"parameters", "batchfile", "sign", "internal", "filedata", "archive"})
            EXPECT_EQ(top[route], "blocked") << "top: " << route;
        EXPECT_TRUE(fs::is_empty(signedFolder)) << "nothing was signed into the user's folder";
    });
}

// Frames of the tool's own origin, each named by its address's fragment, use the page's API
// and start a download of their own bytes: one sandboxed without allow-same-origin (an opaque
// origin, though downloads are allowed) is admitted to nothing, one sandboxed without
// allow-downloads uses the API and hands no file over, and a frame of the tool's origin
// (sandboxed with allow-same-origin, or not at all) does both. The frames run one after the
// other, the admitted ones last: once their files are there, nothing of the others came.
TEST(BrowserDownloads, OnlyAFrameOfTheToolsOwnOriginUsesTheApiAndHandsItsDownloadsOver)
{
    BrowserRun run;
    fs::create_directories(run.root.File("downloads"));
    run.listener.downloadDirectory = run.root.File("downloads") + "/";
    run.listener.clientDownload = true;
    run.listener.fileDownloadedStatus = 200;
    const std::string frame =
        "<html><body><script>(async () => {"
        "  const id = location.hash.substring(1), out = {id: id};"
        "  try {"
        "    out.api = typeof korvex;"
        "    if (out.api === 'object') { out.stored = korvex.storage('frame ' + id, id); out.read = korvex.storage('frame ' + id); }"
        "    const a = document.createElement('a');"
        "    a.href = 'data:text/plain,' + id; a.download = id + '.txt';"
        "    document.body.appendChild(a); a.click();"
        "  } catch (e) { out.error = String(e); }"
        "  fetch('" + run.site.Url("report/") + "' + id, {method: 'POST', body: JSON.stringify(out)});"
        "})();</script></body></html>";
    struct Case
    {
        const char* id;
        const char* sandbox; // nullptr: none
        bool admitted;       // to the API
        bool handedOver;     // its download
    };
    const Case cases[] = {
        {"opaque", "allow-scripts allow-downloads", false, false},
        {"no-downloads", "allow-scripts allow-same-origin", true, false},
        {"same-origin", "allow-scripts allow-same-origin allow-downloads", true, true},
        {"plain", nullptr, true, true},
    };
    run.AddArchive("ui", {{"index.html", "<html><head><title>Frames</title></head><body></body></html>"},
                          {"frame.html", frame}});
    run.listener.startUrl = "client://ui/index.html";
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Frames"; }));
        std::vector<std::string> handed;
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.id);
            r.Evaluate(std::string("(() => { const frame = document.createElement('iframe');") +
                       (c.sandbox != nullptr ? std::string("frame.setAttribute('sandbox', '") + c.sandbox + "');" : "") +
                       "frame.src = 'client://ui/frame.html#" + c.id + "'; document.body.appendChild(frame); })(); 'ok'");
            const Json::Value found = Parsed(r.site.WaitForReport(c.id));
            EXPECT_EQ(found["error"], Json::Value()) << found.toStyledString();
            EXPECT_EQ(found["api"], c.admitted ? "object" : "undefined") << found.toStyledString();
            if (c.admitted)
            {
                EXPECT_EQ(found["stored"], true) << found.toStyledString();
                EXPECT_EQ(found["read"], c.id) << found.toStyledString();
            }
            if (c.handedOver)
                handed.push_back(run.root.File("downloads/") + c.id + ".txt");
        }
        ASSERT_TRUE(r.listener.WaitFor([&r, &handed] { return r.listener.FileDownloads().size() >= handed.size(); }));
        std::vector<std::string> received;
        for (const std::wstring& path : r.listener.FileDownloads())
            received.push_back(KorvexTest::N(path));
        EXPECT_EQ(received, handed);
        // Each file holds its frame's bytes (the frame's name).
        for (const std::string& path : handed)
        {
            const std::string name = path.substr(path.rfind('/') + 1);
            EXPECT_EQ(KorvexTest::ReadFileBytes(path), name.substr(0, name.size() - 4));
        }
    });
    // Nothing of the refused frames was stored either.
    std::vector<std::string> stored;
    for (const auto& entry : fs::directory_iterator(run.root.File("downloads")))
        stored.push_back(entry.path().filename().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, (std::vector<std::string>{"plain.txt", "same-origin.txt"}));
}

TEST(BrowserRouting, DownloadAddressesGoToTheHostWhileThePageStays)
{
    BrowserRun run;
    Peer peer;
    run.listener.clientDownload = true;
    // Taken over by the host: nothing more to do here.
    run.listener.requestStatus = 202;
    run.site.AddPage("start", "<html><head><title>Stays</title></head><body>"
                              "<a id='link' href='" + peer.Url("download/y") + "'>get</a>"
                              "<form id='form' method='POST' action='" + peer.Url("download/z") + "'>"
                              "<input name='a' value='1 2'></form></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&peer](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Stays"; }));
        r.Evaluate("document.getElementById('link').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.HostRequests().size() == 1; }));
        r.Evaluate("document.getElementById('form').submit(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.HostRequests().size() == 2; }));
        const auto requests = r.listener.HostRequests();
        EXPECT_EQ(requests[0].url, W(peer.Url("download/y")));
        EXPECT_EQ(requests[0].method, L"GET");
        EXPECT_FALSE(requests[0].inputEnabled);
        EXPECT_EQ(requests[1].url, W(peer.Url("download/z")));
        EXPECT_EQ(requests[1].method, L"POST");
        EXPECT_EQ(requests[1].contentType, L"application/x-www-form-urlencoded");
        EXPECT_EQ(requests[1].body, "a=1+2");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_EQ(r.CurrentTitle(), "Stays");
        EXPECT_EQ(r.CurrentUrl(), r.site.Url("page/start"));
        EXPECT_TRUE(r.listener.Messages().empty());
        EXPECT_EQ(r.listener.UiCallbacks(), 0);
    });
    EXPECT_EQ(peer.Count("download/y") + peer.Count("download/z"), 0);
}

// A page of the frames that move the top: told a name and the address after "#" (NAME:ADDRESS,
// the address encoded), it moves the top there once it is loaded and reports under the name
// "moved", or "blocked" when the engine refuses it (its sandbox keeps it from the top).
std::string Mover(const std::string& report)
{
    return "<html><body><script>"
           "const told = location.hash.substring(1), name = told.substring(0, told.indexOf(':'));"
           "const target = decodeURIComponent(told.substring(told.indexOf(':') + 1));"
           "let out = 'moved';"
           "try { top.location = target; } catch (e) { out = 'blocked'; }"
           "fetch('" + report + "' + name, {method: 'POST', body: out});"
           "</script></body></html>";
}

// The mover's address in a frame: its page, the name and the address it moves the top to.
std::string MoverAddress(const std::string& page, const std::string& name, const std::string& target)
{
    return page + "#" + name + ":" + URI::UrlEncode(target, false);
}

// A frame of each kind moves the top to an address the host downloads: it reaches the host
// only where the frame itself is admitted (its origin, and a sandbox that lets it navigate
// the top and download); any other fails as a refused load and the address is never
// requested.
enum class TopMoveOutcome
{
    Host,    // the host downloads it, the page stays
    Refused, // the load fails as refused, the host gets nothing
    Blocked, // the engine keeps the frame from moving the top
};

struct TopMove
{
    const char* name;
    bool otherOrigin;
    const char* sandbox; // nullptr: none
    TopMoveOutcome outcome;
};

void PrintTo(const TopMove& move, std::ostream* out)
{
    *out << move.name;
}

class BrowserTopMoves : public testing::TestWithParam<TopMove>
{
};

TEST_P(BrowserTopMoves, ReachTheHostsDownloadsOnlyFromAnAdmittedDocument)
{
    const TopMove& c = GetParam();
    BrowserRun run;
    Peer peer;
    FixtureSite other;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 202;
    const std::string mover = Mover(run.site.Url("report/"));
    run.site.AddPage("mover", mover);
    other.AddPage("mover", mover);
    const std::string target = peer.Url(std::string("download/") + c.name);
    const std::string frame = MoverAddress((c.otherOrigin ? other : run.site).Url("page/mover"), c.name, target);
    run.site.AddPage("tool", std::string("<html><head><title>Tool</title></head><body><iframe ") +
                                 (c.sandbox != nullptr ? std::string("sandbox='") + c.sandbox + "' " : "") +
                                 "src='" + frame + "'></iframe></body></html>");
    run.listener.startUrl = run.site.Url("page/tool");
    run.Run([&](BrowserRun& r) {
        switch (c.outcome)
        {
        case TopMoveOutcome::Host:
            EXPECT_TRUE(r.listener.WaitFor([&] { return !r.listener.HostRequests().empty(); }));
            EXPECT_EQ(r.CurrentTitle(), "Tool");
            break;
        case TopMoveOutcome::Refused:
            EXPECT_TRUE(r.WaitForUrl("client://setting/offline")) << r.CurrentUrl();
            EXPECT_NE(r.CurrentUrl().find(c.name), std::string::npos) << r.CurrentUrl();
            break;
        case TopMoveOutcome::Blocked:
            EXPECT_EQ(run.site.WaitForReport(c.name), "blocked");
            break;
        }
    });
    std::vector<std::string> reached;
    for (const auto& request : run.listener.HostRequests())
        reached.push_back(KorvexTest::N(request.url));
    EXPECT_EQ(reached, c.outcome == TopMoveOutcome::Host ? std::vector<std::string>{target} : std::vector<std::string>{});
    EXPECT_EQ(peer.Count(std::string("download/") + c.name), 0) << "the address was requested";
}

const TopMove TopMoves[] = {
    {"OwnFrame", false, nullptr, TopMoveOutcome::Host},
    {"SandboxedToTheTop", false, "allow-scripts allow-top-navigation", TopMoveOutcome::Refused},
    {"SandboxedKeptFromTheTop", false, "allow-scripts", TopMoveOutcome::Blocked},
    {"OtherOrigin", true, nullptr, TopMoveOutcome::Refused},
    {"OtherOriginToTheTop", true, "allow-scripts allow-same-origin allow-top-navigation", TopMoveOutcome::Refused},
    {"OwnOriginWithoutDownloads", false, "allow-scripts allow-same-origin allow-top-navigation",
     TopMoveOutcome::Refused},
    {"OwnOriginWithDownloads", false, "allow-scripts allow-same-origin allow-top-navigation allow-downloads",
     TopMoveOutcome::Host},
};

INSTANTIATE_TEST_SUITE_P(Frames, BrowserTopMoves, testing::ValuesIn(TopMoves),
                         [](const testing::TestParamInfo<TopMove>& info) { return std::string(info.param.name); });

// The browser's own load of such an address is the user's, whatever the page holds.
TEST(BrowserRouting, TheBrowsersOwnLoadOfADownloadAddressReachesTheHost)
{
    BrowserRun run;
    Peer peer;
    FixtureSite other;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 202;
    other.AddPage("frame", "<html><body>another origin</body></html>");
    run.site.AddPage("tool", "<html><head><title>Tool</title></head><body><iframe src='" + other.Url("page/frame") +
                                 "'></iframe></body></html>");
    run.listener.startUrl = run.site.Url("page/tool");
    const std::string own = peer.Url("download/own-load");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        r.listener.Control()->LoadURL(W(own), std::string(), std::wstring());
        EXPECT_TRUE(r.listener.WaitFor([&] { return !r.listener.HostRequests().empty(); }));
    });
    const auto requests = run.listener.HostRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, W(own));
}

// Beside a frame of another origin that may move the top, what the tool itself starts is
// told apart only where the engine or the browser can tell it: the tool's links (followed
// as the browser sees them), the user's load, and an address of the tool's own origin (the
// engine's fetch metadata). The tool's script moving the top elsewhere cannot be told apart
// from the frame's and is refused, as is the frame's own link to the top. So it is when the
// address is of another site, whose document the engine requests from a process of its own.
TEST(BrowserRouting, BesideAFrameOfAnotherOriginOnlyWhatTheToolIsSeenToStartReachesTheHost)
{
    BrowserRun run;
    Peer peer;
    FixtureSite other;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 202;
    // The same server under another site's name: its documents load in a process of their own.
    std::string otherSite = peer.Url("download/");
    otherSite.replace(otherSite.find("127.0.0.1"), 9, "localhost");
    // The frame fills its window with its link to the top, for the user's click.
    other.AddPage("frame", "<html><body style='margin:0'><a id='top' target='_top' style='display:block;"
                               "width:300px;height:150px;background:#00ff00' href='" + peer.Url("download/frames-link") +
                               "'>top</a><script>"
                               "fetch('" + run.site.Url("report/frame-") + "' + location.hash.substring(1),"
                               "      {method: 'POST', body: 'ready'});"
                               "</script></body></html>");
    run.site.AddPage("tool", "<html><head><title>Tool</title></head><body>"
                             "<a id='link' href='" + peer.Url("download/tools-link") + "'>get</a>"
                             "<a id='far' href='" + otherSite + "tools-far-link'>far</a>"
                             "<script>const f = document.createElement('iframe'); f.id = 'frame';"
                             "f.style = 'position:fixed;left:0;top:0;width:300px;height:150px;border:0';"
                             "f.src = '" + other.Url("page/frame#") + "' + location.hash.substring(1);"
                             "document.body.appendChild(f);</script></body></html>");
    run.listener.startUrl = run.site.Url("page/tool#1");
    const auto reached = [&run](const std::string& url) {
        return run.listener.WaitFor([&] {
            for (const auto& request : run.listener.HostRequests())
                if (request.url == W(url))
                    return true;
            return false;
        });
    };
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        ASSERT_EQ(run.site.WaitForReport("frame-1"), "ready");
        r.Evaluate("document.getElementById('link').click(); 'ok'");
        EXPECT_TRUE(reached(peer.Url("download/tools-link")));
        r.Evaluate("document.getElementById('far').click(); 'ok'");
        EXPECT_TRUE(reached(otherSite + "tools-far-link"));
        // An address of the tool's own origin.
        const std::string own = run.site.Url("page/download/own");
        r.Evaluate("location.href = '" + own + "'; 'ok'");
        EXPECT_TRUE(reached(own));
        ASSERT_EQ(r.CurrentTitle(), "Tool");
        // The tool's script moving the top to another origin.
        r.Evaluate("location.href = '" + peer.Url("download/tools-script") + "'; 'ok'");
        EXPECT_TRUE(r.WaitForUrl("client://setting/offline")) << r.CurrentUrl();
        EXPECT_NE(r.CurrentUrl().find("tools-script"), std::string::npos) << r.CurrentUrl();
        r.listener.Control()->LoadURL(W(run.site.Url("page/tool#2")), std::string(), std::wstring());
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        ASSERT_EQ(run.site.WaitForReport("frame-2"), "ready");
        // The frame's own link to the top, clicked by the user.
        ASSERT_TRUE(r.WaitForEvaluation("document.getElementById('frame').getBoundingClientRect().left", "0"));
        Command({"xdotool", "mousemove", "--window", r.WindowId(), "100", "60", "sleep", "0.2", "click", "1"});
        EXPECT_TRUE(r.WaitForUrl("client://setting/offline")) << r.CurrentUrl();
        EXPECT_NE(r.CurrentUrl().find("frames-link"), std::string::npos) << r.CurrentUrl();
    });
    for (const char* path : {"download/tools-script", "download/frames-link"})
        EXPECT_EQ(peer.Count(path), 0) << path;
    std::vector<std::string> hosts;
    for (const auto& request : run.listener.HostRequests())
        hosts.push_back(KorvexTest::N(request.url));
    EXPECT_EQ(hosts.size(), 3u) << testing::PrintToString(hosts);
}

// What a page writes itself as an address of the browser's internal scheme (the form the
// page's process gives the host's downloads on their way) is refused before it leaves: a
// frame without scripts naming one as an image, and a frame moving the top to one, reach
// nothing of the host.
TEST(BrowserRouting, AnAddressOfTheBrowsersInternalSchemeAPageWritesLeadsNowhere)
{
    BrowserRun run;
    Peer peer;
    FixtureSite other;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 202;
    const std::string forged = std::string(CefInternalAddress::Scheme) + "://request/?type=0&main=1&site=none&url=" +
                               URI::UrlEncode(peer.Url("download/forged"), false);
    other.AddPage("image", "<html><body><img src='" + forged + "'></body></html>");
    other.AddPage("mover", Mover(run.site.Url("report/")));
    run.site.AddPage("tool", "<html><head><title>Tool</title></head><body>"
                             "<iframe sandbox='' src='" + other.Url("page/image") + "'></iframe>"
                             "<iframe src='" + MoverAddress(other.Url("page/mover"), "forged", forged) +
                             "'></iframe></body></html>");
    run.listener.startUrl = run.site.Url("page/tool");
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        // Whether the engine lets the frame try at all, nothing comes of it.
        EXPECT_FALSE(run.site.WaitForReport("forged").empty());
        // Then the tool's own link, which does reach the host: nothing came before it.
        r.Evaluate("location.href = '" + run.site.Url("page/download/after") + "'; 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.HostRequests().empty(); }));
    });
    const auto requests = run.listener.HostRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, W(run.site.Url("page/download/after")));
    EXPECT_EQ(peer.Count("download/forged"), 0);
}

// Whatever else a navigation leads the host to is judged by who started it, too: an XML
// document the host fetches, and a file the engine downloads and hands over (with client
// downloads on, the host fetches it again), whether the top or a frame navigates. A frame of
// another origin moves the top to an XML document and to a file, and its own document to a
// file: none reaches the host; the tool's own XML link and its own frame's file do.
TEST(BrowserRouting, WhatANavigationLeadsTheHostToComesOnlyFromAnAdmittedDocument)
{
    BrowserRun run;
    FixtureSite other;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 202;
    for (const char* name : {"foreign-top", "foreign-self", "own-self"})
        run.site.AddExport(name, {std::string("bytes of ") + name, "application/octet-stream",
                                  std::string("attachment; filename=\"") + name + ".bin\"", "GET"});
    // The frame of another origin does as the tool's messages say, once it said it is ready.
    other.AddPage("frame", "<html><body><script>"
                           "window.addEventListener('message', event => {"
                           "  const [where, to] = event.data;"
                           "  if (where === 'top') top.location = to; else location = to;"
                           "});"
                           "fetch('" + run.site.Url("report/frame-") + "' + location.hash.substring(1),"
                           "      {method: 'POST', body: 'ready'});"
                           "</script></body></html>");
    run.site.AddPage("own", "<html><body>own</body></html>");
    run.site.AddPage("tool", "<html><head><title>Tool</title></head><body>"
                             "<a id='xml' href='" + run.site.Url("page/tools.xml") + "'>xml</a>"
                             "<iframe id='own' src='" + run.site.Url("page/own") + "'></iframe><script>"
                             "const f = document.createElement('iframe'); f.id = 'other';"
                             "f.src = '" + other.Url("page/frame#") + "' + location.hash.substring(1);"
                             "document.body.appendChild(f);</script></body></html>");
    run.listener.startUrl = run.site.Url("page/tool#1");
    const auto hostRequests = [&run] {
        std::vector<std::string> urls;
        for (const auto& request : run.listener.HostRequests())
            urls.push_back(KorvexTest::N(request.url));
        return urls;
    };
    run.Run([&](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        ASSERT_EQ(run.site.WaitForReport("frame-1"), "ready");
        const auto tell = [&r](const std::string& where, const std::string& to) {
            r.Evaluate("document.getElementById('other').contentWindow.postMessage(['" + where + "', '" + to +
                       "'], '*'); 'ok'");
        };
        // The frame's XML document for the top: the page's process offers it to the browser and
        // does not request it (the engine then shows a blank page); then the tool's own, which
        // comes after it.
        tell("top", run.site.Url("page/foreign.xml"));
        ASSERT_TRUE(r.WaitForUrl("about:blank")) << r.CurrentUrl();
        r.listener.Control()->LoadURL(W(run.site.Url("page/tool#2")), std::string(), std::wstring());
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Tool"; }));
        ASSERT_EQ(run.site.WaitForReport("frame-2"), "ready");
        r.Evaluate("document.getElementById('xml').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&] { return hostRequests().size() == 1; }));
        // The frame's files, for the top and for itself, once their server answered them;
        // then the tool's own frame's, which comes after them.
        tell("top", run.site.Url("export/foreign-top"));
        ASSERT_TRUE(r.listener.WaitFor([&run] { return !run.site.ExportRequests("foreign-top").empty(); }));
        tell("self", run.site.Url("export/foreign-self"));
        ASSERT_TRUE(r.listener.WaitFor([&run] { return !run.site.ExportRequests("foreign-self").empty(); }));
        r.Evaluate("document.getElementById('own').contentWindow.location = '" + run.site.Url("export/own-self") +
                   "'; 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&] { return hostRequests().size() == 2; }));
        EXPECT_EQ(r.CurrentTitle(), "Tool");
    });
    EXPECT_EQ(hostRequests(), (std::vector<std::string>{run.site.Url("page/tools.xml"), run.site.Url("export/own-self")}));
}

TEST(BrowserRouting, FailedHostRequestsAreShownAsErrors)
{
    BrowserRun run;
    Peer peer;
    run.listener.clientDownload = true;
    run.listener.requestStatus = 404;
    run.listener.requestMessage = L"No such drawing";
    run.site.AddPage("start", "<html><head><title>Fails</title></head><body>"
                              "<a id='link' href='" + peer.Url("download/gone") + "'>get</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Fails"; }));
        r.Evaluate("document.getElementById('link').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.Messages().empty(); }));
        const auto message = r.listener.Messages().front();
        EXPECT_EQ(message.text, LocalizationManager::GetW(LocalizedStringCode::STR_ERROR) + L": 404\nNo such drawing");
        EXPECT_TRUE(message.isError);
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.listener.UiCallbacks() == 1; }));
        EXPECT_TRUE(r.listener.HostRequests().front().inputEnabled == false);
        EXPECT_EQ(r.CurrentTitle(), "Fails");
    });
}

TEST(BrowserRouting, MailLinksGoToTheMailProgramAndDownloadAddressesLoadWithoutClientDownloads)
{
    BrowserRun run;
    Peer peer;
    const std::string opened = run.root.File("opened.txt");
    KorvexTest::WriteFileBytes(run.root.File("opener.sh"),
                               "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + opened + "'\n");
    ::chmod(run.root.File("opener.sh").c_str(), 0700);
    Process::SetOpenProgram(run.root.File("opener.sh"));
    run.site.AddPage("start", "<html><head><title>Mail</title></head><body>"
                              "<a id='mail' href='mailto:a@b'>write</a>"
                              "<a id='load' href='" + peer.Url("download/target") + "'>load</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&opened, &peer](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Mail"; }));
        r.Evaluate("document.getElementById('mail').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&opened] { return fs::exists(opened) && fs::file_size(opened) > 0; }));
        EXPECT_EQ(KorvexTest::ReadFileBytes(opened), "1|mailto:a@b");
        EXPECT_EQ(r.CurrentTitle(), "Mail");
        r.Evaluate("document.getElementById('load').click(); 'ok'");
        EXPECT_TRUE(r.WaitForUrl(peer.Url("download/target")));
        EXPECT_TRUE(r.listener.HostRequests().empty());
    });
    Process::SetOpenProgram("");
    EXPECT_EQ(peer.Count("download/target"), 1);
}

TEST(BrowserDownloads, HostManagedFilesAreReadableByAllAndHandedOver)
{
    BrowserRun run;
    Peer peer;
    fs::create_directories(run.root.File("downloads"));
    // No separator at the end: the name is glued to the folder's last name.
    run.listener.downloadDirectory = run.root.File("downloads/got-");
    run.listener.fileDownloadedStatus = 200;
    run.site.AddPage("start", "<html><head><title>Files</title></head><body>"
                              "<a id='file' href='" + peer.Url("file") + "'>file</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Files"; }));
        r.Evaluate("document.getElementById('file').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.Messages().empty(); }));
        const auto messages = r.listener.Messages();
        EXPECT_EQ(messages[0].text, L"OK");
        EXPECT_FALSE(messages[0].isError);
        ASSERT_EQ(r.listener.FileDownloads().size(), 1u);
        EXPECT_TRUE(r.listener.WaitFor([&r] { return r.listener.UiCallbacks() == 1; }));
        EXPECT_EQ(r.listener.Progress().front(), std::make_pair(0, 100000));
        EXPECT_EQ(r.listener.Progress().back(), std::make_pair(100000, 100000));
    });
    const std::string stored = run.root.File("downloads/got-report.bin");
    ASSERT_EQ(KorvexTest::N(run.listener.FileDownloads()[0]), stored);
    EXPECT_EQ(fs::file_size(stored), 100000u);
    struct stat status = {};
    ASSERT_EQ(::stat(stored.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0066, 0044u) << std::oct << status.st_mode;
}

TEST(BrowserDownloads, PluginPackagesAreStoredAndHandedOverSilently)
{
    BrowserRun run;
    Peer peer;
    fs::create_directories(run.root.File("downloads"));
    run.listener.downloadDirectory = run.root.File("downloads") + "/";
    run.listener.clientDownload = true;
    run.site.AddPage("start", "<html><head><title>Plugins</title></head><body>"
                              "<a id='file' href='" + peer.Url("file?plugin=tool") + "'>tool</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Plugins"; }));
        r.Evaluate("document.getElementById('file').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return !r.listener.PluginDownloads().empty(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(r.listener.Messages().empty());
        EXPECT_EQ(r.listener.UiCallbacks(), 0);
        EXPECT_TRUE(r.listener.HostRequests().empty());
        EXPECT_FALSE(r.listener.Progress().empty());
    });
    ASSERT_EQ(run.listener.PluginDownloads().size(), 1u);
    EXPECT_EQ(KorvexTest::N(run.listener.PluginDownloads()[0]), run.root.File("downloads/report.bin"));
    EXPECT_EQ(fs::file_size(run.root.File("downloads/report.bin")), 100000u);
}

TEST(BrowserDownloads, PopUpDownloadsAreHostManagedWithTheSaveDialog)
{
    BrowserRun run;
    Peer peer;
    fs::create_directories(run.root.File("downloads"));
    run.listener.downloadDirectory = run.root.File("downloads") + "/";
    run.listener.clientDownload = true;
    UserInterface::Reset();
    UserInterface::Answer chosen;
    chosen.accepted = true;
    chosen.path = W(run.root.File("picked.bin"));
    UserInterface::ScriptAnswer(chosen);
    run.site.AddPage("start", "<html><head><title>Opener</title></head><body></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&run, &peer](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Opener"; }));
        // A script's pop-up window (a link asking for a new tab goes to the desktop instead).
        r.Evaluate("window.open('" + peer.Url("file/pop") + "', 'pop', 'width=300,height=200'); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.listener.UiCallbacks() == 1; }));
        EXPECT_EQ(fs::file_size(run.root.File("picked.bin")), 100000u);
        EXPECT_TRUE(r.listener.HostRequests().empty());
        EXPECT_TRUE(r.listener.FileDownloads().empty()) << "only the main browser's files are handed over";
    });
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, UserInterface::Kind::SaveFileDialog);
    EXPECT_EQ(KorvexTest::N(shown[0].text), run.root.File("downloads/report.bin"));
    UserInterface::Reset();
}

TEST(BrowserDownloads, InteractiveDownloadsGoWhereTheUserSaysOrNowhere)
{
    BrowserRun run;
    Peer peer;
    run.listener.interactiveDownload = true;
    UserInterface::Reset();
    UserInterface::Answer chosen;
    chosen.accepted = true;
    chosen.path = W(run.root.File("chosen.bin"));
    UserInterface::ScriptAnswer(chosen);
    UserInterface::ScriptAnswer(UserInterface::Answer());
    run.site.AddPage("start", "<html><head><title>Ask</title></head><body>"
                              "<a id='one' href='" + peer.Url("file/1") + "'>1</a>"
                              "<a id='two' href='" + peer.Url("file/2") + "'>2</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([&run](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Ask"; }));
        r.Evaluate("document.getElementById('one').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor(
            [&run] { return fs::exists(run.root.File("chosen.bin")) && fs::file_size(run.root.File("chosen.bin")) == 100000; }));
        r.Evaluate("document.getElementById('two').click(); 'ok'");
        ASSERT_TRUE(r.listener.WaitFor([] { return UserInterface::GetShownRequests().size() == 2; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    });
    const auto shown = UserInterface::GetShownRequests();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].kind, UserInterface::Kind::SaveFileDialog);
    EXPECT_EQ(shown[0].text, L"report.bin");
    EXPECT_FALSE(fs::exists(run.root.File("report.bin")));
    EXPECT_TRUE(run.listener.FileDownloads().empty());
    UserInterface::Reset();
}

// A save the engine cannot make where the user chose (a path that is no absolute one, as an
// answerer other than the console may give; a folder that is a file) fails the download and
// tells the user which file failed (the page's name for it until it has a path) and why;
// nothing is written, nothing handed over.
TEST(BrowserDownloads, ASaveThatCannotBeMadeTellsTheUser)
{
    BrowserRun run;
    Peer peer;
    run.listener.interactiveDownload = true;
    KorvexTest::WriteFileBytes(run.root.File("plain.txt"), "plain");
    UserInterface::Reset();
    for (const std::string& path : {std::string("relative.bin"), run.root.File("plain.txt/inside.bin")})
    {
        UserInterface::Answer chosen;
        chosen.accepted = true;
        chosen.path = W(path);
        UserInterface::ScriptAnswer(chosen);
    }
    run.site.AddPage("start", "<html><head><title>Ask</title></head><body>"
                              "<a id='one' href='" + peer.Url("file/1") + "'>1</a>"
                              "<a id='two' href='" + peer.Url("file/2") + "'>2</a></body></html>");
    run.listener.startUrl = run.site.Url("page/start");
    run.Run([](BrowserRun& r) {
        ASSERT_TRUE(r.listener.WaitFor([&r] { return r.CurrentTitle() == "Ask"; }));
        for (const char* link : {"one", "two"})
        {
            const size_t before = r.listener.Messages().size();
            r.Evaluate(std::string("document.getElementById('") + link + "').click(); 'ok'");
            ASSERT_TRUE(r.listener.WaitFor([&r, before] { return r.listener.Messages().size() > before; })) << link;
        }
    });
    const auto messages = run.listener.Messages();
    ASSERT_EQ(messages.size(), 2u);
    const std::string error = LocalizationManager::Get(LocalizedStringCode::STR_ERROR) + ": ";
    EXPECT_TRUE(messages[0].isError);
    EXPECT_EQ(KorvexTest::N(messages[0].text).rfind(error + "report.bin\nNot an absolute path: relative.bin", 0), 0u)
        << KorvexTest::N(messages[0].text);
    EXPECT_TRUE(messages[1].isError);
    EXPECT_EQ(KorvexTest::N(messages[1].text).rfind(error + "inside.bin\n", 0), 0u) << KorvexTest::N(messages[1].text);
    EXPECT_EQ(KorvexTest::ReadFileBytes(run.root.File("plain.txt")), "plain");
    EXPECT_TRUE(run.listener.FileDownloads().empty());
    UserInterface::Reset();
}
} // namespace
