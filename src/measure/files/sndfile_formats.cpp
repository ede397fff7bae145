/*
 * Answers questions about a libsndfile format word, which packs a container and an encoding into
 * one int. Each lookup masks out the part it needs with SF_FORMAT_TYPEMASK or SF_FORMAT_SUBMASK,
 * then searches a constant table or switches on the code. No state is kept, so the lookups may be
 * called in any order. A code that is not listed gets the cautious answer: the name UNKNOWN,
 * samples as doubles, no exact seeking, no forward decoding.
 */
#include "measure/files/sndfile_formats.h"

#include <array>
#include <cstring>

namespace toneladder::measure::reading {

namespace {

// cppcheck does not see members read in a loop over a constexpr table.
struct Name {
    int code;          // cppcheck-suppress unusedStructMember
    const char* name;  // cppcheck-suppress unusedStructMember
};

// libsndfile's own names for its formats, as its constants spell them.
constexpr std::array<Name, 24> containers = {{
    {SF_FORMAT_WAV, "WAV"},   {SF_FORMAT_WAVEX, "WAVEX"}, {SF_FORMAT_RF64, "RF64"},
    {SF_FORMAT_W64, "W64"},   {SF_FORMAT_AIFF, "AIFF"},   {SF_FORMAT_AU, "AU"},
    {SF_FORMAT_RAW, "RAW"},   {SF_FORMAT_PAF, "PAF"},     {SF_FORMAT_SVX, "SVX"},
    {SF_FORMAT_NIST, "NIST"}, {SF_FORMAT_VOC, "VOC"},     {SF_FORMAT_IRCAM, "IRCAM"},
    {SF_FORMAT_MAT4, "MAT4"}, {SF_FORMAT_MAT5, "MAT5"},   {SF_FORMAT_PVF, "PVF"},
    {SF_FORMAT_XI, "XI"},     {SF_FORMAT_HTK, "HTK"},     {SF_FORMAT_SDS, "SDS"},
    {SF_FORMAT_AVR, "AVR"},   {SF_FORMAT_SD2, "SD2"},     {SF_FORMAT_FLAC, "FLAC"},
    {SF_FORMAT_CAF, "CAF"},   {SF_FORMAT_OGG, "OGG"},     {SF_FORMAT_MPEG, "MPEG"},
}};

// The largest code of a signed integer of `bits` bits as a fraction of full scale. The loop
// doubles bits - 1 times, so 8 bits give 128 and the result is 127 / 128 = 0.9921875. Both steps
// are exact in a double for the widths used below.
constexpr double twos_complement_top(int bits)
{
    double full_scale = 1.0;
    for (int i = 1; i < bits; ++i) {
        full_scale *= 2;
    }
    return (full_scale - 1) / full_scale;
}

// The largest magnitudes mu-law and A-law decode to, of 32768.
constexpr double ulaw_top = 32124.0 / 32768.0;
constexpr double alaw_top = 32256.0 / 32768.0;

// The ADPCM and GSM encodings take the 16-bit limits, 32767 / 32768 and -1. Mu-law and A-law are
// symmetric, so their negative limit is the positive one negated.
constexpr std::array<Subtype, 19> subtypes = {{
    {SF_FORMAT_PCM_S8, "PCM_S8", twos_complement_top(8), -1.0},
    {SF_FORMAT_PCM_U8, "PCM_U8", twos_complement_top(8), -1.0},
    {SF_FORMAT_PCM_16, "PCM_16", twos_complement_top(16), -1.0},
    {SF_FORMAT_PCM_24, "PCM_24", twos_complement_top(24), -1.0},
    {SF_FORMAT_PCM_32, "PCM_32", twos_complement_top(32), -1.0},
    {SF_FORMAT_FLOAT, "FLOAT", 1.0, -1.0},
    {SF_FORMAT_DOUBLE, "DOUBLE", 1.0, -1.0},
    {SF_FORMAT_ULAW, "ULAW", ulaw_top, -ulaw_top},
    {SF_FORMAT_ALAW, "ALAW", alaw_top, -alaw_top},
    {SF_FORMAT_IMA_ADPCM, "IMA_ADPCM", twos_complement_top(16), -1.0},
    {SF_FORMAT_MS_ADPCM, "MS_ADPCM", twos_complement_top(16), -1.0},
    {SF_FORMAT_GSM610, "GSM610", twos_complement_top(16), -1.0},
    {SF_FORMAT_ALAC_16, "ALAC_16", twos_complement_top(16), -1.0},
    {SF_FORMAT_ALAC_20, "ALAC_20", twos_complement_top(20), -1.0},
    {SF_FORMAT_ALAC_24, "ALAC_24", twos_complement_top(24), -1.0},
    {SF_FORMAT_ALAC_32, "ALAC_32", twos_complement_top(32), -1.0},
    {SF_FORMAT_VORBIS, "VORBIS", 1.0, -1.0},
    {SF_FORMAT_OPUS, "OPUS", 1.0, -1.0},
    {SF_FORMAT_MPEG_LAYER_III, "MPEG_LAYER_III", 1.0, -1.0},
}};

}  // namespace

std::string container_name(int format)
{
    for (const auto& c : containers) {
        if ((format & SF_FORMAT_TYPEMASK) == c.code) {
            return c.name;
        }
    }
    return "UNKNOWN";
}

Subtype subtype_of(int format)
{
    for (const auto& s : subtypes) {
        if ((format & SF_FORMAT_SUBMASK) == s.code) {
            return s;
        }
    }
    // An encoding not in the table is given the limits of a float format.
    return {0, "UNKNOWN", 1.0, -1.0};
}

Decode decode_of(int format)
{
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
        return Decode::shorts;
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
        return Decode::ints;
    default:
        // Besides float and the lossy formats this takes in mu-law, A-law and ALAC, which are not
        // listed as integer PCM.
        return Decode::doubles;
    }
}

bool seeks_exactly(int format)
{
    const int container = format & SF_FORMAT_TYPEMASK;
    // The container has to be tested first: a FLAC file can carry the encoding PCM_16, which the
    // switch below would accept.
    if (container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG || container == SF_FORMAT_MPEG) {
        return false;
    }
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
    case SF_FORMAT_DOUBLE:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
        return true;
    default:
        return false;
    }
}

bool decodes_forward(int format)
{
    // Only the container decides here; the encoding inside it plays no part.
    switch (format & SF_FORMAT_TYPEMASK) {
    case SF_FORMAT_WAV:
    case SF_FORMAT_WAVEX:
    case SF_FORMAT_RF64:
    case SF_FORMAT_W64:
    case SF_FORMAT_AIFF:
    case SF_FORMAT_AU:
    case SF_FORMAT_CAF:
    case SF_FORMAT_FLAC:
    case SF_FORMAT_OGG:
        return true;
    default:
        return false;
    }
}

std::string plain(std::string reason)
{
    for (const char* label : {"System error : ", "Error : "}) {
        // With position 0, rfind matches only at the very start, so a label later in the message
        // stays.
        if (reason.rfind(label, 0) == 0) {
            reason.erase(0, std::strlen(label));
        }
    }
    // Takes off a whole run of full stops and newlines; a message made of nothing else ends up
    // empty.
    while (!reason.empty() && (reason.back() == '.' || reason.back() == '\n')) {
        reason.pop_back();
    }
    return reason;
}

}  // namespace toneladder::measure::reading
