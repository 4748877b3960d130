#include "fitting/sobol.hpp"

#include <boost/random/sobol.hpp>
#include <cstdint>

#include "fitting/mapping.hpp"

namespace pf {

static_assert(boost::random::default_sobol_table::max_dimension >= MAXFIT,
              "the Sobol' table must cover every fitted parameter");

void sobolPoints(Model& m, const FitClock& clock, int K, int NPAR, std::vector<float>& p) {
    p.assign(static_cast<std::size_t>(K) * NPAR, 0.0f);
    std::vector<std::uint32_t> shift(static_cast<std::size_t>(NPAR));
    for (std::uint32_t& s : shift) s = static_cast<std::uint32_t>(RNDUNI(m, 1, clock) * 4294967296.0);
    // The engine starts after the zero point; row 0 is that point, shifted.
    boost::random::sobol_engine<std::uint32_t, 32> seq(static_cast<std::size_t>(NPAR));
    for (int k = 0; k < K; ++k)
        for (int j = 0; j < NPAR; ++j) {
            const std::uint32_t bits = (k == 0 ? 0u : seq()) ^ shift[j];
            // The top 24 bits: exact in a float, so the value stays below 1.
            p[static_cast<std::size_t>(k) * NPAR + j] = static_cast<float>((bits >> 8) / 16777216.0);
        }
}

}  // namespace pf
