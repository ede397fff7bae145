// The sine where the C library offers no vector form: std::sin, one lane
// at a time.
#include <cmath>

#include "core/sine.h"

namespace toneladder {

void sines(const double* x, double* y, std::size_t n) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        y[i] = std::sin(x[i]);
    }
}

}  // namespace toneladder
