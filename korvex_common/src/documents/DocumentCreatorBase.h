#pragma once
// Turns a drawing (CACDocument) into host elements. CDocumentCreatorBase walks the
// drawing in order, keeps its groups, draw attributes and transformations, crops every
// element against a clip box, measures what it creates and calls one hook per element
// kind; hosts derive their creators from it. CCommonDocumentProcessor is the library's
// own creator whose hooks do nothing: it measures drawings and finds the nodes that lie
// outside a clip box, for cropped copies.

#include "KXExport.h"
#include "documents/ACDrawingTypes.h"
#include "documents/CACDocument.h"
#include "documents/XMLParser.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

class MKXProgressListener;

// One created image, in drawing units after transformation.
struct KX_EXPORT TTextureImageInfo
{
    double centerX = 0.0;
    double centerY = 0.0;
    double cornerX = 0.0; // the corner at (x, y + height)
    double cornerY = 0.0;
    double originX = 0.0; // the corner at (x, y)
    double originY = 0.0;
    double width = 0.0;
    double height = 0.0;
    double angle = 0.0; // radians, direction of the width edge
    std::wstring imagePath;
};

class KX_EXPORT CDocumentCreatorBase
{
public:
    // A use nested deeper than this is skipped: blocks may use blocks, and a drawing must
    // not be able to exhaust the stack.
    static constexpr int kMaxUseDepth = 64;
    // Elements that uses of one document may expand, all uses together: blocks that use
    // other blocks several times multiply, and a small drawing must not expand for ever.
    static constexpr size_t kDefaultMaxUseElements = 10000000;
    // Crop tests allow this much (drawing units after transformation).
    static constexpr double kCropMargin = 1e-5;

    // Releases a handle that a subclass stored (a device context, a font).
    using HandleRelease = std::function<void(void*)>;

    CDocumentCreatorBase();
    // Releases the cached fonts, then the device context, each handle once.
    virtual ~CDocumentCreatorBase();
    CDocumentCreatorBase(const CDocumentCreatorBase&) = delete;
    CDocumentCreatorBase& operator=(const CDocumentCreatorBase&) = delete;

    // Hosts create the document here, normally through CreateDocumentInternal. The int is
    // the host's own.
    virtual int CreateDocument(const CACDocument& document, std::string& name, double scale,
                               TACTransformation& transformation, bool measureOnly, bool createPathElements,
                               double& maxTextHeight, std::vector<TTextureImageInfo>& textures,
                               MKXProgressListener& progress, int hostValue, TACBoundingBox clip) = 0;
    // The hosts' own; never called here.
    virtual int HostOperation2() = 0;
    // (scale·(x + offsetX) − px, scale·(y + offsetY) − py), p the project base point.
    virtual TACTransformation PrepareBaseTransformation(double scale, double offsetX, double offsetY);
    // Returns the document value handed to every element hook.
    virtual int16_t BeginDocument(const CACDocument& document, std::string& name, double scale) = 0;
    virtual double GetTextSizeFactor() = 0;

