/*
 * Manages the lifetime of a drawing and its elements and reads the attributes kept on them. The
 * base constructor enters each element in its document's allElements, and the document's
 * destructor deletes through that list; the drawing sequence and the block map point at the same
 * objects and are merely cleared. An element in turn frees its transformation, draw attributes and
 * line type definition.
 */
#include "documents/CACDocument.h"

#include "CUtils.h"


CACDocument::CACDocument(const std::wstring& documentName) : name(documentName)
{
    if (allElements.capacity() < kReservedElements)
        allElements.reserve(kReservedElements);
}

CACDocument::~CACDocument()
{
    for (CACDocumentElement* element : allElements)
        delete element;
    for (TACPattern* pattern : patterns)
        delete pattern;
    allElements.clear();
    elements.clear();
    patterns.clear();
    blocks.clear();
}

CACDocumentElement::CACDocumentElement(CACDocument& owner) : document(&owner)
{
    // The document later calls delete on this pointer, so an element has to be created with new.
    owner.allElements.push_back(this);
}

CACDocumentElement::~CACDocumentElement()
{
    delete transformation;
    delete drawAttributes;
    delete lineTypeDefinition;
}

TACTransformation* CACDocumentElement::GetTranformation() const
{
    return transformation;
}

void CACDocumentElement::SetTranformation(TACTransformation* value)
{
    transformation = value;
}

std::string CACDocumentElement::GetAttribute(const std::string& name) const
{
    const auto found = attributes.find(name);
    return found == attributes.end() ? std::string() : found->second;
}

int CACDocumentElement::GetIntAttribute(const std::string& name, int defaultValue) const
{
    const auto found = attributes.find(name);
    if (found == attributes.end())
        return defaultValue;
    // Two defaults tell "no number" apart from a number equal to either of them.
    const char* text = found->second.c_str();
    const int64_t value = CUtils::ToLongLong(text, 10, 0);
    // The text "0" gives 0 under both defaults and is returned as 0; "abc" gives 0 and then 1, so
    // the caller's default is returned.
    if (value == 0 && CUtils::ToLongLong(text, 10, 1) == 1)
        return defaultValue;
    // The unsigned casts keep the low 32 bits: 4294967297 becomes 1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

CACText::CACText(CACDocument& owner) : CACDocumentElement(owner)
{
    colorSet = true;
}

CACBlock::CACBlock(CACDocument& owner, bool owns) : CACDocumentElement(owner), ownsElements(owns)
{
}

CACBlock::~CACBlock()
{
    if (ownsElements)
    {
        for (CACDocumentElement* element : elements)
            delete element;
    }
    for (TACPattern* pattern : patterns)
        delete pattern;
}

CACUse::~CACUse()
{
    delete ownTransformation;
}

TACTransformation* CACUse::GetTranformation() const
{
    return ownTransformation != nullptr ? ownTransformation : transformation;
}

void CACUse::SetTranformation(TACTransformation* value)
{
    // The inherited transformation stays as it is and is still freed by the base destructor;
    // setting null here makes GetTranformation fall back to it.
    ownTransformation = value;
}
