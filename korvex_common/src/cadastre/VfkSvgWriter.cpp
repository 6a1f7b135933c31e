// VfkParser::WriteSvg: the cadastral model as an SVG drawing in the dialect that the
// library's drawing reader and the hosts' importers take in (units and origin on the svg
// element, one g element per layer with its pen, colour and text style).

#include "VfkParser.h"

#include "CUtils.h"
#include "Exceptions.h"
#include "VfkData.h"
#include "streams/ReplacingFileOutputStream.h"
#include "xml/KXXMLUtils.h"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace
{
// Bytes gathered before they go to the file.
constexpr size_t WriteChunkBytes = 64 * 1024;
// Half turn for the large-arc decision.
constexpr double HalfTurn = 3.1415926;

// Indent1 to Indent3 follow the nesting of the output: layer groups, elements inside a layer, and
// primitives inside a symbol.
const char* const Indent1 = "    ";
const char* const Indent2 = "        ";
const char* const Indent3 = "            ";

// The style strings begin with a space because most callers append them directly after a closing
// quote or the element name; without it the attributes would run together.
const char* const ParcelStyle = " style=\"fill:none;stroke:black;stroke-width:0.2\"";
const char* const BpejStyle = " style=\"fill:none;stroke:orange;stroke-width:1\"";
const char* const BoundaryStyle = " style=\"fill:none;stroke:black;stroke-width:1\"";
const char* const InnerDrawingStyle = " style=\"fill:none;stroke:red;stroke-width:1\"";

// The attribute values of one g element, kept as text because OpenLayer copies them verbatim,
// numbers included. Nothing escapes them there, so a value must not hold a quote, an ampersand or
// an angle bracket.
struct Layer
{
    const char* layer;
    const char* lineStyle;
    const char* weight;
    const char* colour;
    const char* textStyle;
    const char* fontSize;
};

constexpr Layer SymbolLayer{"KX_mapove_znacky", "KX_znacky_kultur", "-3", "255,255,255", "", "10"};
constexpr Layer ParcelLayer{"KX_hranice_parcel", "KX_hranice_parcel", "-3", "0,127,0", "", "10"};
constexpr Layer ParcelTextLayer{"KX_text_parcel", "", "-3", "165,0,124", "KX_text_mapy", "5"};
constexpr Layer BpejLayer{"KX_BPEJ", "KX_BPEJ", "-3", "127,255,255", "KX_text_mapy", "10"};
constexpr Layer TerritoryLayer{"KX_hranice_KU", "KX_hranice_KU", "-3", "255,0,0", "", "10"};
constexpr Layer BuildingLayer{"KX_hranice_budov", "KX_hranice_budov", "30", "255,191,0", "", "10"};
constexpr Layer BuildingNumberLayer{"KX_cisla_budov", "KX_cisla_budov", "-3",
                                    "165,82,0",       "KX_text_mapy",   "5"};
constexpr Layer MapTextLayer{"KX_prvky_mapy", "KX_prvky_mapy", "-3", "0,255,0", "KX_text_mapy", "15"};
constexpr Layer InnerDrawingLayer{"KX_vnitrni_kresby", "KX_vnitrni_kresby", "-3", "153,153,153", "", "5"};

// Map symbol primitives: "L x1 y1 x2 y2" a line, "C cx cy r" a circle, "P x,y x,y ..." a
// path, written with the numbers as they stand here.
struct MapSymbol
{
    int code;
    // Written into an attribute without escaping, in a document whose header declares UTF-8. The
    // text must therefore be compiled as UTF-8 and hold no XML special characters.
    const char* description;
    const char* colour;
    // An initializer_list does not own its elements. The arrays behind these lists live as long as
    // the static table because they are set in its own initializer; a list assigned to a MapSymbol
    // later would dangle.
    std::initializer_list<const char*> primitives;
};

const MapSymbol MapSymbols[] = {
    {302, "Chmelnice", "red", {"L -0.5 0 0.5 0", "L -0.5 0 -0.5 3"}},
    {303,
     "Vinice",
     "green",
     {"L 0 0 0 2.5",
      "P -0.75,0 -0.3726,0.0216 0,0.0853 0.249,0.1564 0.4869,0.2589 0.6479,0.3709 0.7141,0.4504 0.746,0.5339 "
      "0.7437,0.6074 0.7176,0.6757 0.6575,0.7614 0.585,0.8364 0.4247,0.9674 -0.4247,1.5326 -0.585,1.6636 "
      "-0.6575,1.7386 -0.7176,1.8243 -0.7437,1.8926 -0.746,1.9661 -0.7141,2.0496 -0.6479,2.1291 "
      "-0.4869,2.2412 "
      "-0.249,2.3436 0,2.4147 0.3726,2.4784 0.75,2.5"}},
    {304, "Zahrada", "orange", {"C 0 0.75 0.75", "L 0 0 1.25 0"}},
    {305, "Ovocný sad", "lime", {"C 0 1.25 0.75", "L 0 0 0 0.5", "L 0 0 1 0"}},
    {306, "Trvalý travní porost", "blue", {"L -0.5 0 -0.5 1.5", "L 0.5 0 0.5 1.5"}},
    {307, "Pastvina", "pink", {"P -1,0 0,1 1,0"}},
    {308,
     "Lesní půda bez rozlišení druhu porostu",
     "brown",
     {"L -0.75 0 0 4", "L 0.75 0 0 4", "L 0.75 0 1.75 0"}},
    {314, "Park, okrasná zahrada", "violet", {"C -1 0 0.1", "P -1,1.5 0,0 1,1.5", "C 1 0 0.1"}},
    {315, "Hřbitov", "grey", {"L 0 0 0 2", "L -1 1 1 1"}},
    {316,
     "Neplodná půda",
     "cyan",
     {"L -0.75 1 0.75 1",
      "P 0,0 0.1913,0.0381 0.3536,0.1464 0.4619,0.3087 0.5,0.5 0.5,1.5 0.4619,1.6913 0.3536,1.8536 "
      "0.1913,1.9619 "
      "0,2 -0.1913,1.9619 -0.3536,1.8536 -0.4619,1.6913 -0.5,1.5 -0.5,0.5 -0.4619,0.3087 -0.3536,0.1464 "
      "-0.1913,0.0381 0,0"}},
    {318,
     "Nemovitá kulturní památka",
     "black",
     {"L 0 0 0 1", "P 0.75,1 0.75,2 -0.75,2 -0.75,1 0.75,1", "L 0 2 0 3"}},
    {319, "Zbořeniště, společný dvůr", "gold", {"P -0.5,0 0.5,0 0.5,1"}},
    {402, "Budova", "coral", {"C 0 0 0.175"}},
    {404, "Budova zděná, betonová, kovová, evidovaná", "coral", {"C 0 0 0.175"}},
    {409, "Kostel, kaple nebo modlitebna", "coral", {"L 0 0 0 3", "L -0.75 2 0.75 2"}},
    {410, "Synagoga", "cyan", {"P 0,0 1.7321,3 -1.7321,3 0,0", "P 1.7321,1 0,4 -1.7321,1 1.7321,1"}},
    {424,
     "Vodní dílo",
     "cyan",
     {"P -1.25,0 -1.2374,0.375 -1.1956,0.5996 -1.076,0.7941 -0.8944,0.9327 -0.6752,0.9968 -0.4476,0.9779 "
      "-0.2419,0.8784 -0.0858,0.7117 0.0858,0.2883 0.2419,0.1216 0.4476,0.0221 0.6752,0.0032 0.8944,0.0673 "
      "1.076,0.2059 1.1956,0.4004 1.2374,0.625 1.25,1"}},
    {701, "Dobývací prostor", "navy", {"P -2,1.5 -1,1.5 0,0 1,1.5 2,1.5"}},
    {802, "Koryto vodního toku", "maroon", {"L -3 0 3 0", "P 1.6262,-0.5 3,0 1.6262,0.5"}},
    {803, "Vodní nádrž", "plum", {"L -7.5 0 -1.5 0", "L 1.5 0 7.5 0"}},
    {804, "Zamokřená plocha (močál, mokřad, bažina)", "indigo", {"L -1.5 0 1.5 0"}},
};

// The symbol whose path is written without fill="none".
constexpr int UnfilledPathSymbol = 303;

// A shaft and two short strokes meeting its end at 0, 2.5, in the same notation as MapSymbols.
// WriteParcelTexts turns them into the arrow symbol.
const char* const ArrowLines[] = {"L 0 0 0 2.5", "L -0.5 1.7 0 2.5", "L 0.5 1.7 0 2.5"};

// The order of Anchors and Baselines matters: WriteText picks entries by arithmetic on the
// reference point, with the anchor changing fastest.
const char* const Anchors[] = {"start", "middle", "end"};
const char* const Baselines[] = {"baseline", "hanging", "middle"};

struct Circle
{
    double cx = 0.0;
    double cy = 0.0;
    double r = 0.0;
    bool valid = false; // a finite radius above 0
};

// The circle through three points, computed around the first point for precision on
// national-grid coordinates.
Circle CircleThrough(const VfkPoint& a, const VfkPoint& b, const VfkPoint& c)
{
    // Working with differences from a keeps the squares below small. Coordinates around a million
    // would square to about 1e12 and lose the digits that decide the centre.
    const double bx = b.x - a.x, by = b.y - a.y;
    const double cx = c.x - a.x, cy = c.y - a.y;
    // Twice the cross product of the two differences, so 0 when the points lie on one line or
    // coincide. Example: a 0,0, b 2,0 and c 0,2 give d = 8, ux = 1, uy = 1 and a radius of about
    // 1.414.
    const double d = 2.0 * (bx * cy - by * cx);
    Circle circle;
    const double b2 = bx * bx + by * by;
    const double c2 = cx * cx + cy * cy;
    const double ux = (cy * b2 - by * c2) / d;
    const double uy = (bx * c2 - cx * b2) / d;
    circle.cx = a.x + ux;
    circle.cy = a.y + uy;
    circle.r = std::sqrt(ux * ux + uy * uy);
    // With d = 0 the divisions above have already produced infinities or NaN, so the circle's
    // other fields mean nothing unless valid is true. Callers must test it before they use the
    // centre or radius.
    circle.valid = d != 0.0 && std::isfinite(circle.r) && circle.r > 0.0;
    return circle;
}

// The unsigned angle between two vectors, 0 to pi in radians, taken from their dot product. A
// vector of zero length gives 0 instead of a division by zero.
double AngleBetween(double ax, double ay, double bx, double by)
{
    const double lengths = std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by);
    if (lengths == 0.0)
        return 0.0;
    // Rounding can push the quotient of parallel vectors just past 1 or -1, where acos would
    // return NaN; the clamp prevents that.
    return std::acos(std::clamp((ax * bx + ay * by) / lengths, -1.0, 1.0));
}

