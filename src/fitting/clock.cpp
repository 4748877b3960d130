/*
 * Turns the local date and time into calendar seconds and reads the hundredths and a steady clock.
 * It also draws uniform numbers from a 31-bit generator seeded from the hundredths or a fixed
 * seed, and Clock::system bundles the real clock functions.
 */
#include "fitting/clock.hpp"

#include <chrono>
#include <ctime>

namespace pf {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day last. For 1970-01-01 this gives y 1969, doy 306
    // and doe 135080, era 4 adds 584388, and the result is 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

std::tm localNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

double SECCLK() { return clockSeconds(localNow()); }

double clockSeconds(const std::tm& tm) {
    const long long days = daysFromCivil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday);
    return static_cast<double>(days * 86400LL + tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec);
}

int clockHundredths() {
    using namespace std::chrono;
    const auto now = system_clock::now().time_since_epoch();
    // This is the milliseconds past the second, in tens: 567 ms gives 56, so the range is 0 to 99.
    return static_cast<int>(duration_cast<milliseconds>(now).count() % 1000 / 10);
}

double steadySeconds() {
    using namespace std::chrono;
    return static_cast<double>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count()) / 1.0e6;
}


double RNDUNI(Model& m, int ISEED, const FitClock& clock) {
    if (ISEED < 0) m.IRSTATE = m.ISEED = clock.seed ? (*clock.seed & 0x7fffffffu) : static_cast<std::uint32_t>(clock.hundredths());
    // The mask keeps the state within 31 bits, so dividing by 2^31 below gives a value in [0, 1).
    m.IRSTATE = (m.IRSTATE * 2147437301u + 453816693u) & 0x7fffffffu;
    return m.IRSTATE / 2147483648.0;
}

}  // namespace pf

powderfit::Clock powderfit::Clock::system() { return {&pf::steadySeconds, &pf::clockHundredths, &pf::today, std::nullopt}; }
