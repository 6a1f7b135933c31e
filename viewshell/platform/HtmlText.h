#pragma once
// Text put into pages the browser makes itself (error pages, self-submitting forms):
// the five characters with a meaning in HTML become their entities.

#include <string>

std::string HtmlEscape(const std::string& text);