// Streams the document in chunks to a file output stream.
class SvgStream
{
public:
    // Keeps a reference to the file, which must outlive this object. The extra 1024 bytes leave
    // room for the appends that do not test the size, so the buffer seldom has to grow before the
    // next flush.
    explicit SvgStream(OutputStream& file) : m_file(file) { m_buffer.reserve(WriteChunkBytes + 1024); }

    // Of the append operations this one alone checks whether the chunk is full. Numbers and single
    // characters just add to the buffer and go out with the next text, so a chunk can be somewhat
    // larger than WriteChunkBytes.
    SvgStream& operator<<(std::string_view text)
    {
        m_buffer.append(text);
        FlushIfFull();
        return *this;
    }
    SvgStream& operator<<(char c)
    {
        m_buffer += c;
        return *this;
    }
    SvgStream& operator<<(int value)
    {
        char digits[16];
        const auto result = std::to_chars(digits, digits + sizeof digits, value);
        m_buffer.append(digits, result.ptr);
        return *this;
    }
    // Stream numbers: fixed notation, two decimals.
    SvgStream& Number(double value) { return Fixed(value, 2); }
    // Path numbers: as "%f", six decimals.
    SvgStream& PathNumber(double value) { return Fixed(value, 6); }
    // Writes "x,y" with no separator after it; the caller adds the space or command that must
    // follow, or the next number would merge with this one.
    SvgStream& Point(const VfkPoint& point)
    {
        Number(point.x) << ',';
        return Number(point.y);
    }

