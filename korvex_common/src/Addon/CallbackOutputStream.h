#pragma once
// The body stream of a streamed answer that the host writes to a request it was handed.
// Deleting it ends the chunked answer and lets go of the request's record; deleting it
// while an exception unwinds, or after Cut, leaves the answer cut off instead.
//
// A host reports the failure of what it streams by answering its request with a failure
// status (CutStreamedAnswer), from any thread, or, inside a call of the library into it, by
// raising an exception (ThrowException) and closing the stream: the close that follows the
// raise on the same thread within that call tells which answer failed
// (FlatInterface::ClaimRaise); the stream keeps when it was last opened or written, in the
// order of raises and writes.

#include "KXExport.h"
#include "Network/HTTPRequest.h"
#include "streams/OutputStream.h"

#include <atomic>
#include <cstdint>

class KX_EXPORT CallbackOutputStream : public OutputStream
{
public:
    // Owns the inner stream; id is the record the answer belongs to.
    CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id);
    ~CallbackOutputStream() override;

    void Write(const char* data, size_t count) override;
    void Close() override;
    void Flush() override;
    // The host's answer broke off: it is cut off where it stands, never ended as whole.
    void Cut();

    // The stamp of its opening or its last write or flush (FlatInterface::NextUseStamp).
    uint64_t GetLastUse() const { return m_lastUse; }
    int GetId() const { return m_id; }

private:
    void Use();

    HTTPRequest::HTTPRequestOutputStream* m_inner;
    const int m_id;
    std::atomic<uint64_t> m_lastUse{0};
};
