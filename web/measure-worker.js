// The page's measuring of a chosen file, in a worker of its own, so that
// the page never waits on it: the File is mounted in the module's file
// system (WORKERFS) and read as the command reads a file, a slice at a
// time as the reading asks for it, a long capture in the command's two
// passes, so that the memory it takes is the stretch kept and not the
// file.  Only a compressed file fetches the module with libsndfile's
// codecs; only what libsndfile cannot read at all (AAC) goes back to the
// page, to be decoded by the browser and measured here from its samples.
//
// Messages in: {file, name, options} to measure a file; then, where the
// page was asked to decode it, {samples, channels, rate, name, note}, or
// {name, unreadable} with the reason it could not.
// Messages out: {progress} (a fraction of the file's bytes read), then
// {result} (the module's result), or {decode: {bytes, statedRate}} for
// the page to decode.
'use strict';

importScripts('toneladder.js');

// Where the chosen file is mounted, under a name of the worker's own:
// the reading never goes by the name, and the report takes the file's.
const mountPoint = '/chosen';
const mountedName = 'file';
// A progress message each time this much more of the file has been read.
const progress_step = 0.01;

const modules = {};
// How far into the file any module's reading has been, and the fraction
// last told: the bar never goes back when the module with the codecs
// reads the file again from its start.
let furthest = 0;
let told = 0;

async function module(codecs) {
  const key = codecs ? 'codecs' : 'plain';
  if (!modules[key]) {
    if (codecs) {
      importScripts('toneladder-codecs.js');
    }
    // eslint-disable-next-line no-undef
    modules[key] = await (codecs ? createToneladderCodecs() : createToneladder());
  }
  return modules[key];
}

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
  let tl = await module(false);
  let path = mount(tl, file);
  let result = tl.measurePath(path, name, options);
  unmount(tl);
  if (result.needsCodecs) {
    tl = await module(true);
    path = mount(tl, file);
    result = tl.measurePath(path, name, options);
    unmount(tl);
  }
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
  const tl = await module(false);
  postMessage({
    result: tl.measureSamples(m.samples, m.channels, m.rate, m.name, m.note, m.options || ''),
  });
}

async function unreadableFile(m) {
  const tl = await module(false);
  postMessage({ result: tl.unreadableFile(m.name, m.unreadable) });
}

onmessage = (event) => {
  const m = event.data;
  const work = m.file ? measureFile(m.file, m.name, m.options || '')
    : m.unreadable ? unreadableFile(m) : measureSamples(m);
  work.catch((e) => postMessage({ failed: String(e && e.message ? e.message : e) }));
};
