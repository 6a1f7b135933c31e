#pragma once
// A fill: a vector fill made of line families, or a symbol fill made of drawn items.

#include "KXExport.h"

#include <cstdint>
#include <string>
#include <vector>

// A vector or point of a fill's plane.
struct KX_EXPORT FillVector
{
    double x = 0.0;
    double y = 0.0;
};

// One line family of a vector fill.
struct KX_EXPORT FillLineStruct
{
    double frequency = 0.0;
    double angle = 0.0;
    double offsetLine = 0.0;
    FillVector offset;
    std::vector<double> linePartLengths; // in library order
};

// One drawn item of a symbol fill: a SymbolFillLine or a SymbolFillArc, and type says
// which (fills copy and delete their items by it), so it is made only as one of them.
struct KX_EXPORT SymbolFillItem
{
    static constexpr int TypeArc = 0;
    static constexpr int TypeLine = 1;

    int type;
    FillVector begin;

protected:
    explicit SymbolFillItem(int itemType) : type(itemType) {}
};

struct KX_EXPORT SymbolFillLine : public SymbolFillItem
{
    FillVector end;

    SymbolFillLine() : SymbolFillItem(TypeLine) {}
};

struct KX_EXPORT SymbolFillArc : public SymbolFillItem
{
    FillVector origin;
    double angle = 0.0;

    SymbolFillArc() : SymbolFillItem(TypeArc) {}
};

// The items of a symbol fill, owned: a copy owns copies of the items (each made as its
// kind), and the list deletes its items when it goes.
class KX_EXPORT SymbolFillItemList : public std::vector<SymbolFillItem*>
{
public:
    SymbolFillItemList() = default;
    SymbolFillItemList(const SymbolFillItemList& other);
    SymbolFillItemList(SymbolFillItemList&& other) noexcept;
    SymbolFillItemList& operator=(const SymbolFillItemList& other);
    SymbolFillItemList& operator=(SymbolFillItemList&& other) noexcept;
    ~SymbolFillItemList();

    // Deletes every item and empties the list.
    void DeleteAll();
};

struct KX_EXPORT FillStruct
{
    int index = 0;    // 16-bit value
    int16_t kind = 0; // bits: 1 scaled, 2 section, 4 drawing, 8 surface fill
    FillVector c1;    // the two vectors of the fill
    FillVector c2;
    double xSpace = 0.0;
    double ySpace = 0.0;
    double angle = 0.0;
    int valueA = 1; // 16-bit value
    double percent = 0.0;
    double textureRotAng = 0.0;
    double textureYSize = 0.0;
    double textureXSize = 0.0;
    int textureStatus = 0; // 16-bit value
    std::vector<FillLineStruct> fillLines;
    SymbolFillItemList symbolItems;
    std::string pattern;
    std::string name;
    std::string textA;
    std::string category;
    int isSymbolFill = 1; // 1 symbol fill, 0 vector fill
};
