/*
 * Holds a record's arguments as packed bytes or as StepArgument nodes and converts between the two
 * on demand. GetArguments expands, PackArguments goes back for records made in memory, and the Add
 * methods append through GetArguments, so they expand a packed record first. Once nodes exist they
 * are the current value. For a record read, the packed bytes then stay only as the reference by
 * which UnchangedText decides whether the text as read still applies.
 */
#include "ifc/StepRecord.h"

#include "ifc/StepPackedArguments.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace
{
const std::string& EmptyName()
{
    static const std::string empty;
    return empty;
}

StepArgument Reference(int64_t id)
{
    StepArgument reference(StepArgument::Reference);
    reference.SetIntegerValue(id);
    return reference;
}

bool IsPositiveZero(double value)
{
    // -0.0 == 0.0 holds, so the sign is tested apart: a -0.0 in an argument that is no real would
    // come back from the packed form as 0.0.
    return value == 0.0 && !std::signbit(value);
}

// Whether the packed form holds the arguments exactly: kinds it knows, and no value a
// kind does not carry (the packed form has no room for it).
bool Packable(const std::vector<StepArgument>& arguments)
{
    for (const StepArgument& argument : arguments)
    {
        const int kind = argument.GetType();
        if (kind < StepArgument::Unset || kind > StepArgument::TypedValue)
            return false;
        const bool hasText = kind == StepArgument::String || kind == StepArgument::Enumeration ||
                             kind == StepArgument::TypedValue;
        const bool hasItems = kind == StepArgument::List || kind == StepArgument::TypedValue;
        const bool hasInteger = kind == StepArgument::Integer || kind == StepArgument::Reference;
        // An Integer 5 that also carries a text, for instance, is refused: only its tag and the 5
        // would be packed, and the text would be gone after the next expansion.
        if ((!hasText && !argument.GetText().empty()) || (!hasInteger && argument.GetIntegerValue() != 0) ||
            (kind != StepArgument::Real && !IsPositiveZero(argument.GetRealValue())) ||
            (!hasItems && !argument.GetItems().empty()) || (hasItems && !Packable(argument.GetItems())))
            return false;
    }
    return true;
}

// Must write what StepPacked::Unpack reads: a typed value's name before its items, and an end tag
// after each nested level but none after the top one. (#7,$) packs to three bytes: the Reference
// tag, 14 (zig-zag of 7) and the Unset tag.
void Pack(const std::vector<StepArgument>& arguments, StepPacked::Packer& packer)
{
    for (const StepArgument& argument : arguments)
    {
        const StepArgument::StepArgumentType kind = argument.GetType();
        switch (kind)
        {
        case StepArgument::String:
        case StepArgument::Enumeration:
            packer.Text(kind, argument.GetText());
            break;
        case StepArgument::Integer:
        case StepArgument::Reference:
            packer.Integer(kind, argument.GetIntegerValue());
            break;
        case StepArgument::Real:
            packer.Real(argument.GetRealValue());
            break;
        case StepArgument::List:
            packer.Simple(kind);
            Pack(argument.GetItems(), packer);
            packer.End();
            break;
        case StepArgument::TypedValue:
            packer.Text(kind, argument.GetText());
            Pack(argument.GetItems(), packer);
            packer.End();
            break;
        default:
            packer.Simple(kind);
            break;
        }
    }
}
} // namespace

StepRecord::StepRecord() = default;

StepRecord::StepRecord(int64_t id, const std::string& entityName)
    : m_id(id), m_entityName(std::make_shared<const std::string>(entityName))
{
}

StepRecord::StepRecord(int64_t id, int32_t line, std::shared_ptr<const std::string> entityName,
                       const std::string& packed, std::string_view asRead)
    : m_id(id), m_line(line), m_packedSize(static_cast<uint32_t>(packed.size())),
      m_asReadSize(static_cast<uint32_t>(asRead.size())), m_entityName(std::move(entityName))
{
    if (!packed.empty() || !asRead.empty())
    {
        // The text starts at offset m_packedSize: 20 packed bytes and 30 of text make a block of
        // 50 with the text at 20.
        m_packed.reset(new char[packed.size() + asRead.size()]);
        std::memcpy(m_packed.get(), packed.data(), packed.size());
        std::memcpy(m_packed.get() + packed.size(), asRead.data(), asRead.size());
    }
}

StepRecord::~StepRecord() = default;

