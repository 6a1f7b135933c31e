#pragma once
// A page's post refused for the data it gives (user data or IFC data that a reader does not
// take as given, a change whose intent cannot be told): the page's to mend, answered 400 with
// the reason, where a failure of the host's or of the library's own answers 500.

#include "Exceptions.h"

#include <string>

class PostRefusal : public KXException
{
public:
    PostRefusal(int code, const std::string& message) : KXException(code, message.c_str()) {}
};
