#include "Addon/ModifyOperation.h"

#include "Addon/ElementHandlerBase.h"
#include "Addon/PostRefusal.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "Network/HTTPRequest.h"

#include <string>
#include <utility>
#include <vector>

ModifyOperation::ModifyOperation(ElementHandlerBase& handler, HTTPRequest& request, TElementType type,
                                 Json::Value body, std::string id, std::wstring name)
    : m_handler(handler),
      m_request(request),
      m_type(type),
      m_body(std::move(body)),
      m_id(std::move(id)),
      m_name(std::move(name))
{
}

std::wstring ModifyOperation::GetName()
{
    if (m_body.isObject() && m_body["operation_name"].isString())
        return CUtils::StringUTF8ToWstring(m_body["operation_name"].asString());
    return m_name;
}

void ModifyOperation::Perform()
{
    Json::Value result;
    try
    {
        Run(result);
    }
    catch (const KXException& e)
    {
        RespondFailure(e, result);
        return;
    }
    catch (const Json::Exception& e)
    {
        // A member of the wrong kind (an object where an id or a number belongs): the
        // page's error, answered like the handler's own.
        RespondFailure(KXException(std::string("Invalid element data: ") + e.what()), result);
        return;
    }
    if (result.isNull())
        m_request.Respond(200, "");
    else
        m_request.RespondJson(std::move(result), 200, "");
}

void ModifyOperation::RespondFailure(const KXException& error, Json::Value& result)
{
    Json::Value answer = ElementHandlerBase::ErrorAnswer(error, false);
    // A page is told what failed, never where in the library: no backtrace.
    answer["exception"] = error.ToString(0, false);
    // What was done before the failure stays done (the library cannot take back a host's
    // change): the elements deleted, and those the walk of "elements" set.
    if (!m_deleted.isNull())
        answer["delete_elements"] = m_deleted;
    if (!result.isNull())
        answer["elements"] = std::move(result);
    // Data the page gave that is not taken as given is the page's to mend.
    const bool refused = dynamic_cast<const PostRefusal*>(&error) != nullptr;
    m_request.RespondJson(std::move(answer), refused ? 400 : 500, "");
}

void ModifyOperation::Run(Json::Value& result)
{
    const bool deletes = m_body.isObject() && m_body.isMember("delete_elements");
    const bool hasElements = m_body.isObject() && m_body.isMember("elements");
    const bool setsElements = m_id.empty() && hasElements;
    // A body that only deletes has no element to set: its deletion is the whole answer.
    const bool setsOne = !setsElements && !(deletes && !hasElements && !m_body.isMember("header"));

    // The whole post's shape first: a post the host would refuse part-way for its shape
    // does nothing at all.
    std::vector<std::string> deleted;
    if (deletes)
        deleted = ElementHandlerBase::DeletedIds(m_body["delete_elements"]);
    if (setsElements)
    {
        const Json::Value& elements = m_body["elements"];
        const bool isArray = elements.isArray();
        for (auto entry = elements.begin(); entry != elements.end(); ++entry)
            m_handler.CheckElementSet(m_type, isArray ? std::string() : entry.name(), *entry);
    }
    if (setsOne)
        m_handler.CheckElementSet(m_type, m_id, m_body);

    if (deletes)
    {
        m_handler.HandleElementsDelete(m_type, m_body["delete_elements"]);
        m_deleted = Json::Value(Json::arrayValue);
        for (const std::string& id : deleted)
            m_deleted.append(id);
    }
    if (setsElements)
        SetElements(m_body["elements"], result);
    else if (setsOne)
    {
        const std::string id =
            m_handler.HandleElementSet(m_type, ElementHandlerBase::SingleElementFlags, m_id, m_body);
        if (!id.empty())
            result["id"] = id;
    }
}

void ModifyOperation::SetElements(const Json::Value& elements, Json::Value& result)
{
    const bool isArray = elements.isArray();
    const int countFlags = IElementHandler::CountFlags(elements.size());
    Json::ArrayIndex index = 0;
    for (auto entry = elements.begin(); entry != elements.end(); ++entry, ++index)
    {
        int flags = countFlags;
        if (index == 0)
            flags |= IElementHandler::FlagFirst;
        if (index + 1 == elements.size())
            flags |= IElementHandler::FlagLast;
        const std::string key = isArray ? std::string() : entry.name();
        const std::string id = m_handler.HandleElementSet(m_type, flags, key, *entry);
        const Json::Value answer = id.empty() ? Json::Value(false) : Json::Value(id);
        if (isArray)
            result[index] = answer;
        else
            result[key] = answer;
    }
}
