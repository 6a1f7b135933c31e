// Who started a navigation, judged by the documents that could have: the user's own, a
// document admitted (by its origin, and its sandbox that lets it download), or one that is not
// or cannot be told apart from one that is not; and the facts as the engine layer writes them.
#include "NavigationStarter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
using NavigationStarter::Document;
using NavigationStarter::Navigation;
using NavigationStarter::Verdict;

const std::vector<std::string> Admitted = {"http://127.0.0.1:4000"};

// The tool (an offline page), a frame of the admitted server, of another site, an opaque one
// (sandboxed without allow-same-origin) and one the browser cannot see into; each may navigate
// the top and download unless its sandbox says otherwise.
const Document Tool{"client://ui", true, true};
// The two flags after the origin say whether the document may navigate the top and whether it may
// download.
const Document Server{"http://127.0.0.1:4000", true, true};
// An admitted origin with downloads switched off: a link it follows is refused all the same, so
// the origin alone doesn't decide.
const Document ServerWithoutDownloads{"http://127.0.0.1:4000", true, false};
const Document Foreign{"http://evil.test:8080", true, true};
const Document ForeignKeptFromTheTop{"http://evil.test:8080", false, true};
// "null" is how an opaque origin is written; it matches no entry of the admitted list.
const Document Opaque{"null", true, false};
const Document OpaqueKeptFromTheTop{"null", false, false};
// An empty origin means not known, which is judged as strictly as a foreign one.
const Document Unseen{"", true, false};

// Two targets share their origin with a document above and the third with none. The fetch metadata
// gets its meaning from this: "same-origin" towards ToServer points to the server's documents,
// while towards ToPeer no document here could have caused it.
const char* const ToForeign = "http://evil.test:8080/download/x";
const char* const ToServer = "http://127.0.0.1:4000/download/x";
const char* const ToPeer = "https://peer.example/download/x";

// Sets what the request itself tells. The mainFrame and followed fields keep the defaults of
// Navigation, which the two helpers below change.
Navigation Top(const char* url, const char* fetchSite, const char* origin = "")
{
    Navigation navigation;
    navigation.url = url;
    navigation.fetchSite = fetchSite;
    navigation.origin = origin;
    return navigation;
}

// Names the document whose link was followed. With that known, the others on the page no longer
// matter: the tool's link is admitted even beside a foreign frame that could have navigated the
// top.
Navigation Followed(const char* url, const Document& document)
{
    Navigation navigation = Top(url, "cross-site");
    navigation.followed = true;
    navigation.follower = document;
    return navigation;
}

// For a frame's navigation the "top" flag excludes nobody: the opaque frame kept from the top is
// ruled out as starter of a top navigation, but not here, and the verdict turns from Admitted to
// Refused.
Navigation OfAFrame(const char* url, const char* fetchSite)
{
    Navigation navigation = Top(url, fetchSite);
    navigation.mainFrame = false;
    return navigation;
}

