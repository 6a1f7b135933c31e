#include "Addon/CallbackOutputStream.h"

#include "Addon/CompletableBase.h"
#include "DLLExport/ExportGuard.h"

#include <atomic>
#include <set>

namespace
{
// The answers still open, for a raise to find its own among them.
struct OpenAnswers
{
    std::mutex lock;
    std::set<CallbackOutputStream*> answers;
};

OpenAnswers& GetOpenAnswers()
{
    static OpenAnswers open;
    return open;
}
} // namespace

CallbackOutputStream::CallbackOutputStream(HTTPRequest::HTTPRequestOutputStream* inner, int id)
    : m_inner(inner), m_id(id)
{
    TakeWriter();
    OpenAnswers& open = GetOpenAnswers();
    std::lock_guard<std::mutex> lock(open.lock);
    open.answers.insert(this);
}

CallbackOutputStream::~CallbackOutputStream()
{
    {
        OpenAnswers& open = GetOpenAnswers();
        std::lock_guard<std::mutex> lock(open.lock);
        open.answers.erase(this);
    }
    {
        MTUtils::LockedSection lock(CompletableBase::GetPendingRequestsMutex());
        auto& records = CompletableBase::GetPendingRequests();
        const auto found = records.find(m_id);
        if (found != records.end() && found->second->LetGo(CompletableBase::HoldStream))
            delete found->second;
    }
    // Ends the chunked answer (or, while an exception unwinds, cuts it off).
    delete m_inner;
}

void CallbackOutputStream::Write(const char* data, size_t count)
{
    TakeWriter();
    m_inner->Write(data, count);
}

void CallbackOutputStream::Close()
{
    m_inner->Close();
}

void CallbackOutputStream::Flush()
{
    TakeWriter();
    m_inner->Flush();
}

void CallbackOutputStream::Cut()
{
    m_inner->Cut();
}

void CallbackOutputStream::CutThoseOfThisThread()
{
    OpenAnswers& open = GetOpenAnswers();
    std::lock_guard<std::mutex> lock(open.lock);
    CallbackOutputStream* last = nullptr;
    uint64_t lastWritten = 0;
    for (CallbackOutputStream* answer : open.answers)
    {
        uint64_t written = 0;
        if (answer->IsWrittenByThisThread(written) && (last == nullptr || written > lastWritten))
        {
            last = answer;
            lastWritten = written;
        }
    }
    if (last != nullptr)
        last->Cut();
}

void CallbackOutputStream::TakeWriter()
{
    std::lock_guard<std::mutex> lock(m_writerLock);
    m_writer = std::this_thread::get_id();
    m_writerCall = FlatInterface::CurrentHostCall();
    static std::atomic<uint64_t> writes{0};
    m_written = ++writes;
}

bool CallbackOutputStream::IsWrittenByThisThread(uint64_t& written)
{
    std::lock_guard<std::mutex> lock(m_writerLock);
    written = m_written;
    return m_writer == std::this_thread::get_id() && m_writerCall == FlatInterface::CurrentHostCall();
}
