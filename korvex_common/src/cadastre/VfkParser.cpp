#include "VfkParser.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "VfkData.h"
#include "streams/FileStreams.h"
#include "ui/MKXProgressListener.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <vector>

namespace
{
// A line is split into at most this many fields; later fields are dropped (no block the
// reader knows comes near it).
constexpr size_t MaxFields = 64;
// Files are read in chunks of this size (a longer line grows its chunk).
constexpr int64_t ReadChunkBytes = 16 * 1024 * 1024;
// Progress is reported every this many lines.
constexpr uint64_t ProgressLineInterval = 1000;
// Line vertices (placed by rows, fillers included, and copied into the model) allowed
// per byte of the file: real files need one per 20 bytes or more, so this bounds what a
// hostile ordinal or a line referred to over and over can make us allocate.
constexpr int64_t FileBytesPerLineVertex = 4;
constexpr int64_t LineVertexAllowance = 1024;

constexpr uint64_t IdHashBasis = 2166136261u;
constexpr uint64_t IdHashPrime = 16777619u;

enum BlockCode : int
{
    Block_None = 0,
    Block_KATUZE = 10,
    Block_SOBR = 101,
    Block_SBP = 102,
    Block_SBM = 103,
    Block_HP = 113,
    Block_OP = 114,
    Block_OB = 125,
    Block_DPM = 136,
    Block_HBPEJ = 157,
    Block_OBPEJ = 158,
    Block_TYPBUD = 200,
    Block_BUD = 210,
    Block_OBDEBO = 230,
};

struct BlockName
{
    std::string_view name;
    int code;
};

constexpr BlockName BlockNames[] = {
    {"KATUZE", Block_KATUZE}, {"SOBR", Block_SOBR},   {"SBP", Block_SBP},       {"SBM", Block_SBM},
    {"HP", Block_HP},         {"OP", Block_OP},       {"OB", Block_OB},         {"DPM", Block_DPM},
    {"HBPEJ", Block_HBPEJ},   {"OBPEJ", Block_OBPEJ}, {"TYPBUD", Block_TYPBUD}, {"BUD", Block_BUD},
    {"OBDEBO", Block_OBDEBO},
};

// Every column the reader looks up, over all blocks.
// clang-format off: one block a line
enum Column : int
{
    SOBR_ID, SOBR_X, SOBR_Y,
    SBP_BP_ID, SBP_ORDINAL, SBP_HP_ID, SBP_OB_ID, SBP_DPM_ID, SBP_PARAMETERS,
    SBM_X, SBM_Y, SBM_ORDINAL, SBM_OP_ID, SBM_DPM_ID, SBM_HBPEJ_ID,
    HP_ID, HP_PAR_ID_1, HP_PAR_ID_2, HP_TYPE,
    OP_PAR_ID, OP_TYPE, OP_CODE, OP_TEXT, OP_ANGLE, OP_SIZE, OP_REFERENCE, OP_X, OP_Y,
    OB_ID, OB_BUD_ID, OB_TYPE, OB_CODE, OB_ANGLE, OB_SIZE, OB_X, OB_Y,
    DPM_ID, DPM_TYPE, DPM_CODE, DPM_TEXT, DPM_ANGLE, DPM_SIZE, DPM_REFERENCE, DPM_X, DPM_Y,
    HBPEJ_ID, HBPEJ_CODE_1, HBPEJ_CODE_2,
    OBPEJ_CODE, OBPEJ_SYMBOL, OBPEJ_TEXT, OBPEJ_ANGLE, OBPEJ_SIZE, OBPEJ_REFERENCE, OBPEJ_X, OBPEJ_Y,
    TYPBUD_CODE, TYPBUD_NAME, TYPBUD_ABBREVIATION,
    BUD_ID, BUD_TYPE, BUD_NUMBER,
    OBDEBO_BUD_ID, OBDEBO_X, OBDEBO_Y,
    ColumnCount,
    NoColumn = -1
};
// clang-format on

struct ColumnSpec
{
    int block;
    Column column;
    std::string_view name;
    bool required;
};

constexpr ColumnSpec Columns[] = {
    {Block_SOBR, SOBR_ID, "ID", true},
    {Block_SOBR, SOBR_X, "SOURADNICE_X", true},
    {Block_SOBR, SOBR_Y, "SOURADNICE_Y", true},
    {Block_SBP, SBP_BP_ID, "BP_ID", true},
    {Block_SBP, SBP_ORDINAL, "PORADOVE_CISLO_BODU", true},
    {Block_SBP, SBP_HP_ID, "HP_ID", false},
    {Block_SBP, SBP_OB_ID, "OB_ID", false},
    {Block_SBP, SBP_DPM_ID, "DPM_ID", false},
    {Block_SBP, SBP_PARAMETERS, "PARAMETRY_SPOJENI", false},
    {Block_SBM, SBM_X, "SOURADNICE_X", true},
    {Block_SBM, SBM_Y, "SOURADNICE_Y", true},
    {Block_SBM, SBM_ORDINAL, "PORADOVE_CISLO_BODU", true},
    {Block_SBM, SBM_OP_ID, "OP_ID", false},
    {Block_SBM, SBM_DPM_ID, "DPM_ID", false},
    {Block_SBM, SBM_HBPEJ_ID, "HBPEJ_ID", false},
    {Block_HP, HP_ID, "ID", true},
    {Block_HP, HP_PAR_ID_1, "PAR_ID_1", true},
    {Block_HP, HP_PAR_ID_2, "PAR_ID_2", true},
    {Block_HP, HP_TYPE, "TYPPPD_KOD", true},
    {Block_OP, OP_PAR_ID, "PAR_ID", true},
    {Block_OP, OP_TYPE, "OPAR_TYPE", true},
    {Block_OP, OP_CODE, "TYPPPD_KOD", true},
    {Block_OP, OP_TEXT, "TEXT", false},
    {Block_OP, OP_ANGLE, "UHEL", false},
    {Block_OP, OP_SIZE, "VELIKOST", false},
    {Block_OP, OP_REFERENCE, "VZTAZNY_BOD", false},
    {Block_OP, OP_X, "SOURADNICE_X", false},
    {Block_OP, OP_Y, "SOURADNICE_Y", false},
    {Block_OB, OB_ID, "ID", true},
    {Block_OB, OB_BUD_ID, "BUD_ID", true},
    {Block_OB, OB_TYPE, "OBRBUD_TYPE", true},
    {Block_OB, OB_CODE, "TYPPPD_KOD", true},
    {Block_OB, OB_ANGLE, "UHEL", false},
    {Block_OB, OB_SIZE, "VELIKOST", false},
    {Block_OB, OB_X, "SOURADNICE_X", false},
    {Block_OB, OB_Y, "SOURADNICE_Y", false},
    {Block_DPM, DPM_ID, "ID", true},
    {Block_DPM, DPM_TYPE, "DPM_TYPE", true},
    {Block_DPM, DPM_CODE, "TYPPPD_KOD", true},
    {Block_DPM, DPM_TEXT, "TEXT", false},
    {Block_DPM, DPM_ANGLE, "UHEL", false},
    {Block_DPM, DPM_SIZE, "VELIKOST", false},
    {Block_DPM, DPM_REFERENCE, "VZTAZNY_BOD", false},
    {Block_DPM, DPM_X, "SOURADNICE_X", false},
    {Block_DPM, DPM_Y, "SOURADNICE_Y", false},
    {Block_HBPEJ, HBPEJ_ID, "ID", true},
    {Block_HBPEJ, HBPEJ_CODE_1, "BPEJ_KOD_HRANICE_1", true},
    {Block_HBPEJ, HBPEJ_CODE_2, "BPEJ_KOD_HRANICE_2", true},
    {Block_OBPEJ, OBPEJ_CODE, "BPEJ_KOD", true},
    {Block_OBPEJ, OBPEJ_SYMBOL, "TYPPPD_KOD", false},
    {Block_OBPEJ, OBPEJ_TEXT, "TEXT", false},
    {Block_OBPEJ, OBPEJ_ANGLE, "UHEL", false},
    {Block_OBPEJ, OBPEJ_SIZE, "VELIKOST", false},
    {Block_OBPEJ, OBPEJ_REFERENCE, "VZTAZNY_BOD", false},
    {Block_OBPEJ, OBPEJ_X, "SOURADNICE_X", false},
    {Block_OBPEJ, OBPEJ_Y, "SOURADNICE_Y", false},
    {Block_TYPBUD, TYPBUD_CODE, "KOD", true},
    {Block_TYPBUD, TYPBUD_NAME, "NAZEV", true},
    {Block_TYPBUD, TYPBUD_ABBREVIATION, "ZKRATKA", false},
    {Block_BUD, BUD_ID, "ID", true},
    {Block_BUD, BUD_TYPE, "TYPBUD_KOD", true},
    {Block_BUD, BUD_NUMBER, "CISLO_DOMOVNI", false},
    {Block_OBDEBO, OBDEBO_BUD_ID, "BUD_ID", true},
    {Block_OBDEBO, OBDEBO_X, "SOURADNICE_X", false},
    {Block_OBDEBO, OBDEBO_Y, "SOURADNICE_Y", false},
};

// The columns a label is read from; NoColumn where the block has none of that kind.
struct LabelColumns
{
    Column code, text, angle, size, reference, x, y;
};

constexpr LabelColumns OpLabel{OP_CODE, OP_TEXT, OP_ANGLE, OP_SIZE, OP_REFERENCE, OP_X, OP_Y};
constexpr LabelColumns ObLabel{OB_CODE, NoColumn, OB_ANGLE, OB_SIZE, NoColumn, OB_X, OB_Y};
constexpr LabelColumns DpmLabel{DPM_CODE, DPM_TEXT, DPM_ANGLE, DPM_SIZE, DPM_REFERENCE, DPM_X, DPM_Y};
constexpr LabelColumns ObpejLabel{OBPEJ_SYMBOL,    OBPEJ_TEXT, OBPEJ_ANGLE, OBPEJ_SIZE,
                                  OBPEJ_REFERENCE, OBPEJ_X,    OBPEJ_Y};

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view SkipSpaces(std::string_view text)
{
    size_t at = 0;
    while (at < text.size() && IsSpace(text[at]))
        ++at;
    return text.substr(at);
}

// As the C runtime's atof reads a decimal number, whatever the locale: leading blanks,
// a sign, the number; text that is no number reads as 0.
double ReadDouble(std::string_view text, size_t* consumed = nullptr)
{
    const std::string_view rest = SkipSpaces(text);
    std::string_view digits = rest;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    double value = 0.0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc())
    {
        if (consumed)
            *consumed = 0;
        return 0.0;
    }
    if (consumed)
        *consumed = static_cast<size_t>(end - text.data());
    return value;
}

