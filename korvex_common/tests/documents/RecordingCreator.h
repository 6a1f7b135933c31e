/*
 * Stands in for a host when a drawing document is converted. Create starts a run, CreateDocument
 * hands it to CreateDocumentInternal of the base class, and the hooks reached from there go
 * through Record, which appends a HookCall to calls and looks up the answer in results. A test
 * sets results and the answer fields before the run and reads calls afterwards, directly or
 * through Calls and ElementHooks. The log is not emptied between runs, so a second run on the same
 * creator adds to the first. Clip and CancellingListener supply arguments for Create.
 */
#pragma once
// A document creator that logs every hook call with its arguments, answers with results
// a test chooses, and lets tests reach the handle store of the base class.

#include "documents/DocumentCreatorBase.h"
#include "ui/MKXProgressListener.h"

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace DrawingTest
{
struct HookCall
{
    // The short name given to Record, such as "Line" for CreateLineElement. The same name is the
    // key into results.
    std::string hook;
    std::string arguments; // the hook's own arguments, printed
    // Stays default constructed for hooks that pass no point to Record. That includes Polyline,
    // which logs only the number of its points.
    Point3DKX point;       // the first point argument, if any
    int layer = 0;
    // A copy taken at the time of the call, so later changes to the caller's attributes do not
    // reach the log.
    TACDrawAttributes attributes;
    // Holds the drawn text for Text and MultiLeader, the name for GroupLayer and GetLineType, and
    // the path for Image.
    std::wstring text;
};

class RecordingCreator : public CDocumentCreatorBase
{
public:
    int CreateDocument(const CACDocument& document, std::string& name, double scale,
                       TACTransformation& transformation, bool measureOnly, bool createPathElements,
                       double& maxTextHeight, std::vector<TTextureImageInfo>& textures,
                       MKXProgressListener& progress, int hostValue, TACBoundingBox clip) override
    {
        // Logged before the base class starts, so this entry stands ahead of those of the hooks
        // called during the run. The flags print as 1 or 0, for example "0 1" for a full run with
        // path elements.
        Record("CreateDocument", Print(measureOnly, createPathElements));
        return CreateDocumentInternal(document, name, scale, transformation, measureOnly, createPathElements,
                                      maxTextHeight, textures, progress, hostValue, clip);
    }
    int HostOperation2() override { return Record("HostOperation2"); }
    int16_t BeginDocument(const CACDocument&, std::string& name, double scale) override
    {
        Record("BeginDocument", Print(name, scale));
        // The answer comes from the field, so an entry for "BeginDocument" in results has no
        // effect. GetLineType, CreateGroupLayer and CreateGroups work the same way with their own
        // fields.
        return documentValue;
    }
    // Leaves no entry in calls, so tests that count or order the calls do not see it.
    double GetTextSizeFactor() override { return textSizeFactor; }
    int CreateHatchElement(const TACTransformation&, CACHatch&, int layer, int16_t value,
                           const TACDrawAttributes& attributes, void*) override
    {
        return Record("Hatch", Print(value), {}, layer, &attributes);
    }
    int CreateGroupLayer(std::wstring name, std::wstring) override
    {
        Record("GroupLayer", "", {}, 0, nullptr, name);
        return groupLayer;
    }
    int CreatePathElement(const TACTransformation&, CACPath&, int layer, int16_t value,
                          const TACDrawAttributes& attributes, void*) override
    {
        return Record("Path", Print(value), {}, layer, &attributes);
    }
    int CreateSplineElement(const TACTransformation&, CACSpline&, int layer, int16_t value,
                            const TACDrawAttributes& attributes, void*) override
    {
        return Record("Spline", Print(value), {}, layer, &attributes);
    }
    int16_t GetLineType(std::wstring name, TACLineTypeDefinition*, double scale, double weight) override
    {
        Record("GetLineType", Print(scale, weight), {}, 0, nullptr, name);
        return lineTypeAnswer;
    }
    int CreateLineElement(const Point3DKX& start, const Point3DKX& end, int layer, int16_t value,
                          const TACDrawAttributes& attributes, void*) override
    {
        return Record("Line", Print(end.x, end.y, value), start, layer, &attributes);
    }
    int CreatePolylineElement(CACDocument*, std::vector<Point3DKX> points, int layer, int16_t value,
                              const TACDrawAttributes& attributes, void*) override
    {
        // Only the size is printed: three points with value 7 give "3 7".
        return Record("Polyline", Print(points.size(), value), {}, layer, &attributes);
    }
    int CreateArcElement(const Point3DKX& centre, double radius, double start, double end, double ratio,
                         int layer, int16_t, const TACDrawAttributes& attributes, void*) override
    {
        // The int16_t argument is left out of the log here, as it is for Text, MultiLeader and
        // Image, whereas Line and Circle print theirs last.
        return Record("Arc", Print(radius, start, end, ratio), centre, layer, &attributes);
    }
    int CreateCircleElement(const Point3DKX& centre, double radius, double start, double ratio, int layer,
                            int16_t value, const TACDrawAttributes& attributes, void*) override
    {
        return Record("Circle", Print(radius, start, ratio, value), centre, layer, &attributes);
    }
    int CreateTextElement(CACText&, std::wstring text, const Point3DKX& position, double height,
                          const TACTransformation&, double scale, double angle, int layer, int16_t,
                          const TACDrawAttributes& attributes, void*) override
    {
        return Record("Text", Print(height, scale, angle), position, layer, &attributes, text);
    }
    int CreateMultiLeaderElement(CACMultiLeader&, std::wstring text, const Point3DKX& position, double height,
                                 const TACTransformation&, double scale, double angle, int layer, int16_t,
                                 const TACDrawAttributes& attributes, void*) override
    {
        return Record("MultiLeader", Print(height, scale, angle), position, layer, &attributes, text);
    }
    int CreateImageElement(const Point3DKX& centre, const Point3DKX& corner, double width, double height,
                           double angle, const std::wstring& path, int layer, int16_t, void*) override
    {
        // The centre goes into the point field and the corner leads the printed arguments. This
        // hook receives no attributes, so the entry keeps default ones.
        return Record("Image", Print(corner.x, corner.y, width, height, angle), centre, layer, nullptr, path);
    }
    // Like a host, makes one group for the document's elements.
    void* GetElementsParent(std::vector<void*>& groups) override
    {
        // The size is logged before a group is added: a first call with an empty vector logs "0",
        // the next one with that same vector logs "1".
        Record("GetElementsParent", Print(groups.size()));
        if (groups.empty())
            groups.push_back(&groupHandle);
        // Gives back whatever group stands first, which is the creator's own handle only if the
        // vector came in empty or already began with it.
        return groups.front();
    }
    // Handles differ from run to run as addresses, so the log says only whether the group is the
    // creator's own: "1" if it is, "0" if not.
    void FinishGroup(void* group) override { Record("FinishGroup", Print(group == &groupHandle)); }
    void NewGroupForAllplan(std::vector<void*>&, void*&) override { Record("NewGroupForAllplan"); }
    int CreateGroups(std::vector<void*>& groups, MKXProgressListener&) override
    {
        Record("CreateGroups", Print(groups.size()));
        return groupsResult;
    }
    int CreateDimensionElement(const TACTransformation&, CACDimension&, int layer, int16_t value,
                               const TACDrawAttributes& attributes, void*) override
    {
        return Record("Dimension", Print(value), {}, layer, &attributes);
    }
    void ApplyElementAttributes(int unused, CACDocumentElement&, TACDrawAttributes& attributes) override
    {
        // Logs the attributes as they arrive and leaves them unchanged, although the reference
        // would allow edits.
        Record("ApplyElementAttributes", Print(unused), {}, 0, &attributes);
    }

    using CDocumentCreatorBase::CacheFont;
    using CDocumentCreatorBase::GetCachedFont;
    using CDocumentCreatorBase::GetScreenDC;
    using CDocumentCreatorBase::SetMaxUseElements;
    using CDocumentCreatorBase::SetScreenDC;

    // Runs the document as hosts do, with the creator's own settings.
    int Create(const CACDocument& document, const TACBoundingBox& clip, bool pathElements = true,
               MKXProgressListener* listener = nullptr, double scale = 1.0)
    {
        std::string name = "plan";
        TACTransformation identity;
        CKXDummyProgressListener dummy;
        // Only the textures are reset for a new run. The calls and maxTextHeight carry over, so
        // use a fresh creator where a test needs them to start clean.
        textures.clear();
        return CreateDocument(document, name, scale, identity, false, pathElements, maxTextHeight, textures,
                              listener ? *listener : dummy, 0, clip);
    }

    // The pointers lead into calls and dangle once another hook is recorded and the vector grows,
    // so fetch them again after each run.
    std::vector<const HookCall*> Calls(const std::string& hook) const
    {
        std::vector<const HookCall*> found;
        for (const HookCall& call : calls)
        {
            if (call.hook == hook)
                found.push_back(&call);
        }
        return found;
    }
    // The hooks that create elements, in call order.
    std::vector<std::string> ElementHooks() const
    {
        static const char* const kElementHooks[] = {"Hatch",       "Path",  "Spline",   "Line",
                                                    "Polyline",    "Arc",   "Circle",   "Text",
                                                    "MultiLeader", "Image", "Dimension"};
        std::vector<std::string> found;
        for (const HookCall& call : calls)
        {
            for (const char* hook : kElementHooks)
            {
                // The names in the table are distinct, so a call is added at most once. A new
                // element hook has to be entered there under its Record name, or it is silently
                // left out.
                if (call.hook == hook)
                    found.push_back(call.hook);
            }
        }
        return found;
    }

    std::vector<HookCall> calls;
    // Hook name to the result it answers (0 when absent).
    std::map<std::string, int> results;
    int16_t documentValue = 42;
    int16_t lineTypeAnswer = 5;
    int groupLayer = 0;
    int groupsResult = 0;
    double textSizeFactor = 1000.0;
    double maxTextHeight = 0.0;
    std::vector<TTextureImageInfo> textures;
    // Only its address matters, as a non-null group handle; the value is not read.
    int groupHandle = 0;

private:
    // Writes each value followed by a space, then drops the last space, so Print(2.5, 0.0, 1)
    // gives "2.5 0 1". Doubles keep the stream's default six significant digits: 1234567.0 becomes
    // "1.23457e+06", and expected strings must be written that way.
    template <typename... Values> static std::string Print(const Values&... values)
    {
        std::ostringstream out;
        ((out << values << ' '), ...);
        std::string text = out.str();
        if (!text.empty())
            text.pop_back();
        return text;
    }

    int Record(const std::string& hook, const std::string& arguments = {}, const Point3DKX& point = {},
               int layer = 0, const TACDrawAttributes* attributes = nullptr, const std::wstring& text = {})
    {
        // The initialiser is positional, so its order must follow the order of the fields in
        // HookCall.
        HookCall call{hook, arguments, point, layer, attributes ? *attributes : TACDrawAttributes(), text};
        calls.push_back(call);
        // Searched with find rather than operator[], which would add an entry for each hook asked
        // about.
        const auto found = results.find(hook);
        return found == results.end() ? 0 : found->second;
    }
};

// A clip box in drawing coordinates, without a z range.
inline TACBoundingBox Clip(double minX, double minY, double maxX, double maxY)
{
    TACBoundingBox box;
    box.min.x = minX;
    box.min.y = minY;
    box.max.x = maxX;
    box.max.y = maxY;
    return box;
}

// Answers true to the first calls, then asks to cancel.
class CancellingListener : public MKXProgressListener
{
public:
    explicit CancellingListener(int allowed) : m_allowed(allowed) {}
    // The count is tested before it is lowered: with 2 allowed the answers are true, true, false.
    // With 0 the very first call asks to cancel.
    bool SetProgressValue(double, double, double) override { return m_allowed-- > 0; }
    double GetCurrentProgressPercentage() const override { return 0.0; }

private:
    int m_allowed;
};
} // namespace DrawingTest
