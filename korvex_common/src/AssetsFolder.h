#pragma once
// The folder of the page's assets (what a page writes, reads and drags as files). The product
// folder's "Assets" is every user's by its name, so it is taken only as a folder of the user's
// own along its whole way (FolderTrust: an earlier release's, or one the user makes there,
// 0700), never followed through another user's link or into their folder or mount; where it
// is another user's, the user's assets live in "Assets" in the user's data folder
// (UserDataFolder). Paths are UTF-8, as walked (links resolved), without a trailing separator.

#include "KXExport.h"

#include <string>

namespace AssetsFolder
{
// The user's assets folder, made (0700) where missing when make is set; empty with why in
// whyNot when none can be had (or, without make, none is there yet).
KX_EXPORT std::string Find(bool make, std::string& whyNot);
} // namespace AssetsFolder
