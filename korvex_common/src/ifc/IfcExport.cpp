/*
 * Adds the host's quantities, properties and user data to an IFC file that already holds the
 * elements, and collects the layer quantities for a separate table of materials. DecorateStepFile
 * goes through the element categories in turn, matches each listed id to an entity by its Tag,
 * fetches the element from its handler and hangs record sets on that entity; the materials follow
 * at the end. Names and user data obtained from the host are cached in the object, as are the
 * report rows. The decoration must therefore run before WriteQuantitiesReport on the same object,
 * which turns those rows and cached names into text. A KXException from one element's work ends
 * that element only, while one from the progress listener ends the whole run.
 */
#include "ifc/IfcExport.h"

#include "Addon/AttributeHandlerBase.h"
#include "Addon/ElementHandlerBase.h"
#include "CKXLogger.h"
#include "CUtils.h"
#include "Exceptions.h"
#include "model/KorvexUserData.h"
#include "model/TElementInfo.h"
#include "streams/FileStreams.h"
#include "streams/OutputStream.h"
#include "text/CNumbers.h"
#include "ui/MKXProgressListener.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <utility>

namespace
{
// The entity type a record set is created as: measured values go into the first, named properties
// into the second.
constexpr char kElementQuantity[] = "IFCELEMENTQUANTITY";
constexpr char kPropertySet[] = "IFCPROPERTYSET";
// What the host is asked to fill of each element: attributes, quantities, user data
// and IFC data.
constexpr int kElementFlags = IElementHandler::FlagAttributes | IElementHandler::FlagQuantities |
                              IElementHandler::FlagUserData | IElementHandler::FlagIfc;
// The categories of elements decorated, walls to objects; progress runs over them.
constexpr int kCategoryCount = 12;
// An entity's Tag (the host's element id) is its eighth argument.
constexpr size_t kTagArgumentCount = 8;

// The progress of one decoration over the categories.
class Progress
{
public:
    explicit Progress(MKXProgressListener* listener) : m_listener(listener) {}

    // The position counts from 1, and each category fills one twelfth: element 5 of 10 after two
    // finished categories reports (0.5 + 2) / 12, about 0.21. The count is a divisor and must not
    // be 0, which holds because the calls come from loops over the listed ids.
    void Element(size_t position, size_t count)
    {
        Report((static_cast<double>(position) / static_cast<double>(count) + m_finished) / kCategoryCount);
    }
    // After the last category nothing is reported.
    void CategoryFinished()
    {
        // The counter is raised before the test, so the first finished category reports 1/12 and
        // the twelfth reports nothing.
        if (++m_finished < kCategoryCount)
            Report(static_cast<double>(m_finished) / kCategoryCount);
    }

private:
    void Report(double value)
    {
        // A listener stops the export by returning false. The exception has to be thrown outside
        // the guards around single elements, or it would end just one of them.
        if (m_listener != nullptr && !m_listener->SetProgressValue(value, 1.0, 0.0))
            throw KXException(StepFile::kAbortedCode, "Aborted");
    }

    MKXProgressListener* m_listener;
    int m_finished = 0;
};

// Finds the entities of the elements the host lists, and counts those it cannot find and
// why, so that elements decorated with nothing are told in one log line.
class TaggedEntities
{
public:
    explicit TaggedEntities(IfcStepFile& file) : m_file(file) {}

    // The id of the entity tagged with the host's element id; 0 when there is none.
    int64_t Find(const std::string& id)
    {
        // Counts each lookup, found or not, as the total that the log line sets the skipped ones
        // against.
        ++m_listed;
        const StepRecord* record = m_file.FindRecordByTag(id);
        // A record with fewer than eight arguments has no room for a Tag, so it is treated as not
        // found.
        if (record != nullptr && record->GetArgumentCount() >= kTagArgumentCount)
            return record->GetId();
        // The conditional picks the counter to raise: an id that could be a Tag counts as
        // untagged, any other as untaggable. The 0 tells the caller to skip the element.
        ++(StepFile::IsTagText(id) ? m_untagged : m_untaggable);
        return 0;
    }