StepRecord::StepRecord(const StepRecord& other)
    : m_id(other.m_id), m_line(other.m_line), m_packedSize(other.m_packedSize), m_asReadSize(other.m_asReadSize),
      m_entityName(other.m_entityName)
{
    if (other.m_packed)
    {
        // Widened before adding, so that the sum of two 32-bit sizes cannot wrap.
        const size_t size = static_cast<size_t>(m_packedSize) + m_asReadSize;
        m_packed.reset(new char[size]);
        std::memcpy(m_packed.get(), other.m_packed.get(), size);
    }
    if (other.m_arguments)
        m_arguments = std::make_unique<std::vector<StepArgument>>(*other.m_arguments);
}

StepRecord::StepRecord(StepRecord&& other) noexcept = default;

StepRecord& StepRecord::operator=(const StepRecord& other)
{
    if (this != &other)
    {
        // The copy is complete before this record is touched: if an allocation throws, the old
        // value stands, and the move cannot throw.
        StepRecord copy(other);
        *this = std::move(copy);
    }
    return *this;
}

StepRecord& StepRecord::operator=(StepRecord&& other) noexcept = default;

const std::string& StepRecord::GetEntityName() const
{
    return m_entityName ? *m_entityName : EmptyName();
}

const std::vector<StepArgument>& StepRecord::GetArguments() const
{
    if (!m_arguments)
    {
        auto arguments = std::make_unique<std::vector<StepArgument>>();
        if (m_packed)
            StepPacked::Unpack(m_packed.get(), m_packedSize, *arguments);
        // Stored only once complete, so an exception while unpacking leaves the record packed.
        m_arguments = std::move(arguments);
        // Without a text as read there is nothing to compare later, so the bytes are freed.
        if (m_asReadSize == 0)
        {
            m_packed.reset();
            m_packedSize = 0;
        }
    }
    return *m_arguments;
}

// References obtained from GetArguments are invalid once this has packed the nodes.
void StepRecord::PackArguments()
{
    // Only records made in memory: those read keep the packed form they were read into.
    if (!m_arguments || m_packed || m_asReadSize != 0 || !Packable(*m_arguments))
        return;
    std::string packed;
    StepPacked::Packer packer(packed);
    Pack(*m_arguments, packer);
    if (packed.size() > std::numeric_limits<uint32_t>::max())
        return;
    // An empty argument list leaves m_packed null, which GetArguments expands to an empty vector
    // again.
    if (!packed.empty())
    {
        m_packed.reset(new char[packed.size()]);
        std::memcpy(m_packed.get(), packed.data(), packed.size());
    }
    m_packedSize = static_cast<uint32_t>(packed.size());
    m_arguments.reset();
}

std::string_view StepRecord::UnchangedText() const
{
    if (m_asReadSize == 0)
        return {};
    // Never expanded means never changed. Otherwise the values are compared, so an argument set
    // from 5 to 6 and back to 5 still counts as unchanged.
    if (m_arguments && !StepPacked::Matches(m_packed.get(), m_packedSize, *m_arguments))
        return {};
    return std::string_view(m_packed.get() + m_packedSize, m_asReadSize);
}

std::vector<StepArgument>& StepRecord::GetArguments()
{
    // The caller may edit through this reference without the record noticing, which is why
    // UnchangedText compares values instead of relying on a flag.
    return const_cast<std::vector<StepArgument>&>(static_cast<const StepRecord*>(this)->GetArguments());
}

size_t StepRecord::GetArgumentCount() const
{
    // The nodes go first: after an edit the packed bytes of a record read may hold another count.
    if (m_arguments)
        return m_arguments->size();
    return m_packed ? StepPacked::CountArguments(m_packed.get(), m_packedSize) : 0;
}

void StepRecord::AddUndefinedArgument(int count)
{
    auto& arguments = GetArguments();
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(StepArgument::Unset);
}

void StepRecord::AddOmmitedArgument(int count)
{
    auto& arguments = GetArguments();
    for (int i = 0; i < count; ++i)
        arguments.emplace_back(StepArgument::Omitted);
}

void StepRecord::AddRefArgument(int64_t id)
{
    GetArguments().push_back(Reference(id));
}

void StepRecord::AddRefArgumentList(const std::vector<int64_t>& ids)
{
    StepArgument list(StepArgument::List);
    list.GetItems().reserve(ids.size());
    for (const int64_t id : ids)
        list.GetItems().push_back(Reference(id));
    GetArguments().push_back(std::move(list));
}

void StepRecord::AddRefArgumentList(int64_t id)
{
    // Gives a list of one, written (#7), where AddRefArgument gives #7.
    AddRefArgumentList(std::vector<int64_t>{id});
}

void StepRecord::AddConstantArgument(const std::string& name)
{
    StepArgument constant(name);
    // Only the kind changes after construction, so the text is written between dots instead of
    // quotes.
    constant.SetType(StepArgument::Enumeration);
    GetArguments().push_back(std::move(constant));
}