    // Element hooks: 0 on success, a host error code otherwise. The int is the current
    // layer number, the int16 the document value, the last argument the parent handle.
    virtual int CreateHatchElement(const TACTransformation& transformation, CACHatch& hatch, int layer,
                                   int16_t documentValue, const TACDrawAttributes& attributes,
                                   void* parent) = 0;
    // Returns the layer number for a group's name (below 1: keep the current layer).
    virtual int CreateGroupLayer(std::wstring name, std::wstring displayName) = 0;
    virtual int CreatePathElement(const TACTransformation& transformation, CACPath& path, int layer,
                                  int16_t documentValue, const TACDrawAttributes& attributes,
                                  void* parent) = 0;
    virtual int CreateSplineElement(const TACTransformation& transformation, CACSpline& spline, int layer,
                                    int16_t documentValue, const TACDrawAttributes& attributes,
                                    void* parent) = 0;
    virtual int16_t GetLineType(std::wstring name, TACLineTypeDefinition* definition, double lineTypeScale,
                                double lineWeight) = 0;
    virtual int CreateLineElement(const Point3DKX& start, const Point3DKX& end, int layer,
                                  int16_t documentValue, const TACDrawAttributes& attributes,
                                  void* parent) = 0;
    // The points as read, not transformed.
    virtual int CreatePolylineElement(CACDocument* document, std::vector<Point3DKX> points, int layer,
                                      int16_t documentValue, const TACDrawAttributes& attributes,
                                      void* parent) = 0;
    // Angles in degrees, counter-clockwise from start to end as drawn: the stored angles
    // turned with the transformation, their ends swapped under a mirror.
    virtual int CreateArcElement(const Point3DKX& centre, double radius, double startAngle, double endAngle,
                                 double ratio, int layer, int16_t documentValue,
                                 const TACDrawAttributes& attributes, void* parent) = 0;
    virtual int CreateCircleElement(const Point3DKX& centre, double radius, double startAngle, double ratio,
                                    int layer, int16_t documentValue, const TACDrawAttributes& attributes,
                                    void* parent) = 0;
    // angle in radians; scale is the transformation's scale (the square root of the
    // absolute determinant: unchanged by rotations and mirrors).
    virtual int CreateTextElement(CACText& element, std::wstring text, const Point3DKX& position,
                                  double height, const TACTransformation& transformation, double scale,
                                  double angle, int layer, int16_t documentValue,
                                  const TACDrawAttributes& attributes, void* parent) = 0;
    virtual int CreateMultiLeaderElement(CACMultiLeader& element, std::wstring text,
                                         const Point3DKX& position, double height,
                                         const TACTransformation& transformation, double scale, double angle,
                                         int layer, int16_t documentValue,
                                         const TACDrawAttributes& attributes, void* parent) = 0;
    virtual int CreateImageElement(const Point3DKX& centre, const Point3DKX& corner, double width,
                                   double height, double angle, const std::wstring& imagePath, int layer,
                                   int16_t documentValue, void* parent) = 0;
    // The parent handle of one level's elements.
    virtual void* GetElementsParent(std::vector<void*>& groups) = 0;
    virtual void FinishGroup(void* group) = 0;
    // Called at every group start; may change the parent for the rest of the level.
    virtual void NewGroupForAllplan(std::vector<void*>& groups, void*& parent);
    virtual int CreateGroups(std::vector<void*>& groups, MKXProgressListener& progress) = 0;
    virtual int CreateDimensionElement(const TACTransformation& transformation, CACDimension& dimension,
                                       int layer, int16_t documentValue, const TACDrawAttributes& attributes,
                                       void* parent) = 0;
    virtual void ApplyElementAttributes(int unused, CACDocumentElement& element,
                                        TACDrawAttributes& attributes) = 0;

    // The box of the document as it would be created with this clip; the box of earlier
    // creations is left as it was.
    TACBoundingBox GetDocumentAABB(const CACDocument& document, double scale,
                                   TACTransformation& transformation, double& maxTextHeight,
                                   TACBoundingBox clip);
    // The union of everything created or measured by this creator.
    const TACBoundingBox& GetCreatedDocumentAABB() const { return createdDocumentAABB; }
    std::vector<void*>& GetElementsGroupVector() { return elementsGroupVector; }
    // The nodes (or subpaths) of the last document that lie outside its clip box, each
    // node once, for CDocumentXMLParser::SaveCopyWithoutNodes.
    std::vector<TXMLRemoveInfo>& GetXMLNodesOutsideCrop() { return xmlNodesOutsideCrop; }

    // One element each: 0, or the hook's error. Outside the clip box nothing is called.
    int CreateArc(const TACTransformation& transformation, CACArc& arc, int layer, int16_t documentValue,
                  const TACDrawAttributes& attributes, void* parent);
    int CreateCircle(const TACTransformation& transformation, CACCircle& circle, int layer,
                     int16_t documentValue, const TACDrawAttributes& attributes, void* parent);
    int CreateLine(const TACTransformation& transformation, CACLine& line, int layer, int16_t documentValue,
                   const TACDrawAttributes& attributes, void* parent);
    int CreateText(const TACTransformation& transformation, CACText& text, int layer, int16_t documentValue,
                   const TACDrawAttributes& attributes, void* parent);
    int CreateDimension(const TACTransformation& transformation, CACDimension& dimension, int layer,
                        int16_t documentValue, const TACDrawAttributes& attributes, void* parent,
                        bool measureOnly);
    int CreateMultileader(const TACTransformation& transformation, CACMultiLeader& leader, int layer,
                          int16_t documentValue, const TACDrawAttributes& attributes, void* parent,
                          bool measureOnly);
    int CreateImage(const TACTransformation& transformation, CACImage& image, int layer,
                    int16_t documentValue, void* parent, std::vector<TTextureImageInfo>& textures);

