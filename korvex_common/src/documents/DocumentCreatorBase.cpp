/*
 * Turns a parsed drawing into host elements, or only measures it, by walking its element lists and
 * handing each placed element to a creation hook. CreateDocumentInternal resets the state of the
 * run, builds the base transformation and the clip box, runs CreateElements over the document's
 * list and then creates and finishes the groups. CreateElements keeps its working state in a
 * Level, follows group starts and ends, recurses through CreateUse for blocks and leaves the rest
 * to CreateElement, which picks a routine by type. Most routines go through CreateWithinClip,
 * which crops, calls the hook and grows the created box. As the run's state lives in members, a
 * creator can handle one document at a time.
 */
#include "documents/DocumentCreatorBase.h"

#include "CKXLogger.h"
#include "CUtils.h"
#include "model/ProjectSettings.h"
#include "ui/MKXProgressListener.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace
{
constexpr double kPi = 3.141592653589793;
// Texts are cropped and measured as a square of this many drawing units (scaled).
constexpr double kTextExtent = 10.0;
// A clip box without a z range covers this one.
constexpr double kClipDepth = 1e8;

// The matrix is two-dimensional, so z passes through unchanged. With a = d = 2, e = 5 and b = c =
// f = 0, the point (1, 1) lands on (7, 2).
Point3DKX Apply(const TACTransformation& t, double x, double y, double z = 0.0)
{
    return Point3DKX{t.a * x + t.c * y + t.e, t.b * x + t.d * y + t.f, z};
}

// The scale of a transformation: the square root of the area it gives the unit square.
// A rotation or a mirror leaves it as it is (a mean of the matrix's columns' sums gave
// 0.707 at 45 degrees), and it is s for a plain scaling by s.
double TransformScale(const TACTransformation& t)
{
    // The determinant is negative for a mirror, and its square root would be NaN without fabs.
    // Unequal scaling gives the geometric mean: 4 along x and 1 along y yield 2.
    return std::sqrt(std::fabs(t.a * t.d - t.b * t.c));
}

TACBoundingBox BoxAround(const Point3DKX& centre, double extent)
{
    TACBoundingBox box;
    box.Extend(centre, std::fabs(extent));
    return box;
}

void ExtendByBox(AABB& target, const AABB& box)
{
    target.Extend(box.min, 0.0);
    target.Extend(box.max, 0.0);
}

// Testing x alone is enough because the first point added sets all axes. A box around a single
// point has min equal to max and does not count as empty.
bool IsEmpty(const AABB& box)
{
    return box.min.x > box.max.x;
}

// The clip box in drawing units. Mirroring transformations swap its corners, which
// would otherwise leave a box that crops nothing.
TACBoundingBox TransformClip(const TACBoundingBox& clip, const TACTransformation& base)
{
    // Sorting the corners of an empty box would put its swapped limits in order and make it look
    // like a filled one.
    if (IsEmpty(clip))
        return clip;
    const Point3DKX low = Apply(base, clip.min.x, clip.min.y);
    const Point3DKX high = Apply(base, clip.max.x, clip.max.y);
    // Starting from a copy keeps the clip's z range, since only x and y are transformed. With a
    // scale of -1 and no offset, an x range of 2 to 5 becomes -2 and -5 and is sorted to -5 to -2.
    TACBoundingBox box = clip;
    box.min.x = std::min(low.x, high.x);
    box.max.x = std::max(low.x, high.x);
    box.min.y = std::min(low.y, high.y);
    box.max.y = std::max(low.y, high.y);
    return box;
}

// Points on the border count as inside. There is no margin here, unlike in IsOutsideClip.
bool Contains(const AABB& box, const Point3DKX& point)
{
    return box.min.x <= point.x && point.x <= box.max.x && box.min.y <= point.y && point.y <= box.max.y &&
           box.min.z <= point.z && point.z <= box.max.z;
}

// Hosts keep line weights as 16-bit numbers; weights beyond that range are cut as the
// 32-bit value would be, never by an undefined conversion.
double LineWeightAsSize(double weight)
{
    // NaN would pass through the clamp below and make the integer conversion undefined.
    if (!std::isfinite(weight))
        return 0.0;
    const double limited = std::clamp(weight, double(std::numeric_limits<int32_t>::min()),
                                      double(std::numeric_limits<int32_t>::max()));
    // The fraction is dropped first, then the low 16 bits are kept with their sign: 2.7 gives 2,
    // 40000 gives -25536 and 70000 gives 4464.
    return static_cast<int16_t>(static_cast<int32_t>(limited));
}

// Overlays an element's own attributes on the inherited ones. A field at its "not set" value (-1,
// an empty font name, white) leaves the inherited value, so an element naming just a pen keeps the
// line type, size and colour of its group. The extra field is not merged; CreateElements sets it
// afterwards.
void MergeOwnAttributes(const TACDrawAttributes* own, TACDrawAttributes& current)
{
    if (own == nullptr)
        return;
    if (own->pen != -1)
        current.pen = own->pen;
    if (own->lineType != -1)
        current.lineType = own->lineType;
    if (own->strokeWidth != -1.0)
        current.strokeWidth = own->strokeWidth;
    if (own->size != -1.0)
        current.size = own->size;
    if (!own->fontFamily.empty())
        current.fontFamily = own->fontFamily;
    // White is how drawings say "no colour of its own".
    if (own->color != 0xFFFFFF)
        current.color = own->color;
}

// A handle given without a release function gets one that does nothing, so the stored handle can
// be treated like any other while its owner stays outside.
CDocumentCreatorBase::HandleRelease OrNothing(CDocumentCreatorBase::HandleRelease release)
{
    if (!release)
        return [](void*) {};
    return release;
}

// Where a text or a multileader stands and how big it is drawn.
struct TextPlacement
{
    Point3DKX position;
    double scale;
    // In radians, as returned by atan2.
    double angle;
    double height;
};

// Serves both CACText and CACMultiLeader, which only need to offer x, y and direction.
template <typename TextElement>
TextPlacement PlaceText(const TACTransformation& t, const TextElement& text,
                        const TACDrawAttributes& attributes, double sizeFactor)
{
    TextPlacement placement;
    placement.position = Apply(t, text.x, text.y);
    placement.scale = TransformScale(t);
    // The angle of the transformed x axis, to which the text's own direction is added. A quarter
    // turn with a direction of (0, 1) adds up to pi.
    placement.angle = std::atan2(t.b, t.a);
    if (text.direction.y != 0.0)
        placement.angle += std::atan2(text.direction.y, text.direction.x);
    // A size of -1 means none was set, and the height is then 1.0 without any scaling. Otherwise
    // size 2.5 with a size factor of 500 and a scale of 2 gives 2.5 * 2 * 2 = 10.
    placement.height =
        attributes.size != -1.0 ? attributes.size * (1000.0 / sizeFactor) * placement.scale : 1.0;
    return placement;
}
} // namespace

