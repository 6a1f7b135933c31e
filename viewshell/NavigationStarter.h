#pragma once
// Who started a navigation, judged before it reaches anything the browser hands the host (a
// download the host performs, an XML document it fetches, a file the engine downloads and
// hands over). A navigation is judged by the document that started it, as the page's own
// would be: by its security origin (admitted or not) and the sandbox it runs in (whether it
// may navigate the top at all, and download). The engine does not name that document; what
// it does tell, and the web process sees besides, decides:
// - a navigation the user started (typed, the browser's own load) is the engine's fetch
//   metadata "Sec-Fetch-Site: none": the user's;
// - a request that carries an Origin header (a form's POST) names the origin that sent it;
// - "Sec-Fetch-Site: same-origin" ties the starter to the target's origin, any other value
//   to another origin;
// - a link the web process saw followed (a click, a key, a script's click()) names its
//   document;
// - otherwise every document of the page that could have started it is a candidate, also
//   those that lived in the page since its top document came (a frame that left its
//   document since), and the navigation is admitted only when every candidate would be.

#include <string>
#include <vector>

namespace NavigationStarter
{
// A document that may have started a navigation.
struct Document
{
    // Its security origin as the engine serializes it ("null": opaque); empty when it cannot
    // be known (a document without scripts in a frame the browser cannot look into, one
    // that has gone).
    std::string origin;
    // Not kept from navigating the top by its sandbox (allow-top-navigation, or
    // allow-top-navigation-by-user-activation, or no sandbox).
    bool navigatesTop = true;
    // Not kept from downloading by its sandbox (allow-downloads, or no sandbox).
    bool downloads = true;
};

struct Navigation
{
    std::string url;
    // The top's navigation (else a frame's).
    bool mainFrame = true;
    // The request's fields as the engine wrote them; empty when it wrote none.
    std::string fetchSite;
    std::string origin;
    // The document whose link was followed to this address, when the web process saw it.
    bool followed = false;
    Document follower;
};

enum class Verdict
{
    User,     // the user's own navigation
    Admitted, // started by an admitted document that may download
    Refused,  // started by one that is not, or by one that cannot be told apart from one
};

struct Judgement
{
    Verdict verdict = Verdict::Refused;
    // Why, for the log.
    std::string reason;
};

// The judgement of the navigation, the page's documents being those given (each that could
// have started it: the live ones and those that left), the origins admitted those given.
Judgement Judge(const Navigation& navigation, const std::vector<Document>& documents,
                const std::vector<std::string>& admittedOrigins);

// Whether the document would be admitted to what the host does for it.
bool IsAdmitted(const Document& document, const std::vector<std::string>& admittedOrigins);

// The judgement of a navigation as the engine layer describes it (CefRequest's navigation
// facts, a JSON object: its fields, whether the browser itself loads it, the documents, the
// link followed): facts that do not read are no navigation anyone can be told of: Refused.
Judgement JudgeFacts(const std::string& facts, const std::vector<std::string>& admittedOrigins);

const char* Name(Verdict verdict);
} // namespace NavigationStarter
