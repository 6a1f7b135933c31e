#include "geometry/ConvexHull.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace
{
// Lifting adds one coordinate; four is the most the records hold.
constexpr int kMaxWorkingDimension = 4;
// Bits of a double's mantissa: how far a basis vector may be scaled up exactly.
constexpr double kExactBits = 53;
// 2^53: whole numbers below it are exact in a double.
constexpr double kExactInteger = 9007199254740992.0;
// Error bound of a dot product over reduced vectors (machine epsilon with the
// dimension's safety factors, kept in single precision) and its square.
constexpr double kErrorBound = 1.7109869022893104e-13;
constexpr double kErrorBoundSquared = 2.92747617980557e-26;
// Sites are numbered by block and position; the table bounds the number of points.
constexpr std::size_t kSitesPerBlock = 100000;
constexpr std::size_t kSiteBlocks = 1000;
// Records are handed out from blocks of this many.
constexpr std::size_t kPoolBlockRecords = 10000;
constexpr std::size_t kTraversalStackStart = 2000;
constexpr std::size_t kSearchStackStart = 4;
constexpr std::size_t kStackSpare = 5;

// The lattice value of a coordinate: scaled, and rounded with halves upwards.
double Lattice(double multiplier, double value)
{
    return std::floor(multiplier * value + 0.5);
}
constexpr int kReductionPasses = 250;
constexpr int kVisibilityRetries = 3;
constexpr int kScaleBookkeepingPasses = 10;
// Point location: about this many points per grid cell once all are inserted, at most
// this many cells a side, and rings of cells searched around a point's own cell for an
// inserted neighbour.
constexpr double kPointsPerCell = 2.0;
constexpr std::size_t kMaxGridSide = 2048;
constexpr int kGridRings = 2;
// A walk longer than this gives up (it cannot happen on a Delaunay triangulation with
// exact orientations); the history search then locates the point.
constexpr std::size_t kMaxWalkSteps = 100000;

// Site numbers besides the input indices.
constexpr int32_t kInfinity = -1;
constexpr int32_t kAbsent = -2;

// Thrown inside a run when its structure turned out inconsistent.
struct HullFailure : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// A reference-counted pair of vectors: B (reduced) and A (the scaled original).
template <int W> struct Basis
{
    Basis* next = nullptr;
    int refCount = 0;
    int scaleExponent = 0;
    double sqa = 0.0;
    double sqb = 0.0;
    double vecs[2 * W] = {};

    double* B() { return vecs; }
    double* A() { return vecs + W; }
};

template <int W> struct Simplex;

template <int W> struct Neighbor
{
    int32_t vert = kAbsent;
    Simplex<W>* simp = nullptr;
    Basis<W>* basis = nullptr;
};

// entries[0] is the peak (opposite the facet the simplex stands on), entries[1 + i]
// neighbour entry i.
template <int W> struct Simplex
{
    Basis<W>* normal = nullptr;
    int64_t visit = 0;
    Neighbor<W> entries[W + 1];

    Neighbor<W>& Peak() { return entries[0]; }
    Neighbor<W>& Entry(int i) { return entries[i + 1]; }
    bool IsFacet() const { return entries[0].vert == kAbsent; }
};

// Hands out records from blocks; released records go back to a free list first.
template <typename T> class Pool
{
public:
    T* Take()
    {
        if (m_free)
        {
            T* record = m_free;
            m_free = record->next;
            record->next = nullptr;
            return record;
        }
        if (m_used == kPoolBlockRecords || m_blocks.empty())
        {
            m_blocks.emplace_back(new T[kPoolBlockRecords]());
            m_used = 0;
        }
        return &m_blocks.back()[m_used++];
    }

    void Give(T* record)
    {
        *record = T();
        record->next = m_free;
        m_free = record;
    }

private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    std::size_t m_used = 0;
    T* m_free = nullptr;
};

// Simplices are only released with the whole pool.
template <typename T> class Arena
{
public:
    T* Take()
    {
        if (m_used == kPoolBlockRecords || m_blocks.empty())
        {
            m_blocks.emplace_back(new T[kPoolBlockRecords]());
            m_used = 0;
        }
        return &m_blocks.back()[m_used++];
    }

private:
    std::vector<std::unique_ptr<T[]>> m_blocks;
    std::size_t m_used = 0;
};

// One run: W is the working (lifted) dimension, the points have W - 1 coordinates.
template <int W> class HullBuilder
{
    static constexpr int D = W - 1;
    using BasisW = Basis<W>;
    using SimplexW = Simplex<W>;
    using NeighborW = Neighbor<W>;

    // Work lists that stand in for recursion, so that a site seeing many facets cannot
    // exhaust the thread's stack: a seen simplex with the next entry to handle, and
    // whether the simplex behind that entry was just visited.
    struct FacetFrame
    {
        SimplexW* seen;
        int entry;
        bool childDone;
    };
    // A new facet being linked, its seen simplex and that simplex's vertex opposite it.
    struct ConnectFrame
    {
        SimplexW* s;
        SimplexW* seen;
        int32_t opposite;
        int entry;
    };

public:
    explicit HullBuilder(const ConvexHullSettings& settings) : m_settings(settings) {}

    void Run(std::vector<int32_t>& output)
    {
        LoadSites();
        m_infinityBasis.B()[W - 1] = m_infinityBasis.A()[W - 1] = 1;
        m_infinityBasis.sqa = m_infinityBasis.sqb = 1;
        m_infinityBasis.refCount = 1;
        m_unitBasis.refCount = 1;
        m_unitBasis.scaleExponent = -1;

        SimplexW* root = m_simplices.Take();
        m_root = root;
        SimplexW* second = CopySimplex(root);
        root->Peak().vert = kInfinity;
        root->Peak().simp = second;
        second->Peak().simp = root;
        BuildHull();

        // The lattice triangulation holds at most 2n triangles.
        output.reserve(6 * m_settings.count + 3);
        EmitFacets(output);
    }

private:
    // ---- sites -------------------------------------------------------------------

    // Lattice coordinates relative to the lattice point nearest the origin: whole numbers
    // small enough that the products of the predicates stay exact.
    void LoadSites()
    {
        const std::size_t n = m_settings.count;
        m_sites.resize(n * D);
        const double m = m_settings.multiplier;
        double origin[D];
        for (int k = 0; k < D; ++k)
            origin[k] = Lattice(m, m_settings.origin[k]);
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < D; ++k)
                m_sites[i * D + k] = Lattice(m, m_settings.coordinates[i * D + k]) - origin[k];
        if (D == 2 && !m_settings.searchHistoryOnly)
            PrepareGrid();
    }

    const double* Site(int32_t site) const
    {
        static const double noCoordinates[kMaxWorkingDimension] = {};
        return site >= 0 ? &m_sites[static_cast<std::size_t>(site) * D] : noCoordinates;
    }

    bool NextSite()
    {
        if (m_nextSite >= m_settings.count)
            return false;
        m_site = static_cast<int32_t>(m_nextSite++);
        m_siteMark = static_cast<int64_t>(m_site) + 2;
        return true;
    }

    // ---- vectors -----------------------------------------------------------------

    static double Dot(const double* x, const double* y)
    {
        double sum = 0;
        for (int i = 0; i < W; ++i)
            sum += x[i] * y[i];
        return sum;
    }

    static double DotPoint(const double* x, const double* y)
    {
        double sum = 0;
        for (int i = 0; i < D; ++i)
            sum += x[i] * y[i];
        return sum;
    }

    static double Norm2(const double* x) { return Dot(x, x); }

    static void AxPlusY(double a, const double* x, double* y)
    {
        for (int i = 0; i < W; ++i)
            y[i] += a * x[i];
    }

    // ---- basis records -----------------------------------------------------------

    BasisW* NewBasis()
    {
        BasisW* basis = m_bases.Take();
        basis->refCount = 1;
        return basis;
    }

    static void AddRef(BasisW* basis)
    {
        if (basis)
            ++basis->refCount;
    }

    void Release(BasisW*& basis)
    {
        if (basis && --basis->refCount == 0 && basis != &m_unitBasis && basis != &m_infinityBasis &&
            basis != &m_flatScratch && basis != &m_seesScratch)
            m_bases.Give(basis);
        basis = nullptr;
    }

    void UseUnitBasis(BasisW*& slot)
    {
        slot = &m_unitBasis;
        ++m_unitBasis.refCount;
    }

    void CopyInfinity(BasisW* target) const
    {
        target->scaleExponent = m_infinityBasis.scaleExponent;
        target->sqa = m_infinityBasis.sqa;
        target->sqb = m_infinityBasis.sqb;
        std::memcpy(target->vecs, m_infinityBasis.vecs, sizeof target->vecs);
    }

    // The site translated against the facet vertex and lifted onto the paraboloid.
    void TranslateAndLift(BasisW* target, int32_t site, int32_t against)
    {
        if (site == kInfinity)
        {
            CopyInfinity(target);
            return;
        }
        double* b = target->B();
        double* a = target->A();
        const double* p = Site(site);
        const double* t = Site(against);
        for (int i = 0; i < D; ++i)
            a[i] = b[i] = p[i] - t[i];
        a[W - 1] = b[W - 1] = DotPoint(b, b);
    }

    // ---- reduction ---------------------------------------------------------------

    double ScaleFactor(BasisW* v, SimplexW* s, int k, int pass)
    {
        if (pass < kScaleBookkeepingPasses)
        {
            m_scaleCap = kExactBits - std::logb(v->sqa) / 2 - 0.66 * (k - 2) - 1;
            if (m_scaleCap < 1)
                m_scaleCap = 1;
            if (pass == 0)
            {
                m_sumB = 0;
                m_detBound = 0;
                for (int i = k - 1; i > 0; --i)
                {
                    const BasisW* b = s->Entry(i).basis;
                    m_sumB += b->sqb;
                    m_detBound += std::logb(b->sqb) / 2 + 1 - b->scaleExponent;
                }
            }
        }
        const double t = v->sqb != 0 ? std::logb(v->sqb) / 2 : 0;
        if (m_detBound - v->scaleExponent + t + 1 < 0)
            return 0;
        const double halfExponent = std::logb(2 * m_sumB / (v->sqa * kErrorBound + v->sqb)) / 2;
        int e = 0;
        if (halfExponent > m_scaleCap)
            e = static_cast<int>(std::floor(m_scaleCap));
        else if (halfExponent >= 0) // also false for NaN
            e = static_cast<int>(halfExponent);
        v->scaleExponent += e;
        return static_cast<float>(std::ldexp(1.0, e));
    }

    bool ReduceInner(BasisW* v, SimplexW* s, int k)
    {
        double* va = v->A();
        double* vb = v->B();
        v->sqa = v->sqb = Norm2(vb);
        if (k <= 1)
        {
            std::memcpy(vb, va, sizeof(double) * W);
            return true;
        }
        for (int pass = 0; pass < kReductionPasses; ++pass)
        {
            std::memcpy(vb, va, sizeof(double) * W);
            for (int i = k - 1; i > 0; --i)
            {
                BasisW* b = s->Entry(i).basis;
                AxPlusY(-Dot(b->B(), vb) / b->sqb, b->A(), vb);
            }
            v->sqb = Norm2(vb);
            v->sqa = Norm2(va);
            if (2 * v->sqb >= v->sqa)
                return true;
            const double scale = ScaleFactor(v, s, k, pass);
            for (int i = 0; i < W; ++i)
                va[i] *= scale;
            for (int i = k - 1; i > 0; --i)
            {
                BasisW* b = s->Entry(i).basis;
                AxPlusY(std::floor(-Dot(b->B(), va) / b->sqb + 0.5), b->A(), va);
            }
        }
        return false;
    }

    // v is taken from the pool when absent.
    bool Reduce(BasisW*& v, int32_t site, SimplexW* s, int k)
    {
        if (!v)
            v = NewBasis();
        else
            v->scaleExponent = 0;
        TranslateAndLift(v, site, s->Entry(0).vert);
        return ReduceInner(v, s, k);
    }

    // The bases of the simplex's vertices, for the current dimension.
    void FacetBasis(SimplexW* s)
    {
        int k = 1;
        NeighborW& first = s->Entry(0);
        if (first.vert == kInfinity && m_dimension > 1)
        {
            std::swap(s->Entry(0), s->Entry(1));
            Release(first.basis);
            UseUnitBasis(first.basis);
        }
        else if (!first.basis)
            UseUnitBasis(first.basis);
        else
            while (k < m_dimension && s->Entry(k).basis)
                ++k;
        for (; k < m_dimension; ++k)
        {
            NeighborW& entry = s->Entry(k);
            Release(entry.basis);
            Reduce(entry.basis, entry.vert, s, k);
        }
    }

    // The root's vertices (last entry back to the peak) that are not vertices of s.
    template <typename Visit> void ForOtherRootVertices(SimplexW* s, Visit visit)
    {
        for (int index = m_dimension; index >= 0; --index)
        {
            const int32_t vert = m_root->entries[index].vert;
            int j = 0;
            while (j < m_dimension && vert != s->Entry(j).vert)
                ++j;
            if (j < m_dimension)
                continue;
            if (visit(vert))
                return;
        }
    }

    void ComputeNormal(SimplexW* s)
    {
        FacetBasis(s);
        if (W == 3 && m_dimension == 3)
        {
            const double* a = s->Entry(1).basis->B();
            const double* b = s->Entry(2).basis->B();
            s->normal = NewBasis();
            double* c = s->normal->B();
            c[0] = a[1] * b[2] - a[2] * b[1];
            c[1] = a[2] * b[0] - a[0] * b[2];
            c[2] = a[0] * b[1] - a[1] * b[0];
            s->normal->sqb = Norm2(c);
            ForOtherRootVertices(s, [&](int32_t vert) {
                if (vert == kInfinity ? c[2] > -kErrorBound : !Sees(vert, s))
                    return false;
                c[0] = -c[0];
                c[1] = -c[1];
                c[2] = -c[2];
                return true;
            });
            return;
        }
        ForOtherRootVertices(s, [&](int32_t vert) {
            Reduce(s->normal, vert, s, m_dimension);
            return s->normal->sqb != 0;
        });
    }

    bool Sees(int32_t site, SimplexW* s)
    {
        BasisW* b = &m_seesScratch;
        b->scaleExponent = 0;
        if (m_dimension == 0)
            return false;
        if (!s->normal)
        {
            ComputeNormal(s);
            for (int i = 0; i < m_dimension; ++i)
                Release(s->Entry(i).basis);
        }
        if (!s->normal)
            throw HullFailure("no normal of a hull facet");
        TranslateAndLift(b, site, s->Entry(0).vert);
        for (int attempt = 0; attempt < kVisibilityRetries; ++attempt)
        {
            const double dd = Dot(b->B(), s->normal->B());
            if (dd == 0.0)
                return false;
            const double dds = dd * dd / s->normal->sqb / Norm2(b->B());
            if (dds > kErrorBoundSquared)
                return dd < 0;
            FacetBasis(s);
            ReduceInner(b, s, m_dimension);
        }
        return false;
    }

    // ---- simplices ---------------------------------------------------------------

    SimplexW* CopySimplex(SimplexW* s)
    {
        SimplexW* copy = m_simplices.Take();
        *copy = *s;
        copy->normal = nullptr;
        for (NeighborW& entry : copy->entries)
            AddRef(entry.basis);
        return copy;
    }

    NeighborW& EntryWithVertex(SimplexW* a, int32_t vert)
    {
        for (int i = 0; i < m_dimension; ++i)
            if (a->Entry(i).vert == vert)
                return a->Entry(i);
        throw HullFailure("a simplex lacks the vertex its neighbour names");
    }

    NeighborW& EntryWithSimplex(SimplexW* a, SimplexW* b)
    {
        for (int i = 0; i < m_dimension; ++i)
            if (a->Entry(i).simp == b)
                return a->Entry(i);
        throw HullFailure("two simplices are not neighbours both ways");
    }

    // Whether the site leaves the flat of the sites so far (the dimension then grows).
    bool OutOfFlat(int32_t site)
    {
        ++m_dimension;
        NeighborW& last = m_root->Entry(m_dimension - 1);
        last.vert = m_root->Peak().vert;
        Release(last.basis);
        FacetBasis(m_root);
        if (m_root->Entry(0).vert == kInfinity)
            return true;
        BasisW* scratch = &m_flatScratch;
        Reduce(scratch, site, m_root, m_dimension);
        if (scratch->sqa != 0)
            return true;
        --m_dimension;
        return false;
    }

    // Gives every simplex the new site as its last vertex; every simplex that is not
    // a facet gets a facet partner. Depth-first in the order of the entries, with an
    // explicit stack so that long chains cannot exhaust the thread's stack.
    void ExtendSimplices()
    {
        const int last = m_dimension - 1;
        struct Link
        {
            SimplexW* target;
            SimplexW** slot;
        };
        std::vector<Link> pending{{m_root, nullptr}};
        auto extended = [&](SimplexW* s) { return s->IsFacet() ? s : s->Entry(last).simp; };
        while (!pending.empty())
        {
            const Link link = pending.back();
            pending.pop_back();
            SimplexW* s = link.target;
            if (!s)
                throw HullFailure("a simplex without neighbour");
            if (s->visit != m_siteMark)
            {
                s->visit = m_siteMark;
                s->Entry(last).vert = m_site;
                Release(s->normal);
                Release(s->Entry(0).basis);
                if (s->IsFacet())
                    pending.push_back({s->Peak().simp, &s->Entry(last).simp});
                else
                {
                    SimplexW* partner = CopySimplex(s);
                    s->Entry(last).simp = partner;
                    partner->Peak().vert = kAbsent;
                    partner->Peak().simp = s;
                    partner->Entry(last) = s->Peak();
                    AddRef(s->Peak().basis);
                    for (int i = m_dimension - 1; i >= 0; --i)
                        pending.push_back({partner->Entry(i).simp, &partner->Entry(i).simp});
                }
            }
            if (link.slot)
                *link.slot = extended(s);
        }
    }

    // A hull facet the site sees, or null.
    SimplexW* Search()
    {
        m_searchStack.clear();
        m_searchStack.push_back(m_root->Peak().simp);
        m_root->visit = m_siteMark;
        if (!Sees(m_site, m_root))
            for (int i = 0; i < m_dimension; ++i)
                m_searchStack.push_back(m_root->Entry(i).simp);
        while (!m_searchStack.empty())
        {
            SimplexW* s = m_searchStack.back();
            m_searchStack.pop_back();
            if (!s || s->visit == m_siteMark)
                continue;
            s->visit = m_siteMark;
            if (!Sees(m_site, s))
                continue;
            if (s->IsFacet())
                return s;
            for (int i = 0; i < m_dimension; ++i)
                m_searchStack.push_back(s->Entry(i).simp);
        }
        return nullptr;
    }

    // ---- point location by a walk (plane points) -----------------------------------

    // Twice the signed area of the lattice triangle a, b, c: positive counter-clockwise.
    double Orient(const double* a, const double* b, const double* c) const
    {
        return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);
    }

    void PrepareGrid()
    {
        const std::size_t n = m_settings.count;
        if (n == 0)
            return;
        m_gridMin[0] = m_gridMin[1] = HUGE_VAL;
        double max[2] = {-HUGE_VAL, -HUGE_VAL};
        for (std::size_t i = 0; i < n; ++i)
            for (int k = 0; k < 2; ++k)
            {
                m_gridMin[k] = std::min(m_gridMin[k], m_sites[i * D + k]);
                max[k] = std::max(max[k], m_sites[i * D + k]);
            }
        const double side = std::sqrt(static_cast<double>(n) / kPointsPerCell);
        m_gridSide = static_cast<std::size_t>(std::clamp(side, 1.0, static_cast<double>(kMaxGridSide)));
        for (int k = 0; k < 2; ++k)
            m_gridScale[k] = static_cast<double>(m_gridSide) / (max[k] - m_gridMin[k] + 1);
        m_gridSites.assign(m_gridSide * m_gridSide, kAbsent);
        m_siteFacets.assign(n, nullptr);
    }

    std::size_t GridCell(int k, const double* p) const
    {
        const double cell = std::floor((p[k] - m_gridMin[k]) * m_gridScale[k]);
        return static_cast<std::size_t>(std::clamp(cell, 0.0, static_cast<double>(m_gridSide - 1)));
    }

    // A live hull facet at a point inserted near the site: from the site's own grid cell
    // or the rings around it, else the facet made last.
    SimplexW* StartFacet() const
    {
        const double* p = Site(m_site);
        const auto cx = static_cast<std::ptrdiff_t>(GridCell(0, p));
        const auto cy = static_cast<std::ptrdiff_t>(GridCell(1, p));
        const auto side = static_cast<std::ptrdiff_t>(m_gridSide);
        for (std::ptrdiff_t ring = 0; ring <= kGridRings; ++ring)
            for (std::ptrdiff_t y = cy - ring; y <= cy + ring; ++y)
                for (std::ptrdiff_t x = cx - ring; x <= cx + ring; ++x)
                {
                    const bool onRing = y == cy - ring || y == cy + ring || x == cx - ring || x == cx + ring;
                    if (!onRing || x < 0 || y < 0 || x >= side || y >= side)
                        continue;
                    const int32_t site = m_gridSites[static_cast<std::size_t>(y * side + x)];
                    if (site < 0)
                        continue;
                    SimplexW* facet = m_siteFacets[static_cast<std::size_t>(site)];
                    if (facet && facet->IsFacet())
                        return facet;
                }
        return m_lastFacet;
    }

    bool SameSite(int32_t a, int32_t b) const
    {
        const double* p = Site(a);
        const double* q = Site(b);
        return p[0] == q[0] && p[1] == q[1];
    }

    enum class Located
    {
        Facet,    // a facet the site sees
        Repeated, // the site is a vertex already: it sees nothing
        Unknown,  // the walk could not tell
    };

    // Walks from the start facet over the hull facets towards the site: across an edge
    // whose line separates the triangle from the site, and from a facet through the
    // point at infinity into the triangle at its hull edge.
    Located Walk(SimplexW* f, SimplexW*& found)
    {
        if constexpr (W != 3)
            return Located::Unknown;
        const double* p = Site(m_site);
        for (std::size_t step = 0; step < kMaxWalkSteps && f && f->IsFacet(); ++step)
        {
            const int32_t v[3] = {f->Entry(0).vert, f->Entry(1).vert, f->Entry(2).vert};
            int atInfinity = -1;
            for (int i = 0; i < 3; ++i)
            {
                if (v[i] == kInfinity)
                    atInfinity = i;
                else if (v[i] < 0)
                    return Located::Unknown;
            }
            if (atInfinity >= 0)
            {
                if (Sees(m_site, f))
                {
                    found = f;
                    return Located::Facet;
                }
                // Computing the facet's normal may have reordered its entries.
                for (int i = 0; i < 3; ++i)
                    if (f->Entry(i).vert == kInfinity)
                        atInfinity = i;
                f = f->Entry(atInfinity).simp;
                continue;
            }
            SimplexW* next = nullptr;
            // Edges tried from a different one each step, so no edge order can cycle.
            for (int e = 0; e < 3 && !next; ++e)
            {
                const int i = static_cast<int>((step + static_cast<std::size_t>(e)) % 3);
                const double* a = Site(v[(i + 1) % 3]);
                const double* b = Site(v[(i + 2) % 3]);
                const double inside = Orient(a, b, Site(v[i]));
                const double towards = Orient(a, b, p);
                if ((inside > 0 && towards < 0) || (inside < 0 && towards > 0))
                    next = f->Entry(i).simp;
            }
            if (next)
            {
                f = next;
                continue;
            }
            // The site is in the triangle or on its boundary.
            for (const int32_t vert : v)
                if (SameSite(vert, m_site))
                    return Located::Repeated;
            if (Sees(m_site, f))
            {
                found = f;
                return Located::Facet;
            }
            for (int i = 0; i < 3; ++i)
            {
                SimplexW* neighbour = f->Entry(i).simp;
                if (neighbour && neighbour->IsFacet() && Sees(m_site, neighbour))
                {
                    found = neighbour;
                    return Located::Facet;
                }
            }
            return Located::Unknown;
        }
        return Located::Unknown;
    }

    // A hull facet the site sees, or null when it sees none.
    SimplexW* Locate()
    {
        if (m_lastFacet)
        {
            SimplexW* found = nullptr;
            switch (Walk(StartFacet(), found))
            {
            case Located::Facet:
                found->visit = m_siteMark;
                return found;
            case Located::Repeated:
                return nullptr;
            case Located::Unknown:
                break;
            }
        }
        return Search();
    }

    // The site and its neighbours on the new facets can start later walks.
    void RecordInserted(SimplexW* lastNew)
    {
        if (!lastNew || m_siteFacets.empty())
            return;
        m_lastFacet = lastNew;
        const double* p = Site(m_site);
        m_gridSites[GridCell(1, p) * m_gridSide + GridCell(0, p)] = m_site;
    }

    // The seen facets take the site as peak; each ridge between a seen and an unseen
    // facet gets a new facet through the site. Returns the last new facet.
    SimplexW* MakeFacets(SimplexW* seen)
    {
        if (!seen)
            return nullptr;
        SimplexW* lastNew = nullptr;
        std::vector<FacetFrame>& frames = m_facetFrames;
        frames.clear();
        seen->Peak().vert = m_site;
        // A seen facet is history now: its normal goes back to the pool (a later search
        // that passes it computes it again, the same way).
        Release(seen->normal);
        frames.push_back({seen, 0, false});
        while (!frames.empty())
        {
            auto& frame = frames.back();
            if (frame.entry >= m_dimension)
            {
                frames.pop_back();
                continue;
            }
            SimplexW* current = frame.seen;
            const int i = frame.entry;
            SimplexW* n = current->Entry(i).simp;
            if (!frame.childDone && n->visit != m_siteMark)
            {
                n->visit = m_siteMark;
                if (Sees(m_site, n))
                {
                    frame.childDone = true;
                    n->Peak().vert = m_site;
                    Release(n->normal);
                    frames.push_back({n, 0, false}); // frame is stale from here on
                    continue;
                }
            }
            frame.childDone = false;
            ++frame.entry;
            if (!n->IsFacet())
                continue;
            SimplexW* facet = CopySimplex(current);
            facet->visit = 0;
            facet->Peak().vert = kAbsent;
            facet->Peak().simp = current;
            Release(facet->Entry(i).basis);
            facet->Entry(i).vert = m_site;
            current->Entry(i).simp = facet;
            EntryWithSimplex(n, current).simp = facet;
            lastNew = facet;
            if (!m_siteFacets.empty() && m_dimension == W)
                for (int k = 0; k < m_dimension; ++k)
                    if (facet->Entry(k).vert >= 0)
                        m_siteFacets[static_cast<std::size_t>(facet->Entry(k).vert)] = facet;
        }
        return lastNew;
    }

    // Links the new facets around the site to each other, walking from each new facet
    // around its ridge through the seen simplices to the next new facet.
    void Connect(SimplexW* start)
    {
        if (!start)
            return;
        std::vector<ConnectFrame>& frames = m_connectFrames;
        frames.clear();
        auto enter = [&](SimplexW* s) {
            if (s->visit == m_siteMark)
                return;
            s->visit = m_siteMark;
            SimplexW* seen = s->Peak().simp;
            frames.push_back({s, seen, EntryWithSimplex(seen, s).vert, 0});
        };
        enter(start);
        while (!frames.empty())
        {
            auto& frame = frames.back();
            if (frame.entry >= m_dimension)
            {
                frames.pop_back();
                continue;
            }
            SimplexW* s = frame.s;
            SimplexW* seen = frame.seen;
            NeighborW& sn = s->Entry(frame.entry++);
            int32_t xb = sn.vert;
            if (xb == m_site)
                continue;
            SimplexW* sb = seen;
            SimplexW* sf = sn.simp;
            int32_t xf = frame.opposite;
            if (sf->IsFacet())
            {
                sf = EntryWithVertex(seen, xb).simp;
                if (!sf->IsFacet())
                    continue;
            }
            else
                do
                {
                    xb = xf;
                    xf = EntryWithSimplex(sf, sb).vert;
                    sb = sf;
                    sf = EntryWithVertex(sb, xb).simp;
                } while (!sf->IsFacet());
            sn.simp = sf;
            EntryWithVertex(sf, xf).simp = s;
            enter(sf); // frame is stale from here on
        }
    }

    void BuildHull()
    {
        while (m_dimension < W)
        {
            if (!NextSite())
                return;
            if (OutOfFlat(m_site))
                ExtendSimplices();
            else
                Connect(MakeFacets(Search()));
        }
        while (NextSite())
        {
            SimplexW* lastNew = MakeFacets(m_siteFacets.empty() ? Search() : Locate());
            Connect(lastNew);
            RecordInserted(lastNew);
        }
    }

    // ---- output ------------------------------------------------------------------

    // A pass from start over the neighbours accepted by follow; the first simplex for
    // which visit returns true ends it and is returned.
    template <typename Visit, typename Follow> SimplexW* Traverse(SimplexW* start, Visit visit, Follow follow)
    {
        const int64_t mark = --m_passMark;
        m_traversalStack.clear();
        if (start)
            m_traversalStack.push_back(start);
        while (!m_traversalStack.empty())
        {
            SimplexW* t = m_traversalStack.back();
            m_traversalStack.pop_back();
            if (!t || t->visit == mark)
                continue;
            t->visit = mark;
            if (visit(t))
                return t;
            for (int i = -1; i < m_dimension; ++i)
            {
                SimplexW* next = t->entries[i + 1].simp;
                if (next && next->visit != mark && follow(i))
                    m_traversalStack.push_back(next);
            }
        }
        return nullptr;
    }

    void EmitFacets(std::vector<int32_t>& output)
    {
        SimplexW* facet = Traverse(
            m_root, [](SimplexW* s) { return s->IsFacet(); }, [](int) { return true; });
        Traverse(
            facet,
            [&](SimplexW* s) {
                Emit(s, output);
                return false;
            },
            [](int i) { return i > -1; });
    }

    void Emit(SimplexW* s, std::vector<int32_t>& output) const
    {
        int32_t v[4] = {kAbsent, kAbsent, kAbsent, 0};
        for (int i = 0; i < 3 && i < W; ++i)
            v[i] = s->Entry(i).vert;
        if (D == 3)
            v[3] = s->entries[W].vert;
        for (int32_t vert : v)
            if (vert < 0)
                return;
        if constexpr (D >= 2)
        {
            // On the lattice, exactly: a facet over three collinear points (on the hull's
            // edge) is no triangle. Positive area is counter-clockwise.
            const double area = Orient(Site(v[0]), Site(v[1]), Site(v[2]));
            if (D == 2 && area == 0)
                return;
            if (m_settings.orientation == 1 ? area > 0 : (m_settings.orientation == -1 && area < 0))
                std::swap(v[0], v[2]);
        }
        output.insert(output.end(), v, v + 3);
    }

    const ConvexHullSettings& m_settings;
    std::vector<double> m_sites;
    std::size_t m_nextSite = 0;
    int32_t m_site = kAbsent;
    int64_t m_siteMark = 0;
    int m_dimension = 0;
    int64_t m_passMark = -1;
    SimplexW* m_root = nullptr;

    Pool<BasisW> m_bases;
    Arena<SimplexW> m_simplices;
    BasisW m_infinityBasis;
    BasisW m_unitBasis;
    BasisW m_flatScratch;
    BasisW m_seesScratch;

    // Scale bookkeeping of the reduction in progress.
    double m_scaleCap = 0;
    double m_detBound = 0;
    double m_sumB = 0;

    std::vector<SimplexW*> m_searchStack = Reserved(kSearchStackStart + kStackSpare);
    std::vector<SimplexW*> m_traversalStack = Reserved(kTraversalStackStart + kStackSpare);
    std::vector<FacetFrame> m_facetFrames;
    std::vector<ConnectFrame> m_connectFrames;

    // Point location: a live facet of every inserted site (updated as facets are made),
    // the last inserted site of each grid cell, and the facet made last.
    std::vector<SimplexW*> m_siteFacets;
    std::vector<int32_t> m_gridSites;
    std::size_t m_gridSide = 0;
    double m_gridMin[2] = {0, 0};
    double m_gridScale[2] = {0, 0};
    SimplexW* m_lastFacet = nullptr;
    static std::vector<SimplexW*> Reserved(std::size_t capacity)
    {
        std::vector<SimplexW*> stack;
        stack.reserve(capacity);
        return stack;
    }
};

