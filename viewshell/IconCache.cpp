/*
 * Put drops any earlier answer for an address before it makes room, so the map, the queue and the
 * byte total stay in step and a renewed address counts as the newest.
 */
#include "IconCache.h"

#include <algorithm>

std::shared_ptr<const std::string> IconCache::Find(const std::wstring& url) const
{
    const auto found = m_icons.find(url);
    return found == m_icons.end() ? nullptr : found->second;
}

std::shared_ptr<const std::string> IconCache::Put(const std::wstring& url, std::string bytes)
{
    Forget(url);
    if (bytes.size() > MaxIconBytes)
        bytes.clear();
    // Ends at the latest with an empty cache, where one icon, at most a quarter of MaxBytes, fits.
    while (!m_order.empty() && (m_icons.size() >= MaxEntries || m_bytes + bytes.size() > MaxBytes))
        Forget(m_order.front());
    auto icon = std::make_shared<const std::string>(std::move(bytes));
    m_icons[url] = icon;
    m_order.push_back(url);
    m_bytes += icon->size();
    return icon;
}

void IconCache::Forget(const std::wstring& url)
{
    const auto found = m_icons.find(url);
    if (found == m_icons.end())
        return;
    m_bytes -= found->second->size();
    m_icons.erase(found);
    // The url may refer to this very queue element, so nothing reads it after this erase.
    m_order.erase(std::find(m_order.begin(), m_order.end(), url));
}
