/*
 * Drops one reference; on true, the caller destroys the object.
 */
#include "RefPtr.h"

namespace RefPtrDetail
{
bool DropReference(int32_t* count)
{
    if (--*count != 0)
        return false;
    delete count;
    return true;
}
} // namespace RefPtrDetail
