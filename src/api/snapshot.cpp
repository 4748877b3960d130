// A model as bytes and back: every stored value bit for bit, the file names,
// the titles and labels of its file and whether a measured spectrum is
// loaded.  The bytes are in the machine's own order; Python pickles with them
// (process pools, deep copies).
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/state.hpp"

namespace powderfit {

namespace {

constexpr std::string_view kPickleTag = "powderfit-model 1\n";

// Every member of the run's state (pf::Model, model/model.hpp: a member added
// there belongs here too), in the one order both directions use.
template <class M, class F>
void eachMember(M& m, F&& f) {
    f(m.FREQ), f(m.HCENT), f(m.HSWEEP), f(m.FTOL);
    f(m.NPTS), f(m.IHARM), f(m.NSPEC), f(m.ILOAD), f(m.IOPT), f(m.MAXIT), f(m.NRESTART), f(m.NCALC);
    f(m.ITHETA_), f(m.NPHI_), f(m.ILSHAPE_), f(m.NNUC_), f(m.ISPIN2_), f(m.X_), f(m.IFIT_);
    f(m.YSIM_), f(m.YEXP_), f(m.HFIELD_), f(m.YSPEC_);
    f(m.PARFILE), f(m.EXPFILE), f(m.SIMFILE), f(m.PRTFILE);
    f(m.NNOSPEC), f(m.IRSTATE), f(m.ISEED);
}

struct Packer {
    std::string out;
    template <class T>
    void operator()(const T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        out.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    void operator()(const std::string& v) {
        (*this)(static_cast<std::uint64_t>(v.size()));
        out += v;
    }
    template <class T>
    void operator()(const std::vector<T>& v) {
        (*this)(static_cast<std::uint64_t>(v.size()));
        for (const T& x : v) (*this)(x);
    }
};

struct Unpacker {
    std::string_view in;
    void take(void* to, std::size_t n) {
        if (in.size() < n) throw ValueError("the pickled model is cut short");
        std::memcpy(to, in.data(), n);
        in.remove_prefix(n);
    }
    template <class T>
    void operator()(T& v) {
        static_assert(std::is_trivially_copyable_v<T>);
        take(&v, sizeof v);
    }
    std::size_t count() {
        std::uint64_t n = 0;
        (*this)(n);
        if (n > in.size()) throw ValueError("the pickled model is cut short");
        return static_cast<std::size_t>(n);
    }
    void operator()(std::string& v) {
        v.resize(count());
        take(v.data(), v.size());
    }
    template <class T>
    void operator()(std::vector<T>& v) {
        v.resize(count());
        for (T& x : v) (*this)(x);
    }
};

}  // namespace

std::string Model::snapshot() const {
    Packer p;
    p.out = kPickleTag;
    eachMember(static_cast<const pf::Model&>(*m_), p);
    p(layout_.titles), p(layout_.labels), p(layout_.speciesTitles), p(layout_.speciesLabels);
    p(static_cast<std::uint8_t>(loaded_));
    return p.out;
}

Model Model::fromSnapshot(std::string_view bytes) {
    Unpacker u{bytes};
    if (u.in.substr(0, kPickleTag.size()) != kPickleTag) throw ValueError("not a pickled powderfit model of this version");
    u.in.remove_prefix(kPickleTag.size());
    pf::Model s;
    eachMember(s, u);
    Layout y;
    u(y.titles), u(y.labels), u(y.speciesTitles), u(y.speciesLabels);
    std::uint8_t measured = 0;
    u(measured);
    if (!u.in.empty() || !(s.NPTS >= 0 && s.NPTS <= pf::MAXPTS) || !(s.NSPEC >= 0 && s.NSPEC <= pf::MAXSPEC) ||
        std::any_of(s.NNUC_.begin(), s.NNUC_.end(), [](std::int32_t n) { return n < 0 || n > pf::MAXNUC; }))
        throw ValueError("not a pickled powderfit model of this version");
    Model m;
    m.layout_ = std::move(y);
    static_cast<pf::Model&>(*m.m_) = std::move(s);
    m.loaded_ = measured && m.m_->NPTS > 0;  // the values come with the state
    return m;
}

}  // namespace powderfit
