#pragma once
// The body stream of a streamed answer that the host writes to a request it was handed.
// Deleting it ends the chunked answer and lets go of the request's record; deleting it
// while an exception unwinds, or after Cut, leaves the answer cut off instead.
//
// A host reports the failure of what it streams by raising an exception (ThrowException),
// often outside any call into it: it completes requests later, from threads of its own. The
// answer that failed is the one the raising thread is writing: of the answers still open
// whose opening or last write came from that thread, in the call into the host the thread is
// in (or outside every call, as the raise is), the one it opened or wrote last. That answer is
// cut off at once, however and from wherever it is closed later; the others the thread
// writes, and answers written elsewhere, go on.

#include "KXExport.h"
#include "Network/HTTPRequest.h"
#include "OutputStream.h"

#include <cstdint>
#include <mutex>
#include <thread>

class KX_EXPORT CallbackOutputStream : public OutputStream
{
public:
    // Owns the inner stream; id is the record the answer belongs to. Its writer is the
    // calling thread.
    CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id);
    ~CallbackOutputStream() override;

    // Write and Flush make the calling thread the answer's writer.
    void Write(const char* data, size_t count) override;
    void Close() override;
    void Flush() override;
    // The host's answer broke off: it is cut off where it stands, never ended as whole.
    void Cut();

    // Cuts off the open answer the calling thread wrote last (as above): the host raised an
    // exception on it.
    static void CutThoseOfThisThread();

private:
    void TakeWriter();
    // Whether the calling thread writes it, and when it last did.
    bool IsWrittenByThisThread(uint64_t& written);

    HTTPRequest::HTTPRequestOutputStream* m_inner;
    const int m_id;
    std::mutex m_writerLock;
    std::thread::id m_writer;
    uint64_t m_writerCall = 0; // the call into the host the writer was in (0: none)
    uint64_t m_written = 0;    // when the writer last opened or wrote it, in the order of all answers
};