    // Hands the rest to the file; returns the number of bytes written in all.
    int64_t Finish()
    {
        // There is no flushing destructor, so the last partial chunk reaches the file only through
        // this call. It has to come before the file is committed.
        WriteOut();
        return m_written;
    }

private:
    // std::to_chars ignores the locale, so the decimal separator is a point even where the system
    // uses a comma, which would break SVG coordinates. It writes no terminating zero; result.ptr
    // marks the end of the digits.
    SvgStream& Fixed(double value, int decimals)
    {
        char digits[400]; // the largest double in fixed notation needs 309 digits and the decimals
        const auto result =
            std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, decimals);
        m_buffer.append(digits, result.ptr);
        return *this;
    }
    void FlushIfFull()
    {
        if (m_buffer.size() >= WriteChunkBytes)
            WriteOut();
    }
    void WriteOut()
    {
        m_file.Write(m_buffer.data(), m_buffer.size());
        // Counted after the write, so a write that throws adds nothing to the total.
        m_written += static_cast<int64_t>(m_buffer.size());
        m_buffer.clear();
    }

    OutputStream& m_file;
    std::string m_buffer;
    int64_t m_written = 0;
};

// Turns a finalized model into the SVG text, layer by layer, through one SvgStream. Write fixes
// the sequence: the header opens the svg element, the layer methods each open and close their own
// group, and the end tag comes last. Symbols are defined in the first layer and referred to by id,
// while parcel, building and inner-drawing lines all end in WriteLinePath, which chooses between
// circles, arcs and straight paths. The model is only read and must outlive the writer, since
// points and outlines are used by reference.
class SvgWriter
{
public:
    SvgWriter(const VfkData& data, SvgStream& out) : m_data(data), m_points(data.GetPoints()), m_out(out) {}

