#pragma once
// What an object lends the handles that view into it (a managed host's views of a
// user-data document, say): whether the object still lives, and how often parts of it were
// removed, so that a handle holding a part can tell whether that part is still there before
// it reads through it. The object keeps the anchor as a member; handles keep its state,
// which outlives the object.

#include "KXExport.h"

#include <atomic>
#include <cstdint>
#include <memory>

class KX_EXPORT ViewAnchor
{
public:
    struct State
    {
        std::atomic<bool> alive{true};
        std::atomic<uint64_t> removals{0};
    };

    ViewAnchor() = default;
    // A copy is another object, with an anchor of its own.
    ViewAnchor(const ViewAnchor&) {}
    ViewAnchor& operator=(const ViewAnchor&) { return *this; }
    ~ViewAnchor();

    // The state a handle keeps; made on first request (most objects are never viewed).
    std::shared_ptr<State> Watch();
    // Parts of the object may have gone: handles check theirs before the next use.
    void NoteRemoval();

private:
    std::shared_ptr<State> m_state;
};
