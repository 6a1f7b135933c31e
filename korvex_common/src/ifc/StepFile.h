#pragma once
// One ISO 10303-21 (STEP) exchange file in memory: its header records, its data records
// with their ids, lookups by id and by tag, the reader and the writer.
//
// A pointer or reference to a record (from AddRecord, FindRecordByRef, FindRecordByTag or
// NextRecord) stays valid until the next record is added. Not thread-safe: one thread
// uses a file at a time.

#include "KXExport.h"
#include "ifc/StepRecord.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class MKXProgressListener;
class OutputStream;
class Reader;

class KX_EXPORT StepFile
{
public:
    // Code of the exception thrown when a progress listener asks to stop.
    static constexpr int kAbortedCode = -7004;
    // Lists and typed values nest at most this deep in a file read; real files nest a
    // handful of levels, and the limit keeps hostile input from exhausting the stack.
    static constexpr int kMaxNestingDepth = 256;
    // The failure of a write that meets an infinity or NaN: the file has no form for them.
    static constexpr const char* kNotFiniteMessage = "A real that is not finite cannot be written";

    // With a path, reads the file at once; every reading failure is a KXException and no
    // object is made. With an empty path the file is empty and its last id is 0.
    explicit StepFile(const std::wstring& path = std::wstring(), MKXProgressListener* listener = nullptr);
    virtual ~StepFile();
    StepFile(const StepFile&) = delete;
    StepFile& operator=(const StepFile&) = delete;

    // Appends a data record with the next id (last id + 1) and no arguments.
    StepRecord& AddRecord(const std::string& entityName);
    StepRecord* FindRecordByRef(int64_t id);
    // The record read whose eighth argument is this tag text (escaped form), or null.
    StepRecord* FindRecordByTag(const std::string& tag);
    // The first data record after "after" (from the start when it is null or not a record
    // of this file) with that entity name; an empty name matches any record.
    StepRecord* NextRecord(const std::string& entityName, const StepRecord* after);
    std::string GetFileSchema() const;
    // Whether the tag index can hold the text: a 36-character id or an integer.
    static bool IsTagText(const std::string& text);

    // Writes the whole file to the stream (give it a buffered one). A real that is not
    // finite fails it with kNotFiniteMessage.
    void Write(OutputStream& stream, MKXProgressListener* listener) const;
    // Writes the file to its path: into a new file beside it that then replaces it, so a
    // failure or an abort leaves the old file as it was.
    void Write(MKXProgressListener* listener) const;
    // One parenthesised argument list.
    static void WriteArguments(const std::vector<StepArgument>& arguments, OutputStream& stream);

    const std::wstring& GetPath() const { return m_path; }
    const std::string& GetTrailingText() const { return m_trailingText; }
    const std::vector<StepRecord>& GetHeaderRecords() const { return m_headerRecords; }
    const std::vector<StepRecord>& GetDataRecords() const { return m_dataRecords; }
    int64_t GetLastId() const { return m_lastId; }
    // The decoded first and sixth values of FILE_NAME.
    const std::wstring& GetFileName() const { return m_fileName; }
    const std::wstring& GetOriginatingSystem() const { return m_originatingSystem; }

protected:
    // Reads the file into this object (header records accumulate); on failure the object
    // keeps what it held before.
    void ReadFile(const std::wstring& path, MKXProgressListener* listener);

private:
    class Parser;

    void BuildIndexes();
    void ParseHeader();

    std::wstring m_path;
    std::string m_trailingText;
    std::vector<StepRecord> m_headerRecords;
    std::vector<StepRecord> m_dataRecords;
    int64_t m_lastId = 0;
    std::map<std::string, size_t> m_tagIndex;
    // (id, position) sorted by id: an ordered map at a sixth of the memory.
    std::vector<std::pair<int64_t, size_t>> m_idIndex;
    std::string m_schema;
    std::wstring m_fileName;
    std::wstring m_originatingSystem;
    // The entity names of the records added, each held once.
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> m_addedNames;
    // The position of the record added last, packed when the next one comes (callers are
    // done with a record when they add the next); none before the first.
    size_t m_lastAdded = SIZE_MAX;
};
