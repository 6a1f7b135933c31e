#pragma once
// One record of an ISO 10303-21 file: a data record (#12=IFCWALL(...)) or a header record
// (FILE_NAME(...)), with its arguments.
//
// Records read from a file keep their arguments in a compact packed form; the first call
// of GetArguments expands them into StepArgument nodes, which the record keeps from then
// on. So a large model read and written back never holds its value tree, and the records
// a caller looks at behave as plain values.
// Records read also keep their text as read: while their arguments are those read, the
// writer writes that text, so that nothing a caller did not change changes form.

#include "KXExport.h"
#include "ifc/StepArgument.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class KX_EXPORT StepRecord
{
public:
    // A header record (id -1) not read from a file (line -1).
    StepRecord();
    StepRecord(int64_t id, const std::string& entityName);
    ~StepRecord();
    // Copies carry all four fields, the arguments deeply.
    StepRecord(const StepRecord& other);
    StepRecord(StepRecord&& other) noexcept;
    StepRecord& operator=(const StepRecord& other);
    StepRecord& operator=(StepRecord&& other) noexcept;

    // The instance number of a data record; -1 for header records.
    int64_t GetId() const { return m_id; }
    // The line (from 1) where reading of the record began; -1 for records made in memory.
    int32_t GetLine() const { return m_line; }
    // Exactly as in the file, no case folding.
    const std::string& GetEntityName() const;

    std::vector<StepArgument>& GetArguments();
    const std::vector<StepArgument>& GetArguments() const;
    // The number of arguments, without expanding them.
    size_t GetArgumentCount() const;

    // Each appends at the end of the arguments.
    void AddUndefinedArgument(int count);
    void AddOmmitedArgument(int count);
    void AddRefArgument(int64_t id);
    void AddRefArgumentList(const std::vector<int64_t>& ids);
    void AddRefArgumentList(int64_t id);
    // An enumeration with that name (escaped as a narrow string constructor escapes).
    void AddConstantArgument(const std::string& name);

private:
    friend class StepFile;

    // Reading: a record of the given line and interned name that takes the packed bytes
    // and its text as read (from its id or name to its closing parenthesis).
    StepRecord(int64_t id, int32_t line, std::shared_ptr<const std::string> entityName, const std::string& packed,
               std::string_view asRead);
    // Moves the arguments of a record made in memory into the packed form, where a large
    // decoration takes a fraction of the memory; kept expanded when the packed form would
    // not hold them exactly. The next GetArguments expands them again.
    void PackArguments();
    // The arguments are in the packed form only (not expanded).
    bool IsPacked() const { return m_packed != nullptr && !m_arguments; }
    const char* PackedData() const { return m_packed.get(); }
    size_t PackedSize() const { return m_packedSize; }
    // The record's text as read, while its arguments are those read; empty for records
    // made in memory and for records whose arguments changed.
    std::string_view UnchangedText() const;

    int64_t m_id = -1;
    int32_t m_line = -1;
    mutable uint32_t m_packedSize = 0;
    // The length of the text as read, which follows the packed bytes in their block (one
    // allocation a record read). While it is held, the packed bytes stay beside the
    // expanded arguments, so that the writer can tell whether the arguments changed.
    uint32_t m_asReadSize = 0;
    std::shared_ptr<const std::string> m_entityName;
    // Exactly one of the two holds the arguments once there are any: the packed bytes
    // until they are expanded, then the nodes.
    mutable std::unique_ptr<char[]> m_packed;
    mutable std::unique_ptr<std::vector<StepArgument>> m_arguments;
};
