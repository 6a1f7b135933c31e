#pragma once
// The checks of the user-data JSON fuzz target, shared with the regression test that
// replays its findings. Input fields (cut at the line "--"): a stored user-data document
// (none when empty), and user data as JSON, as a host restores it or a page gives it a new
// element, IFC properties included (KorvexUserData::SetFromJson).
//
// A merge the document refuses (the library's exception, or the JSON library's type error)
// leaves it exactly as it was. A merge it takes can be written, as XML the library's reader
// takes, that reads again to the same JSON form, the single values posted as texts among
// it, and is written again as it was read.

#include "Exceptions.h"
#include "FuzzSupport.h"
#include "UserDataInput.h"
#include "json/JsonUtils.h"
#include "model/KorvexUserData.h"

#include <json/value.h>

#include <map>
#include <string>
#include <vector>

namespace KorvexFuzz
{
// The single values the JSON sets as texts, a later one of a name winning.
inline std::map<std::string, std::string> PostedTexts(const Json::Value& posted)
{
    std::map<std::string, std::string> texts;
    if (!posted.isObject() || !posted["properties"].isObject() || !posted["properties"]["unique"].isObject())
        return texts;
    const Json::Value& unique = posted["properties"]["unique"];
    for (auto member = unique.begin(); member != unique.end(); ++member)
    {
        const Json::Value& value = member->isObject() ? (*member)["value"] : *member;
        if (!member.name().empty() && value.isString())
            texts[member.name()] = value.asString();
        else
            texts.erase(member.name());
    }
    return texts;
}

inline std::string CheckUserDataJsonInput(const std::string& input)
{
    const std::vector<std::string> fields = SplitFields(input, 2);
    Json::Value posted;
    if (fields[0].find('\0') != std::string::npos || !JsonUtils::Parse(fields[1], posted))
        return "";
    KorvexUserData data;
    if (data.ReadFromMemory(fields[0].c_str()) != 0)
        return "";
    const std::string before = UserDataText(data);
    try
    {
        data.SetFromJson(posted);
    }
    catch (const KXException&)
    {
        return UserDataText(data) == before ? "" : "a refused merge changed the document";
    }
    catch (const Json::Exception&)
    {
        return UserDataText(data) == before ? "" : "a refused merge changed the document";
    }
    const std::string writing = data.WritingProblem();
    if (!writing.empty())
        return "a merge the document took cannot be written: " + writing;
    // An empty text is written as none (XML has no other form for it), so the text read
    // again may lack it; past that, it is written as it was read.
    KorvexUserData again;
    const std::string problem = CheckWrittenUserData(UserDataText(data), again);
    if (!problem.empty())
        return problem;
    Json::Value json;
    Json::Value reread;
    data.ToJson(json);
    again.ToJson(reread);
    if (json != reread)
        return "the written user data reads again as other JSON";
    KorvexXMLProperties properties = again.GetProperties();
    for (const auto& [name, text] : PostedTexts(posted))
    {
        if (properties.GetUniquePropertyValue(name.c_str(), std::string("\x01")) != text)
            return "a posted value reads back other than posted: " + name;
    }
    return "";
}
} // namespace KorvexFuzz
