#include "platform/CefPageStarters.h"

#include "platform/CefProcessMessage.h"
#include "platform/CefRenderProcess.h"

#include <json/json.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace
{
// The documents a page held since its top document came are kept this far back: far more
// than a page's frames change in the moments before a navigation they start.
constexpr size_t MaxDocumentsSeen = 256;
// A page of more frames than this is told as one with a document the browser cannot see
// into (each look at the frames costs their number squared).
constexpr size_t MaxFramesLooked = 128;

// The world of these looks: the page's scripts neither see nor change it.
WebKitScriptWorld* World()
{
    static WebKitScriptWorld* const world = webkit_script_world_new_with_name("viewshell-starters");
    return world;
}

// Of one document, each element's frame (iframe, frame, object, embed with a window): the
// index of its window among the known ones (-1: a window without a document of its own for
// the browser, one whose sandbox runs no script), whether its element's sandbox lets it
// navigate the top and download, and, for an unknown one, its origin where the document
// may read it.
const char* const WalkScript =
    "(function (known) {"
    "  var out = [], elements = document.querySelectorAll('iframe, frame, object, embed');"
    "  for (var i = 0; i < elements.length; i++) {"
    "    var e = elements[i], w = null;"
    "    try { w = e.contentWindow; } catch (x) {}"
    "    if (!w) continue;"
    "    var s = e.hasAttribute('sandbox') && e.sandbox ? e.sandbox : null;"
    "    var top = !s || s.contains('allow-top-navigation') || "
    "s.contains('allow-top-navigation-by-user-activation');"
    "    var downloads = !s || s.contains('allow-downloads');"
    "    var index = known.indexOf(w), origin = '';"
    "    if (index < 0) { try { origin = String(w.origin); } catch (x) {} }"
    "    out.push([index, top, downloads, origin]);"
    "  }"
    "  return JSON.stringify(out);"
    "})";

struct Seen
{
    GWeakRef frame;
    std::string origin;
    Seen() { g_weak_ref_init(&frame, nullptr); }
    ~Seen() { g_weak_ref_clear(&frame); }
};

struct Followed
{
    uint64_t number = 0;
    std::string url;
    Json::Value document;
};

struct PageRecord
{
    std::vector<std::unique_ptr<Seen>> seen;
    Followed followed;
};

// By page id; the web process's main thread alone uses them.
std::map<guint64, PageRecord>& Records()
{
    static std::map<guint64, PageRecord> records;
    return records;
}

uint64_t NextFollowNumber()
{
    static uint64_t last = 0;
    return ++last;
}

Json::Value Document(const std::string& origin, bool top, bool downloads)
{
    Json::Value document(Json::objectValue);
    document["origin"] = origin;
    document["top"] = top;
    document["downloads"] = downloads;
    return document;
}

struct Walked
{
    WebKitFrame* frame; // null: a frame without a document of its own for the browser
    Json::Value document;
};

// The frame's elements' frames, as the WalkScript tells them; empty when it could not run.
Json::Value WalkOf(WebKitFrame* frame, const std::vector<WebKitFrame*>& known)
{
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, World());
    if (context == nullptr)
        return Json::Value(Json::arrayValue);
    GPtrArray* globals = g_ptr_array_new_with_free_func(g_object_unref);
    for (WebKitFrame* other : known)
    {
        JSCContext* otherContext = webkit_frame_get_js_context_for_script_world(other, World());
        g_ptr_array_add(globals, otherContext != nullptr ? jsc_context_get_global_object(otherContext)
                                                         : jsc_value_new_null(context));
        g_clear_object(&otherContext);
    }
    JSCValue* array = jsc_value_new_array_from_garray(context, globals);
    JSCValue* walk = jsc_context_evaluate(context, WalkScript, -1);
    JSCValue* result = walk != nullptr && jsc_value_is_function(walk)
                           ? jsc_value_function_call(walk, JSC_TYPE_VALUE, array, G_TYPE_NONE)
                           : nullptr;
    Json::Value entries(Json::arrayValue);
    if (result != nullptr && jsc_value_is_string(result))
    {
        gchar* text = jsc_value_to_string(result);
        Json::Value parsed;
        std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
        const std::string json = text != nullptr ? text : "";
        if (reader->parse(json.data(), json.data() + json.size(), &parsed, nullptr) && parsed.isArray())
            entries = parsed;
        g_free(text);
    }
    if (jsc_context_get_exception(context) != nullptr)
        jsc_context_clear_exception(context);
    g_clear_object(&result);
    g_clear_object(&walk);
    g_clear_object(&array);
    g_ptr_array_unref(globals);
    g_object_unref(context);
    return entries;
}