template <int W> void RunBuilder(const ConvexHullSettings& settings, std::vector<int32_t>& output)
{
    HullBuilder<W>(settings).Run(output);
}
} // namespace

const char* ConvexHullInputProblem(const ConvexHullSettings& settings)
{
    const int d = settings.dimension;
    if (d < 1 || d + 1 > kMaxWorkingDimension)
        return "the point dimension must be 1 to 3";
    if (settings.count > kSitesPerBlock * kSiteBlocks)
        return "more points than the site blocks hold";
    if (settings.count > 0 && !settings.coordinates)
        return "no coordinates";
    const double m = settings.multiplier;
    if (!std::isfinite(m) || !(m > 0))
        return "the multiplier is no positive number";
    const auto coordinate = [&](std::size_t i, int k) {
        return settings.coordinates[i * static_cast<std::size_t>(d) + static_cast<std::size_t>(k)];
    };
    // The points themselves first: a point far out is what the caller must hear of, also
    // where the origin (the centre of the points' box) lies as far out.
    for (std::size_t i = 0; i < settings.count; ++i)
        for (int k = 0; k < d; ++k)
        {
            const double value = coordinate(i, k);
            if (!std::isfinite(value))
                return "a coordinate is no finite number";
            if (!(std::fabs(Lattice(m, value)) < kExactInteger))
                return "a coordinate lies beyond the lattice's exact range";
        }
    double origin[3] = {};
    for (int k = 0; k < d; ++k)
    {
        origin[k] = Lattice(m, settings.origin[k]);
        if (!(std::fabs(origin[k]) < kExactInteger))
            return "the origin lies beyond the lattice's exact range";
    }
    double low[3] = {HUGE_VAL, HUGE_VAL, HUGE_VAL};
    double high[3] = {-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
    for (std::size_t i = 0; i < settings.count; ++i)
        for (int k = 0; k < d; ++k)
        {
            const double lattice = Lattice(m, coordinate(i, k));
            if (!(std::fabs(lattice - origin[k]) < kExactInteger))
                return "a coordinate lies beyond the lattice's exact range";
            low[k] = std::min(low[k], lattice);
            high[k] = std::max(high[k], lattice);
        }
    // Strictly below 2^53: each square is then exact, and so is their sum.
    double lifted = 0.0;
    for (int k = 0; k < d && settings.count > 0; ++k)
        lifted += (high[k] - low[k]) * (high[k] - low[k]);
    if (!(lifted < kExactInteger))
        return "the points spread too far to be triangulated exactly";
    return nullptr;
}

ConvexHullResult BuildConvexHull(const ConvexHullSettings& settings)
{
    ConvexHullResult result;
    const auto fail = [&result](const char* reason) {
        result.vertices.clear();
        result.vertices.shrink_to_fit();
        result.failed = true;
        result.failure = reason;
        return result;
    };
    if (const char* problem = ConvexHullInputProblem(settings))
        return fail(problem);
    try
    {
        switch (settings.dimension)
        {
        case 1: RunBuilder<2>(settings, result.vertices); break;
        case 2: RunBuilder<3>(settings, result.vertices); break;
        default: RunBuilder<4>(settings, result.vertices); break;
        }
    }
    catch (const HullFailure& failure)
    {
        return fail(failure.what());
    }
    catch (const std::bad_alloc&)
    {
        return fail("storage exhausted");
    }
    return result;
}