    void LogSkipped() const
    {
        // Silent when each listed element was found.
        if (m_untagged + m_untaggable == 0)
            return;
        KX_LOG_INFO("IFC export decoration: {0} of {1} listed elements skipped: {2} whose id no entity of the "
                    "file has as its Tag (a Tag that is unset, or neither an integer nor a 36-character id, "
                    "is not looked up), {3} whose id is neither an integer nor a 36-character id",
                    m_untagged + m_untaggable, m_listed, m_untagged, m_untaggable);
    }

private:
    IfcStepFile& m_file;
    size_t m_listed = 0;
    size_t m_untagged = 0;   // no entity has the id as its Tag
    size_t m_untaggable = 0; // the id can be no Tag the file is looked up by
};

// The one place where base quantity sets are created, so they share one name and method. Each call
// adds a new set; the caller fills it and then ties it to the element with AssignToRef.
IfcStepFile::IfcRecordSet BaseQuantities(IfcStepFile& file)
{
    return file.AddRecordSet(kElementQuantity, IfcExport::BaseQuantitiesName,
                             IfcExport::BaseQuantitiesMethod);
}

// Length, height and thickness are written with their largest values, so a wall of varying height
// shows its highest. The single area serves as both the gross and the net footprint.
void ExportWallQuantities(const TWallQuantities& quantities, IfcStepFile& file, int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = BaseQuantities(file);
    set.AddQuantityLength(L"Length", quantities.length.max);
    set.AddQuantityLength(L"Height", quantities.height.max);
    set.AddQuantityLength(L"Width", quantities.thickness.max);
    set.AddQuantityArea(L"GrossFootprintArea", quantities.area);
    set.AddQuantityArea(L"NetFootprintArea", quantities.area);
    set.AddQuantityVolume(L"GrossVolume", quantities.volume.gross);
    set.AddQuantityVolume(L"NetVolume", quantities.volume.net);
    set.AssignToRef(recordId);
}

void ExportSkylightQuantities(const TSkylightQuantities& quantities, IfcStepFile& file, int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = BaseQuantities(file);
    set.AddQuantityLength(L"W/D Nominal Head Height", quantities.header_height);
    set.AddQuantityLength(L"W/D Nominal Sill Height", quantities.sill_height);
    set.AddQuantityLength(L"W/D Opening Height", quantities.height);
    set.AddQuantityLength(L"W/D Opening Width", quantities.width);
    set.AddQuantityVolume(L"Net Volume", quantities.volume);
    set.AddQuantityArea(L"Surface Area", quantities.surface);
    set.AssignToRef(recordId);
}

void ExportBeamQuantities(const TBeamQuantities& quantities, IfcStepFile& file, int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = BaseQuantities(file);
    set.AddQuantityVolume(L"GrossVolume", quantities.volume.gross);
    set.AddQuantityVolume(L"NetVolume", quantities.volume.net);
    set.AddQuantityLength(L"Length", quantities.length.max);
    // The whole outer surface, added up from the four long sides and the ends.
    set.AddQuantityArea(L"Surface Area", quantities.bottom + quantities.top + quantities.left +
                                             quantities.right + quantities.ends);
    set.AssignToRef(recordId);
}

void ExportColumnQuantities(const TColumnQuantities& quantities, IfcStepFile& file, int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = BaseQuantities(file);
    set.AddQuantityArea(L"Area", quantities.area);
    set.AddQuantityLength(L"Height", quantities.height);
    set.AssignToRef(recordId);
}

// To be asked before the pointer is dereferenced; it also keeps an object without parameters from
// getting an empty property set.
bool HasParameters(const TParametersStorage* parameters)
{
    return parameters != nullptr && !parameters->records.empty();
}

// A text cell of the report: the text in double quotes, each quote in it doubled.
std::string QuotedCell(const std::string& text)
{
    // A text such as 5" pipe becomes "5"" pipe", the form in which a table reader takes the inner
    // quote as text.
    std::string cell = "\"";
    for (const char c : text)
    {
        cell += c;
        if (c == '"')
            cell += '"';
    }
    return cell + "\"";
}

// Fixed notation with six decimals.
std::string FixedSix(double value)
{
    return CNumbers::Fixed(value, 6);
}

// Brings the id of an array entry into the text form that the host is asked with, whether it came
// as a string or a number; any other kind gives an empty text.
std::string JsonIdText(const Json::Value& id)
{
    if (id.isString())
        return id.asString();
    // Asked for unsigned first, because an id above the largest signed 64-bit value fits only
    // there; negative ids take the signed way.
    if (id.isIntegral())
        return id.isUInt64() ? std::to_string(id.asUInt64()) : std::to_string(id.asInt64());
    return std::string();
}
} // namespace

// Both handlers are kept as references and used during the decoration, so they must outlive this
// object.
IfcExport::IfcExport(ElementHandlerBase& elements, AttributeHandlerBase& attributes)
    : m_elements(elements), m_attributes(attributes)
{
}

IfcExport::~IfcExport() = default;

// ---- The decoration ----------------------------------------------------------------------

