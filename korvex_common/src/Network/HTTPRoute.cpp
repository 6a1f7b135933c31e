/*
 * Turns a route pattern into a prefix, parameter names and features, and tests request paths
 * against the result. Parsing and matching share one splitter, but parsing skips empty pieces
 * while matching counts them as segments. A match checks the prefix first, then hands the segments
 * after it to the parameters in order. Features reach only the display text.
 */
#include "Network/HTTPRoute.h"

#include "Exceptions.h"

namespace
{
// Gives one piece more than there are separators: "a//b" yields "a", "" and "b", and empty text
// yields one empty piece.
std::vector<std::wstring> SplitKeepingEmpty(const std::wstring& text, wchar_t separator)
{
    std::vector<std::wstring> pieces;
    size_t start = 0;
    for (;;)
    {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return pieces;
        start = end + 1;
    }
}

std::wstring TrimFeature(const std::wstring& piece)
{
    // The closing bracket is trimmed along with the blanks, so the last piece of "list,get]"
    // becomes "get".
    static const wchar_t* const Trimmed = L" \t]";
    const size_t first = piece.find_first_not_of(Trimmed);
    if (first == std::wstring::npos)
        return std::wstring();
    return piece.substr(first, piece.find_last_not_of(Trimmed) - first + 1);
}

void AddFeatures(const std::wstring& list, std::vector<std::wstring>& features)
{
    for (const std::wstring& piece : SplitKeepingEmpty(list, L','))
        features.push_back(TrimFeature(piece));
}
} // namespace

HTTPRoute HTTPRoute::Parse(const std::wstring& pattern)
{
    HTTPRoute route;
    bool featureListRead = false;
    for (const std::wstring& segment : SplitKeepingEmpty(pattern, L'/'))
    {
        if (segment.empty())
            continue;
        // "()" is too short and counts as fixed text, as does a parenthesised segment after a
        // feature list, which therefore throws below.
        if (!featureListRead && segment.size() > 2 && segment[0] == L'(')
        {
            const size_t close = segment.find(L')', 1);
            // In "(id)" close is 3, so two characters from index 1 give "id"; without a ")" the
            // name runs to the segment's end.
            route.parameters.push_back(segment.substr(1, close == std::wstring::npos ? close : close - 1));
            const size_t open = close == std::wstring::npos ? close : segment.find(L'[', close);
            if (open != std::wstring::npos)
            {
                AddFeatures(segment.substr(open + 1), route.features);
                featureListRead = true;
            }
        }
        else if (segment[0] == L'[')
        {
            AddFeatures(segment.substr(1), route.features);
            featureListRead = true;
        }
        else
        {
            if (!route.parameters.empty() || featureListRead)
                throw KXException(
                    "Custom parameters can be mapped only at the end of the address not in the middle");
            if (!route.prefix.empty())
                route.prefix += L'/';
            route.prefix += segment;
        }
    }
    return route;
}

HTTPRoute::MatchResult HTTPRoute::Match(const std::wstring& localPart,
                                        std::map<std::wstring, std::wstring>& assigned) const
{
    if (localPart.compare(0, prefix.size(), prefix) != 0)
        return NoMatch;
    if (localPart.size() == prefix.size())
        return Exact;
    // The local part is longer than the prefix here, so the index is valid. The check keeps
    // "element/wallpaper" from matching "element/wall".
    if (localPart[prefix.size()] != L'/')
        return NoMatch;

    const std::wstring rest = localPart.substr(prefix.size() + 1);
    const std::vector<std::wstring> segments = SplitKeepingEmpty(rest, L'/');
    // Collected apart from assigned, because the caller tries several routes with one map and a
    // failed match must leave nothing in it.
    std::map<std::wstring, std::wstring> found;
    size_t used = 0;
    for (const std::wstring& name : parameters)
    {
        // Fewer segments than parameters still match; the remaining names are simply not assigned.
        if (used == segments.size())
            break;
        if (!name.empty() && name.back() == L'*')
        {
            // The rest of the path, its separators kept.
            size_t offset = 0;
            // Skips the segments already taken, each with its separator: after "a" in "a/b/c" the
            // offset is 2, leaving "b/c".
            for (size_t i = 0; i < used; ++i)
                offset += segments[i].size() + 1;
            found[name.substr(0, name.size() - 1)] = rest.substr(offset);
            used = segments.size();
            break;
        }
        found[name] = segments[used++];
    }
    // Segments left over without a parameter to take them rule the route out.
    if (used < segments.size())
        return NoMatch;
    for (auto& entry : found)
        assigned[entry.first] = entry.second;
    return WithParameters;
}

std::wstring HTTPRoute::ToText() const
{
    std::wstring text = prefix;
    for (const std::wstring& name : parameters)
        text += L"/(" + name + L")";
    if (!features.empty())
    {
        text += L"[";
        for (size_t i = 0; i < features.size(); ++i)
            text += (i == 0 ? L"" : L",") + features[i];
        text += L"]";
    }
    return text;
}
