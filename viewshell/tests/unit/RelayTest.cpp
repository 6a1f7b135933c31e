// The pieces of the CORS relay and of the rewriting that need no browser: the page's
// origin, the answer's cross-origin headers, and the addresses requests travel under
// between the web process and the browser process.
#include "CorsProxyHandler.h"
#include "RequestRewriting.h"
#include "platform/CefInternalAddress.h"

#include <gtest/gtest.h>

namespace
{
TEST(CorsRelay, OriginIsThePageAddressUpToItsPath)
{
    EXPECT_EQ(CorsProxyHandler::OriginOf("client://ui/index.html"), "client://ui");
    EXPECT_EQ(CorsProxyHandler::OriginOf("http://127.0.0.1:8080/a/b"), "http://127.0.0.1:8080");
    EXPECT_EQ(CorsProxyHandler::OriginOf("https://example.test"), "https://example.test");
    // The search starts at character 10: a two-letter host keeps its first path element.
    EXPECT_EQ(CorsProxyHandler::OriginOf("http://ab/x/y"), "http://ab/x");
}

// Four server headers are dropped whatever their case, and the relay's own four are written in
// lower case. The header map is a multimap, so a server entry left in place would be one element
// too many and fail the comparison.
TEST(CorsRelay, AnswerHeadersAdmitTheOriginWithCredentials)
{
    const CefResponse::HeaderMap server = {{"ACCESS-CONTROL-ALLOW-ORIGIN", "*"},
                                           {"Access-Control-Allow-Credentials", "false"},
                                           {"access-control-allow-methods", "GET"},
                                           {"Access-Control-Allow-Headers", "X-Own"},
                                           {"Access-Control-Expose-Headers", "X-Own"},
                                           {"Content-Type", "text/plain"}};
    const CefResponse::HeaderMap expected = {
        {"Access-Control-Expose-Headers", "X-Own"},
        {"Content-Type", "text/plain"},
        {"access-control-allow-credentials", "true"},
        {"access-control-allow-headers",
         "Keep-Alive,User-Agent,X-Requested-With,Cache-Control,Content-Type,Authorization"},
        {"access-control-allow-methods", "GET,PUT,POST,OPTIONS"},
        {"access-control-allow-origin", "client://ui"}};
    EXPECT_EQ(CorsProxyHandler::RewriteHeaders(server, "client://ui"), expected);
}

// A relayed request whose answer the test plays.
class PlayedRequest : public CefURLRequest
{
public:
    CefRefPtr<CefRequest> GetRequest() override { return CefRequest::Create(); }
    CefRefPtr<CefURLRequestClient> GetClient() override { return nullptr; }
    cef_urlrequest_status_t GetRequestStatus() override { return UR_IO_PENDING; }
    int GetRequestError() override { return 0; }
    CefRefPtr<CefResponse> GetResponse() override { return response; }
    void Cancel() override {}
    CefRefPtr<CefResponse> response = CefResponse::Create();
};

class CountingCallback : public CefCallback
{
public:
    void Continue() override { ++continued; }
    void Cancel() override {}
    int continued = 0;
};

// One read has three outcomes: bytes; an empty string with more set, when nothing has come yet and
// the callback is continued later; and more cleared, at the end. The buffer is cut to the reported
// count, so its zero padding does not reach a comparison.
std::string ReadSome(CorsProxyHandler& handler, int size, bool& more, CefRefPtr<CefCallback> callback)
{
    std::string buffer(static_cast<size_t>(size), '\0');
    int read = 0;
    more = handler.ReadResponse(buffer.data(), size, read, callback);
    return buffer.substr(0, static_cast<size_t>(read));
}

TEST(CorsRelay, PiecesAreReadOutWholeAlsoWhenTheEndComesFirst)
{
    // No request is opened here. The test calls the relay's events itself, in the order it wants
    // to examine, and leaves the page's origin at its default.
    CefRefPtr<CorsProxyHandler> handler(new CorsProxyHandler(nullptr, nullptr));
    CefRefPtr<PlayedRequest> request(new PlayedRequest());
    request->response->SetStatus(201);
    request->response->SetMimeType("text/plain");
    request->response->SetHeaderMap({{"Access-Control-Allow-Origin", "*"}, {"X-Kept", "1"}});
    CefRefPtr<CountingCallback> waiting(new CountingCallback());
    bool more = false;

    // Nothing yet: the read waits for the relay.
    EXPECT_EQ(ReadSome(*handler, 4, more, waiting), "");
    EXPECT_TRUE(more);
    handler->OnDownloadData(request, "abcdef", 6);
    EXPECT_EQ(waiting->continued, 1);
    CefRefPtr<CefResponse> head = CefResponse::Create();
    int64_t length = 0;
    CefString redirect;
    handler->GetResponseHeaders(head, length, redirect);
    EXPECT_EQ(head->GetStatus(), 201);
    // -1 tells the browser that the length is unknown, so it reads until a read reports the end.
    EXPECT_EQ(length, -1);
    EXPECT_EQ(head->GetHeaderByName("X-Kept"), "1");
    // The server's "*" must be gone. An absent header and an empty one both read as "" here.
    EXPECT_EQ(head->GetHeaderByName("access-control-allow-origin"), "");

    EXPECT_EQ(ReadSome(*handler, 4, more, waiting), "abcd");
    // The last piece and the end arrive before the page reads on.
    handler->OnDownloadData(request, "gh", 2);
    handler->OnRequestComplete(request);
    std::string rest;
    while (true)
    {
        // Of eight bytes four are out, so "efgh" is left. It may come as "efg" and "h" or as "ef"
        // and "gh"; joining the pieces keeps the test independent of where they are cut.
        const std::string piece = ReadSome(*handler, 3, more, waiting);
        // Bytes handed over together with the end would be lost here and show as a short rest, so
        // the end has to be a read of its own.
        if (!more)
            break;
        // An empty piece with more still set would mean a wait that nothing ends any more; the
        // assertion keeps the loop from running forever.
        ASSERT_FALSE(piece.empty());
        rest += piece;
    }
    EXPECT_EQ(rest, "efgh");
    EXPECT_EQ(waiting->continued, 1) << "no read was left waiting";
}

// The Location header decides, not the status alone: 302 and 307 with an address go to the engine
// as redirects, while 304 and 300 without one are answers for the page.
TEST(CorsRelay, RedirectsGoBackToTheEngineWithTheirStatus)
{
    struct Case
    {
        int status;
        const char* location;
        const char* redirect; // what the engine is told to follow
    };
    for (const Case c : {Case{302, "/next", "/next"}, Case{307, "http://b:81/x", "http://b:81/x"},
                         Case{304, "", ""}, Case{300, "", ""}})
    {
        SCOPED_TRACE(c.status);
        CefRefPtr<CorsProxyHandler> handler(new CorsProxyHandler(nullptr, nullptr, "client://ui"));
        CefRefPtr<PlayedRequest> request(new PlayedRequest());
        request->response->SetStatus(c.status);
        if (*c.location != '\0')
            request->response->SetHeaderMap({{"Location", c.location}});
        // No data came before, so the headers must be ready from the end of the request alone.
        handler->OnRequestComplete(request);
        CefRefPtr<CefResponse> head = CefResponse::Create();
        int64_t length = 0;
        CefString redirect;
        handler->GetResponseHeaders(head, length, redirect);
        EXPECT_EQ(redirect, c.redirect);
        EXPECT_EQ(head->GetStatus(), c.status);
        // Only an answer the page gets carries the cross-origin headers.
        EXPECT_EQ(head->GetHeaderByName("access-control-allow-origin"), *c.redirect != '\0' ? "" : "client://ui");
    }
}

// Make packs the fields into the query of one address and Parse takes them out again, so
// separators inside a value have to be escaped. Unescaped, the "&url=y" within the first address
// would read as a second url field, and "#frag" would cut the query off.
TEST(InternalAddresses, OriginalsComeBackWhole)
{
    CefInternalAddress::Original original;
    original.url = "http://127.0.0.1:81/a b?x=1&url=y#frag";
    original.documentUrl = "client://ui/index.html?q=&r";
    original.resourceType = RT_XHR;
    original.isMainFrame = false;
    original.fetchSite = "cross-site";
    original.origin = "http://a.example:8&x=y";
    const std::string address = CefInternalAddress::Make(original);
    EXPECT_EQ(address.rfind("viewshell-request://request/?", 0), 0u) << address;
    EXPECT_TRUE(CefInternalAddress::IsInternal(address));
    // The scheme is recognised in any case but has to match in full: "viewshell-requests" merely
    // begins like it.
    EXPECT_TRUE(CefInternalAddress::IsInternal("VIEWSHELL-Request://x"));
    EXPECT_FALSE(CefInternalAddress::IsInternal("viewshell-requests://x"));
    CefInternalAddress::Original back;
    ASSERT_TRUE(CefInternalAddress::Parse(address, back));
    EXPECT_EQ(back.url, original.url);
    EXPECT_EQ(back.documentUrl, original.documentUrl);
    EXPECT_EQ(back.resourceType, RT_XHR);
    EXPECT_FALSE(back.isMainFrame);
    EXPECT_EQ(back.fetchSite, original.fetchSite);
    EXPECT_EQ(back.origin, original.origin);

    // Refused are, in turn, an address without the url field, one of another scheme and one of
    // another host.
    for (const char* other : {"viewshell-request://request/?type=1", "client://ui/x", "viewshell-request://else/?url=x"})
        EXPECT_FALSE(CefInternalAddress::Parse(other, back)) << other;
}

// The host name doubles as the scheme: ToSchemeHost turns "https" into "signing" for that host,
// and FromSchemeHost undoes it. Addresses of other hosts come back unchanged, and "signingx" is
// another host.
TEST(InternalAddresses, SecureHostsTravelAsTheirOwnScheme)
{
    EXPECT_EQ(CefInternalAddress::ToSchemeHost("https://signing/sign?x=1", "signing"), "signing://signing/sign?x=1");
    EXPECT_EQ(CefInternalAddress::FromSchemeHost("signing://signing/sign?x=1", "signing"), "https://signing/sign?x=1");
    EXPECT_EQ(CefInternalAddress::FromSchemeHost("client://client/x", "signing"), "client://client/x");
    EXPECT_EQ(CefInternalAddress::ToSchemeHost("https://signingx/", "signing"), "https://signingx/");
}

// Three outcomes are told apart: the secure hosts leave under their own scheme, relayed requests
// and host downloads leave packed in an internal address, and the others keep the address they
// had.
TEST(RequestRewriting, RequestsLeaveUnderTheAddressOfWhoAnswersThem)
{
    ResourceRouting::Settings settings;
    settings.clientDownload = true;
    settings.corsHosts = {{"client://ui", {"peer:81"}}};
    const std::string document = "client://ui/index.html";
    EXPECT_EQ(RequestRewriting::Rewrite({"https://signing/analyze", false, RT_XHR, "", ""}, document, settings),
              "signing://signing/analyze");
    EXPECT_EQ(RequestRewriting::Rewrite({"https://filedata/4", false, RT_IMAGE, "", ""}, document, settings),
              "filedata://filedata/4");
    EXPECT_EQ(RequestRewriting::Rewrite({"client://ui/a.js", false, RT_SCRIPT, "", ""}, document, settings),
              "client://ui/a.js");
    EXPECT_EQ(RequestRewriting::Rewrite({"http://peer:81/x", false, RT_XHR, "token", "client://ui"}, document, settings),
              "http://peer:81/x");
    // A frame of another origin inside the page leaves as it is, under the engine's rules.
    EXPECT_EQ(RequestRewriting::Rewrite({"http://peer:81/x", false, RT_XHR, "", "http://127.0.0.1:9"}, document,
                                        settings),
              "http://peer:81/x");
    for (const ResourceRouting::Request& answered :
         {ResourceRouting::Request{"http://peer:81/x", false, RT_XHR, "", "client://ui"},
          ResourceRouting::Request{"http://other/download/y", true, RT_MAIN_FRAME, "", ""}})
    {
        CefInternalAddress::Original original;
        // Parsing the result also proves that it was packed at all; an address left unchanged
        // fails here.
        ASSERT_TRUE(CefInternalAddress::Parse(RequestRewriting::Rewrite(answered, document, settings), original));
        EXPECT_EQ(original.url, answered.url);
        EXPECT_EQ(original.documentUrl, document);
        EXPECT_EQ(original.isMainFrame, answered.isMainFrame);
        EXPECT_EQ(original.resourceType, answered.type);
    }
}
} // namespace