void IfcExport::DecorateStepFile(IfcStepFile& file, MKXProgressListener* listener)
{
    Progress progress(listener);
    TaggedEntities entities(file);
    // One list for every category, emptied before each: a host's list function appends to
    // what it is handed, so a category must never see the ids of the one before.
    std::vector<std::string> ids;
    const auto list = [&](TElementType type)
    {
        ids.clear();
        m_elements.ListElements(type, ids);
    };

    // One category of steps 1 to 10: each listed element found in the file is fetched
    // into a record of its own and decorated by work (record, the entity's id, its tag).
    // A KXException ends the work on that element only.
    const auto category =
        [&](TElementType type, bool served, const std::function<void(const std::string&, int64_t)>& work)
    {
        // Without a handler the host is not even asked for its list, but the category still counts
        // as finished below.
        if (served)
        {
            list(type);
            for (size_t i = 0; i < ids.size(); ++i)
            {
                // Looked up before the host is asked for the element's data, so elements the file
                // does not contain cost no fetch.
                const int64_t recordId = entities.Find(ids[i]);
                if (recordId == 0)
                    continue;
                // An id too long for a record ("Too long string ID", 40 characters or more)
                // fails here too, and ends only its element: one host id the records cannot
                // carry must not cost the whole export the decoration of every other element.
                try
                {
                    work(ids[i], recordId);
                }
                catch (const KXException&)
                {
                    // The element keeps the records added for it so far.
                }
                // Stands outside the guard on purpose: a listener that stops the export throws a
                // KXException too, and the catch above would swallow it. Skipped elements do not
                // get here, so progress may jump.
                progress.Element(i + 1, ids.size());
            }
        }
        // Called for categories without a handler as well; otherwise the categories that follow
        // would report too little progress.
        progress.CategoryFinished();
    };

    IWallHandler* walls = m_elements.GetWallHandler();
    // The steps run from the element's own measures to the data of its structure. Each adds its
    // records as it goes, so an exception in a later step leaves the earlier sets in the file.
    category(ElementTypeWall, walls != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TWallInfo info{TStringId(tag)};
                 walls->GetWall(kElementFlags, info);
                 ExportWallQuantities(info.quantities, file, recordId);
                 ExportComponentQuantities(info.quantities.composite_quantities, file, recordId, tag);
                 ExportElementData(info, file, recordId);
                 ExportStructureUserData(info.attributes.structure, file, recordId);
             });

    // Shared by windows, doors and plain openings, which all bring door quantities. Plain openings
    // pass null attributes and so get no object instance and no parameters.
    const auto openingWork = [&](TElementInfo& info, const TDoorQuantities& quantities,
                                 const TOpeningAttributes* attributes, int64_t recordId,
                                 const std::string& tag)
    {
        ExportOpeningQuantities(quantities, file, recordId, tag);
        if (attributes != nullptr)
        {
            ExportObjectInstance(attributes->object, attributes->object_type, file, recordId);
            if (HasParameters(attributes->parameters))
                ExportObjectParameters(*attributes->parameters, file, recordId);
        }
        ExportElementData(info, file, recordId);
    };

    IWindowHandler* windows = m_elements.GetWindowHandler();
    category(ElementTypeWindow, windows != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TWindowInfo info{TStringId(tag)};
                 windows->GetWindow(kElementFlags, info);
                 openingWork(info, info.quantities, &info.attributes, recordId, tag);
             });

    IDoorHandler* doors = m_elements.GetDoorHandler();
    category(ElementTypeDoor, doors != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TDoorInfo info{TStringId(tag)};
                 doors->GetDoor(kElementFlags, info);
                 openingWork(info, info.quantities, &info.attributes, recordId, tag);
             });

    IOpeningHandler* openings = m_elements.GetOpeningHandler();
    category(ElementTypeOpening, openings != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TOpeningInfo info{TStringId(tag)};
                 openings->GetOpening(kElementFlags, info);
                 openingWork(info, info.quantities, nullptr, recordId, tag);
             });

    ISkylightHandler* skylights = m_elements.GetSkylightHandler();
    category(ElementTypeSkylight, skylights != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TSkylightInfo info{TStringId(tag)};
                 skylights->GetSkylight(kElementFlags, info);
                 ExportSkylightQuantities(info.quantities, file, recordId);
                 ExportComponentQuantities(info.quantities.composite_quantities, file, recordId, tag);
                 ExportObjectInstance(info.attributes.object, info.attributes.object_type, file, recordId);
                 // The parameters hang on a pointer that may be null, so they are tested apart
                 // from the object instance, which is written in any case.
                 if (HasParameters(info.attributes.parameters))
                     ExportObjectParameters(*info.attributes.parameters, file, recordId);
                 ExportElementData(info, file, recordId);
             });

    // Slabs, roofs and shells share their quantities and their work.
    const auto horizontalWork = [&](TElementInfo& info, const THorizontalStructureQuantities& quantities,
                                    const TElementStructure& structure, int64_t recordId,
                                    const std::string& tag)
    {
        // Follows the order used for walls; the layers also feed the material report, so slabs,
        // roofs and shells appear in it.
        ExportSlabQuantities(quantities, file, recordId);
        ExportComponentQuantities(quantities.composite_quantities, file, recordId, tag);
        ExportElementData(info, file, recordId);
        ExportStructureUserData(structure, file, recordId);
    };

    ISlabHandler* slabs = m_elements.GetSlabHandler();
    category(ElementTypeSlab, slabs != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TSlabInfo info{TStringId(tag)};
                 slabs->GetSlab(kElementFlags, info);
                 horizontalWork(info, info.quantities, info.attributes.structure, recordId, tag);
             });

    // Beams and columns hand over no structure, so unlike walls and slabs they get only user data
    // of their own.
    IBeamHandler* beams = m_elements.GetBeamHandler();
    category(ElementTypeBeam, beams != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TBeamInfo info{TStringId(tag)};
                 beams->GetBeam(kElementFlags, info);
                 ExportBeamQuantities(info.quantities, file, recordId);
                 ExportComponentQuantities(info.quantities.composite_quantities, file, recordId, tag);
                 ExportElementData(info, file, recordId);
             });

    IColumnHandler* columns = m_elements.GetColumnHandler();
    category(ElementTypeColumn, columns != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TColumnInfo info{TStringId(tag)};
                 columns->GetColumn(kElementFlags, info);
                 ExportColumnQuantities(info.quantities, file, recordId);
                 ExportComponentQuantities(info.quantities.composite_quantities, file, recordId, tag);
                 ExportElementData(info, file, recordId);
             });

    IRoofHandler* roofs = m_elements.GetRoofHandler();
    category(ElementTypeRoof, roofs != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TRoofInfo info{TStringId(tag)};
                 roofs->GetRoof(kElementFlags, info);
                 horizontalWork(info, info.quantities, info.attributes.structure, recordId, tag);
             });

    IShellHandler* shells = m_elements.GetShellHandler();
    category(ElementTypeShell, shells != nullptr,
             [&](const std::string& tag, int64_t recordId)
             {
                 TShellInfo info{TStringId(tag)};
                 shells->GetShell(kElementFlags, info);
                 horizontalWork(info, info.quantities, info.attributes.structure, recordId, tag);
             });

    // Lamps and objects are both fetched through the object handler; lamps are decorated
    // only when the host offers both handlers.
    IObjectHandler* objects = m_elements.GetObjectHandler();
    // These two categories do not go through the category helper, because ExportObject has its own
    // guard. The order of the array is the order in which they are decorated.
    const std::pair<TElementType, bool> objectCategories[] = {
        {ElementTypeLamp, m_elements.GetLampHandler() != nullptr && objects != nullptr},
        {ElementTypeObject, objects != nullptr},
    };
    for (const auto& objectCategory : objectCategories)
    {
        if (objectCategory.second)
        {
            list(objectCategory.first);
            for (size_t i = 0; i < ids.size(); ++i)
            {
                const int64_t recordId = entities.Find(ids[i]);
                if (recordId == 0)
                    continue;
                // The result can be ignored: false means there is no object handler, and this loop
                // runs only when there is one.
                ExportObject(recordId, ids[i], file);
                // Outside ExportObject and its guard, so that a listener's stop still reaches the
                // caller.
                progress.Element(i + 1, ids.size());
            }
        }
        progress.CategoryFinished();
    }
    // Placed after the last lookup so that one line covers the elements of all categories.
    entities.LogSkipped();

    // Materials are found by name rather than by Tag, so they need no element list and report no
    // progress. User data already fetched for an element's building material comes from the cache.
    ExportMaterials(file);
}