    // The order is also the painting order: SVG draws later elements over earlier ones, so moving
    // a call changes which layer covers which.
    void Write(int32_t units, bool originAtCentre, double originX, double originY)
    {
        WriteHeader(units, originAtCentre, originX, originY);
        WriteSymbols();
        WriteParcels();
        WriteParcelTexts();
        WriteBpejs();
        WriteTerritoryBoundaries();
        WriteBuildings();
        WriteBuildingNumbers();
        WriteMapTexts();
        WriteInnerDrawings();
        m_out << "</svg>";
    }

private:
    void WriteHeader(int32_t units, bool originAtCentre, double originX, double originY)
    {
        const VfkBoundingBox& box = m_data.GetBoundingBox();
        // Without points there is no box: the drawing gets an empty one at 0, 0.
        const VfkBoundingBox shown = box.IsEmpty() ? VfkBoundingBox{0.0, 0.0, 0.0, 0.0} : box;
        // The centre of the box replaces whatever origin the caller passed. Example: a box from x
        // 100 to x 300 gives an originX of 100 + 200 * 0.5 = 200.
        if (originAtCentre)
        {
            originX = shown.minX + (shown.maxX - shown.minX) * 0.5;
            originY = shown.minY + (shown.maxY - shown.minY) * 0.5;
        }
        m_out << "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<svg\n";
        m_out << Indent1 << "xmlns=\"http://www.w3.org/2000/svg\"\n";
        m_out << Indent1 << "width=\"2000\"\n" << Indent1 << "height=\"2000\"\n";
        // A viewBox takes the smallest corner and then width and height, not the largest corner.
        // The model's coordinates are written as they are, with no shift or axis flip, so the box
        // must be in the same system.
        m_out << Indent1 << "viewBox=\"";
        m_out.Number(shown.minX) << ' ';
        m_out.Number(shown.minY) << ' ';
        m_out.Number(shown.maxX - shown.minX) << ' ';
        m_out.Number(shown.maxY - shown.minY) << "\"\n";
        m_out << Indent1 << "units=\"" << units << "\" origin=\"";
        m_out.Number(originX) << ' ';
        m_out.Number(originY) << "\"\n";
        m_out << Indent1 << "id=\"1\"\n" << Indent1 << "version=\"1.1\"\n";
        m_out << Indent1 << "xmlns:xlink=\"http://www.w3.org/1999/xlink\">\n";
    }

    // Leaves the g element open; the caller must end the layer with CloseLayer, or the following
    // layers would nest inside it.
    void OpenLayer(const Layer& layer)
    {
        m_out << Indent1 << "<g layer=\"" << layer.layer << "\" line-style=\"" << layer.lineStyle
              << "\" RApen=\"1\" ADlineWeight=\"" << layer.weight << "\" ADcolor=\"" << layer.colour
              << "\" text-style=\"" << layer.textStyle << "\" font-size=\"" << layer.fontSize
              << "\" font-name=\"Arial\" is-bold=\"0\" is-italic=\"0\">\n";
    }

    void CloseLayer() { m_out << Indent1 << "</g>\n"; }

    // One symbol primitive from its notation in the tables above.
    void WritePrimitive(std::string_view primitive, std::string_view colour, const char* width, bool fill)
    {
        // Skips the letter and the blank after it, so a primitive has to start with exactly those
        // two characters.
        const std::string_view values = primitive.substr(2);
        // Finds a field by cutting off as many leading fields as index says. For "L -0.5 0 0.5 0",
        // field(2) cuts "-0.5" and "0" and returns "0.5". An index past the end is not detected:
        // find then returns npos, the cut starts at 0 and the last field is returned again.
        const auto field = [&](int index)
        {
            std::string_view rest = values;
            for (int i = 0; i < index; ++i)
                rest = rest.substr(rest.find(' ') + 1);
            return rest.substr(0, rest.find(' '));
        };
        m_out << Indent3;
        switch (primitive[0])
        {
        case 'L':
            m_out << "<line x1=\"" << field(0) << "\" y1=\"" << field(1) << "\" x2=\"" << field(2)
                  << "\" y2=\"" << field(3) << '"';
            break;
        case 'C':
            m_out << "<circle cx=\"" << field(0) << "\" cy=\"" << field(1) << "\" r=\"" << field(2)
                  << "\" fill=\"none\"";
            break;
        default:
            // Coordinate pairs following M without a further command are straight segments in SVG,
            // so the table needs the points alone.
            m_out << "<path d=\"M " << values << '"' << (fill ? " fill=\"none\"" : "");
        }
        m_out << " stroke=\"" << colour << "\" stroke-width=\"" << width << "\" />\n";
    }

