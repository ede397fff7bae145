// The page's measuring, in a worker, so that the page never waits on it:
// the measuring module (toneladder-measure.js: the analysis, libsndfile
// and its codecs) is fetched here, and only here, when the worker starts.
// A chosen File is mounted in the module's file system (WORKERFS) and
// read as the command reads a file, a slice at a time as the reading asks
// for it, a long capture in the command's two passes, so that the memory
// it takes is the stretch kept and not the file.  Only what libsndfile
// cannot read at all (AAC) goes back to the page, to be decoded by the
// browser and measured here from its samples; a recording's takes are
// measured here from their samples too.
//
// Messages in: {file, name, options} to measure a file; then, where the
// page was asked to decode it, {samples, channels, rate, name, note}, or
// {name, unreadable} with the reason it could not.  A recording's takes:
// {samples, channels, rate, name, note, options} each.
// Messages out: {progress} (a fraction of the file's bytes read), then
// {result} (the module's result), or {decode: {bytes, statedRate}} for
// the page to decode; a {result} for each message of samples.
'use strict';

importScripts('toneladder-measure.js');

// Where the chosen file is mounted, under a name of the worker's own:
// the reading never goes by the name, and the report takes the file's.
const mountPoint = '/chosen';
const mountedName = 'file';
// A progress message each time this much more of the file has been read.
const progress_step = 0.01;

// How far into the file the reading has been, and the fraction last told:
// the bar never goes back when a second pass reads the file again.
let furthest = 0;
let told = 0;

// Compiled as soon as the worker starts, while the page sends its work.
// eslint-disable-next-line no-undef
const loaded = createToneladderMeasure();

// The reading asks for a few kilobytes at a time: the file is read from
// the browser in blocks of this many bytes, each a slice read whole, so
// that a long file costs a few thousand reads and not one a chunk.
const block_bytes = 1 << 20;

// The file mounted in the module's file system, read a block at a time,
// every read told as progress: how far into the file the reading has been.
// A block comes as a binary string, not an ArrayBuffer: a string lives on
// the collector's own heap, which it sweeps as the reading goes; buffers
// are memory outside it, which it lets pile up (an hour's two passes took
// the renderer 150 to 360 MB more as buffers, 25 MB as strings).
function mount(tl, file) {
  const FS = tl.FS;
  const workerfs = FS.filesystems.WORKERFS;
  const reader = new FileReaderSync();
  let block = null;
  let blockStart = 0;
  workerfs.stream_ops.read = (stream, buffer, offset, length, position) => {
    const size = file.size;
    let done = 0;
    while (done < length && position + done < size) {
      const at = position + done;
      if (block === null || at < blockStart || at >= blockStart + block.length) {
        blockStart = at - (at % block_bytes);
        block = reader.readAsBinaryString(file.slice(blockStart, blockStart + block_bytes));
      }
      const n = Math.min(length - done, blockStart + block.length - at);
      for (let i = 0, from = at - blockStart, to = offset + done; i < n; ++i) {
        buffer[to + i] = block.charCodeAt(from + i);
      }
      done += n;
    }
    furthest = Math.max(furthest, position + done);
    const fraction = size > 0 ? Math.min(1, furthest / size) : 1;
    if (fraction - told >= progress_step || (fraction === 1 && told < 1)) {
      told = fraction;
      postMessage({ progress: fraction });
    }
    return done;
  };
  FS.mkdir(mountPoint);
  FS.mount(workerfs, { blobs: [{ name: mountedName, data: file }] }, mountPoint);
  return mountPoint + '/' + mountedName;
}

function unmount(tl) {
  tl.FS.unmount(mountPoint);
  tl.FS.rmdir(mountPoint);
}

async function measureFile(file, name, options) {
  const tl = await loaded;
  const path = mount(tl, file);
  const result = tl.measurePath(path, name, options);
  unmount(tl);
  if (result.needsDecoding) {
    // Only the browser decodes it, from its bytes whole; its container
    // may state its rate anywhere in them (an MP4's moov is often last).
    const bytes = new FileReaderSync().readAsArrayBuffer(file);
    const statedRate = tl.statedRate(new Uint8Array(bytes));
    postMessage({ decode: { bytes, statedRate } }, [bytes]);
    return;
  }
  postMessage({ result, memoryBytes: tl.HEAP8.length });
}

async function measureSamples(m) {
  const tl = await loaded;
  postMessage({
    result: tl.measureSamples(m.samples, m.channels, m.rate, m.name, m.note, m.options || ''),
  });
}

async function unreadableFile(m) {
  const tl = await loaded;
  postMessage({ result: tl.unreadableFile(m.name, m.unreadable) });
}

onmessage = (event) => {
  const m = event.data;
  const work = m.file ? measureFile(m.file, m.name, m.options || '')
    : m.unreadable ? unreadableFile(m) : measureSamples(m);
  work.catch((e) => postMessage({ failed: String(e && e.message ? e.message : e) }));
};