// Opens the file, decorates it without a listener and writes it back. If the decoration throws,
// Write is not reached.
void IfcExport::DecorateStepFile(const std::wstring& path)
{
    IfcStepFile file(path);
    DecorateStepFile(file, nullptr);
    file.Write(nullptr);
}

// The last argument is false for the element's own user data; ExportStructureUserData and
// ExportMaterials pass true for data that comes from a structure or a material.
void IfcExport::ExportElementData(TElementInfo& info, IfcStepFile& file, int64_t recordId)
{
    ExportElementIfcUserData(info.ifc, file, recordId);
    ExportElementUserData(info.user_data, file, recordId, false);
}

// Returns false only when the host has no object handler. True does not mean that the object was
// decorated completely, since an exception on the way is caught and gives true as well.
bool IfcExport::ExportObject(int64_t recordId, const std::string& tag, IfcStepFile& file)
{
    IObjectHandler* objects = m_elements.GetObjectHandler();
    if (objects == nullptr)
        return false;
    try
    {
        // Inside the guard, as for the other categories: an id too long for the record
        // ends this object only.
        TObjectInfo info{TStringId(tag)};
        objects->GetObject(kElementFlags, info);
        ExportObjectInstance(info.attributes.object, info.attributes.object_type, file, recordId);
        if (HasParameters(info.attributes.parameters))
            ExportObjectParameters(*info.attributes.parameters, file, recordId);
        {
            IfcStepFile::IfcRecordSet set = BaseQuantities(file);
            set.AddQuantityVolume(L"Net Volume", info.quantities.volume);
            set.AddQuantityArea(L"Surface Area", info.quantities.surface);
            set.AssignToRef(recordId);
        }
        // Comes after the base quantities, so a failure among the layers still leaves the object
        // its volume and surface.
        ExportComponentQuantities(info.quantities.composite_quantities, file, recordId, tag);
        ExportElementIfcUserData(info.ifc, file, recordId);
        ExportElementUserData(info.user_data, file, recordId, false);
    }
    catch (const KXException&)
    {
        // The object keeps the records added for it so far.
    }
    return true;
}

