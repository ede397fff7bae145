#include "measure/files/read.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "measure/analysis/stretch.h"
#include "measure/files/as_it_comes.h"
#include "measure/files/input.h"
#include "measure/files/library_words.h"
#include "measure/files/own_checks.h"
#include "measure/files/sndfile_formats.h"
#include "measure/files/survey.h"
#include "measure/files/typed_number.h"
#include "platform/threads.h"

namespace toneladder::measure {

std::string max_length_problem(const std::string& text)
{
    const std::optional<double> s = typed_decimal(text);
    return s && *s > 0 ? "" : "'" + text + "' is not a length in seconds above 0";
}

namespace reading {

namespace {

// An input beyond --max-length, which the line says can be raised.
Failure too_long(const std::string& how_much)
{
    return unreadable(how_much + " (--max-length raises it)");
}

// A capture this long or shorter is decoded whole: a long one only around
// its ladder, found in a first pass that keeps nothing but block energies.
constexpr double whole_decode_most_s = 30;

// Decodes up to `most` frames from where the file stands, a chunk at a
// time, each handed to sink(interleaved floats as Samples holds them, frames).
// Returns how many frames there were.
template <class Sink>
std::size_t decode_chunks(SNDFILE* file, int format, std::size_t channel_count, std::size_t most,
                          Sink&& sink)
{
    const std::size_t chunk_samples = chunk_frames * channel_count;
    std::vector<float> floats(chunk_samples);
    std::size_t frames = 0;
    const auto decode = [&](auto& interleaved, auto read_frames, auto to_sample) {
        sf_count_t got = 0;
        while (frames < most &&
               (got = read_frames(file, interleaved.data(),
                                  static_cast<sf_count_t>(std::min(chunk_frames, most - frames)))) >
                   0) {
            const auto n = static_cast<std::size_t>(got);
            for (std::size_t i = 0; i < n * channel_count; ++i) {
                floats[i] = to_sample(interleaved[i]);
            }
            sink(floats.data(), n);
            frames += n;
        }
    };
    // Shorts are whole floats and the scale a power of two, so one float
    // multiplication is exact; ints and doubles may need rounding.
    const Decode how = decode_of(format);
    if (how == Decode::shorts) {
        std::vector<short> interleaved(chunk_samples);
        decode(interleaved, sf_readf_short,
               [](short code) { return static_cast<float>(code) * (1 / short_full_scale); });
    } else if (how == Decode::ints) {
        std::vector<int> interleaved(chunk_samples);
        decode(interleaved, sf_readf_int,
               [](int code) { return stored(static_cast<double>(code) / int_full_scale); });
    } else {
        std::vector<double> interleaved(chunk_samples);
        decode(interleaved, sf_readf_double, stored);
    }
    return frames;
}

// Channel c of n interleaved frames, into `to`.  Mono and stereo have a
// loop each whose stride the compiler knows, which it makes vector
// shuffles of: most captures are one or the other.
void deinterleave(const float* interleaved, std::size_t n, std::size_t channel_count, std::size_t c,
                  float* to)
{
    const auto strided = [&](auto stride) {
        const float* from = interleaved + c;
        for (std::size_t f = 0; f < n; ++f) {
            to[f] = from[f * stride];
        }
    };
    if (channel_count == 1) {
        std::copy_n(interleaved, n, to);
    } else if (channel_count == 2) {
        strided(std::integral_constant<std::size_t, 2>{});
    } else {
        strided(channel_count);
    }
}

// Whether the file holds another frame where it stands.
bool another_frame(SNDFILE* file, std::size_t channel_count)
{
    std::vector<double> frame(channel_count);
    return sf_readf_double(file, frame.data(), 1) > 0;
}

// Each decoder of a file decoded side by side takes at least this many
// frames: fewer would cost more to start than they save.
constexpr std::size_t beside_least_frames = std::size_t{1} << 17;

// How many decoders to share a whole file of `frames` frames among, at most
// `most`.
std::size_t decoders_for(std::size_t frames, unsigned most)
{
    return std::max<std::size_t>(1, std::min<std::size_t>(most, frames / beside_least_frames));
}

// Decodes frames [first, first + count) of `file` into `channels`, which
// have room for them.  False where the file gave fewer or failed.
bool decode_stretch(SNDFILE* file, int format, std::size_t first, std::size_t count,
                    std::vector<Samples>& channels)
{
    const std::size_t channel_count = channels.size();
    std::size_t at = first;
    const auto place = [&](const float* interleaved, std::size_t n) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            deinterleave(interleaved, n, channel_count, c, channels[c].data() + at);
        }
        at += n;
    };
    return sf_seek(file, static_cast<sf_count_t>(first), SEEK_SET) ==
               static_cast<sf_count_t>(first) &&
           decode_chunks(file, format, channel_count, count, place) == count &&
           sf_error(file) == SF_ERR_NO_ERROR;
}

// Decodes the `frames` frames a shareable file claims into `channels`, in
// `decoders` stretches side by side: the first by `opened` on the caller's
// thread, each other by a decoder of its own, reading a view of its own, on
// a thread of its own (where no thread can be had, the caller decodes that
// stretch too).  False where a stretch falls short or fails, or the file
// holds more than it claims: it is then decoded again from its start in
// one pass, which finds its fault and tells it as ever.  Only for formats
// that seek exactly, whose every sample decodes the same wherever the
// decode began.
bool decode_beside(const Input& input, SNDFILE* opened, const SF_INFO& info, std::size_t frames,
                   std::size_t decoders, std::vector<Samples>& channels)
{
    const auto channel_count = static_cast<std::size_t>(info.channels);
    channels.resize(channel_count);
    for (Samples& c : channels) {
        c.clear();
        c.resize(frames);
    }
    const std::size_t stretch = (frames + decoders - 1) / decoders;
    const auto first_of = [&](std::size_t d) { return d * stretch; };
    const auto count_of = [&](std::size_t d) { return std::min(stretch, frames - d * stretch); };
    const auto last = [&](std::size_t d, SNDFILE* file) {
        return d + 1 < decoders || !another_frame(file, channel_count);
    };
    const auto decode_own = [&](std::size_t d) {
        PositionedFile view = input.beside();
        SF_INFO seen{};
        std::string refused;
        // Declared after its view, so closed before it.
        const SndfilePtr file(view.open(seen, refused));
        return file && seen.format == info.format && seen.channels == info.channels &&
               seen.samplerate == info.samplerate && seen.frames == info.frames &&
               decode_stretch(file.get(), info.format, first_of(d), count_of(d), channels) &&
               last(d, file.get());
    };
    std::vector<platform::Async<bool>> others;
    for (std::size_t d = 1; d < decoders; ++d) {
        try {
            others.emplace_back([&decode_own, d] { return decode_own(d); });
        } catch (const std::exception&) {
            break;
        }
    }
    bool whole = true;
    for (std::size_t d = 0; d < decoders; ++d) {
        if (d == 0 || d > others.size()) {
            whole = decode_stretch(opened, info.format, first_of(d), count_of(d), channels) &&
                    last(d, opened) && whole;
        }
    }
    for (platform::Async<bool>& other : others) {
        whole = other.get() && whole;
    }
    return whole;
}

// A FLAC stream's header gives its length to the frame, and it is read
// alike from a file and from a pipe: a stream that ended before it is a take
// cut short, which the report tells.  (libsndfile gives a WAV or AIFF file
// the length it holds, and a stream the length its header claims: theirs
// cannot be told alike.)
void note_early_end(const SF_INFO& info, Audio& audio)
{
    if ((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC && info.frames != SF_COUNT_MAX &&
        info.frames > audio.frames) {
        audio.header_frames = info.frames;
    }
}

constexpr const char* read_again_differs = "the file gave other samples when read again";

// Which pass over the sound a decode is: the one, or the first or second
// over a long file.
enum class Pass { once, first, again };

// A sound opened for decoding: the input, libsndfile's file and what it
// said of it, and the limit.  Each strategy below decodes through it, and
// every decode ends in its one check (`check_end`).
class Decoding {
public:
    // Opens the input's sound: refused where libsndfile cannot open it, it
    // holds no audio, or its header claims more than the limit.
    Decoding(Input& input, double max_length_s) : input_(input), max_length_s_(max_length_s)
    {
        std::string refused;
        file_.reset(input_.open_sound(info_, refused));
        if (!file_) {
            give_up(refused);
        }
        if (info_.channels < 1 || info_.samplerate < 1) {
            give_up("no audio in the file");
        }
        // An hour at 48 kHz is 1.7e8 frames: a double holds the limit
        // exactly, and no sample count comes near the cap.
        constexpr double most_frames_ever = 1e18;
        max_frames_ = static_cast<std::size_t>(
            std::min(std::floor(max_length_s * info_.samplerate), most_frames_ever));
        // libsndfile's SF_COUNT_MAX is "unknown", not a claim; nor is a
        // header read as the stream comes, which nothing after it can check.
        if (!input_.forward() && info_.frames != SF_COUNT_MAX &&
            info_.frames > static_cast<sf_count_t>(max_frames_)) {
            throw past_limit();
        }
        container_ = container_name(info_.format);
        whole_most_frames_ =
            static_cast<sf_count_t>(std::floor(whole_decode_most_s * info_.samplerate));
    }

    Input& input() { return input_; }
    SNDFILE* file() const { return file_.get(); }
    const SF_INFO& info() const { return info_; }
    std::size_t channel_count() const { return static_cast<std::size_t>(info_.channels); }
    // The most frames decoded: the limit at the file's rate.
    std::size_t max_frames() const { return max_frames_; }
    std::size_t whole_most_frames() const { return static_cast<std::size_t>(whole_most_frames_); }
    // Whether the sound is decoded whole rather than around its ladder.
    bool whole() const { return info_.seekable == 0 || info_.frames <= whole_most_frames_; }

    // The sound again from its start, for a second pass.
    void reopen()
    {
        std::string refused;
        file_.reset();
        file_.reset(input_.reopen_sound(info_, refused));
        if (!file_) {
            give_up(refused);
        }
    }

    // To frame `frame` from the file's start, or the reason it could not.
    void seek(sf_count_t frame)
    {
        if (sf_seek(file_.get(), frame, SEEK_SET) != frame) {
            give_up(reason_of(file_.get()));
        }
    }

    Failure past_limit() const
    {
        return too_long("longer than the " + number_text(max_length_s_) + " s limit");
    }

    // A stream cut short by the limit is a fault of its length, whatever
    // libsndfile makes of what was read of it.
    [[noreturn]] void give_up(const std::string& reason) const
    {
        if (const auto cut = input_.cut_short(max_length_s_)) {
            throw too_long(*cut);
        }
        throw unreadable(reason);
    }

    // What every decode is held to once it has stopped, `reached` frames
    // from the file's start: a decode bounded by the limit that stopped at
    // it with a frame still to come is too long; a decoder that asked a
    // stream read as it comes for bytes gone by could not decode it; a
    // fault of the decoder is told as below; a WAV stream read as it comes
    // holds one data chunk; and a stream cut short by the limit is too
    // long.  A `Pass::again` over a long file keeps to the stretch the
    // first pass found.
    void check_end(std::size_t reached, Pass pass = Pass::once)
    {
        SNDFILE* const sound = file_.get();
        if (pass != Pass::again && reached == max_frames_ &&
            another_frame(sound, channel_count())) {
            throw past_limit();
        }
        const int container = info_.format & SF_FORMAT_TYPEMASK;
        // A long FLAC or Ogg file's own checks are walked once both passes
        // agree (see check_own_checks): the walk reads the file, which must
        // not come between them.
        if (has_own_checks() && (pass != Pass::once || cut_by_own_checks())) {
            return;
        }
        // A decoder that lost its place may ask for bytes gone by as it
        // looks for it: the damage is the reason, as from a file.
        if (input_.lost() && !lost_its_place(reason_of(sound))) {
            give_up("the stream's format asked to read it again");
        }
        check_decoder(reached, pass);
        if (container == SF_FORMAT_WAV || container == SF_FORMAT_WAVEX) {
            if (const std::size_t more = input_.more_data_chunks(); more > 0) {
                give_up(data_chunks_fault(1 + more));
            }
        }
        if (const auto cut = input_.cut_short(max_length_s_)) {
            throw too_long(*cut);
        }
    }

    // A long FLAC or Ogg file, once both passes agree: refused where its
    // own checks show damage.
    void check_own_checks()
    {
        if (has_own_checks()) {
            cut_by_own_checks();
        }
    }

private:
    // Whether the stream's format carries checks of its own, told apart
    // from any decoder's: a FLAC's frames, an Ogg's pages.
    bool has_own_checks() const
    {
        const int container = info_.format & SF_FORMAT_TYPEMASK;
        return container == SF_FORMAT_FLAC || container == SF_FORMAT_OGG;
    }

    // Whether a FLAC or Ogg stream is a take cut short, measured on what it
    // holds; refused where it is damaged.  Its own checks tell, not the
    // decoder, whose faults and how far it had read when it met them
    // depend on how its bytes came (a file's decoder may skip a damaged
    // frame or page and go on without a word, or give it as silence).  A
    // FLAC is damaged where a byte no whole frame accounts for has a whole
    // frame after it, or more bytes follow the last whole frame than a
    // frame can take; an Ogg where a whole page does not check, or a byte
    // no page accounts for or a page missing from a logical stream has a
    // page that checks after it.  A stream that stops inside its last frame
    // or page is cut, unless the limit cut it (too long, as any other).  A
    // stream whose every frame or page checks is held to its decoder as any
    // other.
    bool cut_by_own_checks()
    {
        if (sf_error(file_.get()) == SF_ERR_SYSTEM) {
            give_up(reason_of(file_.get()));
        }
        OwnChecks checks = input_.own_checks();
        if ((info_.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
            const OggPages::Verdict verdict = checks.ogg.finish();
            if (verdict == OggPages::Verdict::damaged) {
                if (const std::optional<double> good_s = checks.ogg.good_s()) {
                    give_up(damage_in_own_words(page_fault, container_, *good_s));
                }
                give_up("the " + container_ + " stream is damaged at byte " +
                        std::to_string(checks.ogg.fault_byte()) + ": " + page_fault);
            }
            return verdict == OggPages::Verdict::cut && !input_.cut_short(max_length_s_);
        }
        const FlacFrames::Verdict verdict = checks.flac.finish();
        if (verdict == FlacFrames::Verdict::damaged) {
            give_up(damage_in_own_words(frame_fault, container_,
                                        static_cast<double>(checks.flac.good_samples()) /
                                            info_.samplerate));
        }
        return verdict == FlacFrames::Verdict::cut && !input_.cut_short(max_length_s_);
    }

    static constexpr const char* page_fault = "a page does not check";
    static constexpr const char* frame_fault = "a frame does not decode";

    // Where a decode that reached `reached` frames stopped on a fault: a
    // fault is damage, told with where it lies (a FLAC or Ogg cut within a
    // frame or page was told apart before, by cut_by_own_checks); a
    // system's error in the system's words.  A second pass over a file the
    // first decoded without fault meets one only where the file changed
    // between them.
    void check_decoder(std::size_t reached, Pass pass) const
    {
        SNDFILE* const sound = file_.get();
        if (sf_error(sound) == SF_ERR_NO_ERROR) {
            return;
        }
        const std::string text = reason_of(sound);
        if (sf_error(sound) == SF_ERR_SYSTEM) {
            give_up(text);
        }
        if (pass == Pass::again) {
            give_up(read_again_differs);
        }
        give_up(
            damage_in_own_words(text, container_, static_cast<double>(reached) / info_.samplerate));
    }

    Input& input_;
    double max_length_s_;
    SF_INFO info_{};
    // Declared after the input, so closed before it.
    SndfilePtr file_;
    std::size_t max_frames_ = 0;
    sf_count_t whole_most_frames_ = 0;
    std::string container_;
};

// What the report says of the format: its names, rate and clip levels.
Audio described(const SF_INFO& info)
{
    Audio audio;
    audio.container = container_name(info.format);
    const Subtype subtype = subtype_of(info.format);
    audio.subtype = subtype.name;
    audio.format.sample_rate_hz = info.samplerate;
    audio.format.clip_positive = subtype.clip_positive;
    audio.format.clip_negative = subtype.clip_negative;
    const int sub = info.format & SF_FORMAT_SUBMASK;
    audio.format.float_samples = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE;
    return audio;
}

// Decodes up to `most` frames from where the file stands onto the end of
// `channels` (one per channel), room made for `capacity` first, each chunk
// handed to `also` as well.  A file's length is only what its header
// claims: the room grows when more comes, in doublings as a vector grows,
// but never past the limit.  Each channel's samples are gathered from
// their place in the interleaved chunk where they stay in cache and copied
// on in one go, so that no zeros are written first.  Returns how many
// frames there were.
template <class Also>
std::size_t decode_appending(const Decoding& d, std::vector<Samples>& channels,
                             std::size_t capacity, std::size_t most, Also&& also)
{
    const std::size_t channel_count = d.channel_count();
    const std::size_t max_frames = d.max_frames();
    channels.resize(channel_count);
    for (auto& c : channels) {
        c.clear();
        c.reserve(capacity);
    }
    std::size_t frames = 0;
    std::vector<float> one_channel(chunk_frames);
    const auto append = [&](const float* interleaved, std::size_t n) {
        for (std::size_t c = 0; c < channel_count; ++c) {
            Samples& samples = channels[c];
            if (samples.capacity() < frames + n) {
                samples.reserve(std::min(std::max(frames + n, 2 * samples.capacity()), max_frames));
            }
            deinterleave(interleaved, n, channel_count, c, one_channel.data());
            samples.insert(samples.end(), one_channel.begin(),
                           one_channel.begin() + static_cast<std::ptrdiff_t>(n));
        }
        also(interleaved, n);
        frames += n;
    };
    decode_chunks(d.file(), d.info().format, channel_count, most, append);
    return frames;
}

// A stream decoded as it comes, once (see AsItComes): all of a short
// capture, and of a long one the stretch around its ladder.
Audio decode_stream(Decoding& d, Audio audio)
{
    const SF_INFO& info = d.info();
    const std::size_t channel_count = d.channel_count();
    const std::size_t whole_most = d.whole_most_frames();
    const std::size_t max_frames = d.max_frames();
    AsItComes stream(channel_count, audio.format, whole_most);
    // No more than the header claims is asked for (libsndfile gives no
    // more, but reads a whole request's bytes), so that what follows the
    // sound is still to be read.
    const std::size_t most = info.frames > 0 && info.frames < static_cast<sf_count_t>(max_frames)
                                 ? static_cast<std::size_t>(info.frames)
                                 : max_frames;
    decode_chunks(d.file(), info.format, channel_count, most,
                  [&](const float* interleaved, std::size_t n) { stream.add(interleaved, n); });
    d.check_end(stream.frames());
    stream.finish();
    const Span span = stream.stretch();
    audio.channels.resize(channel_count);
    stream.copy(span, audio.channels);
    audio.frames = static_cast<std::int64_t>(stream.frames());
    if (stream.frames() > whole_most) {
        audio.first_frame = span.first;
        audio.clipped_samples = stream.survey().clipped;
        audio.nonfinite_samples = stream.survey().unusable;
    }
    return audio;
}

// What a long file's second pass keeps, and what it must give again.
struct Kept {
    std::size_t first = 0;
    std::size_t frames = 0;
    std::vector<std::vector<double>> blocks;  // the first pass's energies over it
};

// A long file's first pass, which keeps only block energies and the whole
// file's counts: its length and counts into `audio`, and the stretch around
// where its ladder may lie.  Only the stretch's blocks outlive it.
Kept survey_long(Decoding& d, Audio& audio, std::size_t block_frames)
{
    const double rate_hz = d.info().samplerate;
    Survey first_pass(d.channel_count(), block_frames);
    decode_chunks(d.file(), d.info().format, d.channel_count(), d.max_frames(),
                  [&](const float* interleaved, std::size_t n) {
                      first_pass.add(interleaved, n, audio.format);
                  });
    d.check_end(first_pass.frames, Pass::first);
    const auto frames = static_cast<std::int64_t>(first_pass.frames);
    std::int64_t first = 0;
    std::int64_t last = frames;
    if (frames > static_cast<std::int64_t>(d.whole_most_frames())) {
        const Span span = ladders_stretch(first_pass, rate_hz, {0, frames});
        first = span.first;
        last = span.first + span.count;
        if (last <= first) {
            first = 0;
            last = frames;
        }
    }
    audio.frames = frames;
    audio.first_frame = first;
    audio.clipped_samples = first_pass.clipped;
    audio.nonfinite_samples = first_pass.unusable;
    Kept kept;
    kept.first = static_cast<std::size_t>(first);
    kept.frames = static_cast<std::size_t>(last - first);
    kept.blocks = blocks_from(first_pass, kept.first / block_frames, kept.frames / block_frames);
    return kept;
}

// A long file read twice: a first pass finds where its ladder may lie
// (survey_long), and a second keeps only the stretch around it, which must
// give the blocks the first pass did.
Audio decode_long(Decoding& d, Audio audio)
{
    const std::size_t channel_count = d.channel_count();
    const auto block_frames = static_cast<std::size_t>(stretch_block_samples(d.info().samplerate));
    const Kept keep = survey_long(d, audio, block_frames);
    if (seeks_exactly(d.info().format)) {
        d.seek(static_cast<sf_count_t>(keep.first));
    } else {
        d.reopen();
        decode_chunks(d.file(), d.info().format, channel_count, keep.first,
                      [](const float* /*interleaved*/, std::size_t /*n*/) {});
    }
    Survey again(channel_count, block_frames);
    const std::size_t kept = decode_appending(
        d, audio.channels, keep.frames, keep.frames,
        [&](const float* interleaved, std::size_t n) { again.add(interleaved, n, audio.format); });
    d.check_end(keep.first + kept, Pass::again);
    if (kept != keep.frames || !same_blocks(keep.blocks, again)) {
        d.give_up(read_again_differs);
    }
    d.check_own_checks();
    return audio;
}

// A whole file that claims its length, and that several decoders can read
// at once, decoded side by side (see decode_beside); false where it was
// not, the file then standing at its start again.
bool decode_side_by_side(Decoding& d, unsigned max_decoders, Audio& audio)
{
    const SF_INFO& info = d.info();
    Input& input = d.input();
    const auto claimed = static_cast<std::size_t>(std::max<sf_count_t>(0, info.frames));
    const std::size_t decoders = decoders_for(claimed, max_decoders);
    if (decoders <= 1 || !input.shareable() || !seeks_exactly(info.format) ||
        claimed >= d.max_frames() || input.expected_frames(info) != claimed) {
        return false;
    }
    if (!decode_beside(input, d.file(), info, claimed, decoders, audio.channels)) {
        d.seek(0);
        return false;
    }
    d.check_end(claimed);
    audio.frames = static_cast<std::int64_t>(claimed);
    return true;
}

// A whole file decoded in one pass, from its start.
Audio decode_whole(Decoding& d, Audio audio)
{
    const std::size_t capacity = std::min(d.input().expected_frames(d.info()), d.max_frames());
    const std::size_t frames =
        decode_appending(d, audio.channels, capacity, d.max_frames(),
                         [](const float* /*interleaved*/, std::size_t /*n*/) {});
    d.check_end(frames);
    audio.frames = static_cast<std::int64_t>(frames);
    return audio;
}

Audio decode_audio(Input& input, double max_length_s, unsigned max_decoders)
{
    Decoding d(input, max_length_s);
    Audio audio = described(d.info());
    if (input.forward()) {
        audio = decode_stream(d, std::move(audio));
    } else if (!d.whole()) {
        audio = decode_long(d, std::move(audio));
    } else if (!decode_side_by_side(d, max_decoders, audio)) {
        audio = decode_whole(d, std::move(audio));
    }
    note_early_end(d.info(), audio);
    return audio;
}

}  // namespace

}  // namespace reading

Audio read_audio(const std::string& path, double max_length_s, unsigned max_decoders)
{
    try {
        reading::Input input(path, max_length_s);
        return reading::decode_audio(input, max_length_s, max_decoders);
    } catch (Failure& failure) {
        failure.subject = path;
        throw;
    }
}

Audio read_audio_bytes(const std::string& name, const char* bytes, std::size_t n,
                       double max_length_s)
{
    try {
        reading::Input input(bytes, n);
        return reading::decode_audio(input, max_length_s, 1);
    } catch (Failure& failure) {
        failure.subject = name;
        throw;
    }
}

}  // namespace toneladder::measure