// Every document of the page now, from its top down, each with the sandbox its frame element
// and those above it give; a frame never reached (none should be) counts unsandboxed.
std::vector<Walked> DocumentsNow(WebKitWebPage* page)
{
    std::vector<WebKitFrame*> frames = CefRenderProcess::Frames(page);
    std::vector<Walked> documents;
    if (frames.size() > MaxFramesLooked)
    {
        for (WebKitFrame* frame : frames)
            g_object_unref(frame);
        documents.push_back({nullptr, Document(std::string(), true, false)});
        return documents;
    }
    std::vector<bool> reached(frames.size(), false);
    struct Pending
    {
        size_t index;
        bool top;
        bool downloads;
    };
    std::vector<Pending> pending;
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (webkit_frame_is_main_frame(frames[i]))
        {
            reached[i] = true;
            pending.push_back({i, true, true});
            documents.push_back(
                {frames[i], Document(CefRenderProcess::DocumentOrigin(frames[i]), true, true)});
        }
    }
    while (!pending.empty())
    {
        const Pending at = pending.back();
        pending.pop_back();
        for (const Json::Value& entry : WalkOf(frames[at.index], frames))
        {
            if (!entry.isArray() || entry.size() != 4 || !entry[0].isInt())
                continue;
            const int index = entry[0].asInt();
            const bool top = at.top && entry[1].asBool();
            const bool downloads = at.downloads && entry[2].asBool();
            if (index < 0 || static_cast<size_t>(index) >= frames.size())
            {
                documents.push_back({nullptr, Document(entry[3].asString(), top, downloads)});
                continue;
            }
            if (reached[static_cast<size_t>(index)])
                continue;
            reached[static_cast<size_t>(index)] = true;
            pending.push_back({static_cast<size_t>(index), top, downloads});
            documents.push_back(
                {frames[static_cast<size_t>(index)],
                 Document(CefRenderProcess::DocumentOrigin(frames[static_cast<size_t>(index)]), top,
                          downloads)});
        }
    }
    for (size_t i = 0; i < frames.size(); ++i)
    {
        if (!reached[i])
            documents.push_back(
                {frames[i], Document(CefRenderProcess::DocumentOrigin(frames[i]), true, true)});
    }
    // The frames stay referenced by the caller's list until it is done.
    for (Walked& document : documents)
    {
        if (document.frame != nullptr)
            g_object_ref(document.frame);
    }
    for (WebKitFrame* frame : frames)
        g_object_unref(frame);
    return documents;
}

void Release(std::vector<Walked>& documents)
{
    for (Walked& document : documents)
        g_clear_object(&document.frame);
}

void Tell(WebKitWebPage* page, PageRecord& record, const std::vector<Walked>& now)
{
    Json::Value facts(Json::objectValue);
    Json::Value documents(Json::arrayValue);
    for (const Walked& document : now)
        documents.append(document.document);
    // Those that left their frame since the top document came, with the origin they had.
    for (const std::unique_ptr<Seen>& seen : record.seen)
    {
        auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&seen->frame));
        const bool stays = frame != nullptr && CefRenderProcess::DocumentOrigin(frame) == seen->origin;
        g_clear_object(&frame);
        if (!stays)
            documents.append(Document(seen->origin, true, true));
    }
    facts["documents"] = documents;
    if (record.followed.number != 0)
    {
        Json::Value followed = record.followed.document;
        followed["url"] = record.followed.url;
        followed["number"] = Json::UInt64(record.followed.number);
        facts["followed"] = followed;
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    const std::string text = Json::writeString(builder, facts);
    webkit_web_page_send_message_to_view(
        page,
        webkit_user_message_new(
            CefPageStartersMessage,
            g_variant_new("(ts)", static_cast<guint64>(webkit_web_page_get_id(page)), text.c_str())),
        nullptr, nullptr, nullptr);
}
} // namespace

void CefPageStarters::NoteDocument(WebKitWebPage* page, WebKitFrame* frame)
{
    if (page == nullptr || frame == nullptr)
        return;
    PageRecord& record = Records()[webkit_web_page_get_id(page)];
    // A new top document: what the page held before can start nothing any more.
    if (webkit_frame_is_main_frame(frame))
        record = PageRecord();
    if (record.seen.size() >= MaxDocumentsSeen)
        record.seen.erase(record.seen.begin());
    auto seen = std::make_unique<Seen>();
    g_weak_ref_set(&seen->frame, frame);
    seen->origin = CefRenderProcess::DocumentOrigin(frame);
    record.seen.push_back(std::move(seen));
    std::vector<Walked> now = DocumentsNow(page);
    Tell(page, record, now);
    Release(now);
}

void CefPageStarters::NoteFrameLoad(WebKitWebPage* page)
{
    if (page == nullptr)
        return;
    std::vector<Walked> now = DocumentsNow(page);
    Tell(page, Records()[webkit_web_page_get_id(page)], now);
    Release(now);
}

void CefPageStarters::NoteFollowedLink(WebKitWebPage* page, WebKitFrame* frame, const std::string& url)
{
    if (page == nullptr || frame == nullptr)
        return;
    PageRecord& record = Records()[webkit_web_page_get_id(page)];
    std::vector<Walked> now = DocumentsNow(page);
    record.followed = Followed();
    for (const Walked& document : now)
    {
        if (document.frame == frame)
        {
            record.followed.number = NextFollowNumber();
            record.followed.url = url;
            record.followed.document = document.document;
        }
    }
    Tell(page, record, now);
    Release(now);
}