// What one element list of a document (the document itself, a group-balanced block)
// shares while it is created.
struct CDocumentCreatorBase::Level
{
    // The reference members are shared with the lists that enclose this one, so changes made while
    // a block is expanded reach them. The plain members belong to this list alone.
    const std::map<std::string, CACBlock*>& blocks;
    // Holds the list's own entry with one more on top for each open group. Entries below those
    // belong to enclosing lists and must not be popped here.
    std::vector<TACDrawAttributes>& attributeStack;
    // The front is the list's base, the back the transformation of the innermost open group.
    std::vector<TACTransformation> transformations;
    // The attributes of the element at hand. When that element is a use, they are what its block's
    // elements inherit.
    TACDrawAttributes current;
    int16_t& documentValue;
    int& layer;
    std::vector<void*>& groups;
    double& maxTextHeight;
    std::vector<TTextureImageInfo>& textures;
    MKXProgressListener& progress;
    TACBoundingBox clip;
    // Zero for the document's own list, one more for each nested use.
    int depth;
    void* parent = nullptr;
    // Groups opened in this list and not yet ended.
    int openGroups = 0;
    // The first failure of a dimension or multileader.
    int annotationResult = 0;
};

CDocumentCreatorBase::CDocumentCreatorBase() = default;

CDocumentCreatorBase::~CDocumentCreatorBase() = default;

// Moves the project's base point to the origin and then composes the document's offsets. The base
// point is subtracted after scaling: with a scale of 2 and a base point x of 10, x = 7 goes to 4
// before the offsets.
TACTransformation CDocumentCreatorBase::PrepareBaseTransformation(double scale, double offsetX,
                                                                  double offsetY)
{
    double px = 0.0;
    double py = 0.0;
    double pz = 0.0;
    ProjectSettings settings;
    // Both coordinates are set back to zero, so a lookup that fails after writing one of them
    // leaves no half base point.
    if (!settings.IsValid() || !settings().GetBasePoint(px, py, pz))
        px = py = 0.0;
    TACTransformation base;
    base.a = scale;
    base.d = scale;
    base.e = -px;
    base.f = -py;
    return base.Compose(TACTransformation::Translation(offsetX, offsetY));
}

// Leaves groups and parent as they are. BeginGroup calls it before anything else, and a host that
// overrides it can add a group and redirect the parent of the elements that follow.
void CDocumentCreatorBase::NewGroupForAllplan(std::vector<void*>&, void*&) {}

void CDocumentCreatorBase::SetScreenDC(void* handle, HandleRelease release)
{
    screenDC = Handle(handle, OrNothing(std::move(release)));
}

void CDocumentCreatorBase::CacheFont(const std::wstring& text, void* handle, HandleRelease release)
{
    // A second handle for the same text replaces the first instead of being ignored.
    fontCache.insert_or_assign(text, Handle(handle, OrNothing(std::move(release))));
}

// Gives null when nothing is cached for the text. The cache keeps its hold on the handle, so the
// caller must not release the result.
void* CDocumentCreatorBase::GetCachedFont(const std::wstring& text) const
{
    const auto found = fontCache.find(text);
    return found == fontCache.end() ? nullptr : found->second.get();
}

// Measures by running a full CreateDocument in measuring mode with a progress listener of its own.
// The box is returned even if that run reports a failure, since its result is not looked at. The
// run goes through the same members as a real creation, so groups and crop records of an earlier
// run should be read before measuring.
TACBoundingBox CDocumentCreatorBase::GetDocumentAABB(const CACDocument& document, double scale,
                                                     TACTransformation& transformation, double& maxTextHeight,
                                                     TACBoundingBox clip)
{
    // The box of an earlier creation is put aside and restored below, so measuring in between does
    // not change it.
    const TACBoundingBox saved = createdDocumentAABB;
    createdDocumentAABB.Reset();
    std::string name;
    std::vector<TTextureImageInfo> textures;
    CKXDummyProgressListener progress;
    CreateDocument(document, name, scale, transformation, true, false, maxTextHeight, textures, progress, 0,
                   clip);
    const TACBoundingBox measured = createdDocumentAABB;
    createdDocumentAABB = saved;
    return measured;
}

