// The generator's join of the ladder to its output stream.
#pragma once

#include "generator/output.h"

namespace toneladder {

// Appends the whole ladder, tones and silences, to `fo`, each sample as it
// is computed.
void tone_pass(Output& fo) noexcept;

}  // namespace toneladder