// As atoi, whatever the locale; values beyond int are clamped.
int ReadInt(std::string_view text, size_t* consumed = nullptr)
{
    const std::string_view rest = SkipSpaces(text);
    size_t at = 0;
    bool negative = false;
    if (at < rest.size() && (rest[at] == '+' || rest[at] == '-'))
        negative = rest[at++] == '-';
    const size_t firstDigit = at;
    int64_t value = 0;
    for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9'; ++at)
        value = std::min<int64_t>(value * 10 + (rest[at] - '0'), int64_t(INT_MAX) + 1);
    if (consumed)
        *consumed = at == firstDigit ? 0 : static_cast<size_t>(rest.data() + at - text.data());
    if (negative)
        value = -value;
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// The first and the last character removed (the quotes), when there are two at least.
std::string_view StripEnds(std::string_view text)
{
    return text.size() >= 2 ? text.substr(1, text.size() - 2) : text;
}

// PARAMETRY_SPOJENI: quotes removed, an integer read; "15 <radius>" is a circle.
VfkVertex ReadConnection(std::string_view value)
{
    std::string text;
    text.reserve(value.size());
    for (const char c : value)
    {
        if (c != '"')
            text += c;
    }
    VfkVertex vertex;
    size_t consumed = 0;
    const int n = ReadInt(text, &consumed);
    if (n == VfkConnection_Circle && consumed > 0 && consumed < text.size() && text[consumed] == ' ')
    {
        vertex.code = VfkConnection_RadiusCircle;
        vertex.parameter = ReadDouble(std::string_view(text).substr(consumed + 1));
        return vertex;
    }
    switch (n)
    {
    case VfkConnection_Line3:
    case VfkConnection_Line4:
    case VfkConnection_Line11:
    case VfkConnection_Circle:
    case VfkConnection_Arc:
        vertex.code = n;
        break;
    default:
        vertex.code = VfkConnection_Other;
    }
    return vertex;
}

// Ends a run early: a definition without a required column, an unknown point, or more
// vertices than the file can need.
class StopRun
{
};

// A vertex of a line gathered from SBP rows: its point is known by the ID hash until the
// whole file is read, as the points may come after the rows that name them.
struct PendingVertex
{
    uint64_t point = 0;
    int32_t code = VfkConnection_Other;
    double parameter = 0.0;
    bool given = false; // false for a filler that stands for an ordinal no row gave
};

// Rows that refer to lines, parcels or soil units, kept until the whole file is read so
// that the order of the blocks does not matter.
struct BoundaryRow // HP and HBPEJ
{
    uint64_t line;
    std::string side1, side2;
    int32_t type;
};
struct OutlineRow // OB of type "OB"
{
    std::string building;
    uint64_t line;
};
enum class ParcelLabelKind
{
    Number,
    FurtherNumber,
    Arrow,
    LandUse
};
struct ParcelLabelRow // OP
{
    std::string parcel;
    ParcelLabelKind kind;
    VfkLabel label;
};
struct BpejLabelRow // OBPEJ
{
    std::string code;
    VfkLabel label;
};

// One Parse call: the buffer, the current block with its column positions, and the
// lines gathered until the rows that own them are read.
class VfkReadRun
{
public:
    VfkReadRun(VfkData& data, MKXProgressListener* listener, int64_t fileSize)
        : m_data(data), m_listener(listener), m_fileSize(fileSize),
          m_vertexBudget(fileSize / FileBytesPerLineVertex + LineVertexAllowance)
    {
        m_positions.fill(NoColumn);
    }

    // Reads the lines of [begin, end), which starts offset bytes into the file; the
    // last line ends at end. False when the run ends early (a bad definition, an unknown
    // point, too many vertices, or the listener stopping it).
    bool ReadLines(char* begin, char* end, int64_t offset)
    {
        try
        {
            char* cursor = begin;
            while (cursor < end)
            {
                char* line = nullptr;
                uint64_t length = 0;
                CUtils::SafeGetlineFast(cursor, end, line, length);
                ++m_lineCount;
                const int64_t consumed = offset + (cursor - begin);
                if (m_lineCount % ProgressLineInterval == 0 && m_listener != nullptr && consumed > 0 &&
                    !m_listener->SetProgressValue(static_cast<double>(consumed),
                                                  static_cast<double>(m_fileSize), 0))
                    return false;
                const std::string_view text(line, static_cast<size_t>(length));
                if (text.size() >= 2)
                    m_kind = text[1];
                HandleLine(m_kind, text);
            }
        }
        catch (const StopRun&)
        {
            return false;
        }
        return true;
    }

    // Once the whole file is read: the lines get their points, then the rows that refer
    // to lines, parcels and soil units are applied, each kind in file order. False when a
    // line names a point the file does not hold, or the lines outgrow the file.
    bool ResolveReferences()
    {
        try
        {
            const LineMap parcelLines = ResolvePoints(m_parcelLines);
            const LineMap buildingLines = ResolvePoints(m_buildingLines);
            const LineMap mapLines = ResolvePoints(m_mapLines);
            for (const BoundaryRow& row : m_parcelBoundaryRows)
            {
                if (const std::vector<VfkVertex>* line = FindLine(parcelLines, row.line))
                    m_data.AddParcelBoundary(*line, row.side1, row.side2, row.type);
            }
            for (const OutlineRow& row : m_outlineRows)
            {
                if (const std::vector<VfkVertex>* line = FindLine(buildingLines, row.line))
                {
                    const int32_t index = m_data.AddPolyline(*line);
                    m_data.GetOrAddBuilding(row.building).outlineIndexes.push_back(index);
                }
            }
            for (const uint64_t owner : m_mapLineRows)
            {
                if (const std::vector<VfkVertex>* line = FindLine(mapLines, owner))
                    m_data.AddMapLine(*line, 21800);
            }
            for (const BoundaryRow& row : m_bpejBoundaryRows)
            {
                if (const std::vector<VfkVertex>* line = FindLine(m_bpejLines, row.line))
                    m_data.AddBpejBoundary(*line, row.side1, row.side2);
            }
        }
        catch (const StopRun&)
        {
            return false;
        }
        // Parcels and soil units exist now, through their boundaries.
        for (ParcelLabelRow& row : m_parcelLabelRows)
            ApplyParcelLabel(row);
        for (BpejLabelRow& row : m_bpejLabelRows)
        {
            if (VfkBpej* bpej = m_data.FindBpej(row.code))
                bpej->labels.push_back(std::move(row.label));
        }
        return true;
    }

private:
    void HandleLine(char kind, std::string_view line)
    {
        switch (kind)
        {
        case 'H':
            HandleHeader(line);
            break;
        case 'B':
            HandleDefinition(line);
            break;
        case 'D':
            HandleRow(line);
            break;
        default:
            break;
        }
    }

    void Split(std::string_view line)
    {
        m_fieldCount = 0;
        size_t start = 0;
        while (m_fieldCount < MaxFields)
        {
            const size_t separator = line.find(';', start);
            if (separator == std::string_view::npos || m_fieldCount + 1 == MaxFields)
            {
                m_fields[m_fieldCount++] = line.substr(
                    start, separator == std::string_view::npos ? std::string_view::npos : separator - start);
                break;
            }
            m_fields[m_fieldCount++] = line.substr(start, separator - start);
            start = separator + 1;
        }
    }

    std::string_view Field(size_t index) const
    {
        return index < m_fieldCount ? m_fields[index] : std::string_view();
    }

    // The value of a column in the current row: empty when the block has no such column
    // or the row is shorter than its position.
    std::string_view Value(Column column) const
    {
        if (column == NoColumn)
            return {};
        const int position = m_positions[column];
        return position < 0 ? std::string_view() : Field(static_cast<size_t>(position));
    }

    bool Has(Column column) const { return column != NoColumn && m_positions[column] >= 0; }

    // A text of the file, ends stripped, from the file's code page into UTF-8.
    std::string Text(std::string_view value) const
    {
        std::string text(StripEnds(value));
        if (!m_codePage.empty() && m_codePage != "UTF-8")
            text = CUtils::ConvertToUTF8(text, m_codePage.c_str());
        return text;
    }

    void HandleHeader(std::string_view line)
    {
        Split(line);
        const std::string_view key = Field(0).size() >= 2 ? Field(0).substr(2) : std::string_view();
        if (key == "CODEPAGE")
            m_codePage = std::string(StripEnds(Field(1)));
    }

    void HandleDefinition(std::string_view line)
    {
        const std::string_view rest = line.size() > 2 ? line.substr(2) : std::string_view();
        m_block = VfkParser::GetBlockCode(rest.substr(0, rest.find(';')));
        if (m_block == Block_None)
            return;
        Split(line);
        for (const ColumnSpec& spec : Columns)
        {
            if (spec.block != m_block)
                continue;
            int position = NoColumn;
            for (size_t index = 0; index < m_fieldCount; ++index)
            {
                const std::string_view field = m_fields[index];
                if (field.substr(0, field.find(' ')) == spec.name)
                {
                    position = static_cast<int>(index);
                    break;
                }
            }
            m_positions[spec.column] = position;
            if (position < 0 && spec.required)
                throw StopRun();
        }
    }

    void HandleRow(std::string_view line)
    {
        if (m_block == Block_None)
            return;
        Split(line);
        switch (m_block)
        {
        case Block_SOBR:
            ReadPoint();
            break;
        case Block_SBP:
            ReadLinePoint();
            break;
        case Block_SBM:
            ReadBpejPoint();
            break;
        case Block_HP:
            ReadParcelBoundary();
            break;
        case Block_OP:
            ReadParcelLabel();
            break;
        case Block_OB:
            ReadBuildingPart();
            break;
        case Block_DPM:
            ReadMapElement();
            break;
        case Block_HBPEJ:
            ReadBpejBoundary();
            break;
        case Block_OBPEJ:
            ReadBpejLabel();
            break;
        case Block_TYPBUD:
            m_data.AddBuildingType(ReadInt(Value(TYPBUD_CODE)), Text(Value(TYPBUD_NAME)),
                                   Has(TYPBUD_ABBREVIATION) ? Text(Value(TYPBUD_ABBREVIATION))
                                                            : std::string());
            break;
        case Block_BUD:
            ReadBuilding();
            break;
        case Block_OBDEBO:
            ReadBuildingNumberPosition();
            break;
        default: // KATUZE: recognised, nothing kept
            break;
        }
    }

    VfkPoint Position(Column x, Column y) const { return {-ReadDouble(Value(y)), -ReadDouble(Value(x))}; }

    // Every label text (map texts, parcel numbers, soil-unit codes) is converted from the
    // file's code page.
    VfkLabel ReadLabel(const LabelColumns& columns) const
    {
        VfkLabel label;
        label.code = ReadInt(Value(columns.code));
        if (Has(columns.text))
            label.text = Text(Value(columns.text));
        const VfkPoint position = Position(columns.x, columns.y);
        label.x = position.x;
        label.y = position.y;
        if (Has(columns.angle))
            label.angle = static_cast<float>(ReadDouble(Value(columns.angle))) * 0.9f; // gons to degrees
        if (Has(columns.size))
            label.size = static_cast<float>(ReadDouble(Value(columns.size)));
        if (Has(columns.reference))
            label.referencePoint = ReadInt(Value(columns.reference));
        return label;
    }

    // Counts vertices against what a file of this size can really need.
    void Spend(size_t vertices)
    {
        if (static_cast<int64_t>(vertices) > m_vertexBudget)
            throw StopRun();
        m_vertexBudget -= static_cast<int64_t>(vertices);
    }

    using LineMap = std::unordered_map<uint64_t, std::vector<VfkVertex>>;
    using PendingLineMap = std::unordered_map<uint64_t, std::vector<PendingVertex>>;

    // Puts the vertex at position ordinal - 1 of the line, fillers standing in for the
    // positions before it that no row has given yet.
    template <typename Vertex>
    void Place(std::unordered_map<uint64_t, std::vector<Vertex>>& lines, std::string_view owner, int ordinal,
               const Vertex& vertex)
    {
        if (ordinal < 1)
            return;
        std::vector<Vertex>& line = lines[VfkParser::HashId(owner)];
        const auto position = static_cast<size_t>(ordinal - 1);
        if (position >= line.size())
        {
            Spend(position + 1 - line.size());
            line.resize(position + 1);
        }
        line[position] = vertex;
    }

    const std::vector<VfkVertex>* FindLine(const LineMap& lines, uint64_t owner)
    {
        const auto found = lines.find(owner);
        if (found == lines.end())
            return nullptr;
        Spend(found->second.size()); // the model keeps a copy
        return &found->second;
    }

    void ReadPoint()
    {
        const VfkPoint point = Position(SOBR_X, SOBR_Y);
        m_pointIndexes[VfkParser::HashId(Value(SOBR_ID))] = m_data.AddPoint(point.x, point.y);
    }

    // The lines with their points' indexes; a point that the file does not hold ends the
    // run. The gathered lines are released.
    LineMap ResolvePoints(PendingLineMap& pending)
    {
        LineMap lines;
        lines.reserve(pending.size());
        for (auto& [owner, vertices] : pending)
        {
            std::vector<VfkVertex>& line = lines[owner];
            line.reserve(vertices.size());
            for (const PendingVertex& vertex : vertices)
            {
                VfkVertex resolved; // a filler unless given
                if (vertex.given)
                {
                    const auto point = m_pointIndexes.find(vertex.point);
                    if (point == m_pointIndexes.end())
                        throw StopRun();
                    resolved.pointIndex = point->second;
                    resolved.code = vertex.code;
                    resolved.parameter = vertex.parameter;
                }
                line.push_back(resolved);
            }
        }
        PendingLineMap().swap(pending);
        return lines;
    }

    void ReadLinePoint()
    {
        const int ordinal = ReadInt(Value(SBP_ORDINAL));
        const VfkVertex connection = ReadConnection(Value(SBP_PARAMETERS));
        PendingVertex vertex;
        vertex.point = VfkParser::HashId(Value(SBP_BP_ID));
        vertex.code = connection.code;
        vertex.parameter = connection.parameter;
        vertex.given = true;
        const std::pair<Column, PendingLineMap*> owners[] = {
            {SBP_HP_ID, &m_parcelLines}, {SBP_OB_ID, &m_buildingLines}, {SBP_DPM_ID, &m_mapLines}};
        for (const auto& [column, lines] : owners)
        {
            const std::string_view owner = Value(column);
            if (!owner.empty())
                Place(*lines, owner, ordinal, vertex);
        }
    }

    void ReadBpejPoint()
    {
        const int ordinal = ReadInt(Value(SBM_ORDINAL));
        const VfkPoint point = Position(SBM_X, SBM_Y);
        VfkVertex vertex;
        vertex.pointIndex = m_data.AddPoint(point.x, point.y);
        for (const Column column : {SBM_OP_ID, SBM_DPM_ID, SBM_HBPEJ_ID})
        {
            const std::string_view owner = Value(column);
            if (!owner.empty())
            {
                Place(m_bpejLines, owner, ordinal, vertex);
                return;
            }
        }
    }

    void ReadParcelBoundary()
    {
        m_parcelBoundaryRows.push_back({VfkParser::HashId(Value(HP_ID)), std::string(Value(HP_PAR_ID_1)),
                                        std::string(Value(HP_PAR_ID_2)), ReadInt(Value(HP_TYPE))});
    }

    void ReadParcelLabel()
    {
        VfkLabel label = ReadLabel(OpLabel);
        const std::string_view type = StripEnds(Value(OP_TYPE));
        ParcelLabelKind kind;
        if (type == "PC")
            kind = ParcelLabelKind::Number;
        else if (type == "PPC")
            kind = ParcelLabelKind::FurtherNumber;
        else if (type == "SPC" && label.code == 1033)
            kind = ParcelLabelKind::Arrow;
        else if (type == "ZDP")
            kind = ParcelLabelKind::LandUse;
        else
            return;
        m_parcelLabelRows.push_back({std::string(Value(OP_PAR_ID)), kind, std::move(label)});
    }

    // Parcels come into being only with their first boundary: a label of a parcel that no
    // boundary names is lost.
    void ApplyParcelLabel(ParcelLabelRow& row)
    {
        VfkParcel* parcel = m_data.FindParcel(row.parcel);
        if (parcel == nullptr)
            return;
        switch (row.kind)
        {
        case ParcelLabelKind::Number:
            parcel->number = std::move(row.label);
            break;
        case ParcelLabelKind::FurtherNumber:
            parcel->furtherNumbers.push_back(std::move(row.label));
            break;
        case ParcelLabelKind::Arrow:
            parcel->AddArrow(row.label.angle, row.label.x, row.label.y);
            break;
        case ParcelLabelKind::LandUse:
            parcel->landUseSymbol = std::move(row.label);
            break;
        }
    }

    void ReadBuildingPart()
    {
        VfkBuilding& building = m_data.GetOrAddBuilding(std::string(Value(OB_BUD_ID)));
        const std::string_view type = StripEnds(Value(OB_TYPE));
        if (type == "ZDB")
            building.symbol = ReadLabel(ObLabel);
        else if (type == "OB")
            m_outlineRows.push_back({std::string(Value(OB_BUD_ID)), VfkParser::HashId(Value(OB_ID))});
    }

    void ReadMapElement()
    {
        const int code = ReadInt(Value(DPM_CODE));
        const std::string_view type = StripEnds(Value(DPM_TYPE));
        if (type == "TPP" || type == "BPP")
            m_data.AddMapLabel(ReadLabel(DpmLabel));
        else if (code == 21800)
            m_mapLineRows.push_back(VfkParser::HashId(Value(DPM_ID)));
    }

    void ReadBpejBoundary()
    {
        m_bpejBoundaryRows.push_back({VfkParser::HashId(Value(HBPEJ_ID)),
                                      std::string(StripEnds(Value(HBPEJ_CODE_1))),
                                      std::string(StripEnds(Value(HBPEJ_CODE_2))), 0});
    }

    void ReadBpejLabel()
    {
        m_bpejLabelRows.push_back({std::string(StripEnds(Value(OBPEJ_CODE))), ReadLabel(ObpejLabel)});
    }

    void ReadBuilding()
    {
        VfkBuilding& building = m_data.GetOrAddBuilding(std::string(Value(BUD_ID)));
        building.number.text = std::string(Value(BUD_NUMBER));
        building.typeCode = ReadInt(Value(BUD_TYPE));
    }

    void ReadBuildingNumberPosition()
    {
        const std::string_view id = Value(OBDEBO_BUD_ID);
        if (id.empty())
            return;
        VfkBuilding& building = m_data.GetOrAddBuilding(std::string(id));
        const VfkPoint position = Position(OBDEBO_X, OBDEBO_Y);
        building.number.x = position.x;
        building.number.y = position.y;
    }

    VfkData& m_data;
    MKXProgressListener* m_listener;
    int64_t m_fileSize;
    int64_t m_vertexBudget;
    std::string m_codePage;
    int m_block = Block_None;
    std::array<int, ColumnCount> m_positions{};
    std::array<std::string_view, MaxFields> m_fields{};
    size_t m_fieldCount = 0;
    uint64_t m_lineCount = 0;
    char m_kind = 0; // of the latest line of two characters or more
    std::unordered_map<uint64_t, int32_t> m_pointIndexes;
    PendingLineMap m_parcelLines;
    PendingLineMap m_buildingLines;
    PendingLineMap m_mapLines;
    LineMap m_bpejLines; // their points come with them
    std::vector<BoundaryRow> m_parcelBoundaryRows;
    std::vector<OutlineRow> m_outlineRows;
    std::vector<uint64_t> m_mapLineRows;
    std::vector<BoundaryRow> m_bpejBoundaryRows;
    std::vector<ParcelLabelRow> m_parcelLabelRows;
    std::vector<BpejLabelRow> m_bpejLabelRows;
};

// Where the complete lines of a chunk end: after its last LF, else after its last CR
// that is not its final byte (a CR there may be the first half of a CR LF); nullptr
// when no line of the chunk is complete yet.
char* EndOfCompleteLines(char* begin, char* end)
{
    for (char* p = end; p > begin; --p)
    {
        if (p[-1] == '\n')
            return p;
    }
    for (char* p = end - 1; p > begin; --p)
    {
        if (p[-1] == '\r')
            return p;
    }
    return nullptr;
}

// Reads the file in chunks, each cut after its last complete line, so that memory holds
// one chunk and the model rather than the whole file.
bool ReadFileLines(FileInputStream& file, int64_t size, VfkReadRun& run)
{
    std::vector<char> buffer(static_cast<size_t>(std::min<int64_t>(size, ReadChunkBytes)));
    size_t held = 0;    // bytes in the buffer not read as lines yet
    int64_t offset = 0; // of the buffer's first byte in the file
    int64_t remaining = size;
    while (remaining > 0 || held > 0)
    {
        if (held == buffer.size())
            buffer.resize(buffer.size() * 2); // a line longer than a chunk
        const int64_t room = std::min<int64_t>(remaining, static_cast<int64_t>(buffer.size() - held));
        int64_t got = 0;
        while (got < room)
        {
            const int64_t n = file.Read(buffer.data() + held + got, static_cast<size_t>(room - got));
            if (n <= 0)
                return false; // the file shrank or failed while being read
            got += n;
        }
        held += static_cast<size_t>(got);
        remaining -= got;
        char* begin = buffer.data();
        char* end = begin + held;
        char* complete = remaining == 0 ? end : EndOfCompleteLines(begin, end);
        if (complete == nullptr)
            continue;
        if (!run.ReadLines(begin, complete, offset))
            return false;
        held = static_cast<size_t>(end - complete);
        std::memmove(begin, complete, held);
        offset += complete - begin;
    }
    return true;
}
} // namespace