    // The label's code becomes part of the symbol id: 402 refers to KX_symbol_402. The code is not
    // looked up here, so the reference resolves only for codes that MapSymbols defines.
    void WriteUse(const VfkLabel& label)
    {
        WriteUse(label.x, label.y, std::to_string(label.code), label.angle);
    }

    // Takes the id suffix as text so that the arrow, which has no numeric code, can share it with
    // the coded symbols.
    void WriteUse(double x, double y, const std::string& symbol, float angle)
    {
        m_out << Indent2 << "<use x=\"";
        m_out.Number(x) << "\" y=\"";
        m_out.Number(y) << "\" xlink:href=\"#KX_symbol_" << symbol << '"';
        if (angle != 0.0f)
            WriteRotation(angle, x, y);
        m_out << "/>\n";
    }

    // Rotates about x, y itself rather than the drawing's origin, so the text or symbol turns in
    // place. SVG reads the angle in degrees.
    void WriteRotation(float angle, double x, double y)
    {
        m_out << " transform=\"rotate(";
        m_out.Number(angle) << ' ';
        m_out.Number(x) << ' ';
        m_out.Number(y) << ")\"";
    }

    void WriteSymbols()
    {
        OpenLayer(SymbolLayer);
        // Defines the whole table whether or not the model uses a symbol, so the use elements
        // below need no check of what has been written.
        for (const MapSymbol& symbol : MapSymbols)
        {
            m_out << Indent2 << "<symbol id=\"KX_symbol_" << symbol.code << "\" description=\""
                  << symbol.description << "\">\n";
            for (const char* primitive : symbol.primitives)
                WritePrimitive(primitive, symbol.colour, "0.01", symbol.code != UnfilledPathSymbol);
            m_out << Indent2 << "</symbol>\n";
        }
        m_out << '\n' << Indent2 << "<!-- Symbols actual usage -->\n\n";
        m_out << Indent2 << "<!-- Parcel symbols: -->\n";
        for (const auto& [id, parcel] : m_data.GetParcels())
        {
            // Code 0 stands for no symbol, here and in the two loops that follow.
            if (parcel.landUseSymbol.code != 0)
                WriteUse(parcel.landUseSymbol);
        }
        m_out << '\n' << Indent2 << "<!-- Buildings symbols: -->\n";
        for (const auto& [id, building] : m_data.GetBuildings())
        {
            if (building.symbol.code != 0)
                WriteUse(building.symbol);
        }
        m_out << '\n' << Indent2 << "<!-- Other map elements symbols: -->\n";
        for (const VfkLabel& label : m_data.GetMapLabels())
        {
            if (label.code != 0)
                WriteUse(label);
        }
        CloseLayer();
    }

    void WriteParcels()
    {
        OpenLayer(ParcelLayer);
        for (const auto& [id, parcel] : m_data.GetParcels())
        {
            if (parcel.number.text.empty())
                continue;
            // BuildOutline refills the shared m_outline, which is written out before the next
            // parcel overwrites it. An outline needs a result above 2, and a broken chain makes
            // WriteLinePath look for several closed rings.
            if (parcel.BuildOutline(m_data.GetParcelBoundaries(), m_points, m_outline) > 2)
                WriteLinePath(m_outline.points, m_outline.vertices, id, ParcelStyle, parcel.chainBroken);
        }
        CloseLayer();
    }

    void WriteText(const VfkLabel& label, const std::string* id, bool rotate = true)
    {
        // Reference points 1 to 9 form a grid of three anchors by three baselines. Example: 6
        // gives (6 - 1) % 3 = 2, "end", and (6 - 1) / 3 = 1, "hanging". Any other value centres
        // the text both ways, which also keeps the array indexes in range.
        const int r = label.referencePoint;
        const bool aligned = r >= 1 && r <= 9;
        const char* anchor = aligned ? Anchors[(r - 1) % 3] : "middle";
        const char* baseline = aligned ? Baselines[(r - 1) / 3] : "middle";
        m_out << Indent2 << "<text";
        if (id != nullptr)
            m_out << " id=\"" << KXXMLUtils::XmlText(*id) << '"';
        m_out << " x=\"";
        m_out.Number(label.x) << "\" y=\"";
        m_out.Number(label.y) << "\" text-anchor=\"" << anchor << "\" alignment-baseline=\"" << baseline
                              << '"';
        if (rotate && label.angle > 0.001f)
            WriteRotation(label.angle, label.x, label.y);
        m_out << " fill=\"black\" font-size=\"";
        // The label text comes from the data, so it passes through XmlText; a bare ampersand or
        // angle bracket would make the whole document malformed.
        m_out.Number(label.size) << "\">" << KXXMLUtils::XmlText(label.text) << "</text>\n";
    }