// Each case asks who could have started the navigation. One possible starter that isn't admitted
// is enough to refuse, unless something rules it out: its sandbox, the fetch metadata, a posted
// origin or a known follower.
TEST(NavigationStarters, OnlyWhatAnAdmittedDocumentOrTheUserStartedIsAdmitted)
{
    struct Case
    {
        const char* name;
        Navigation navigation;
        // The documents that may have started the navigation. An empty list names nobody and is
        // refused.
        std::vector<Document> documents;
        Verdict expected;
    };
    // Fetch metadata can clear a stranger. With the tool and the foreign frame present, a
    // "cross-site" navigation to ToPeer is refused, as either may have begun it. To ToForeign it
    // is admitted, because the foreign frame reaching its own address would have been
    // "same-origin", which leaves the tool.
    const Case cases[] = {
        {"the user's own, whatever the page holds",
         Top(ToPeer, "none"),
         {Tool, Foreign, Opaque},
         Verdict::User},
        {"the tool alone", Top(ToPeer, "cross-site"), {Tool}, Verdict::Admitted},
        {"the tool and its own frames", Top(ToPeer, "same-site"), {Tool, Tool, Server}, Verdict::Admitted},
        {"no fetch metadata, the tool alone", Top(ToPeer, ""), {Tool, Server}, Verdict::Admitted},
        {"a sandboxed frame that may navigate the top",
         Top(ToPeer, "cross-site"),
         {Tool, Opaque},
         Verdict::Refused},
        {"a sandboxed frame kept from the top",
         Top(ToPeer, "cross-site"),
         {Tool, OpaqueKeptFromTheTop},
         Verdict::Admitted},
        {"a frame's own navigation, a sandboxed frame there",
         OfAFrame(ToPeer, "cross-site"),
         {Tool, OpaqueKeptFromTheTop},
         Verdict::Refused},
        {"a frame of another origin", Top(ToPeer, "cross-site"), {Tool, Foreign}, Verdict::Refused},
        {"a frame of another origin kept from the top",
         Top(ToPeer, "cross-site"),
         {Tool, ForeignKeptFromTheTop},
         Verdict::Admitted},
        {"a frame the browser cannot see into", Top(ToPeer, "cross-site"), {Tool, Unseen}, Verdict::Refused},
        {"a frame of another origin that left",
         Top(ToPeer, "cross-site"),
         {Tool, Tool, Foreign},
         Verdict::Refused},
        {"the tool's link beside another origin's frame",
         Followed(ToPeer, Tool),
         {Tool, Foreign},
         Verdict::Admitted},
        {"another origin's link", Followed(ToPeer, Foreign), {Tool, Foreign}, Verdict::Refused},
        {"a sandboxed frame's link", Followed(ToPeer, Opaque), {Tool, Opaque}, Verdict::Refused},
        {"a link of a frame that may not download",
         Followed(ToServer, ServerWithoutDownloads),
         {Tool, ServerWithoutDownloads},
         Verdict::Refused},
        {"from the target's own admitted origin, another origin's frame beside",
         Top(ToServer, "same-origin"),
         {Tool, Server, Foreign},
         Verdict::Admitted},
        {"another origin to its own address",
         Top(ToForeign, "same-origin"),
         {Tool, Foreign},
         Verdict::Refused},
        {"from another origin than the target's, whose frame is the only stranger",
         Top(ToForeign, "cross-site"),
         {Tool, Foreign},
         Verdict::Admitted},
        {"from the target's origin, of which no document is there",
         Top(ToServer, "same-origin"),
         {Tool},
         Verdict::Refused},
        {"posted by an admitted origin",
         Top(ToPeer, "cross-site", "client://ui"),
         {Tool, Foreign},
         Verdict::Admitted},
        {"posted by a sandboxed frame", Top(ToPeer, "cross-site", "null"), {Tool, Opaque}, Verdict::Refused},
        {"posted by another origin",
         Top(ToPeer, "cross-site", "http://evil.test:8080"),
         {Tool, Foreign},
         Verdict::Refused},
        {"posted by an origin whose frame may not download",
         Top(ToPeer, "cross-site", "http://127.0.0.1:4000"),
         {Tool, ServerWithoutDownloads},
         Verdict::Refused},
        {"a top document of another origin", Top(ToPeer, "cross-site"), {Foreign}, Verdict::Refused},
        {"nobody that could have", Top(ToPeer, "cross-site"), {}, Verdict::Refused},
    };
    for (const Case& c : cases)
    {
        const NavigationStarter::Judgement judged =
            NavigationStarter::Judge(c.navigation, c.documents, Admitted);
        // Turning one side into a std::string makes the comparison go by the text of the names,
        // and a failure prints them readably.
        EXPECT_EQ(NavigationStarter::Name(judged.verdict), std::string(NavigationStarter::Name(c.expected)))
            << c.name << ": " << judged.reason;
        // A reason is required for every verdict, the admitting ones included.
        EXPECT_FALSE(judged.reason.empty()) << c.name;
    }
}

// The facts the engine layer writes: each field read as written, what is missing read as the
// stricter (a sandbox not told lets nothing download), and facts that do not read judge nobody.
TEST(NavigationStarters, FactsReadAsTheEngineLayerWritesThem)
{
    // The facts are JSON text, passed on unparsed, so the cases cover both the reading and the
    // judging that follows.
    struct Case
    {
        const char* name;
        const char* facts;
        Verdict expected;
    };
    // "own":true yields User even with a foreign document listed, yet only when the facts are
    // whole: without "documents", or cut off inside that list, the same flag is refused. An empty
    // "documents" list is whole, so "fetchSite":"none" still gives User.
    const Case cases[] = {
        {"the browser's own load", R"({"own":true,"documents":[{"origin":"http://evil.test"}]})",
         Verdict::User},
        {"an admitted page",
         R"({"url":"https://peer.example/download/x","mainFrame":true,"fetchSite":"cross-site",
          "origin":"","own":false,"documents":[{"origin":"client://ui","top":true,"downloads":true}]})",
         Verdict::Admitted},
        {"its sandbox not told",
         R"({"url":"https://peer.example/download/x","documents":[{"origin":"client://ui"}]})",
         Verdict::Refused},
        {"a frame kept from the top", R"({"url":"https://peer.example/x","mainFrame":true,"documents":[
          {"origin":"client://ui","top":true,"downloads":true},{"origin":"null","top":false,"downloads":false}]})",
         Verdict::Admitted},
        {"the same for a frame's navigation",
         R"({"url":"https://peer.example/x","mainFrame":false,"documents":[
          {"origin":"client://ui","top":true,"downloads":true},{"origin":"null","top":false,"downloads":false}]})",
         Verdict::Refused},
        {"a followed link", R"({"url":"https://peer.example/x","fetchSite":"cross-site","documents":[
          {"origin":"client://ui","top":true,"downloads":true},{"origin":"http://evil.test","top":true,"downloads":true}],
          "followed":{"url":"https://peer.example/x","origin":"client://ui","top":true,"downloads":true}})",
         Verdict::Admitted},
        {"the user's fetch metadata", R"({"fetchSite":"none","documents":[]})", Verdict::User},
        {"no facts", "", Verdict::Refused},
        {"no object", "[]", Verdict::Refused},
        {"no documents", R"({"own":true})", Verdict::Refused},
        {"cut short", R"({"own":true,"documents":[)", Verdict::Refused},
    };
    for (const Case& c : cases)
    {
        // Unreadable facts come back as an ordinary Refused judgement, so the loop needs no
        // separate path for them.
        const NavigationStarter::Judgement judged = NavigationStarter::JudgeFacts(c.facts, Admitted);
        EXPECT_EQ(NavigationStarter::Name(judged.verdict), std::string(NavigationStarter::Name(c.expected)))
            << c.name << ": " << judged.reason;
    }
}
} // namespace