int CDocumentCreatorBase::CreateDocumentInternal(const CACDocument& document, std::string& name, double scale,
                                                 TACTransformation& transformation, bool measure,
                                                 bool pathElements, double& maxTextHeight,
                                                 std::vector<TTextureImageInfo>& textures,
                                                 MKXProgressListener& progress, int, TACBoundingBox clip)
{
    // A tiny positive start value, which is also what the caller gets back when no text has a size
    // of its own.
    maxTextHeight = 1e-9;
    measureOnly = measure;
    createPathElements = pathElements;
    elementsGroupVector.clear();
    // The value returned here goes along to every creation hook, so the host's document has to be
    // begun before any element.
    int16_t documentValue = BeginDocument(document, name, scale);
    int layer = 1;
    TACDrawAttributes initial;

    TACTransformation base = PrepareBaseTransformation(scale, document.offsetX, document.offsetY);
    // The clip is converted before the caller's transformation joins the base. After the next line
    // it would be moved by that transformation as well.
    const TACBoundingBox crop = TransformClip(clip, base);
    base.Compose(transformation);
    KX_LOG_INFO("Gonna CreateElements \n");

    xmlNodesOutsideCrop.clear();
    // Nodes left from an earlier run would keep RecordOutsideCrop from reporting them again.
    // Swapping with a temporary also gives back the set's buckets, which clear() would keep.
    std::unordered_set<const TiXmlNode*>().swap(recordedNodes);
    useRecordedElements.clear();
    // The use state is balanced by CreateUse, but an exception in an earlier run could have left
    // it standing.
    insideUse = false;
    blocksInUse.clear();
    useElements = 0;

    // Elements fill the first 80 % of the bar, the groups the rest.
    SplitProgressListener elementsProgress(&progress, 5, 0, 4);
    std::vector<TACDrawAttributes> attributeStack;
    const bool created =
        CreateElements(document.elements, document.blocks, base, initial, attributeStack, documentValue,
                       layer, elementsGroupVector, maxTextHeight, textures, elementsProgress, crop, 0);
    KX_LOG_INFO("CreateElements finished\n");

    int result = 0;
    // Measuring creates no groups. Otherwise this runs even when the element pass stopped early,
    // so elements made up to then still get their groups.
    if (!measureOnly)
    {
        // The last of five parts, following the four that the elements took.
        SplitProgressListener groupsProgress(&progress, 5, 4, 1);
        result = CreateGroups(elementsGroupVector, groupsProgress);
        KX_LOG_INFO("CreateGroups finished\n");
    }
    progress.SetProgressValue(100.0, 100.0, 0.0);
    // By index: a host may add groups while finishing one.
    for (size_t i = 0; i < elementsGroupVector.size(); ++i)
        FinishGroup(elementsGroupVector[i]);
    // Set back so that later calls outside a run are not taken for measuring.
    measureOnly = false;
    KX_LOG_INFO("CreateDocument fin\n");
    // A failure of the groups outranks one of the elements. The plain 1 stands for a cancelled run
    // or a failed dimension or multileader.
    if (result != 0)
        return result;
    return created ? 0 : 1;
}

// Walks one list in order, with group starts and ends as markers between the elements. Returns
// false when the user cancelled or when a dimension or multileader failed. Such a failure does not
// stop this list, but an enclosing list stops at the use whose block reported it. Results of other
// element types do not affect the return value.
bool CDocumentCreatorBase::CreateElements(const std::vector<CACDocumentElement*>& elements,
                                          const std::map<std::string, CACBlock*>& blocks,
                                          const TACTransformation& base, TACDrawAttributes& given,
                                          std::vector<TACDrawAttributes>& attributeStack,
                                          int16_t& documentValue, int& layer, std::vector<void*>& groups,
                                          double& maxTextHeight, std::vector<TTextureImageInfo>& textures,
                                          MKXProgressListener& progress, const TACBoundingBox& clip,
                                          int depth)
{
    // The crop tests read the member, not the parameter. Nested lists are given level.clip, which
    // already has its z range filled in, so they set the same box again.
    clipBox = clip;
    // DBL_MAX and -DBL_MAX are the limits of an axis nothing was added to. An entirely empty clip
    // also gets a z range here but still counts as empty, because IsEmpty looks at x.
    if (clipBox.min.z == DBL_MAX)
        clipBox.min.z = -kClipDepth;
    if (clipBox.max.z == -DBL_MAX)
        clipBox.max.z = kClipDepth;

    // The members are filled by position, so this order has to match the declaration of Level. The
    // parent, the group count and the annotation result keep their defaults.
    Level level{blocks, attributeStack, {base},   given,    documentValue, layer,
                groups, maxTextHeight,  textures, progress, clipBox,       depth};
    // Groups left open in this list end with it.
    const size_t stackSize = attributeStack.size();
    // The list's own entry lies below those of its groups, so back() is valid throughout the loop
    // even with no group open.
    attributeStack.push_back(given);
    level.parent = GetElementsParent(groups);

    bool created = true;
    const size_t count = elements.size();
    for (size_t i = 0; i < count; ++i)
    {
        // Only the document's own list reports progress: blocks would restart the bar.
        if (depth == 0 && !progress.SetProgressValue(double(i), double(count), 0.0))
        {
            created = false;
            break;
        }
        KX_LOG_INFO("CreateDocument el: {0}\n", static_cast<long long>(i));
        CACDocumentElement* element = elements[i];
        // Null entries are tolerated, and elements that carry a pattern are passed over.
        if (element == nullptr || element->GetPattern() != nullptr)
            continue;
        // The record handed in (the enclosing level's working attributes when a block is
        // expanded) loses its colour to the block's first element.
        given.color = 0;
        if (dynamic_cast<CACGroupEnd*>(element) != nullptr)
        {
            EndGroup(level);
            continue;
        }
        if (auto* group = dynamic_cast<CACGroup*>(element))
        {
            BeginGroup(level, *group);
            continue;
        }
        // Each element starts afresh from the innermost group's entry, so what the previous
        // element had of its own does not leak into it.
        level.current = attributeStack.back();
        // Has to run before the element's own attributes are merged, so that those win: a HIDDEN
        // line sets line type 8, but an own line type of 3 replaces it.
        ApplyLineType(*element, level.current);
        TACTransformation transformation = level.transformations.back();
        if (const TACTransformation* own = element->GetTranformation())
            transformation.Compose(*own);
        MergeOwnAttributes(element->drawAttributes, level.current);
        // Taken from the list's base, not from the element's placement, so group and element
        // transformations do not count. Inside a block the base already includes the placement of
        // the use.
        level.current.extra = TransformScale(base);
        if (auto* use = dynamic_cast<CACUse*>(element))
        {
            // A false result means that the nested list was cancelled or had a failed annotation,
            // and it is passed up through every enclosing list.
            if (!CreateUse(level, *use, transformation))
            {
                created = false;
                break;
            }
            continue;
        }
        CreateElement(level, *element, transformation);
    }
    // Drops the list's own entry and those of groups without an end. With one entry on arrival and
    // two open groups the stack holds four and goes back to one.
    attributeStack.resize(stackSize);
    return created && level.annotationResult == 0;
}

