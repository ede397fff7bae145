/*
 * Answers that this module has no codecs, whatever the file.
 */
#include "web/codecs.h"

namespace toneladder::web {

bool has_codecs() { return false; }

}  // namespace toneladder::web