// ---- Quantities --------------------------------------------------------------------------

bool IfcExport::ExportComponentQuantities(const TCompositeQuantities* quantities, IfcStepFile& file,
                                          int64_t recordId, const std::string& tag)
{
    // Elements without layers get no set at all, and false tells the caller so.
    if (quantities == nullptr || quantities->layers.empty())
        return false;
    IfcStepFile::IfcRecordSet set =
        file.AddRecordSet(kElementQuantity, ComponentQuantitiesName, ComponentQuantitiesMethod);
    // Each layer becomes one complex quantity and one report row, so a material used in two layers
    // appears twice. An id beyond 32 bits is cut to its low part: 4294967297 becomes 1.
    for (const TLayerQuantity& layer : quantities->layers)
    {
        // The attribute id as the host has it: the low 32 bits of the decimal text.
        const int32_t materialId =
            static_cast<int32_t>(static_cast<uint32_t>(CUtils::ToLongLong(layer.building_material, 10, 0)));
        // Fetching the name here also puts it into the cache from which WriteQuantitiesReport
        // takes its column headings; a row added without this call would have an empty heading.
        const std::wstring& name = GetAttributeName(materialId);
        IfcStepFile::IfcComplexRecord complex = set.AddComplexQuantityRefRecord(name);
        complex().AddQuantityArea(L"Projected Component/Skin Area", layer.surface);
        complex().AddQuantityVolume(L"Skin/Component Volume", layer.volume);
        // Rows are added to those already there, so decorating two files with one object gathers
        // both in one report. A row stays even if a later step for the element fails.
        m_report.push_back(ReportEntry{tag, recordId, materialId, layer.surface, layer.volume});
    }
    set.AssignToRef(recordId);
    return true;
}

// Serves slabs, roofs and shells alike. The interior surface is written as the top and the
// exterior one as the bottom, and the three surfaces are net values.
void IfcExport::ExportSlabQuantities(const THorizontalStructureQuantities& quantities, IfcStepFile& file,
                                     int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = BaseQuantities(file);
    set.AddQuantityVolume(L"GrossVolume", quantities.volume.gross);
    set.AddQuantityVolume(L"NetVolume", quantities.volume.net);
    set.AddQuantityLength(L"Perimeter", quantities.perimeter);
    set.AddQuantityArea(L"Area", quantities.area);
    set.AddQuantityLength(L"Thickness", quantities.thickness);
    set.AddQuantityArea(L"Top Surface Area", quantities.interior_surface.net);
    set.AddQuantityArea(L"Bottom Surface Area", quantities.exterior_surface.net);
    set.AddQuantityArea(L"Edge Surface Area", quantities.edge_surface.net);
    set.AssignToRef(recordId);
}

