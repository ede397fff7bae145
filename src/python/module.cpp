// The Python module's native part, toneladder._toneladder: the library's
// functions over numpy arrays, the options as keyword arguments named as
// the command's long options.  toneladder/__init__.py reads the report.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "toneladder/measure.h"

namespace py = pybind11;

namespace {

using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The keyword arguments, as the command's long options with _ for -.
toneladder::Options options_of(std::optional<double> max_ripple, std::optional<double> max_thd,
                               std::optional<double> max_thdn, std::optional<double> max_noise,
                               std::optional<double> max_clock, std::optional<double> min_gain,
                               std::optional<double> max_gain, bool bit_exact,
                               std::optional<std::int64_t> max_dropouts,
                               std::optional<std::pair<double, double>> band, int channel,
                               std::int64_t take, double max_length, unsigned threads)
{
    // A limit left out arrives as an empty optional and is copied as one, so it stays unset
    // instead of becoming a limit of 0.
    toneladder::Options o;
    o.max_ripple_db = max_ripple;
    o.max_thd_db = max_thd;
    o.max_thdn_db = max_thdn;
    o.max_noise_dbfs = max_noise;
    o.max_clock_ppm = max_clock;
    o.min_gain_db = min_gain;
    o.max_gain_db = max_gain;
    o.bit_exact = bit_exact;
    o.max_dropouts = max_dropouts;
    // Assigned only when given, so that without it the default band of Options stands.
    if (band) {
        o.band = toneladder::Band{band->first, band->second};
    }
    o.channel = channel;
    o.take = take;
    o.max_length_s = max_length;
    o.threads = threads;
    return o;
}

// The JSON is UTF-8 whatever the name; the text report and the lines show
// a name's bytes as they are, which need not be UTF-8: bytes, for
// toneladder/__init__.py to decode as Python decodes a name.
py::dict dict_of(const toneladder::Result& r)
{
    py::dict d;
    d["status"] = r.status;
    // pybind11 decodes a std::string as UTF-8 to make a str and throws where it cannot, so the
    // text and the problems below go as bytes instead.
    d["json"] = r.json;
    d["text"] = py::bytes(r.text);
    py::list problems;
    for (const std::string& problem : r.problems) {
        problems.append(py::bytes(problem));
    }
    d["problems"] = problems;
    return d;
}

// Frames, or frames x channels, of floats at full scale 1.0.
py::dict measure(const py::array& array, double rate, const toneladder::Options& o)
{
    // Kind 'f' lets any float width through. Integers have to be stopped here, because forcecast
    // below would convert them without scaling: a 16-bit 16384 would become 16384.0, not 0.5.
    if (array.dtype().kind() != 'f') {
        throw py::type_error("toneladder.measure takes floats at full scale 1.0, not " +
                             std::string(py::str(array.dtype())) +
                             " (divide 16-bit samples by 32768)");
    }
    // Checked before the shape is read, since shape(0) and shape(1) throw for a dimension the
    // array lacks.
    if (array.ndim() != 1 && array.ndim() != 2) {
        throw py::value_error("toneladder.measure takes frames, or frames x channels, not " +
                              std::to_string(array.ndim()) + " dimensions");
    }
    // Gives contiguous row-major float32, converting into a new array where the input is float64
    // or strided. It must outlive the measuring, which reads through its data pointer.
    const Floats samples = Floats::ensure(array);
    const auto frames = static_cast<std::size_t>(samples.shape(0));
    // Row-major order makes a (48000, 2) array 48000 frames of two interleaved samples; one
    // dimension is a single channel.
    const int channels = samples.ndim() == 2 ? static_cast<int>(samples.shape(1)) : 1;
    toneladder::Result r;
    {
        // Other Python threads run while this measures. The braces take the lock back, on an
        // exception too, before dict_of makes Python objects, which needs it.
        py::gil_scoped_release measuring;
        r = toneladder::measure_samples(samples.data(), frames, channels, rate, o);
    }
    return dict_of(r);
}

// A str path arrives as UTF-8, and a bytes path unchanged.
py::dict measure_file(const std::string& path, const toneladder::Options& o)
{
    toneladder::Result r;
    {
        // Held only for the C++ call, as in measure above; r is declared outside so that it
        // outlasts the scope.
        py::gil_scoped_release measuring;
        r = toneladder::measure_file(path, o);
    }
    return dict_of(r);
}

}  // namespace

PYBIND11_MODULE(_toneladder, m)
{
    m.doc() = "toneladder's measuring, as the command toneladder-measure measures";
    // Python can build an Options but not read or change its fields, as only the constructor is
    // bound. None becomes an empty optional through pybind11/stl.h, and max_length takes its
    // default from the C++ struct so that the two cannot drift apart.
    py::class_<toneladder::Options>(m, "Options")
        .def(py::init(&options_of), py::kw_only(), py::arg("max_ripple") = py::none(),
             py::arg("max_thd") = py::none(), py::arg("max_thdn") = py::none(),
             py::arg("max_noise") = py::none(), py::arg("max_clock") = py::none(),
             py::arg("min_gain") = py::none(), py::arg("max_gain") = py::none(),
             py::arg("bit_exact") = false, py::arg("max_dropouts") = py::none(),
             py::arg("band") = py::none(), py::arg("channel") = 0, py::arg("take") = 0,
             py::arg("max_length") = toneladder::Options{}.max_length_s, py::arg("threads") = 0U);
    m.def("measure", &measure, py::arg("samples"), py::arg("rate"), py::arg("options"));
    m.def("measure_file", &measure_file, py::arg("path"), py::arg("options"));
    m.def("ladder", [] {
        // With no base object given, array_t copies the samples, so the vector may go when the
        // lambda returns.
        const std::vector<std::int16_t> samples = toneladder::ladder_samples();
        return py::array_t<std::int16_t>(static_cast<py::ssize_t>(samples.size()), samples.data());
    });
    m.def("ladder_wav", [] {
        const std::vector<std::uint8_t> wav = toneladder::ladder_wav();
        // py::bytes copies as well, and takes the length explicitly because the file holds zero
        // bytes.
        return py::bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
    });
}
