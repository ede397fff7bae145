// The page's measuring, off its thread, in workers (measure-worker.js)
// that fetch the measuring module: the page itself holds only the ladder.
// Each file in a worker of its own, ended when the next is chosen or when
// it has answered, so that what a long file took is given back.  A file
// that only the browser decodes (AAC) is decoded here, where Web Audio
// is, at the rate its container states, and its samples measured in the
// worker.  A recording's takes are measured in one worker, ended when the
// last is done.  Once the first view is shown, a worker is started while
// the page is idle, so that the module is fetched and compiled before the
// first measurement asks for it.
//   measureFile(file, onProgress, onDecoding) resolves with the module's
//   result ({status, json, text, error, lines, verdict}), or with null
//   when another file was chosen before it was done; onProgress(fraction)
//   as the file is read, onDecoding() when the browser is to decode it.
//   recordingMeasurer() gives {measure(samples, channels, rate, name,
//   note, options), close()}: measure resolves with the module's result.
//   prepare() starts the idle worker.
'use strict';

(() => {
  // Files whose container states no rate are decoded at this one.
  const decode_rate_hz = 48000;
  // The command's status for a file it could not read.
  const unreadable_status = 4;

  let running = null;  // {worker, settle}
  let ready = null;  // a worker started ahead, its module loading

  // A worker, the one started ahead if there is one.
  function takeWorker() {
    const w = ready || new Worker('measure-worker.js');
    ready = null;
    return w;
  }

  // After the first view: a worker started when the page is idle.
  function prepare() {
    const start = () => {
      if (!ready) {
        ready = new Worker('measure-worker.js');
      }
    };
    if (typeof requestIdleCallback === 'function') {
      requestIdleCallback(start);
    } else {
      setTimeout(start, 0);
    }
  }

  // A worker's stop (its memory refused) as the command tells an
  // unreadable file.
  function stoppedResult(name, e) {
    const line = 'toneladder-measure: ' + name + ': the page could not measure it (' +
      (e.message || 'its worker stopped') + ')';
    return { status: unreadable_status, json: '', text: '', verdict: [], error: line,
      lines: line + '\n' };
  }

  // The browser's decoding, at the rate the file states where it states
  // one (and the browser can run a context at it), so that nothing is
  // resampled; else at decode_rate_hz.  Says how in the report's source.
  async function decodedByBrowser(bytes, statedRate) {
    let context = null;
    let own = false;
    if (statedRate > 0) {
      try {
        context = new OfflineAudioContext(1, 1, statedRate);
        own = true;
      } catch (e) {
        context = null;
      }
    }
    context = context || new OfflineAudioContext(1, 1, decode_rate_hz);
    const buffer = await context.decodeAudioData(bytes);
    const note = 'decoded by the browser at ' + buffer.sampleRate + ' Hz' +
      (own ? ', the rate the file states' : '');
    return { buffer, note };
  }

  function interleaved(buffer) {
    const channels = buffer.numberOfChannels;
    const out = new Float32Array(buffer.length * channels);
    for (let c = 0; c < channels; ++c) {
      const samples = buffer.getChannelData(c);
      for (let i = 0; i < samples.length; ++i) {
        out[i * channels + c] = samples[i];
      }
    }
    return out;
  }

  function stop() {
    if (running) {
      running.worker.terminate();
      running.settle(null);
      running = null;
    }
  }

  function measureFile(file, onProgress, onDecoding) {
    stop();
    return new Promise((resolve) => {
      const worker = takeWorker();
      const mine = { worker, settle: resolve };
      running = mine;
      const done = (result) => {
        if (running === mine) {
          running = null;
          worker.terminate();
          resolve(result);
        }
      };
      // Told by the module as the command tells an unreadable file.
      const unreadable = (reason) => worker.postMessage({ name: file.name, unreadable: reason });
      // A worker that stopped (its memory refused) tells nothing more.
      worker.onerror = (e) => {
        e.preventDefault();
        done(stoppedResult(file.name, e));
      };
      worker.onmessage = async (event) => {
        const m = event.data;
        if (m.progress !== undefined) {
          if (running === mine && onProgress) {
            onProgress(m.progress);
          }
        } else if (m.result) {
          // What the module's memory grew to: the test of a long file reads it.
          window.toneladderFiles.workerMemoryBytes = m.memoryBytes;
          done(m.result);
        } else if (m.failed) {
          unreadable('the page could not measure it (' + m.failed + ')');
        } else if (m.decode) {
          if (onDecoding) {
            onDecoding();
          }
          try {
            const decoded = await decodedByBrowser(m.decode.bytes, m.decode.statedRate);
            const samples = interleaved(decoded.buffer);
            worker.postMessage({ samples, channels: decoded.buffer.numberOfChannels,
              rate: decoded.buffer.sampleRate, name: file.name, note: decoded.note }, [samples.buffer]);
          } catch (e) {
            unreadable('the browser could not decode it (' + (e && e.message ? e.message : e) + ')');
          }
        }
      };
      worker.postMessage({ file, name: file.name, options: '' });
    });
  }

  // A recording's takes, measured one after another in one worker; its
  // samples are copied to it, not moved: the page keeps the recording.
  function recordingMeasurer() {
    const w = takeWorker();
    let pending = null;  // {resolve, name}
    let stopped = null;  // the error a stopped worker gave, which answers every later take
    const answer = (result) => {
      const p = pending;
      pending = null;
      if (p) {
        p.resolve(result);
      }
    };
    w.onmessage = (event) => {
      const m = event.data;
      answer(m.result ? m.result : stoppedResult(pending ? pending.name : '',
        { message: m.failed }));
    };
    w.onerror = (e) => {
      e.preventDefault();
      stopped = { message: e.message };
      answer(stoppedResult(pending ? pending.name : '', stopped));
    };
    return {
      measure(samples, channels, rate, name, note, options) {
        return new Promise((resolve) => {
          if (stopped) {
            resolve(stoppedResult(name, stopped));
            return;
          }
          pending = { resolve, name };
          w.postMessage({ samples, channels, rate, name, note, options });
        });
      },
      close() {
        w.terminate();
      },
    };
  }

  window.toneladderFiles = { measureFile, recordingMeasurer, prepare };
})();
