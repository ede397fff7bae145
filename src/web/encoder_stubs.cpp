// The one table of libFLAC's encoder that libsndfile reads (after an
// encoder's start failed), whose members are not linked: data cannot be
// left to a stub.
extern "C" {
extern const char* const FLAC__StreamEncoderInitStatusString[];
const char* const FLAC__StreamEncoderInitStatusString[] = {"no FLAC encoder in the page"};
}
