// A part of the add-on written for the earlier release, which installed these headers at the
// top folder: it includes them by those names, and they lead to their places now.
#include "Base64.h"
#include "KXCrypt.h"
#include "Streams.h"
#include "ZipFile.h"

#include <string>

std::string OldNamesText()
{
    // A Base64 text of the library's own, through a header named as before.
    return Base64::Decode(Base64::Encode(std::string("ok")));
}
