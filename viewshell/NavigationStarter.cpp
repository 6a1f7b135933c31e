/*
 * Decides whether a navigation counts as the user's own, admitted or refused, and gives a reason
 * in words. JudgeFacts turns the JSON description into a Navigation and a list of Documents and
 * hands both to Judge, which uses the strongest evidence present: the fetch metadata of a user's
 * navigation, then the sending origin, then the followed link, then the remaining candidates. The
 * first evidence that applies settles the verdict, so the order of the checks matters. No state is
 * kept between calls.
 */
#include "NavigationStarter.h"

#include "AdmittedOrigins.h"

#include <json/json.h>

#include <memory>

namespace
{
using NavigationStarter::Judgement;
using NavigationStarter::Verdict;

// Only the first argument is normalized here, so the target must already come from OriginOf. An
// origin that normalizes to nothing matches no target, not even an empty one.
bool SameOrigin(const std::string& origin, const std::string& target)
{
    const std::string normalized = AdmittedOrigins::OriginOf(origin);
    return !normalized.empty() && normalized == target;
}

std::string Shown(const std::string& origin)
{
    return origin.empty() ? std::string("one the browser cannot see into") : "\"" + origin + "\"";
}
} // namespace

namespace NavigationStarter
{
bool IsAdmitted(const Document& document, const std::vector<std::string>& admittedOrigins)
{
    return document.downloads && AdmittedOrigins::IsAdmittedOrigin(document.origin, admittedOrigins);
}

Judgement Judge(const Navigation& navigation, const std::vector<Document>& documents,
                const std::vector<std::string>& admittedOrigins)
{
    // Only the user's own navigation is "none": no page can send it.
    if (navigation.fetchSite == "none")
        return {Verdict::User, "the user's own navigation"};
    // The documents that could have started it: a navigation of the top only those that may
    // navigate it.
    std::vector<const Document*> able;
    for (const Document& document : documents)
    {
        // Sandboxed documents that cannot navigate the top are left out for a top navigation only;
        // for a frame's navigation every document stays. The pointers refer into the caller's
        // list.
        if (!navigation.mainFrame || document.navigatesTop)
            able.push_back(&document);
    }
    if (!navigation.origin.empty())
    {
        // The engine names the origin that sent it; of its documents, none may be one its
        // sandbox keeps from downloading.
        if (!AdmittedOrigins::IsAdmittedOrigin(navigation.origin, admittedOrigins))
            return {Verdict::Refused,
                    "the origin that sent it, \"" + navigation.origin + "\", is not admitted"};
        const std::string sender = AdmittedOrigins::OriginOf(navigation.origin);
        for (const Document* document : able)
        {
            if (SameOrigin(document->origin, sender) && !document->downloads)
                return {Verdict::Refused, "a document of the origin that sent it may not download"};
        }
        return {Verdict::Admitted, "sent by an admitted origin"};
    }
    if (navigation.followed)
    {
        if (!IsAdmitted(navigation.follower, admittedOrigins))
            return {Verdict::Refused, "the link followed is in a document that is not admitted (its origin " +
                                          Shown(navigation.follower.origin) + ")"};
        return {Verdict::Admitted, "a link of an admitted document"};
    }
    // The engine ties the starter to the target's origin or to another one; a document whose
    // origin cannot be known may be either.
    const std::string target = AdmittedOrigins::OriginOf(navigation.url);
    // With any other value, or none, both flags stay false and no document is ruled out by its
    // origin.
    const bool fromTarget = navigation.fetchSite == "same-origin";
    const bool fromOther = navigation.fetchSite == "same-site" || navigation.fetchSite == "cross-site";
    size_t candidates = 0;
    for (const Document* document : able)
    {
        if (!document->origin.empty())
        {
            const bool ofTarget = SameOrigin(document->origin, target);
            // For "same-origin" a document of another known origin is skipped; for "cross-site"
            // one of the target's own origin is.
            if ((fromTarget && !ofTarget) || (fromOther && ofTarget))
                continue;
        }
        ++candidates;
        if (!IsAdmitted(*document, admittedOrigins))
            return {Verdict::Refused, "a document that is not admitted could have started it (its origin " +
                                          Shown(document->origin) +
                                          (document->downloads ? ")" : ", its sandbox without downloads)")};
    }
    // Without the count, a list whose documents were all skipped would pass the loop unrefused and
    // be admitted.
    if (candidates == 0)
        return {Verdict::Refused, "no document of the page could have started it"};
    return {Verdict::Admitted, "every document that could have started it is admitted"};
}

Judgement JudgeFacts(const std::string& facts, const std::vector<std::string>& admittedOrigins)
{
    Json::Value read;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    // The order matters: a member may be looked up only once the value is known to be an object,
    // since jsoncpp does not allow it on an array or a string.
    if (facts.empty() || !reader->parse(facts.data(), facts.data() + facts.size(), &read, nullptr) ||
        !read.isObject() || !read["documents"].isArray())
        return {Verdict::Refused, "nothing is known of who started it"};
    if (read["own"].isBool() && read["own"].asBool())
        return {Verdict::User, "the browser's own navigation"};
    // A missing field or one of another type reads as empty, which Judge takes as not given.
    const auto text = [](const Json::Value& value)
    { return value.isString() ? value.asString() : std::string(); };
    const auto document = [&text](const Json::Value& value)
    {
        Document read;
        read.origin = text(value["origin"]);
        // The two flags default in opposite ways: without "top" the document stays a possible
        // starter, without "downloads" it cannot be admitted.
        read.navigatesTop = !value["top"].isBool() || value["top"].asBool();
        read.downloads = value["downloads"].isBool() && value["downloads"].asBool();
        return read;
    };
    Navigation navigation;
    navigation.url = text(read["url"]);
    navigation.mainFrame = !read["mainFrame"].isBool() || read["mainFrame"].asBool();
    navigation.fetchSite = text(read["fetchSite"]);
    navigation.origin = text(read["origin"]);
    if (read["followed"].isObject())
    {
        navigation.followed = true;
        navigation.follower = document(read["followed"]);
    }
    std::vector<Document> documents;
    for (const Json::Value& value : read["documents"])
    {
        if (value.isObject())
            documents.push_back(document(value));
    }
    return Judge(navigation, documents, admittedOrigins);
}

const char* Name(Verdict verdict)
{
    switch (verdict)
    {
    case Verdict::User:
        return "user";
    case Verdict::Admitted:
        return "admitted";
    case Verdict::Refused:
        return "refused";
    }
    // Reached only by a value outside the enumeration, which is then named as a refusal.
    return "refused";
}

} // namespace NavigationStarter
