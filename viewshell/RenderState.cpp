/*
 * Holds one parsed JSON object behind a mutex. Update parses and checks a text before it touches
 * the shared object, then hands the folder paths on to CUtils and Config outside the lock. Get
 * gives out copies, so no reader keeps a reference into a state that the next update replaces.
 */
#include "RenderState.h"

#include "CUtils.h"
#include "Config.h"

#include <json/json.h>

#include <memory>
#include <mutex>

namespace
{
std::mutex g_mutex;
// Starts as an empty object and takes only objects, so isMember in Get is valid even before the
// first update.
Json::Value g_state(Json::objectValue);
} // namespace

void RenderState::Update(const std::string& jsonText)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value state;
    std::string errors;
    // A text such as "[1]" parses but is no object, so it ends here too.
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &state, &errors) || !state.isObject())
        return;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // Copied, not moved: the lookups below still read state, and the null members they add for
        // absent names stay out of g_state.
        g_state = state;
    }
    // The library's module decides the user's data folder: the same as the browser's.
    const Json::Value module = state["moduleFilePath"];
    // The type is tested first because asString throws on an array or object. An absent or empty
    // path makes no call, here and for the three below.
    if (module.isString() && !module.asString().empty())
        CUtils::SetModuleFilePath(CUtils::StringUTF8ToWstring(module.asString()));
    const Json::Value root = state["programDataRoot"];
    if (root.isString() && !root.asString().empty())
        CUtils::SetSystemProgramDataPath(CUtils::StringUTF8ToWstring(root.asString()));
    const Json::Value data = state["userDataFolder"];
    if (data.isString() && !data.asString().empty())
        Config::AdoptUserDataDir(CUtils::StringUTF8ToWstring(data.asString()));
    const Json::Value keys = state["keyFolder"];
    if (keys.isString() && !keys.asString().empty())
        CUtils::SetUserKeyFolder(CUtils::StringUTF8ToWstring(keys.asString()));
}

Json::Value RenderState::Get(const std::string& name)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    // The isMember test keeps operator[] from adding a null member for an unknown name.
    return g_state.isMember(name) ? g_state[name] : Json::Value();
}
