#pragma once
// What the web process knows of the browser process's settings: a JSON object of named
// values, replaced whole at every update. The program-data root it names becomes the
// library's root in the web process, so both processes find the same user folders.

#include <json/value.h>

#include <string>

namespace RenderState
{
// Takes a new state (a JSON object text); a text that is no object changes nothing.
void Update(const std::string& jsonText);
// A copy of the named value (null when absent).
Json::Value Get(const std::string& name);
} // namespace RenderState