    // Boxes after transformation (z as stored). The path's box holds only the subpaths
    // inside the creator's clip box; the others are marked and recorded.
    static TACBoundingBox GetTransformedAABB(CDocumentCreatorBase& creator,
                                             const TACTransformation& transformation,
                                             CACDocumentElement& element);
    static TACBoundingBox GetTransformedPathAABB(CDocumentCreatorBase& creator,
                                                 const TACTransformation& transformation, CACPath& path);
    static TACBoundingBox GetTransformedHatchAABB(CDocumentCreatorBase& creator,
                                                  const TACTransformation& transformation, CACHatch& hatch);
    static TACBoundingBox GetTransformedSplineAABB(const TACTransformation& transformation,
                                                   CACSpline& spline);

    // Drawing codes and doubly decoded characters of drawing texts: "%%P" ±, "%%C" Ø,
    // "%%D" °, and the Windows-1252 readings of UTF-8 ≈, ², ³, Δ.
    static std::wstring ReplaceTextCodes(std::wstring text);

protected:
    // Creates the document through the hooks: 0, the non-zero result of CreateGroups, or
    // 1 when element creation failed or was cancelled.
    int CreateDocumentInternal(const CACDocument& document, std::string& name, double scale,
                               TACTransformation& transformation, bool measureOnly, bool createPathElements,
                               double& maxTextHeight, std::vector<TTextureImageInfo>& textures,
                               MKXProgressListener& progress, int hostValue, TACBoundingBox clip);

    bool IsMeasureOnly() const { return measureOnly; }
    // Uses that would expand more elements in one document are skipped and logged.
    void SetMaxUseElements(size_t limit) { maxUseElements = limit; }
    bool IsCreatingPathElements() const { return createPathElements; }

    // The device context; released once with release when replaced or at destruction.
    void SetScreenDC(void* handle, HandleRelease release);
    void* GetScreenDC() const { return screenDC.get(); }
    // A font for a text; one already cached for it is released first.
    void CacheFont(const std::wstring& text, void* handle, HandleRelease release);
    // Null when none is cached for the text.
    void* GetCachedFont(const std::wstring& text) const;

private:
    struct Level;
    using Handle = std::unique_ptr<void, HandleRelease>;

    bool CreateElements(const std::vector<CACDocumentElement*>& elements,
                        const std::map<std::string, CACBlock*>& blocks, const TACTransformation& base,
                        TACDrawAttributes& given, std::vector<TACDrawAttributes>& attributeStack,
                        int16_t& documentValue, int& layer, std::vector<void*>& groups, double& maxTextHeight,
                        std::vector<TTextureImageInfo>& textures, MKXProgressListener& progress,
                        const TACBoundingBox& clip, int depth);
    int CreateElement(Level& level, CACDocumentElement& element, const TACTransformation& transformation);
    void BeginGroup(Level& level, const CACGroup& group);
    void EndGroup(Level& level);
    void ApplyLineType(CACDocumentElement& element, TACDrawAttributes& attributes);
    bool CreateUse(Level& level, CACUse& use, const TACTransformation& transformation);
    int CreateHatch(const TACTransformation& transformation, CACHatch& hatch, int layer,
                    int16_t documentValue, const TACDrawAttributes& attributes, void* parent);
    int CreatePath(const TACTransformation& transformation, CACPath& path, int layer, int16_t documentValue,
                   const TACDrawAttributes& attributes, void* parent);
    int CreatePolyline(const TACTransformation& transformation, CACPolyline& polyline, int layer,
                       int16_t documentValue, const TACDrawAttributes& attributes, void* parent);
    int CreateSpline(const TACTransformation& transformation, CACSpline& spline, int layer,
                     int16_t documentValue, const TACDrawAttributes& attributes, void* parent);

    // Records the element when box lies outside the clip box; otherwise calls hook (when
    // callHook) and adds box to the created box unless the hook failed. Measuring only
    // adds the box.
    template <typename Hook>
    int CreateWithinClip(CACDocumentElement& element, const TACBoundingBox& box, bool callHook, bool measure,
                         Hook hook);
    bool IsOutsideClip(const TACBoundingBox& box) const;
    void RecordOutsideCrop(CACDocumentElement& element, const std::string& subpaths = std::string());
    void AddToCreatedBox(const TACBoundingBox& box);