int VfkParser::GetBlockCode(std::string_view name)
{
    for (const BlockName& block : BlockNames)
    {
        if (block.name == name)
            return block.code;
    }
    return Block_None;
}

uint64_t VfkParser::HashId(std::string_view id)
{
    uint64_t hash = IdHashBasis;
    for (const char c : id)
    {
        hash *= IdHashPrime;
        hash ^= static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(c)));
    }
    return hash;
}

bool VfkParser::Parse(const std::wstring& path, VfkData& data, MKXProgressListener* listener)
{
    try
    {
        FileInputStream file(CUtils::ToSystemPath(path));
        const int64_t size = file.Available();
        if (size <= 0 || size > MaxFileBytes)
            return false;
        data.Reset(size);
        VfkReadRun run(data, listener, size);
        if (!ReadFileLines(file, size, run) || !run.ResolveReferences())
            return false;
    }
    catch (const KXThrowable&) // the file cannot be opened or read
    {
        return false;
    }
    data.Finalize();
    return true;
}

bool VfkParser::ParseBytes(std::string bytes, VfkData& data, MKXProgressListener* listener)
{
    if (bytes.empty() || static_cast<int64_t>(bytes.size()) > MaxFileBytes)
        return false;
    const auto size = static_cast<int64_t>(bytes.size());
    data.Reset(size);
    VfkReadRun run(data, listener, size);
    if (!run.ReadLines(bytes.data(), bytes.data() + bytes.size(), 0) || !run.ResolveReferences())
        return false;
    data.Finalize();
    return true;
}