// The first matching type wins, so a class derived from another one tested here must be tested
// before its base. Types not listed are ignored and count as success.
int CDocumentCreatorBase::CreateElement(Level& level, CACDocumentElement& element, const TACTransformation& t)
{
    const TACDrawAttributes& attributes = level.current;
    const int layer = level.layer;
    const int16_t value = level.documentValue;
    void* parent = level.parent;
    // An annotation that failed fails the level, whatever annotations follow it.
    auto annotation = [&level](int result)
    {
        if (level.annotationResult == 0)
            level.annotationResult = result;
        return result;
    };
    if (auto* dimension = dynamic_cast<CACDimension*>(&element))
        return annotation(CreateDimension(t, *dimension, layer, value, attributes, parent, measureOnly));
    if (auto* leader = dynamic_cast<CACMultiLeader*>(&element))
        return annotation(CreateMultileader(t, *leader, layer, value, attributes, parent, measureOnly));
    if (auto* spline = dynamic_cast<CACSpline*>(&element))
        return CreateSpline(t, *spline, layer, value, attributes, parent);
    if (auto* path = dynamic_cast<CACPath*>(&element))
        return CreatePath(t, *path, layer, value, attributes, parent);
    if (auto* polyline = dynamic_cast<CACPolyline*>(&element))
        return CreatePolyline(t, *polyline, layer, value, attributes, parent);
    if (auto* hatch = dynamic_cast<CACHatch*>(&element))
        return CreateHatch(t, *hatch, layer, value, attributes, parent);
    if (auto* line = dynamic_cast<CACLine*>(&element))
        return CreateLine(t, *line, layer, value, attributes, parent);
    if (auto* arc = dynamic_cast<CACArc*>(&element))
        return CreateArc(t, *arc, layer, value, attributes, parent);
    if (auto* circle = dynamic_cast<CACCircle*>(&element))
        return CreateCircle(t, *circle, layer, value, attributes, parent);
    if (auto* text = dynamic_cast<CACText*>(&element))
    {
        // Compares the size as the attributes give it, before any scaling. An unset size of -1 can
        // never win against the positive start value.
        level.maxTextHeight = std::max(level.maxTextHeight, attributes.size);
        return CreateText(t, *text, layer, value, attributes, parent);
    }
    if (auto* image = dynamic_cast<CACImage*>(&element))
        return CreateImage(t, *image, layer, value, parent, level.textures);
    return 0;
}

// Opens a group by pushing one entry on both stacks and counting it, which EndGroup undoes. The
// two stacks and the count have to change together.
void CDocumentCreatorBase::BeginGroup(Level& level, const CACGroup& group)
{
    NewGroupForAllplan(level.groups, level.parent);
    // The first non-empty one of label, group id and layer names the group's layer. When all three
    // are empty the current layer stays in force.
    const std::string& name = !group.label.empty()     ? group.label
                              : !group.groupId.empty() ? group.groupId
                                                       : group.layer;
    if (!name.empty())
    {
        const std::wstring wideName = CUtils::StringUTF8ToWstring(name);
        const int groupLayer = CreateGroupLayer(wideName, wideName);
        // A result below 1 is not taken as a layer, and the elements stay on the one they had.
        if (groupLayer >= 1)
            level.layer = groupLayer;
    }
    // A group starts from its enclosing level's attributes, not from those the element
    // before it had of its own.
    TACDrawAttributes attributes = level.attributeStack.back();
    const TACDrawAttributes* own = group.drawAttributes;
    if (own != nullptr)
    {
        // The group's own attributes replace the inherited ones completely. Unlike in
        // MergeOwnAttributes, fields that are not set are taken over too.
        attributes = *own;
        // This full value lasts only if the group also names a pen. Otherwise the step below cuts
        // it to 16 bits, so that 0x12FFFE becomes -2.
        if (group.groupColor != -1)
            attributes.color = group.groupColor;
    }
    // Without a pen of its own the group's colour is a host colour index: the low 16 bits
    // of groupColor, sign-extended.
    if ((own == nullptr || own->pen == -1) && group.groupColor != -1)
        attributes.color = static_cast<int16_t>(static_cast<uint16_t>(group.groupColor & 0xFFFF));
    level.current = attributes;
    level.attributeStack.push_back(attributes);
    // A group places its elements through its own transformation on the level's base only:
    // the host applies enclosing groups' transformations itself.
    TACTransformation transformation = level.transformations.front();
    // With an outer group moved by 10 and an inner one by 5, elements of the inner group are moved
    // by 5 here, not by 15.
    if (const TACTransformation* placement = group.GetTranformation())
        transformation.Compose(*placement);
    level.transformations.push_back(transformation);
    ++level.openGroups;
}