// Writes the opening's measures for the reveal side, the opposite side and the nominal size into
// one set, then the layers into a set of their own. The result of the layer step is dropped, since
// an opening without layers is ordinary.
void IfcExport::ExportOpeningQuantities(const TDoorQuantities& quantities, IfcStepFile& file,
                                        int64_t recordId, const std::string& tag)
{
    {
        IfcStepFile::IfcRecordSet set = BaseQuantities(file);
        set.AddQuantityLength(L"W/D Nominal Head Height", quantities.head_height.nominal);
        set.AddQuantityLength(L"W/D Head Height on the Reveal Side", quantities.head_height.reveal);
        set.AddQuantityLength(L"W/D Head Height on the Side Opposite to the Reveal Side",
                              quantities.head_height.opposite);
        set.AddQuantityLength(L"W/D Nominal Sill Height", quantities.sill_height.nominal);
        set.AddQuantityLength(L"W/D Sill Height on the Reveal Side", quantities.sill_height.reveal);
        set.AddQuantityLength(L"W/D Sill Height on the Side Opposite to the Reveal Side",
                              quantities.sill_height.opposite);
        set.AddQuantityLength(L"W/D Opening Width on the Reveal Side", quantities.reveal.width);
        set.AddQuantityLength(L"W/D Opening Height on the Reveal Side", quantities.reveal.height);
        set.AddQuantityLength(L"W/D Opening Width on the Side Opposite to the Reveal Side",
                              quantities.opposite.width);
        set.AddQuantityLength(L"W/D Opening Height on the Side Opposite to the Reveal Side",
                              quantities.opposite.height);
        set.AddQuantityLength(L"Nominal W/D Opening Width on the Reveal Side",
                              quantities.nominal_reveal.width);
        set.AddQuantityLength(L"Nominal W/D Opening Height on the Reveal Side",
                              quantities.nominal_reveal.height);
        set.AddQuantityLength(L"Nominal W/D Opening Width on the Side Opposite to the Reveal Side",
                              quantities.nominal_opposite.width);
        set.AddQuantityLength(L"Nominal W/D Opening Height on the Side Opposite to the Reveal Side",
                              quantities.nominal_opposite.height);
        set.AddQuantityVolume(L"Net Volume", quantities.volume.net);
        set.AddQuantityVolume(L"Gross Volume", quantities.volume.gross);
        set.AddQuantityArea(L"Surface Area", quantities.surface.net);
        set.AssignToRef(recordId);
    }
    ExportComponentQuantities(quantities.composite_quantities, file, recordId, tag);
}

// ---- Library parts -----------------------------------------------------------------------

void IfcExport::ExportObjectInstance(const char* object, const char* objectType, IfcStepFile& file,
                                     int64_t recordId)
{
    // A property set has no method of measurement, unlike a quantity set, hence the null.
    IfcStepFile::IfcRecordSet set = file.AddRecordSet(kPropertySet, L"Object instance", nullptr);
    set.AddPropertySingleRecord(L"Object Id", CUtils::StringUTF8ToWstring(object), "IFCLABEL", L"");
    set.AddPropertySingleRecord(L"Object Type Id", CUtils::StringUTF8ToWstring(objectType), "IFCLABEL", L"");
    set.AssignToRef(recordId);
}

// Each parameter becomes one property: an array becomes a list, a text a single label, and
// anything else a single real number. The names arrive as UTF-8 and are widened first.
void IfcExport::ExportObjectParameters(const TParametersStorage& parameters, IfcStepFile& file,
                                       int64_t recordId)
{
    IfcStepFile::IfcRecordSet set = file.AddRecordSet(kPropertySet, L"Object parameters", nullptr);
    for (const TParameter& parameter : parameters.records)
    {
        const std::wstring name = CUtils::StringUTF8ToWstring(static_cast<const char*>(parameter.name));
        // The kind is a set of bits, so a parameter can be text and array at once; the array bit
        // decides the form, the text bit the type of the values.
        const bool text = (parameter.kind & TParameter::KindString) != 0;
        if ((parameter.kind & TParameter::KindArray) != 0)
        {
            // Rows outer, columns inner, from the first element on.
            std::vector<StepArgument> values;
            // Widened before the multiplication, because 70000 rows of 70000 columns would
            // overflow 32 bits. With no rows or no columns the count is 0 and the list stays
            // empty.
            const int64_t count = static_cast<int64_t>(parameter.rows) * parameter.columns;
            for (int64_t k = 0; k < count; ++k)
            {
                // The elements lie one after another in the shared storage: with first 10 and 2
                // rows of 3 columns, k runs from 0 to 5, and row 1, column 2 is element 15.
                const int64_t index = parameter.first + k;
                // A typed value holds the type name as its text and the value as its single item,
                // which STEP writes as IFCREAL(1.5).
                StepArgument typed(StepArgument::TypedValue);
                if (text)
                {
                    typed.SetText("IFCLABEL");
                    typed.GetItems().emplace_back(parameters.GetStringParam(static_cast<int>(index)));
                }
                else
                {
                    typed.SetText("IFCREAL");
                    // An index outside the stored values yields 0.0 instead of being left out, so
                    // the list keeps rows times columns entries and the rows after it do not
                    // shift.
                    const bool inside = index >= 0 && static_cast<uint64_t>(index) < parameters.values.size();
                    typed.GetItems().emplace_back(inside ? parameters.values[static_cast<size_t>(index)]
                                                         : 0.0);
                }
                values.push_back(std::move(typed));
            }
            // The list is flat, so the column count goes into the description, such as "cols 3",
            // for a reader to split it into rows again. A single column needs no such hint and
            // passes null.
            const std::wstring description =
                parameter.columns > 1 ? L"cols " + std::to_wstring(parameter.columns) : std::wstring();
            StepRecord& record =
                set.AddPropertyListRecord(name, parameter.columns > 1 ? description.c_str() : nullptr, L"");
            // Argument 2 of an IFCPROPERTYLISTVALUE is its list of values, after the name and the
            // description. The collected values are moved into it, so the vector must not be used
            // afterwards.
            std::vector<StepArgument>& items = record.GetArguments()[2].GetItems();
            items.insert(items.end(), std::make_move_iterator(values.begin()),
                         std::make_move_iterator(values.end()));
        }
        else if (text)
        {
            // For a text the parameter holds an index into the stored strings, not the value
            // itself.
            set.AddPropertySingleRecord(name, parameters.GetStringParam(parameter.index), "IFCLABEL", L"");
        }
        else
        {
            set.AddPropertySingleRecord(name, parameter.value, "IFCREAL", L"");
        }
    }
    set.AssignToRef(recordId);
}

