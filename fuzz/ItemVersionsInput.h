#pragma once
// The checks of the item-version fuzz target, shared with the regression test that replays
// its findings. The input is the add-on service's answer to an item-version check as
// PeriodicDataChecker::ReadReportedItems reads it (JSON).
//
// Every item taken has a type this side knows, and a name that is UTF-16 to show the user.

#include "Addon/PeriodicDataChecker.h"
#include "FuzzSupport.h"
#include "TextInput.h"

#include <string>
#include <vector>

namespace KorvexFuzz
{
inline std::string CheckItemVersionsInput(const std::string& input)
{
    const std::vector<TProjectItemUpdate> items = PeriodicDataChecker::ReadReportedItems(input);
    if (!items.empty() && input.find("items") == std::string::npos)
        return "items read from an answer without them";
    for (const TProjectItemUpdate& item : items)
    {
        if (item.type == AttributeType_Unknown)
            return "an item of a type this side does not know was taken";
        const std::string problem = BrokenSurrogate(item.name);
        if (!problem.empty())
            return "an item's name: " + problem;
    }
    return "";
}
} // namespace KorvexFuzz
