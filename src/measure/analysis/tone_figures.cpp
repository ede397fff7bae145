// Report figures of one tone.
#include "measure/analysis/tone_figures.h"

#include <cmath>
#include <cstddef>

#include "measure/analysis/decibels.h"

namespace toneladder::measure {

namespace {

// An angle in degrees, wrapped to (-180, 180].
double wrap_deg(double rad)
{
    // The remainder is taken to the nearest whole turn, so 270 becomes -90; it can still return
    // exactly -180, which the next step moves to 180.
    double deg = std::remainder(rad * 180 / pi, 360.0);
    if (deg <= -180)
        deg += 360;
    return deg;
}

}  // namespace

ToneResult tone_figures(const Slot& slot, const SineFit& f, double rate_hz, double phase_rad,
                        const ReferenceTone& reference)
{
    ToneResult t;
    t.tone = slot.tone;
    t.nominal_hz = slot.frequency_hz;
    t.state = ToneState::measured;
    t.missing = false;
    t.frequency_hz = f.omega_rad * rate_hz / (2 * pi);
    t.level_dbfs = db(f.amplitude);
    t.gain_db = db(f.amplitude / reference.amplitude);
    t.phase_deg = wrap_deg(phase_rad);
    t.harmonics = f.harmonics;
    if (f.harmonics > 0) {
        double sum = 0;
        // The array is indexed by harmonic order and the count starts at the second, so a count of
        // 3 reads orders 2, 3 and 4.
        for (int h = 2; h <= f.harmonics + 1; ++h)
            sum += f.harmonic_amplitude[static_cast<std::size_t>(h)] *
                   f.harmonic_amplitude[static_cast<std::size_t>(h)];
        t.thd_db = db(std::sqrt(sum) / f.amplitude);
    }
    // The residual is an RMS and the amplitude a peak, so sqrt2 puts both on the same footing.
    t.thdn_db = db(f.residual_rms * sqrt2 / f.amplitude);
    return t;
}

}  // namespace toneladder::measure