// ---- Attributes --------------------------------------------------------------------------

const std::wstring& IfcExport::GetAttributeName(int32_t id)
{
    // Each id is asked for once: the answer is stored, and so is the placeholder name after a
    // failed query. The returned reference points into the cache.
    const auto cached = m_attributeNames.find(id);
    if (cached != m_attributeNames.end())
        return cached->second;
    Json::Value answer;
    std::wstring name = UnknownMaterialName;
    // The host signals success with 0. The object test must come before the name is read, because
    // looking up a member in a JSON value of another type is an error.
    if (m_attributes.GetAttribute(AttributeType_BuildingMaterial, std::to_string(id), 0, answer) == 0 &&
        answer.isObject() && answer["name"].isString())
        name = CUtils::StringUTF8ToWstring(answer["name"].asString());
    // The id was not in the cache above, so emplace inserts it and gives back the new entry.
    return m_attributeNames.emplace(id, std::move(name)).first->second;
}

bool IfcExport::GetElementUserData(int type, const std::string& id, KorvexUserData& data)
{
    // The type is part of the key because ids of different types may coincide: id 12 of type 3 is
    // stored as 3_12.
    const std::string key = std::to_string(type) + "_" + id;
    const auto cached = m_userData.find(key);
    if (cached != m_userData.end())
    {
        // The caller gets a copy, so changing it leaves the cached data as fetched.
        cached->second->CloneTo(data);
        return true;
    }
    auto fetched = std::make_unique<KorvexUserData>();
    // A failure is not remembered, unlike in GetAttributeName, so the next element with the same
    // id asks the host again.
    if (m_attributes.GetAttributeUserData(static_cast<TAttributeType>(type), id, *fetched) != 0)
        return false;
    // Copied out before the pointer is moved into the cache, because fetched is empty after the
    // move.
    fetched->CloneTo(data);
    m_userData.emplace(key, std::move(fetched));
    return true;
}

// A basic structure names a building material, any other kind a sandwich; the type chosen here
// decides where the host looks for the id.
bool IfcExport::GetElementUserData(const TElementStructure& structure, KorvexUserData& data)
{
    const int type = structure.structure_type == TElementStructure::Basic ? AttributeType_BuildingMaterial
                                                                          : AttributeType_Sandwich;
    return GetElementUserData(type, static_cast<const char*>(structure.structure_id), data);
}

void IfcExport::ExportStructureUserData(const TElementStructure& structure, IfcStepFile& file,
                                        int64_t recordId)
{
    // When the host has no data for the structure, nothing is added to the file.
    KorvexUserData data;
    if (GetElementUserData(structure, data))
        ExportElementUserData(data, file, recordId, true);
}