void CDocumentCreatorBase::EndGroup(Level& level)
{
    // An end without a start in this list would take the level's own entries.
    if (level.openGroups == 0)
        return;
    --level.openGroups;
    level.attributeStack.pop_back();
    // Safe to read after the pop because the list's own entry is still below the group's.
    level.current = level.attributeStack.back();
    level.transformations.pop_back();
}

void CDocumentCreatorBase::ApplyLineType(CACDocumentElement& element, TACDrawAttributes& attributes)
{
    // Measuring needs no line types, and the host is not asked to look any up.
    if (measureOnly)
        return;
    const std::wstring& name = element.lineTypeName;
    // Matched in exact case, whereas the names below are compared without regard to case.
    // "Continuous", "ByBlock" and an empty name keep the inherited line type.
    if (name == L"HIDDEN")
    {
        attributes.lineType = 8;
    }
    else if (!name.empty() && !CUtils::StringsEqualsCaseInsensitive(name, std::wstring(L"Continuous")) &&
             !CUtils::StringsEqualsCaseInsensitive(name, std::wstring(L"ByBlock")))
    {
        attributes.lineType =
            GetLineType(name, element.lineTypeDefinition, element.lineTypeScale, element.lineWeight);
        // A named line type also turns the line weight into the size, in place of the inherited
        // one. A size of the element's own still overrides it later.
        attributes.size = LineWeightAsSize(element.lineWeight);
    }
    // Called for every element that is not just measured, after the line type is settled, so the
    // host sees that choice and can still change it.
    ApplyElementAttributes(0, element, attributes);
}

// Expands a block at the place of its use by running CreateElements over the block's list. Uses
// that cannot be expanded (unknown block, too deep, recursive, too many elements) are skipped and
// count as success, so the rest of the drawing is still created.
bool CDocumentCreatorBase::CreateUse(Level& level, CACUse& use, const TACTransformation& transformation)
{
    const auto found = level.blocks.find(use.blockName);
    if (found == level.blocks.end() || found->second == nullptr)
        return true;
    const CACBlock& block = *found->second;
    if (level.depth >= kMaxUseDepth)
    {
        KX_LOG_ERROR("Use of block {0} skipped: uses nested deeper than {1}\n", use.blockName, kMaxUseDepth);
        return true;
    }
    // Blocks are compared by address along the chain of open uses, which also finds loops such as
    // A using B using A. The same block used twice side by side is fine, as it leaves the chain
    // after each expansion.
    if (std::find(blocksInUse.begin(), blocksInUse.end(), &block) != blocksInUse.end())
    {
        KX_LOG_ERROR("Use of block {0} skipped: the block uses itself\n", use.blockName);
        return true;
    }
    // Compared with what remains of the limit, because adding the two counts could overflow. The
    // min keeps the subtraction from wrapping. With a limit of 100 and 90 spent, a block of 10
    // still fits and one of 11 is skipped.
    if (block.elements.size() > maxUseElements - std::min(useElements, maxUseElements))
    {
        KX_LOG_ERROR("Use of block {0} skipped: the document's uses expand more than {1} elements\n",
                     use.blockName, static_cast<unsigned long long>(maxUseElements));
        return true;
    }
    // Counted for every expansion, so a block of 10 elements used three times costs 30. Nested
    // uses add their own blocks when they are reached.
    useElements += block.elements.size();
    TACTransformation placed = transformation;
    placed.Compose(TACTransformation::Translation(use.x, use.y));

    // Each expansion keeps a flag and a set of its own: the block's elements are shared by
    // every use, so only the use's own node can be removed.
    const bool outerInsideUse = insideUse;
    std::unordered_set<const CACDocumentElement*> outerRecorded;
    // Leaves the member empty for this expansion and keeps the outer one's records aside.
    outerRecorded.swap(useRecordedElements);
    insideUse = true;
    blocksInUse.push_back(&block);
    // The use's merged attributes become the starting attributes of the block's elements, and the
    // current layer and groups carry on into the block.
    const bool created =
        CreateElements(block.elements, level.blocks, placed, level.current, level.attributeStack,
                       level.documentValue, level.layer, level.groups, level.maxTextHeight, level.textures,
                       level.progress, level.clip, level.depth + 1);
    blocksInUse.pop_back();
    // Has to be read before the swap below brings back the records of the enclosing use.
    const bool outside = !useRecordedElements.empty() || block.elements.empty();
    useRecordedElements.swap(outerRecorded);
    insideUse = outerInsideUse;
    // Returns only after the outer state is back in place, so a failed expansion leaves nothing
    // behind.
    if (!created)
        return false;
    // The outer flag is in force again: for a nested use this adds to the enclosing use's set, and
    // for one in the document's own list it records the XML node.
    if (outside)
        RecordOutsideCrop(use);
    return true;
}

// An empty clip box crops nothing, while an empty element box counts as outside any real clip.
// Otherwise the boxes must be apart on at least one axis by more than kCropMargin; touching or
// overlapping boxes are inside.
bool CDocumentCreatorBase::IsOutsideClip(const TACBoundingBox& box) const
{
    if (IsEmpty(clipBox))
        return false;
    if (IsEmpty(box))
        return true;
    for (int axis = 0; axis < 3; ++axis)
    {
        if (box.max.Coordinate(axis) < clipBox.min.Coordinate(axis) - kCropMargin ||
            box.min.Coordinate(axis) > clipBox.max.Coordinate(axis) + kCropMargin)
            return true;
    }
    return false;
}

