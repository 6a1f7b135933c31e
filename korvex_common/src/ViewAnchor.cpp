/*
 * Tells handles of the object's end and of removals through a shared state that Watch first makes.
 */
#include "ViewAnchor.h"

ViewAnchor::~ViewAnchor()
{
    if (m_state)
        m_state->alive = false;
}

std::shared_ptr<ViewAnchor::State> ViewAnchor::Watch()
{
    if (!m_state)
        m_state = std::make_shared<State>();
    return m_state;
}

void ViewAnchor::NoteRemoval()
{
    if (m_state)
        ++m_state->removals;
}
