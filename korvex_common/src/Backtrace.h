#pragma once
// Stack capture and symbol decoration for exception reports and the crash filter.

#include "KXExport.h"
#include <cstdint>
#include <string>

namespace DebugUtils
{
class KX_EXPORT Backtrace
{
public:
    static constexpr uint32_t MaxFrames = 64;
    static constexpr uint32_t NoHash = 0xFFFFFFFFu;

    // Captures the calling thread's stack after skipping framesToSkip frames; a
    // negative count leaves the backtrace empty.
    explicit Backtrace(int framesToSkip = 1);

    uint32_t GetFrameCount() const { return m_frameCount; }
    uint32_t GetHash() const { return m_hash; }
    void* GetFrame(int index) const;
    // Drops the frames above the first one at address, so that a fault's own frame comes
    // first; false, frames kept, when no frame is there. Safe inside a signal handler.
    bool DropFramesAbove(const void* address) noexcept;

private:
    uint32_t m_frameCount = 0;
    uint32_t m_hash = NoHash;
    void* m_frames[MaxFrames] = {};
};

class KX_EXPORT BacktraceDecorator
{
public:
    BacktraceDecorator() = delete;

    // Decorates the frame at index (a null address when the index is out of range).
    static bool GetDecoratedFrame(const Backtrace& backtrace, int index, void*& address, std::wstring& file,
                                  std::wstring& function, int& line, bool& ownCode);

    // Looks up one code address: its function, its source file and line when known,
    // and whether it belongs to the library's own code.
    static bool DecorateAddress(void* address, bool keepFullPath, std::wstring& file, std::wstring& function,
                                int& line, bool& ownCode);

    // One-time start of the symbol lookup; false when it is unavailable.
    static bool Initialize();
};
} // namespace DebugUtils