void CDocumentCreatorBase::RecordOutsideCrop(CACDocumentElement& element, const std::string& subpaths)
{
    // Inside a block the element is only noted for CreateUse, which decides about the use as a
    // whole.
    if (insideUse)
    {
        useRecordedElements.insert(&element);
        return;
    }
    // Elements a host built itself have no node to remove.
    TiXmlNode* node = element.GetParsedXMLNode();
    // A node is recorded once, and the first record wins along with its subpath list.
    if (node == nullptr || !recordedNodes.insert(node).second)
        return;
    TXMLRemoveInfo info;
    info.node = node;
    // Indices such as "0;2;" when parts of a path are outside, and empty when the element is
    // recorded whole.
    info.subpathIndices = subpaths;
    info.creatorFlag = true;
    xmlNodesOutsideCrop.push_back(std::move(info));
}

void CDocumentCreatorBase::AddToCreatedBox(const TACBoundingBox& box)
{
    ExtendByBox(createdDocumentAABB, box);
}

// The common course of a creation: crop, call the hook, grow the document's box. A hook that fails
// returns its code and leaves the box as it was. With callHook false the element is still cropped
// and added to the box but not handed to the host. When measuring, neither the crop test nor the
// hook runs.
template <typename Hook>
int CDocumentCreatorBase::CreateWithinClip(CACDocumentElement& element, const TACBoundingBox& box,
                                           bool callHook, bool measure, Hook hook)
{
    if (!measure)
    {
        if (IsOutsideClip(box))
        {
            RecordOutsideCrop(element);
            return 0;
        }
        if (callHook)
        {
            if (const int result = hook())
                return result;
        }
    }
    AddToCreatedBox(box);
    return 0;
}

int CDocumentCreatorBase::CreateLine(const TACTransformation& t, CACLine& line, int layer,
                                     int16_t documentValue, const TACDrawAttributes& attributes, void* parent)
{
    const Point3DKX start = Apply(t, line.x1, line.y1, line.z1);
    const Point3DKX end = Apply(t, line.x2, line.y2, line.z2);
    // The crop test sees the box around the line, so a slanting line that merely passes near a
    // corner of the clip is kept if the boxes overlap.
    TACBoundingBox box;
    box.Extend(start, 0.0).Extend(end, 0.0);
    return CreateWithinClip(
        line, box, true, measureOnly,
        [&] { return CreateLineElement(start, end, layer, documentValue, attributes, parent); });
}

int CDocumentCreatorBase::CreateArc(const TACTransformation& t, CACArc& arc, int layer, int16_t documentValue,
                                    const TACDrawAttributes& attributes, void* parent)
{
    const Point3DKX centre = Apply(t, arc.cx, arc.cy);
    const double radius = arc.radius * TransformScale(t);
    // The angles turn with the transformation (by the angle it gives the x axis); a mirror
    // reverses the arc's sense, so that its ends change places.
    const double turn = std::atan2(t.b, t.a) * 180.0 / kPi;
    const bool mirrored = t.a * t.d - t.b * t.c < 0.0;
    // A quarter turn makes an arc from 0 to 90 run from 90 to 180. A mirror that negates x has a
    // turn of 180, so the same arc gets 180 - 90 = 90 as its start and 180 - 0 = 180 as its end.
    const double startAngle = mirrored ? turn - arc.endAngle : arc.startAngle + turn;
    const double endAngle = mirrored ? turn - arc.startAngle : arc.endAngle + turn;
    auto pointAt = [&](double degrees)
    {
        const double angle = degrees * kPi / 180.0;
        // The ends lie at z = 0, so a clip with a z range of its own has to include 0 to keep the
        // arc.
        return Point3DKX{centre.x + radius * std::cos(angle), centre.y + radius * std::sin(angle), 0.0};
    };
    const Point3DKX start = pointAt(startAngle);
    const Point3DKX end = pointAt(endAngle);
    if (!measureOnly)
    {
        // An arc is kept when one of its ends lies in the clip box.
        if (!IsEmpty(clipBox) && !Contains(clipBox, start) && !Contains(clipBox, end))
        {
            RecordOutsideCrop(arc);
            return 0;
        }
        if (const int result = CreateArcElement(centre, radius, startAngle, endAngle, 1.0, layer,
                                                documentValue, attributes, parent))
            return result;
    }
    createdDocumentAABB.Extend(start, 0.0).Extend(end, 0.0);
    return 0;
}

int CDocumentCreatorBase::CreateCircle(const TACTransformation& t, CACCircle& circle, int layer,
                                       int16_t documentValue, const TACDrawAttributes& attributes,
                                       void* parent)
{
    const Point3DKX centre = Apply(t, circle.cx, circle.cy);
    // A circle stays a circle even under unequal scaling: radius 3 with factors of 4 and 1 becomes
    // 6, which keeps the area right.
    const double radius = circle.radius * TransformScale(t);
    return CreateWithinClip(
        circle, BoxAround(centre, radius), true, measureOnly,
        [&]
        { return CreateCircleElement(centre, radius, 0.0, 1.0, layer, documentValue, attributes, parent); });
}

int CDocumentCreatorBase::CreateText(const TACTransformation& t, CACText& text, int layer,
                                     int16_t documentValue, const TACDrawAttributes& attributes, void* parent)
{
    const TextPlacement placement = PlaceText(t, text, attributes, GetTextSizeFactor());
    // The box depends on the position and scale alone, not on the length or height of the text.
    return CreateWithinClip(
        text, BoxAround(placement.position, kTextExtent * placement.scale), true, measureOnly,
        [&]
        {
            // Codes are replaced just for texts that are really created. The host gets the
            // finished string next to the element, which still holds the raw one.
            return CreateTextElement(text, ReplaceTextCodes(text.text), placement.position, placement.height,
                                     t, placement.scale, placement.angle, layer, documentValue, attributes,
                                     parent);
        });
}

