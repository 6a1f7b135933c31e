#pragma once
// The undoable operation of a POST on an element route: deletes the elements named by
// "delete_elements", then creates or modifies the posted elements through the element
// handler, and answers the request that waits for it. Whoever performs it must do so
// while the request lives (AddonBase::ExecuteUndoableOperation sees to that).

#include "KXExport.h"
#include "Addon/UndoableOperation.h"
#include "NonCopyable.h"
#include "model/TElementType.h"

#include <json/value.h>
#include <string>

class ElementHandlerBase;
class HTTPRequest;
class KXException;

class KX_EXPORT ModifyOperation : public UndoableOperation, public NonCopyable
{
public:
    // The handler and the request are not owned; body is the parsed request body, id
    // the route's element id (empty when the route had none).
    ModifyOperation(ElementHandlerBase& handler, HTTPRequest& request, TElementType type, Json::Value body,
                    std::string id, std::wstring name);

    // Answers 200 with the ids of what was created or modified (no body when there is
    // nothing to tell), or the error of the step that failed, without a backtrace: 400 for
    // data of the page's that is not taken as given, 500 otherwise; the steps after a
    // failing one do not run. A post whose shape is wrong anywhere fails before its
    // first step. Elements deleted or set before a failing step stay so (the library
    // cannot take back what the host did): the error's "delete_elements" names those
    // deleted, its "elements" those set, as a success would have answered them.
    void Perform() override;
    // The body's "operation_name" when it has one, else the name given.
    std::wstring GetName() override;

private:
    // Sets each entry of "elements" (an array or an object keyed by id) and answers it in
    // result as it goes: the same shape, each entry the returned id or false.
    void SetElements(const Json::Value& elements, Json::Value& result);
    void Run(Json::Value& result);
    // The answer to a failed step, with the elements already set.
    void RespondFailure(const KXException& error, Json::Value& result);

    ElementHandlerBase& m_handler;
    HTTPRequest& m_request;
    const TElementType m_type;
    const Json::Value m_body;
    const std::string m_id;
    const std::wstring m_name;
    // The ids deleted, once the deletion was done.
    Json::Value m_deleted;
};
