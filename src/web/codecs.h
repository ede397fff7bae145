// Which libsndfile a module links: the one without codecs, which the page
// opens with, or the one with FLAC, Ogg Vorbis, Opus and MP3, fetched only
// for a compressed file.
#pragma once

namespace toneladder::web {

bool has_codecs();

}  // namespace toneladder::web