    void WriteParcelTexts()
    {
        OpenLayer(ParcelTextLayer);
        for (const auto& [id, parcel] : m_data.GetParcels())
        {
            if (!parcel.number.text.empty())
                WriteText(parcel.number, &id);
            for (const VfkLabel& label : parcel.furtherNumbers)
            {
                if (!label.text.empty())
                    WriteText(label, &id);
            }
        }
        m_out << '\n' << Indent2 << "<!-- Parcel arrow definition -->\n";
        // The arrow is defined inside this layer rather than with the map symbols, ahead of the
        // use elements that refer to it.
        m_out << Indent2 << "<symbol id=\"KX_symbol_arrow\" description=\"Popisná šipka\">\n";
        for (const char* line : ArrowLines)
            WritePrimitive(line, "black", "0.20", true);
        m_out << Indent2 << "</symbol>\n\n" << Indent2 << "<!-- Parcels arrows usage -->\n";
        for (const auto& [id, parcel] : m_data.GetParcels())
        {
            for (const VfkArrow& arrow : parcel.arrows)
            {
                // A leader line runs from the parcel's main number to the arrow's position, where
                // the symbol is then placed and turned. It starts at the number's position even if
                // that number has no text.
                m_out << Indent2 << "<line x1=\"";
                m_out.Number(parcel.number.x) << "\" y1=\"";
                m_out.Number(parcel.number.y) << "\" x2=\"";
                m_out.Number(arrow.x) << "\" y2=\"";
                m_out.Number(arrow.y) << "\" stroke=\"black\" stroke-width=\"0.20\" />\n";
                WriteUse(arrow.x, arrow.y, "arrow", arrow.angle);
            }
        }
        CloseLayer();
    }

    // Every vertex's point as "x,y ".
    void WriteVertexPoints(const std::vector<VfkVertex>& vertices)
    {
        // pointIndex is used without a bounds check, so the vertices must come from the same
        // finalized model as m_points.
        for (const VfkVertex& vertex : vertices)
        {
            m_out.Point(m_points[static_cast<size_t>(vertex.pointIndex)]);
            m_out << ' ';
        }
    }

    // Puts all boundaries of one code into a single path element, each starting a new subpath with
    // M, so that separate pieces are not joined by a line. The stored indexes refer to the BPEJ
    // boundary list, not the parcel one.
    void WriteBpejs()
    {
        OpenLayer(BpejLayer);
        const std::vector<VfkBoundary>& boundaries = m_data.GetBpejBoundaries();
        for (const auto& [code, bpej] : m_data.GetBpejs())
        {
            m_out << Indent2 << "<path id=\"" << KXXMLUtils::XmlText(code) << '"' << BpejStyle << " d=\"M";
            bool first = true;
            for (const int32_t index : bpej.boundaryIndexes)
            {
                if (!first)
                    m_out << " M ";
                first = false;
                WriteVertexPoints(boundaries[static_cast<size_t>(index)].vertices);
            }
            m_out << "\"/>\n";
            for (const VfkLabel& label : bpej.labels)
            {
                if (!label.text.empty())
                    WriteText(label, nullptr);
            }
            m_out << '\n';
        }
        CloseLayer();
    }

    void WriteTerritoryBoundaries()
    {
        OpenLayer(TerritoryLayer);
        for (const VfkBoundary& boundary : m_data.GetParcelBoundaries())
        {
            // Selects boundary types 20100 to 20899, both ends included, from the list that also
            // supplies the parcel outlines. Boundaries without vertices are skipped because they
            // would leave a path with a bare M.
            if (boundary.type < 20100 || boundary.type > 20899 || boundary.vertices.empty())
                continue;
            m_out << Indent2 << "<path" << BoundaryStyle << " d=\"M";
            WriteVertexPoints(boundary.vertices);
            m_out << "\"/>\n";
        }
        CloseLayer();
    }

    void WriteBuildings()
    {
        OpenLayer(BuildingLayer);
        for (const auto& [id, building] : m_data.GetBuildings())
        {
            // One point is enough here, unlike for parcels, because WriteLinePath can draw a
            // circle of given radius from its centre alone.
            if (building.BuildOutline(m_data.GetPolylines(), m_points, m_outline) >= 1)
                WriteLinePath(m_outline.points, m_outline.vertices, id, BoundaryStyle, building.chainBroken);
        }
        CloseLayer();
    }

