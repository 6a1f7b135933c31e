#include "text/TStringId.h"

#include "CUtils.h"
#include "Exceptions.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>

namespace
{
// Characters of a null GUID text ("0-{}"); an identifier made only of them is no identifier.
bool IsNullIdCharacter(char c)
{
    return c == '0' || c == '-' || c == '{' || c == '}';
}
} // namespace

template <size_t N> void TStringIdBase<N>::Set(const std::string& text)
{
    if (text.size() >= N)
        throw KXException(0, "Too long string ID");
    if (std::all_of(text.begin(), text.end(), IsNullIdCharacter))
    {
        m_text[0] = '\0';
        return;
    }
    std::memcpy(m_text, text.data(), text.size());
    m_text[text.size()] = '\0';
}

template <size_t N> void TStringIdBase<N>::Set(int number)
{
    static_assert(N > 11, "an int's text must fit");
    // The decimal text of any other number holds a digit beyond "0": it is an identifier.
    if (number == 0)
    {
        m_text[0] = '\0';
        return;
    }
    *std::to_chars(m_text, m_text + N - 1, number).ptr = '\0';
}

template <size_t N> int TStringIdBase<N>::LeadingNumber() const
{
    const long long value = CUtils::ToLongLong(m_text, 10, 0);
    // A number beyond int would wrap into an unrelated one.
    if (value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

template class TStringIdBase<40>;
template class TStringIdBase<80>;