// The user data of every building material the file names, assigned to all its
// IFCMATERIAL records.
void IfcExport::ExportMaterials(IfcStepFile& file)
{
    // One material name can stand in several records, for instance once per layer set, so the name
    // leads to a list and the user data is assigned to the whole list.
    std::map<std::wstring, std::vector<int64_t>> byName;
    // Passing null starts the search, and each found record is the starting point for the next.
    // The ids are gathered before user data is added, so new records cannot disturb the walk.
    for (const StepRecord* record = file.NextRecord("IFCMATERIAL", nullptr); record != nullptr;
         record = file.NextRecord("IFCMATERIAL", record))
    {
        const std::vector<StepArgument>& arguments = record->GetArguments();
        // The first argument of an IFCMATERIAL is its name; a record whose name is unset is left
        // out. The name is unescaped, since it is compared with the host's plain text below.
        if (!arguments.empty() && arguments[0].GetType() == StepArgument::String)
            byName[arguments[0].GetUnescapedStringValue()].push_back(record->GetId());
    }

    Json::Value answer;
    // Without a usable list from the host the materials stay as they are; this is not treated as
    // an error.
    if (m_attributes.ListAttributes(AttributeType_BuildingMaterial, 0, answer) != 0 || !answer.isObject())
        return;
    // Asked without the array flag, a host answers the attributes as an object keyed by
    // their ids; some answer an array whose attributes carry their "id". Both are taken.
    const Json::Value& attributes = std::as_const(answer)["attributes"];
    // Reading through a const value gives null for a missing member instead of inserting one, and
    // null ends the method here.
    if (!attributes.isArray() && !attributes.isObject())
        return;
    for (auto entry = attributes.begin(); entry != attributes.end(); ++entry)
    {
        const Json::Value& attribute = *entry;
        // Guards the conversions below; one malformed attribute is passed over and the rest are
        // still used.
        if (!attribute.isObject() || !attribute["name"].isString())
            continue;
        // Only an exact match of the names counts. Materials the file does not use are dropped
        // here, before their user data is requested.
        const auto named = byName.find(CUtils::StringUTF8ToWstring(attribute["name"].asString()));
        if (named == byName.end())
            continue;
        const std::string id = attributes.isObject() ? entry.name() : JsonIdText(attribute["id"]);
        KorvexUserData data;
        if (GetElementUserData(AttributeType_BuildingMaterial, id, data))
            ExportUserData(data, file, named->second, true);
    }
}

// ---- The material report -----------------------------------------------------------------

void IfcExport::WriteQuantitiesReport(OutputStream& stream)
{
    // A volume or surface that is no number has no form in the table: nothing is written.
    for (const ReportEntry& entry : m_report)
        if (!std::isfinite(entry.volume) || !std::isfinite(entry.area))
            throw KXException(NotFiniteReportMessage);
    // One column pair per material, in the order the materials first occur.
    std::map<int32_t, size_t> columns;
    // The reverse of the map: columns gives the position for a material id, materials the id for a
    // position. Both are filled together in the loop below.
    std::vector<int32_t> materials;
    // emplace succeeds only for a material not seen before, and its value is then the next free
    // position: ids 7, 3, 7 give 7 column 0 and 3 column 1.
    for (const ReportEntry& entry : m_report)
        if (columns.emplace(entry.materialId, materials.size()).second)
            materials.push_back(entry.materialId);

    std::string line = "\"ifc element id\";\"element guid\"";
    for (const int32_t material : materials)
    {
        // The names were cached when the rows were collected, so no host is asked here.
        const std::string name = CUtils::WstringToStringUTF8(m_attributeNames[material]);
        // The columns go by id, so two materials of the same name keep separate pairs. The whole
        // heading is quoted, prefix included.
        line += ";" + QuotedCell("vol " + name) + ";" + QuotedCell("sur " + name);
    }
    line += "\r\n";
    // Written even when there are no rows, so an empty report still has its heading line.
    stream.WriteString(line);

    // One line per layer, not per element: an element with three layers fills three lines, each
    // with a single pair of values.
    for (const ReportEntry& entry : m_report)
    {
        const size_t column = columns[entry.materialId];
        // Text cells are quoted as RFC 4180 has it, so a separator or quote in a tag
        // shifts no column.
        line = std::to_string(entry.elementRecordId) + ";" + QuotedCell(entry.tag) + ";";
        // Empty pairs before and after the values keep every line as wide as the heading: with
        // three materials and column 1 the line has id, tag, two empty cells, volume, surface and
        // two empty cells, eight in all.
        for (size_t c = 0; c < column; ++c)
            line += ";;";
        line += FixedSix(entry.volume) + ";" + FixedSix(entry.area);
        for (size_t c = column + 1; c < materials.size(); ++c)
            line += ";;";
        line += "\r\n";
        stream.WriteString(line);
    }
}

void IfcExport::WriteQuantitiesReportFile(const std::wstring& path)
{
    // The mode creates the file or empties an existing one, so an earlier report at this path is
    // replaced and not extended.
    FileOutputStream file(path, FileOpenMode_CreateOrTruncate);
    WriteQuantitiesReport(file);
    // The bytes held back reach the disk here: a full disk fails the report. A failed
    // write leaves the destructor to let go of the file.
    file.Close();
}