int CDocumentCreatorBase::CreateMultileader(const TACTransformation& t, CACMultiLeader& leader, int layer,
                                            int16_t documentValue, const TACDrawAttributes& attributes,
                                            void* parent, bool measure)
{
    // Multileaders are neither cropped nor measured.
    if (measure)
        return 0;
    const TextPlacement placement = PlaceText(t, leader, attributes, GetTextSizeFactor());
    return CreateMultiLeaderElement(leader, ReplaceTextCodes(leader.text), placement.position,
                                    placement.height, t, placement.scale, placement.angle, layer,
                                    documentValue, attributes, parent);
}

// The measuring flag comes in as an argument and is used instead of the member. A failure returned
// here is kept by CreateElement and fails the whole level.
int CDocumentCreatorBase::CreateDimension(const TACTransformation& t, CACDimension& dimension, int layer,
                                          int16_t documentValue, const TACDrawAttributes& attributes,
                                          void* parent, bool measure)
{
    TACBoundingBox box;
    // Transformed points serve the box only. The hook gets the dimension unchanged together with
    // the transformation.
    for (const Point3DKX& point : dimension.points)
        box.Extend(Apply(t, point.x, point.y, point.z), 0.0);
    box.Extend(Apply(t, dimension.p1.x, dimension.p1.y, dimension.p1.z), 0.0);
    box.Extend(Apply(t, dimension.p2.x, dimension.p2.y, dimension.p2.z), 0.0);
    return CreateWithinClip(
        dimension, box, true, measure,
        [&] { return CreateDimensionElement(t, dimension, layer, documentValue, attributes, parent); });
}

int CDocumentCreatorBase::CreateImage(const TACTransformation& t, CACImage& image, int layer,
                                      int16_t documentValue, void* parent,
                                      std::vector<TTextureImageInfo>& textures)
{
    // All four corners are transformed, because under a rotation two opposite ones would not span
    // the whole box. An image of 4 by 2 at the origin, turned by 90 degrees, has across at (0, 4),
    // corner at (-2, 0) and opposite at (-2, 4).
    const Point3DKX origin = Apply(t, image.x, image.y);
    const Point3DKX corner = Apply(t, image.x, image.y + image.height);
    const Point3DKX across = Apply(t, image.x + image.width, image.y);
    const Point3DKX opposite = Apply(t, image.x + image.width, image.y + image.height);
    TACBoundingBox box;
    box.Extend(origin, 0.0).Extend(corner, 0.0).Extend(across, 0.0).Extend(opposite, 0.0);
    return CreateWithinClip(image, box, true, measureOnly,
                            [&]
                            {
                                TTextureImageInfo info;
                                // The middle of the diagonal stays the centre under rotation,
                                // mirroring and scaling. In the example above it is (-1, 2).
                                info.centerX = (origin.x + opposite.x) / 2.0;
                                info.centerY = (origin.y + opposite.y) / 2.0;
                                info.cornerX = corner.x;
                                info.cornerY = corner.y;
                                info.originX = origin.x;
                                info.originY = origin.y;
                                // Lengths of the transformed edges, so scaling is included: 4 and
                                // 2 in the example, with an angle of pi / 2 in radians.
                                info.width = std::hypot(across.x - origin.x, across.y - origin.y);
                                info.height = std::hypot(corner.x - origin.x, corner.y - origin.y);
                                info.angle = std::atan2(across.y - origin.y, across.x - origin.x);
                                info.imagePath = image.imagePath;
                                // Added before the host is called, so the entry stays even if the
                                // host then reports a failure. Cropped or merely measured images
                                // add none.
                                textures.push_back(info);
                                const Point3DKX centre{info.centerX, info.centerY, 0.0};
                                return CreateImageElement(centre, corner, info.width, info.height, info.angle,
                                                          image.imagePath, layer, documentValue, parent);
                            });
}

int CDocumentCreatorBase::CreateSpline(const TACTransformation& t, CACSpline& spline, int layer,
                                       int16_t documentValue, const TACDrawAttributes& attributes,
                                       void* parent)
{
    return CreateWithinClip(
        spline, GetTransformedSplineAABB(t, spline), true, measureOnly,
        [&] { return CreateSplineElement(t, spline, layer, documentValue, attributes, parent); });
}

int CDocumentCreatorBase::CreatePath(const TACTransformation& t, CACPath& path, int layer,
                                     int16_t documentValue, const TACDrawAttributes& attributes, void* parent)
{
    // Working out the box also sets insideClip on each subpath and records those outside, and as
    // an argument it is evaluated before the hook can run. This happens even if createPathElements
    // is false and the hook is skipped.
    return CreateWithinClip(path, GetTransformedPathAABB(*this, t, path), createPathElements, measureOnly,
                            [&]
                            { return CreatePathElement(t, path, layer, documentValue, attributes, parent); });
}

int CDocumentCreatorBase::CreatePolyline(const TACTransformation& t, CACPolyline& polyline, int layer,
                                         int16_t documentValue, const TACDrawAttributes& attributes,
                                         void* parent)
{
    return CreateWithinClip(polyline, GetTransformedAABB(*this, t, polyline), createPathElements, measureOnly,
                            [&]
                            {
                                return CreatePolylineElement(polyline.document, polyline.points, layer,
                                                             documentValue, attributes, parent);
                            });
}