    void WriteBuildingNumbers()
    {
        OpenLayer(BuildingNumberLayer);
        const std::map<int32_t, VfkBuildingType>& types = m_data.GetBuildingTypes();
        for (const auto& [id, building] : m_data.GetBuildings())
        {
            // An unknown type code gives an empty abbreviation instead of an error. The number is
            // added for types 1 and 2 alone; for other types the abbreviation stands by itself,
            // and a building left without text is skipped.
            const auto type = types.find(building.typeCode);
            std::string text = type == types.end() ? std::string() : type->second.abbreviation;
            if (building.typeCode == 1 || building.typeCode == 2)
                text += ' ' + building.number.text;
            if (text.empty())
                continue;
            // The model is const, so the combined text goes into a copy that keeps the number's
            // position, size and reference point. Passing false to WriteText leaves the text
            // unrotated whatever its angle.
            VfkLabel label = building.number;
            label.text = std::move(text);
            WriteText(label, nullptr, false);
        }
        CloseLayer();
    }

    // Goes through the same labels as the last loop of WriteSymbols; a label with both a code and
    // a text therefore appears as a symbol there and as text here.
    void WriteMapTexts()
    {
        OpenLayer(MapTextLayer);
        for (const VfkLabel& label : m_data.GetMapLabels())
        {
            if (!label.text.empty())
                WriteText(label, nullptr);
        }
        CloseLayer();
    }

    void WriteInnerDrawings()
    {
        OpenLayer(InnerDrawingLayer);
        static const std::string InnerDrawingId = "InnerDrawing\t";
        std::vector<const VfkPoint*> points;
        for (const VfkMapLine& line : m_data.GetMapLines())
        {
            if (line.type != 21800 || line.vertices.empty())
                continue;
            points.clear();
            // Collects pointers into the model's point table in vertex order, giving WriteLinePath
            // the parallel lists it expects. They stay valid because the model does not change
            // during writing.
            for (const VfkVertex& vertex : line.vertices)
                points.push_back(&m_points[static_cast<size_t>(vertex.pointIndex)]);
            WriteLinePath(points, line.vertices, InnerDrawingId, InnerDrawingStyle, true);
        }
        CloseLayer();
    }

    // A parcel, building or inner-drawing line: a circle through its first three points
    // (code 15), a circle of a given radius (152), a path of arcs and straight segments
    // (any code 16), or a straight path.
    void WriteLinePath(const std::vector<const VfkPoint*>& points, const std::vector<VfkVertex>& vertices,
                       const std::string& id, const char* style, bool closeRings)
    {
        const size_t n = points.size();
        if (n == 0)
            return;
        // points and vertices must run in parallel: vertices[i] holds the code for points[i]. The
        // first code alone decides on a circle, and a code 15 line with fewer than three points
        // falls through to the path below.
        const int32_t firstCode = vertices[0].code;
        if (firstCode == VfkConnection_Circle && n >= 3)
        {
            WriteCircle(CircleThrough(*points[0], *points[1], *points[2]), style);
            return;
        }
        if (firstCode == VfkConnection_RadiusCircle)
        {
            WriteRadiusCircle(*points[0], vertices[0].parameter, id, style);
            return;
        }
        const bool arcs =
            std::any_of(vertices.begin(), vertices.end(),
                        [](const VfkVertex& vertex) { return vertex.code == VfkConnection_Arc; });
        m_out << Indent2 << "<path id=\"" << KXXMLUtils::XmlText(id) << '"' << style << " d=\"M";
        m_out.Point(*points[0]);
        if (!arcs)
            m_out << ' ';
        const VfkPoint* ringStart = points[0];
        for (size_t i = 1; i < n; ++i)
        {
            if (arcs)
            {
                const int32_t code = vertices[i].code;
                // An arc code sits on the middle point, so the arc runs from i - 1 through i to i
                // + 1, and the end point's own code is not looked at. With n = 5 and the code at i
                // = 1, it joins points 0, 1 and 2, and the loop goes on at 3. An arc code on the
                // last point has no end point and draws nothing.
                if (code == VfkConnection_Arc && i + 1 < n)
                {
                    m_out << ' ';
                    WriteArc(*points[i - 1], *points[i], *points[i + 1]);
                    m_out << ' ';
                    ++i; // the arc ends at the next point
                }
                else if (code == VfkConnection_Line3 || code == VfkConnection_Line4)
                {
                    // The L is needed because bare numbers after an A command would be read as the
                    // parameters of another arc.
                    m_out << " L ";
                    m_out.Point(*points[i]);
                }
                else
                    continue;
            }
            else
            {
                m_out << ' ';
                m_out.Point(*points[i]);
            }
            // A ring ends where the line returns exactly to its first point; the next point then
            // starts a new subpath and becomes the new ring start. Example: A B C A D E F D gives
            // A B C A Z, then M D E F D Z. Without the restart a line would join the two rings.
            if (closeRings && points[i]->x == ringStart->x && points[i]->y == ringStart->y && i < n)
            {
                m_out << 'Z';
                if (i + 1 < n)
                {
                    ++i;
                    m_out << " M ";
                    m_out.Point(*points[i]);
                    m_out << ' ';
                    ringStart = points[i];
                }
            }
        }
        m_out << "\"/>\n";
    }

