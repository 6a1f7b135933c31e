/*
 * Fixes the stack floor of the constructing thread, so an instance must stay on it.
 */
#include "Network/PacStack.h"

PacStackRoom::PacStackRoom()
{
    const uintptr_t limit = ThreadStack::Limit();
    if (limit != 0)
    {
        m_floor = limit + Margin;
        return;
    }
    const uintptr_t here = ThreadStack::Here();
    m_floor = here > UnknownStackRoom ? here - UnknownStackRoom : 0;
}