int CDocumentCreatorBase::CreateHatch(const TACTransformation& t, CACHatch& hatch, int layer,
                                      int16_t documentValue, const TACDrawAttributes& attributes,
                                      void* parent)
{
    // A hatch is cropped by its boundary path. Without a boundary the box is empty, which counts
    // as outside as soon as there is a clip.
    return CreateWithinClip(
        hatch, GetTransformedHatchAABB(*this, t, hatch), createPathElements, measureOnly,
        [&] { return CreateHatchElement(t, hatch, layer, documentValue, attributes, parent); });
}

// Finds the box for paths, polylines, hatches and splines; other types get an empty one. The
// creator is needed for its clip box and its crop records, so for paths and hatches this is more
// than a plain query.
TACBoundingBox CDocumentCreatorBase::GetTransformedAABB(CDocumentCreatorBase& creator,
                                                        const TACTransformation& t,
                                                        CACDocumentElement& element)
{
    if (auto* path = dynamic_cast<CACPath*>(&element))
        return GetTransformedPathAABB(creator, t, *path);
    if (auto* polyline = dynamic_cast<CACPolyline*>(&element))
    {
        TACBoundingBox box;
        for (const Point3DKX& point : polyline->points)
            box.Extend(Apply(t, point.x, point.y, point.z), 0.0);
        return box;
    }
    if (auto* hatch = dynamic_cast<CACHatch*>(&element))
        return GetTransformedHatchAABB(creator, t, *hatch);
    if (auto* spline = dynamic_cast<CACSpline*>(&element))
        return GetTransformedSplineAABB(t, *spline);
    return TACBoundingBox();
}

TACBoundingBox CDocumentCreatorBase::GetTransformedSplineAABB(const TACTransformation& t, CACSpline& spline)
{
    TACBoundingBox box;
    for (const Point3DKX& point : spline.points)
        box.Extend(Apply(t, point.x, point.y, point.z), 0.0);
    return box;
}

TACBoundingBox CDocumentCreatorBase::GetTransformedHatchAABB(CDocumentCreatorBase& creator,
                                                             const TACTransformation& t, CACHatch& hatch)
{
    if (hatch.boundary == nullptr)
        return TACBoundingBox();
    return GetTransformedPathAABB(creator, t, *hatch.boundary);
}

// Tests every subpath against the clip, marks it and returns a box around those inside. If all are
// outside the box stays empty, and CreateWithinClip then records the whole path.
TACBoundingBox CDocumentCreatorBase::GetTransformedPathAABB(CDocumentCreatorBase& creator,
                                                            const TACTransformation& t, CACPath& path)
{
    TACBoundingBox pathBox;
    std::string outsideSubpaths;
    bool anyInside = false;
    for (size_t i = 0; i < path.subpaths.size(); ++i)
    {
        // Taken by reference because the result of the test is stored in the path itself. It is
        // overwritten each time the path is placed again, for example by another use of its block.
        TACSubpath& subpath = path.subpaths[i];
        TACBoundingBox box;
        for (const TACPathSegment& segment : subpath.segments)
        {
            // Close and empty segments have no end point of their own.
            if (segment.type > ACPathSegmentClose)
                box.Extend(Apply(t, segment.x, segment.y, segment.z), 0.0);
        }
        // Without a clip every subpath counts as inside, even one with no points. With a clip such
        // an empty subpath is outside.
        subpath.insideClip = IsEmpty(creator.clipBox) || (!IsEmpty(box) && !creator.IsOutsideClip(box));
        if (subpath.insideClip)
        {
            // Subpaths outside do not widen the box, so they do not count towards the size of the
            // created document.
            ExtendByBox(pathBox, box);
            anyInside = true;
        }
        else
        {
            // Each index is followed by a semicolon: with the first and third subpaths outside the
            // list reads "0;2;".
            outsideSubpaths += std::to_string(i) + ";";
        }
    }
    // A path wholly outside is recorded whole by its creator's crop test.
    if (!outsideSubpaths.empty() && anyInside)
        creator.RecordOutsideCrop(path, outsideSubpaths);
    return pathBox;
}

// Works on its own copy, so the element's text stays as it was. "45%%D" ends in a degree sign, and
// "%%P0.1" starts with a plus-minus sign.
std::wstring CDocumentCreatorBase::ReplaceTextCodes(std::wstring text)
{
    // Drawing codes first; then texts whose UTF-8 was read as Windows-1252 (once or twice)
    // get their characters back.
    static const std::pair<const wchar_t*, const wchar_t*> kReplacements[] = {
        {L"%%P", L"\u00B1"},
        {L"%%C", L"\u00D8"},
        {L"%%D", L"\u00B0"},
        {L"\u00C3\u00A2", L"\u2248"},
        {L"\u00C3\u201A\u00C2\u00B2", L"\u00B2"},
        {L"\u00C3\u201A\u00C2\u00B3", L"\u00B3"},
        {L"\u00C3\u017D\u00C2\u201D", L"\u0394"},
    };
    // The table is applied from top to bottom, each entry to the result of the ones before it.
    for (const auto& [find, replacement] : kReplacements)
        CUtils::ReplaceAllSubstrings(text, find, replacement);
    return text;
}

int CCommonDocumentProcessor::CreateDocument(const CACDocument& document, std::string& name, double scale,
                                             TACTransformation& transformation, bool measureOnly,
                                             bool createPathElements, double& maxTextHeight,
                                             std::vector<TTextureImageInfo>& textures,
                                             MKXProgressListener& progress, int hostValue,
                                             TACBoundingBox clip)
{
    // Passes everything on unchanged. The host value has no effect, as CreateDocumentInternal
    // leaves that parameter unnamed.
    return CreateDocumentInternal(document, name, scale, transformation, measureOnly, createPathElements,
                                  maxTextHeight, textures, progress, hostValue, clip);
}
