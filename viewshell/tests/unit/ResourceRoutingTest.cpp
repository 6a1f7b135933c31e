// The routing table of resource requests, row by row, and the resource types read from
// the requests' fetch destinations.
#include "ResourceRouting.h"

#include <gtest/gtest.h>

namespace
{
using ResourceRouting::Route;

// One row of the table: a request, the one setting that varies between rows, and the route Decide
// has to give. The name is printed when the row fails.
struct RoutingCase
{
    const char* name;
    // Braced in the order address, main frame, type, token, origin. starterAdmitted is left out,
    // since these rows check the route and not the admission.
    ResourceRouting::Request request;
    bool clientDownload;
    Route expected;
};

// The admitted page client://ui lifted three hosts; the admitted http://127.0.0.1:4000 and
// the stranger http://127.0.0.1:5000 (whose "lift" no admitted page made) one each.
const ResourceRouting::Settings Cors(bool clientDownload)
{
    ResourceRouting::Settings settings;
    settings.clientDownload = clientDownload;
    // Each origin has its own set of hosts, ports included, so a host lifted by one page does
    // nothing for another.
    settings.corsHosts = {{"client://ui", {"peer.example", "host:8443", "127.0.0.1:8080"}},
                          {"http://127.0.0.1:4000", {"own.example"}},
                          {"http://127.0.0.1:5000", {"peer.example"}}};
    settings.admittedOrigins = {"http://127.0.0.1:4000"};
    return settings;
}

const char* const Ui = "client://ui";

const RoutingCase RoutingCases[] = {
    {"OfflineArchive", {"client://ui/index.html", true, RT_MAIN_FRAME, "", ""}, false, Route::Client},
    {"OfflineArchiveEvenWithDownloadPath", {"client://ui/download/x", true, RT_MAIN_FRAME, "", ""}, true, Route::Client},
    {"OtherCaseIsNoOfflineAddress", {"Client://ui/x", true, RT_MAIN_FRAME, "", ""}, false, Route::Network},
    {"OtherCaseFallsToTheDownloadRow", {"Client://ui/download/x", true, RT_MAIN_FRAME, "", ""}, true,
     Route::HostDownload},
    {"MailLink", {"mailto:a@b", true, RT_MAIN_FRAME, "", ""}, false, Route::Mailto},
    {"Signing", {"https://signing/analyze", false, RT_XHR, "", Ui}, false, Route::Signing},
    {"SigningNeedsItsSlash", {"https://signing", false, RT_XHR, "", Ui}, false, Route::Network},
    {"SigningIsHttpsOnly", {"http://signing/analyze", false, RT_XHR, "", Ui}, false, Route::Network},
    {"SigningHostMustEndThere", {"https://signingx/analyze", false, RT_XHR, "", Ui}, false, Route::Network},
    {"LocalFiles", {"https://filedata/3", false, RT_IMAGE, "", Ui}, false, Route::FileData},
    {"DownloadOfTheMainFrame", {"http://peer.example/download/y", true, RT_MAIN_FRAME, "", ""}, true,
     Route::HostDownload},
    {"DownloadWithoutClientDownloads", {"http://peer.example/download/y", true, RT_MAIN_FRAME, "", ""}, false,
     Route::Network},
    {"DownloadOfASubFrame", {"http://other.example/download/y", false, RT_SUB_FRAME, "", ""}, true, Route::Network},
    {"DownloadOfASubFrameOfACorsHostIsNoXhr", {"http://peer.example/download/y", false, RT_SUB_FRAME, "", ""}, true,
     Route::Network},
    {"RelayedXhr", {"http://peer.example/api?q=1", false, RT_XHR, "", Ui}, false, Route::CorsProxy},
    {"RelayedImage", {"http://peer.example/a.png", false, RT_IMAGE, "", Ui}, false, Route::CorsProxy},
    {"RelayedSubResource", {"https://peer.example#frag", false, RT_SUB_RESOURCE, "", Ui}, false, Route::CorsProxy},
    {"EmptyTokenHeaderIsRelayed", {"http://peer.example/x", false, RT_XHR, "", Ui}, false, Route::CorsProxy},
    {"TokenIsNeverRelayed", {"http://peer.example/x", false, RT_XHR, "secret", Ui}, false, Route::Network},
    {"ScriptIsNeverRelayed", {"http://peer.example/a.js", false, RT_SCRIPT, "", Ui}, false, Route::Network},
    {"StylesheetIsNeverRelayed", {"http://peer.example/a.css", false, RT_STYLESHEET, "", Ui}, false, Route::Network},
    {"MainFrameIsNeverRelayed", {"http://peer.example/", true, RT_MAIN_FRAME, "", ""}, false, Route::Network},
    {"HostNotInTheTable", {"http://else.example/x", false, RT_XHR, "", Ui}, false, Route::Network},
    {"PortMustBeInTheTable", {"http://peer.example:8443/x", false, RT_XHR, "", Ui}, false, Route::Network},
    {"HostWithItsPortInTheTable", {"https://host:8443/x", false, RT_XHR, "", Ui}, false, Route::CorsProxy},
    {"HostWithoutItsPort", {"https://host/x", false, RT_XHR, "", Ui}, false, Route::Network},
    {"NoSchemeSeparator", {"peer.example/x", false, RT_XHR, "", Ui}, false, Route::Network},
    // Only the page that lifted a host, and only while it is admitted, has it relayed.
    {"NoOriginIsNeverRelayed", {"http://peer.example/x", false, RT_XHR, "", ""}, false, Route::Network},
    {"OpaqueOriginIsNeverRelayed", {"http://peer.example/x", false, RT_XHR, "", "null"}, false, Route::Network},
    {"OriginNotAdmitted", {"http://peer.example/x", false, RT_XHR, "", "http://127.0.0.1:5000"}, false,
     Route::Network},
    {"AdmittedOriginOfItsOwnLift", {"http://own.example/x", false, RT_XHR, "", "http://127.0.0.1:4000"}, false,
     Route::CorsProxy},
    {"AdmittedOriginOfAnotherPagesLift", {"http://peer.example/x", false, RT_XHR, "", "http://127.0.0.1:4000"},
     false, Route::Network},
    {"OriginComparedAsAnOrigin", {"http://own.example/x", false, RT_XHR, "", "HTTP://127.0.0.1:4000"}, false,
     Route::CorsProxy},
    {"OtherClientPageIsAnotherPage", {"http://peer.example/x", false, RT_XHR, "", "client://other"}, false,
     Route::Network},
};

TEST(RoutingTable, FirstMatchingRowDecides)
{
    for (const RoutingCase& c : RoutingCases)
    {
        // Compared by name, so that a failure prints readable routes; the std::string makes it a
        // comparison of text and not of pointers.
        EXPECT_EQ(ResourceRouting::Name(ResourceRouting::Decide(c.request, Cors(c.clientDownload))),
                  std::string(ResourceRouting::Name(c.expected)))
            << c.name;
    }
}

// Who each route answers, by the Origin the engine wrote for the document that asks: the
// signing jobs and the local files only an admitted one (a sandboxed frame's "null", a read
// without an Origin and a page of another origin are nobody); offline archives also a
// navigation or plain read, which carries none; host downloads a navigation whose starter
// was judged admitted (NavigationStarter), and of an admitted origin where it names one.
TEST(RoutingAdmission, EachRouteAdmitsByTheRequestsOrigin)
{
    struct Case
    {
        const char* name;
        const char* url;
        bool isMainFrame;
        // Empty stands for a request without an Origin; "null" is what a browser writes for an
        // opaque one.
        const char* origin;
        bool starterAdmitted;
        bool admitted;
    };
    const Case cases[] = {
        {"signing from an offline page", "https://signing/sign", false, "client://ui", false, true},
        {"signing from the admitted server", "https://signing/parameters", false, "http://127.0.0.1:4000", false, true},
        {"signing from another origin", "https://signing/batchfile", false, "http://127.0.0.1:5000", false, false},
        {"signing from a sandboxed frame", "https://signing/sign", false, "null", false, false},
        {"signing without an Origin", "https://signing/sign", false, "", false, false},
        {"signing from an origin written as an address", "https://signing/sign", false, "http://127.0.0.1:4000/x",
         false, false},
        {"local file for an offline page", "https://filedata/7", false, "client://ui", false, true},
        {"local file for a sandboxed frame", "https://filedata/7", false, "null", false, false},
        {"local file for a plain read", "https://filedata/7", false, "", false, false},
        {"local file for another origin", "https://filedata/7", false, "https://evil.test", false, false},
        {"offline page navigated to", "client://ui/index.html", true, "", false, true},
        {"offline entry fetched by an offline page", "client://ui/data.json", false, "client://ui", false, true},
        {"offline entry fetched by a sandboxed frame", "client://ui/data.json", false, "null", false, false},
        {"offline entry fetched by another origin", "client://ui/data.json", false, "https://evil.test", false, false},
        {"host download navigated to by an admitted starter", "http://peer.example/download/y", true, "", true, true},
        {"host download navigated to by a starter not admitted", "http://peer.example/download/y", true, "", false,
         false},
        {"host download posted by an admitted origin", "http://peer.example/download/y", true,
         "http://127.0.0.1:4000", true, true},
        {"host download posted by another origin", "http://peer.example/download/y", true, "https://evil.test", true,
         false},
        {"host download posted by a sandboxed frame", "http://peer.example/download/y", true, "null", true, false},
        {"network for anyone", "https://else.example/x", false, "null", false, true},
        {"mail link for anyone", "mailto:a@b", true, "", false, true},
    };
    for (const Case& c : cases)
    {
        // The type follows from the main frame flag, so a row cannot contradict itself.
        ResourceRouting::Request request{c.url, c.isMainFrame, c.isMainFrame ? RT_MAIN_FRAME : RT_XHR, "", c.origin};
        request.starterAdmitted = c.starterAdmitted;
        // clientDownload has to be on. Otherwise the /download/ rows would route to the network,
        // which admits anyone, and the refusals expected of them could not occur.
        const ResourceRouting::Settings settings = Cors(true);
        // The route comes from Decide and not from the row, so an address that is routed elsewhere
        // is judged by that other route's rule.
        EXPECT_EQ(ResourceRouting::Admits(ResourceRouting::Decide(request, settings), request, settings), c.admitted)
            << c.name;
    }
}

TEST(RoutingHosts, HostEndsAtPathQueryOrFragment)
{
    EXPECT_EQ(ResourceRouting::CorsHostOf("http://a.b:81/x/y"), "a.b:81");
    EXPECT_EQ(ResourceRouting::CorsHostOf("http://a.b?x=/"), "a.b");
    EXPECT_EQ(ResourceRouting::CorsHostOf("http://user@a.b#/x"), "user@a.b");
    EXPECT_EQ(ResourceRouting::CorsHostOf("http://a.b"), "a.b");
    EXPECT_EQ(ResourceRouting::CorsHostOf("mailto:a@b"), "");
}

// The domain is made of the last two labels: "a.b.c.d" also lifts "c.d", but not "b.c.d". A host
// without a dot lifts itself alone, together with its port.
TEST(RoutingHosts, TargetsLiftTheirHostAndItsDomain)
{
    struct Case
    {
        const char* target;
        std::vector<std::string> hosts;
    };
    // The last three lift nothing: one has no separator, one no host, and one no scheme before the
    // separator.
    const Case cases[] = {
        {"client://api.ui.local/api", {"api.ui.local", "ui.local"}},
        {"client://localhost:8080/x", {"localhost:8080"}},
        {"http://a.b.c.d/", {"a.b.c.d", "c.d"}},
        {"https://e", {"e"}},
        {"no-separator/x", {}},
        {"client:///path", {}},
        {"://host/x", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResourceRouting::LiftedHosts(c.target), c.hosts) << c.target;
}

// Decide relays by the engine's type, so a destination mapped wrongly here could bring a script
// into the relay or keep a fetch out of it. "empty" is what browsers send for fetch and
// XMLHttpRequest; a missing value is the "" further down.
TEST(RoutingTypes, FetchDestinationsGiveTheEngineTypes)
{
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("document"), RT_MAIN_FRAME);
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("iframe"), RT_SUB_FRAME);
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("empty"), RT_XHR);
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("image"), RT_IMAGE);
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("script"), RT_SCRIPT);
    EXPECT_EQ(ResourceRouting::TypeFromFetchDest("style"), RT_STYLESHEET);
    // Nothing unknown is ever relayed.
    ResourceRouting::Settings settings;
    // Host, origin and the empty token all fit the relay, so the type alone can keep the request
    // out of it.
    settings.corsHosts = {{Ui, {"peer"}}};
    // "EMPTY" shows that destinations are matched by exact case. Which type an unknown one gets is
    // left open; the route is what counts.
    for (const char* unknown : {"", "manifest", "EMPTY"})
    {
        const cef_resource_type_t type = ResourceRouting::TypeFromFetchDest(unknown);
        EXPECT_EQ(ResourceRouting::Decide({"http://peer/x", false, type, "", Ui}, settings), Route::Network) << unknown;
    }
}
} // namespace
