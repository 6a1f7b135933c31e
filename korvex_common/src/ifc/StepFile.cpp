/*
 * Holds the records in one vector in file order and finds them through two indexes that store
 * positions in that vector, so the indexes survive its growth while pointers to records do not.
 * Adding a record extends the id index at once; the tag index changes only when BuildIndexes runs.
 * After a read has replaced the vector, BuildIndexes must run before any lookup, because the old
 * positions no longer fit.
 */
#include "ifc/StepFile.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "ifc/StepPackedArguments.h"

#include <algorithm>
#include <limits>

namespace
{
// Tags are element GUIDs (36 characters with hyphens) or numeric element ids.
constexpr size_t kTagArgumentIndex = 7;
constexpr size_t kGuidTagLength = 36;

// The text of the record's eighth argument when it is a string.
bool TagArgument(const StepRecord& record, std::string& text)
{
    if (record.GetArgumentCount() <= kTagArgumentIndex)
        return false;
    const StepArgument& argument = record.GetArguments()[kTagArgumentIndex];
    if (argument.GetType() != StepArgument::String)
        return false;
    text = argument.GetText();
    return true;
}
} // namespace

StepFile::StepFile(const std::wstring& path, MKXProgressListener* listener) : m_path(path)
{
    if (!path.empty())
        ReadFile(path, listener);
}

StepFile::~StepFile() = default;

StepRecord& StepFile::AddRecord(const std::string& entityName)
{
    // Checked before the increment, which would overflow a signed integer; on failure the last id
    // and the records are unchanged.
    if (m_lastId == std::numeric_limits<int64_t>::max())
        throw KXException(0, "No record id left");
    const int64_t id = ++m_lastId;
    // The caller is done with the record added before (its reference ends here anyway).
    if (m_lastAdded < m_dataRecords.size())
        m_dataRecords[m_lastAdded].PackArguments();
    // A new name yields an empty pointer here, filled below; later records of the same name share
    // that one string.
    auto& name = m_addedNames[entityName];
    if (!name)
        name = std::make_shared<const std::string>(entityName);
    // The -1 stands where the reader passes a line number, as this record was read from none.
    m_dataRecords.push_back(StepRecord(id, -1, name, std::string(), std::string_view()));
    const size_t position = m_dataRecords.size() - 1;
    m_lastAdded = position;
    // Position 0 is the lowest possible second value, so the search stops at the first entry with
    // this id or a higher one. New ids exceed those indexed, so the insertion normally lands at
    // the end and shifts nothing.
    const auto at = std::lower_bound(m_idIndex.begin(), m_idIndex.end(), std::make_pair(id, size_t{0}));
    if (at != m_idIndex.end() && at->first == id)
        at->second = position;
    else
        m_idIndex.insert(at, {id, position});
    return m_dataRecords.back();
}

StepRecord* StepFile::FindRecordByRef(int64_t id)
{
    const auto at = std::lower_bound(m_idIndex.begin(), m_idIndex.end(), std::make_pair(id, size_t{0}));
    if (at == m_idIndex.end() || at->first != id)
        return nullptr;
    return &m_dataRecords[at->second];
}

StepRecord* StepFile::FindRecordByTag(const std::string& tag)
{
    const auto at = m_tagIndex.find(tag);
    return at == m_tagIndex.end() ? nullptr : &m_dataRecords[at->second];
}

StepRecord* StepFile::NextRecord(const std::string& entityName, const StepRecord* after)
{
    size_t position = 0;
    // A pointer kept across AddRecord may lie outside this range once the vector has moved, and
    // the walk then starts over.
    if (after != nullptr && !m_dataRecords.empty() && after >= m_dataRecords.data() &&
        after < m_dataRecords.data() + m_dataRecords.size())
        position = static_cast<size_t>(after - m_dataRecords.data()) + 1;
    for (; position < m_dataRecords.size(); ++position)
    {
        StepRecord& record = m_dataRecords[position];
        if (entityName.empty() || record.GetEntityName() == entityName)
            return &record;
    }
    return nullptr;
}

bool StepFile::IsTagText(const std::string& text)
{
    return text.size() == kGuidTagLength || CUtils::IsIntegerNumber(text.c_str());
}

std::string StepFile::GetFileSchema() const
{
    return m_schema;
}

void StepFile::BuildIndexes()
{
    m_idIndex.clear();
    m_idIndex.reserve(m_dataRecords.size());
    for (size_t i = 0; i < m_dataRecords.size(); ++i)
        m_idIndex.emplace_back(m_dataRecords[i].GetId(), i);
    // Sorted by id, then by position: of two records with one id the later one wins.
    std::sort(m_idIndex.begin(), m_idIndex.end());
    // Running backwards keeps the last entry of each id and gathers the kept ones at the back. Ids
    // 5, 7, 5 sort to (5,0), (5,2), (7,1); (5,2) and (7,1) remain, and the erase drops what lies
    // before them.
    const auto last = std::unique(m_idIndex.rbegin(), m_idIndex.rend(),
                                  [](const auto& a, const auto& b) { return a.first == b.first; });
    m_idIndex.erase(m_idIndex.begin(), last.base());

    m_tagIndex.clear();
    for (size_t i = 0; i < m_dataRecords.size(); ++i)
    {
        const StepRecord& record = m_dataRecords[i];
        std::string text;
        if (record.IsPacked())
        {
            // Takes the one argument straight from the packed bytes, without going through the
            // record's argument list.
            StepPacked::Item item;
            if (!StepPacked::ArgumentAt(record.PackedData(), record.PackedSize(), kTagArgumentIndex, item) ||
                item.tag != StepArgument::String)
                continue;
            text.assign(item.text);
        }
        else if (!TagArgument(record, text))
        {
            continue;
        }
        // When a tag repeats, the later record replaces the earlier one.
        if (IsTagText(text))
            m_tagIndex[text] = i;
    }
}

void StepFile::ParseHeader()
{
    for (const StepRecord& record : m_headerRecords)
    {
        const std::string& name = record.GetEntityName();
        if (name == "FILE_SCHEMA")
        {
            // FILE_SCHEMA(('IFC4')) gives IFC4 from the inner list, and a bare string is accepted
            // too. The schema stays in escaped form, and the last such header record wins.
            const auto& arguments = record.GetArguments();
            if (arguments.empty())
                m_schema.clear();
            else if (!arguments[0].GetItems().empty())
                m_schema = arguments[0].GetItems()[0].GetText();
            else
                m_schema = arguments[0].GetText();
        }
        else if (name == "FILE_NAME")
        {
            const auto& arguments = record.GetArguments();
            m_fileName = arguments.empty() ? std::wstring() : arguments[0].GetUnescapedStringValue();
            m_originatingSystem = arguments.size() > 5 ? arguments[5].GetUnescapedStringValue() : std::wstring();
        }
    }
}