    Handle screenDC;
    std::unordered_map<std::wstring, Handle> fontCache;
    TACBoundingBox createdDocumentAABB;
    TACBoundingBox clipBox;
    bool measureOnly = false;
    bool createPathElements = false;
    bool insideUse = false;
    std::vector<void*> elementsGroupVector;
    std::vector<TXMLRemoveInfo> xmlNodesOutsideCrop;
    std::unordered_set<const TiXmlNode*> recordedNodes;
    std::unordered_set<const CACDocumentElement*> useRecordedElements;
    // Blocks being expanded, innermost last: a block met again would expand for ever.
    std::vector<const CACBlock*> blocksInUse;
    size_t maxUseElements = kDefaultMaxUseElements;
    // Elements expanded by the uses of the current document.
    size_t useElements = 0;
};

// The library's creator: its hooks create nothing, so a run measures a drawing and finds
// what lies outside its clip box.
class KX_EXPORT CCommonDocumentProcessor : public CDocumentCreatorBase
{
public:
    CCommonDocumentProcessor() = default;
    ~CCommonDocumentProcessor() override = default;

    int CreateDocument(const CACDocument& document, std::string& name, double scale,
                       TACTransformation& transformation, bool measureOnly, bool createPathElements,
                       double& maxTextHeight, std::vector<TTextureImageInfo>& textures,
                       MKXProgressListener& progress, int hostValue, TACBoundingBox clip) override;
    int HostOperation2() override { return 0; }
    int16_t BeginDocument(const CACDocument&, std::string&, double) override { return 0; }
    double GetTextSizeFactor() override { return 0.0; }
    int CreateHatchElement(const TACTransformation&, CACHatch&, int, int16_t, const TACDrawAttributes&,
                           void*) override
    {
        return 0;
    }
    int CreateGroupLayer(std::wstring, std::wstring) override { return 0; }
    int CreatePathElement(const TACTransformation&, CACPath&, int, int16_t, const TACDrawAttributes&,
                          void*) override
    {
        return 0;
    }
    int CreateSplineElement(const TACTransformation&, CACSpline&, int, int16_t, const TACDrawAttributes&,
                            void*) override
    {
        return 0;
    }
    int16_t GetLineType(std::wstring, TACLineTypeDefinition*, double, double) override { return 0; }
    int CreateLineElement(const Point3DKX&, const Point3DKX&, int, int16_t, const TACDrawAttributes&,
                          void*) override
    {
        return 0;
    }
    int CreatePolylineElement(CACDocument*, std::vector<Point3DKX>, int, int16_t, const TACDrawAttributes&,
                              void*) override
    {
        return 0;
    }
    int CreateArcElement(const Point3DKX&, double, double, double, double, int, int16_t,
                         const TACDrawAttributes&, void*) override
    {
        return 0;
    }
    int CreateCircleElement(const Point3DKX&, double, double, double, int, int16_t, const TACDrawAttributes&,
                            void*) override
    {
        return 0;
    }
    int CreateTextElement(CACText&, std::wstring, const Point3DKX&, double, const TACTransformation&, double,
                          double, int, int16_t, const TACDrawAttributes&, void*) override
    {
        return 0;
    }
    int CreateMultiLeaderElement(CACMultiLeader&, std::wstring, const Point3DKX&, double,
                                 const TACTransformation&, double, double, int, int16_t,
                                 const TACDrawAttributes&, void*) override
    {
        return 0;
    }
    int CreateImageElement(const Point3DKX&, const Point3DKX&, double, double, double, const std::wstring&,
                           int, int16_t, void*) override
    {
        return 0;
    }
    void* GetElementsParent(std::vector<void*>&) override { return nullptr; }
    void FinishGroup(void*) override {}
    int CreateGroups(std::vector<void*>&, MKXProgressListener&) override { return 0; }
    int CreateDimensionElement(const TACTransformation&, CACDimension&, int, int16_t,
                               const TACDrawAttributes&, void*) override
    {
        return 0;
    }
    void ApplyElementAttributes(int, CACDocumentElement&, TACDrawAttributes&) override {}
    // The hosts' own; never called here.
    virtual int ProcessorOperation24() { return 0; }
};
