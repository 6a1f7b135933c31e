#pragma once
// The element routes of the web user interface: "element/TYPE/(id)" lists, reads,
// creates, modifies and deletes the host's building elements of thirteen types. The
// library knows no model: a host derives from this class and returns, from the typed
// getters, its handlers of the types it serves (IElementHandler.h). GET requests are
// answered at once from element records written as JSON; a POST becomes a
// ModifyOperation that the add-on runs as one undo step and that answers the request.

#include "KXExport.h"
#include "Addon/IElementHandler.h"
#include "Network/MHTTPRequestHandler.h"
#include "NonCopyable.h"
#include "model/TElementInfo.h"

#include <array>
#include <chrono>
#include <json/value.h>
#include <memory>
#include <string>
#include <vector>

class AddonBase;
class HTTPRequest;
class KXException;

class KX_EXPORT ElementHandlerBase : public MHTTPRequestHandler, public NonCopyable
{
public:
    // Flags of a request for one element: its count is 1 and it is first and last.
    static constexpr int SingleElementFlags =
        (1 << IElementHandler::CountShift) | IElementHandler::FlagFirst | IElementHandler::FlagLast;
    // The "code" of the answer to a POST body that is not JSON, or whose "elements" are no
    // list of elements.
    static constexpr int InvalidJsonCode = 15;
    // The types that can have a handler, in the order their routes are registered.
    static constexpr size_t ServedTypeCount = 13;

    ElementHandlerBase();
    // Removes the routes registered for it.
    ~ElementHandlerBase() override;

    // The route entry: a GET (or any method but POST) reads, a POST modifies.
    void HandleRequest(HTTPRequest& request) override;

    // Writes every element of the type into out: an object keyed by id, or an array in
    // list order with FlagArray; null when there are none.
    // For the read routes the two run on the host's main thread and only collect the
    // host's records; the worker that sends the answer writes them. An override that calls
    // them there finds out still empty afterwards (and a long list not yet wholly collected:
    // the rest follows in later steps); what it writes itself is answered together with
    // the records.
    virtual void HandleElements(TElementType type, int flags, double minOpeningSize, Json::Value& out);
    // Writes one element into out: "header" always, the other parts as the flags ask.
    virtual void HandleElement(TElementType type, const std::string& id, int flags, double minOpeningSize,
                               Json::Value& out);
    // Creates or modifies one element from its JSON form; the new id, or empty when the
    // element kept the id it was given.
    virtual std::string HandleElementSet(TElementType type, int flags, const std::string& id,
                                         const Json::Value& element);
    // Deletes the elements named by ids: an id (text or integer) or an array of ids.
    virtual void HandleElementsDelete(TElementType type, const Json::Value& ids);
    // What HandleElementSet refuses before the host is asked, refused without asking it:
    // the element's shape (its header, its type, an id that names no element, members of
    // the wrong kind), the KXException or Json::Exception that HandleElementSet would throw.
    // Only user data of an element the host has that hold a name no writer takes any more
    // (one the host stored earlier, which a post may give again) are judged against the
    // host's own record of them.
    void CheckElementSet(TElementType type, const std::string& id, const Json::Value& element) const;
    // The ids of a "delete_elements" value, in order; KXException for anything else.
    static std::vector<std::string> DeletedIds(const Json::Value& ids);
    // The type's handler's features; 0 for a type without a handler.
    virtual int GetFeatures(TElementType type);

    // The host's handlers (null: the type is not served), asked once, by RegisterRoutes.
    virtual IWallHandler* GetWallHandler();
    virtual ISlabHandler* GetSlabHandler();
    virtual IShellHandler* GetShellHandler();
    virtual IRoofHandler* GetRoofHandler();
    virtual IColumnHandler* GetColumnHandler();
    virtual IBeamHandler* GetBeamHandler();
    virtual IDoorHandler* GetDoorHandler();
    virtual IWindowHandler* GetWindowHandler();
    virtual ISkylightHandler* GetSkylightHandler();
    virtual ILampHandler* GetLampHandler();
    virtual IObjectHandler* GetObjectHandler();
    virtual IOpeningHandler* GetOpeningHandler();
    virtual IZoneHandler* GetZoneHandler();

    // Empties ids, then lists the type's elements (none for a type without a handler).
    virtual void ListElements(TElementType type, std::vector<std::string>& ids);
    // Deletes through the type's handler (nothing for a type without a handler).
    virtual void DeleteElements(TElementType type, const std::vector<std::string>& ids);

    // Once, while the add-on starts its server: takes the host's handlers and registers
    // "element/TYPE/(id)[features]" for each type served, to run on the host's main
    // thread when the add-on runs host calls there.
    void RegisterRoutes(AddonBase& addon);

    // A list read on the host's main thread for a worker is collected in steps of about
    // this time (1 ms), the other work queued meanwhile running in between, so that a
    // large model never holds the main thread for long; the answer is the same. A time of
    // 0 makes every step collect a few elements.
    static void SetListStepTime(std::chrono::microseconds time);

    // "[list,get]" for the Feature bits 0x3; empty for none.
    static std::string FeatureListText(int features);
    // The JSON answer to a failed element request: {"error": the code, "error_message":
    // the exception's GetError text when errorText, else its message, "exception": the
    // full text with its backtrace}.
    static Json::Value ErrorAnswer(const KXException& exception, bool errorText);

protected:
    // Fills the record, whose id and type are set, through the type's handler. A type
    // without a handler throws KXException "Unsupported element type".
    void FetchElement(TElementInfo& info, int flags);
    // The add-on whose server serves the routes; null before RegisterRoutes.
    AddonBase* RoutesAddon() const { return m_addon; }

private:
    void ReadElements(HTTPRequest& request, TElementType type, const std::string& id);
    void ModifyElements(HTTPRequest& request, TElementType type, const std::string& id);
    std::string StoreElement(TElementInfo& info, int flags);
    // The host's handler of the type (null when it serves none) and the type's place in
    // the route order.
    IElementHandler* ServedHandler(TElementType type, size_t& index) const;

public:
    // Buffers of the lists the read routes collect, kept for the next reads (shared with
    // the answers that are still being written).
    struct CollectedBuffers;

private:
    AddonBase* m_addon = nullptr;
    // The host's handlers in route order, fixed by RegisterRoutes.
    std::array<IElementHandler*, ServedTypeCount> m_handlers{};
    std::shared_ptr<CollectedBuffers> m_collectedBuffers;
};