    void WriteCircle(const Circle& circle, const char* style)
    {
        m_out << Indent2;
        if (!circle.valid)
        {
            m_out << "Invalid Points for Circle\n";
            return;
        }
        m_out << "<circle " << style << " cx = \"";
        m_out.PathNumber(circle.cx) << "\" cy=\"";
        m_out.PathNumber(circle.cy) << "\" r=\"";
        m_out.PathNumber(circle.r) << "\" />\n";
    }

    // Draws the circle as two half arcs, because SVG omits an arc whose start and end coincide.
    // Example: centre 10, 5 and radius 2 start at 12, 5, go to 8, 5 and return to 12, 5. The equal
    // sweep flags make the second half complete the first instead of retracing it.
    void WriteRadiusCircle(const VfkPoint& centre, double r, const std::string& id, const char* style)
    {
        m_out << Indent2 << "<path id=\"" << KXXMLUtils::XmlText(id) << '"' << style << " d=\"M ";
        const auto arcTo = [&](double x)
        {
            m_out << " A ";
            m_out.PathNumber(r) << ' ';
            m_out.PathNumber(r) << " 0 1 0 ";
            m_out.PathNumber(x) << ' ';
            m_out.PathNumber(centre.y);
        };
        m_out.PathNumber(centre.x + r) << ' ';
        m_out.PathNumber(centre.y);
        arcTo(centre.x - r);
        arcTo(centre.x + r);
        m_out << "\"/>\n";
    }

    // The arc from s through m to e; through points on one line, a straight segment to e.
    void WriteArc(const VfkPoint& s, const VfkPoint& m, const VfkPoint& e)
    {
        const Circle circle = CircleThrough(s, m, e);
        if (!circle.valid)
        {
            m_out << "L ";
            m_out.Point(e);
            return;
        }
        // From here the points are taken relative to the centre, so that the angles and the cross
        // product below describe the turn around it.
        const double mx = m.x - circle.cx, my = m.y - circle.cy;
        const double sx = s.x - circle.cx, sy = s.y - circle.cy;
        const double ex = e.x - circle.cx, ey = e.y - circle.cy;
        // Adds the angles from s to m and from m to e. Example: around 0, 0 with s 1,0, m 0,1 and
        // e 0,-1 they are a quarter and a half turn, together more than half, so the large-arc
        // flag is 1.
        const bool large = AngleBetween(mx, my, ex, ey) + AngleBetween(sx, sy, mx, my) > HalfTurn;
        // The sign of the cross product of s and m gives the direction. For s 1,0 and m 0,1 it is
        // 1, so the sweep flag is 1, which SVG takes as the direction of increasing angle.
        const bool sweep = my * sx - sy * mx > 0.0;
        m_out << " A ";
        m_out.PathNumber(circle.r) << ' ';
        m_out.PathNumber(circle.r) << " 0 " << (large ? '1' : '0') << ' ' << (sweep ? '1' : '0') << ' ';
        m_out.PathNumber(e.x) << ' ';
        m_out.PathNumber(e.y);
    }

    const VfkData& m_data;
    const std::vector<VfkPoint>& m_points;
    SvgStream& m_out;
    // Scratch space shared by WriteParcels and WriteBuildings, a member so that its storage can be
    // reused between outlines. Its contents hold only until the next BuildOutline call.
    VfkOutline m_outline;
};

} // namespace

bool VfkParser::WriteSvg(const VfkData& data, const std::wstring& path, int32_t units, bool originAtCentre,
                         double originX, double originY)
{
    // Written beside the target and moved over it once on the disk: a drawing is either
    // whole or the old one.
    ReplacingFileOutputStream file;
    // Open reports failure by a nonzero result, while failures during writing arrive as
    // exceptions; both end as false for the caller.
    if (file.Open(CUtils::ToSystemPath(path)) != 0)
        return false;
    try
    {
        SvgStream out(file);
        SvgWriter(data, out).Write(units, originAtCentre, originX, originY);
        // Finish has to precede Commit: it passes on the last buffered bytes, and committing first
        // would put a truncated drawing in place. An exception from any step above skips Commit,
        // so the target is not replaced.
        out.Finish();
        file.Commit();
    }
    catch (const std::exception&) // the library's write failures, or memory
    {
        return false;
    }
    return true;
}
