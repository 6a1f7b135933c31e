#pragma once
// The page icons fetched, by address. Pages name what icons they like, so the cache is
// bounded: an answer longer than an icon can be is none (kept as such, so that it is not
// fetched again), and it keeps at most so many addresses and so many bytes in all, the
// oldest going first. Not locked: its owner guards it.

#include "CEFBridge.h"

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

class IconCache
{
public:
    // Longer answers are no icons (the bridge refuses them before they are read whole).
    static constexpr size_t MaxIconBytes = Korvec::CEFListener::MaxFetchBytes;
    static constexpr size_t MaxBytes = 4 * MaxIconBytes;
    static constexpr size_t MaxEntries = 64;

    // What the address gave (empty: no icon), or null when it was not fetched or is gone.
    std::shared_ptr<const std::string> Find(const std::wstring& url) const;
    // Keeps what the address gave, an answer over MaxIconBytes as no icon; what is kept.
    std::shared_ptr<const std::string> Put(const std::wstring& url, std::string bytes);
    size_t Bytes() const { return m_bytes; }
    size_t Size() const { return m_icons.size(); }

private:
    void Forget(const std::wstring& url);

    std::map<std::wstring, std::shared_ptr<const std::string>> m_icons;
    std::deque<std::wstring> m_order; // oldest first
    size_t m_bytes = 0;
};
