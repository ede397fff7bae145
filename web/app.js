// The page: it loads the small WebAssembly module that writes the ladder;
// every measurement is made in a worker by the measuring module
// (measure-file.js), and here the page only wires the controls, plays and
// records through Web Audio, and draws the module's report.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);

  // What "Test this computer" plays: silence, the ladder, silence.
  const lead_s = 1;
  const tail_s = 1;
  // The recording starts this long after it is scheduled, so that the
  // first block is not already past when the audio thread sees the message.
  const schedule_ahead_s = 0.3;

  const serveHint = 'python3 -m http.server -d build-web/web 8000';

  let tl = null;
  const urls = {};
  // The features in files of their own (devices.js, link.js, channels.js).
  const features = window.toneladderPage || {};

  function showProblem(html) {
    const box = $('problem');
    box.innerHTML = html;
    box.hidden = false;
  }

  function status(id, message, isError = false) {
    const el = $(id);
    el.textContent = message;
    el.classList.toggle('error', isError);
  }

  // A download button that offers the bytes under its name, or nothing.
  // It stays focusable while it offers nothing (aria-disabled, not
  // disabled), so that the focus never drops to the page when it empties.
  function offer(id, bytes, type) {
    const button = $(id);
    if (urls[id]) {
      URL.revokeObjectURL(urls[id]);
      delete urls[id];
    }
    if (bytes === null) {
      button.setAttribute('aria-disabled', 'true');
      return;
    }
    urls[id] = URL.createObjectURL(new Blob([bytes], { type }));
    button.setAttribute('aria-disabled', 'false');
  }

  // A button's click (as Enter and Space press it) saves what it offers.
  function wireDownloads() {
    for (const button of document.querySelectorAll('button[data-download]')) {
      button.addEventListener('click', () => {
        const url = urls[button.id];
        if (!url) {
          return;
        }
        const link = document.createElement('a');
        link.href = url;
        link.download = button.dataset.download;
        link.hidden = true;
        document.body.appendChild(link);
        link.click();
        link.remove();
      });
    }
  }

  // ---- the environment -----------------------------------------------------

  function environmentProblems() {
    const problems = [];
    if (location.protocol === 'file:') {
      problems.push(
        'This page was opened from a file. Browsers will not load its WebAssembly from ' +
          '<code>file://</code>, and may refuse it the microphone. Serve the folder and open ' +
          'it from there:<br><code>' + serveHint + '</code><br>then open ' +
          '<a href="http://localhost:8000/">http://localhost:8000/</a>.');
    }
    if (typeof WebAssembly !== 'object') {
      problems.push(
        'This browser does not run WebAssembly, which does all the measuring here: ' +
          'use a current Firefox, Chrome, Edge or Safari, or the toneladder-measure command.');
    }
    return problems;
  }

  function audioProblem() {
    if (typeof AudioContext !== 'function' || typeof AudioWorkletNode !== 'function') {
      return 'This browser has no Web Audio (or no AudioWorklet), so it cannot play and ' +
        'record the ladder. A file can still be measured.';
    }
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      return window.isSecureContext
        ? 'This browser gives pages no access to a microphone.'
        : 'The browser gives the microphone only to pages served from https:// or from ' +
            'localhost. Serve it here with ' + serveHint + ' and open http://localhost:8000/.';
    }
    return '';
  }

  // ---- the report ----------------------------------------------------------

  // The module's sentences on the report, problems marked, as one line:
  // "Flat within ±0.01 dB from 1250 to 11000 Hz · THD+N better than -96 dB
  // · ...", or the failure's line where there is no report.
  function showVerdict(result) {
    const box = $('report-summary');
    box.textContent = '';
    box.classList.toggle('error', result.status !== 0);
    if (result.error || !result.verdict || result.verdict.length === 0) {
      box.textContent = result.error || 'No report.';
      return;
    }
    result.verdict.forEach((sentence, i) => {
      if (i > 0) {
        box.appendChild(document.createTextNode(' \u00b7 '));
      }
      const said = document.createElement('span');
      let text = sentence.text;
      if (sentence.problem) {
        said.className = 'problem-sentence';
        const label = document.createElement('strong');
        label.textContent = 'Problem:';
        said.append(label, ' ');
      } else if (i === 0) {
        text = text.charAt(0).toUpperCase() + text.slice(1);
      }
      said.append(text);
      box.appendChild(said);
    });
  }

  function showReport(result, recording) {
    const report = result.json ? JSON.parse(result.json) : null;
    showVerdict(result);
    $('report-text').textContent = result.text || result.error;
    $('report').dataset.status = String(result.status);
    drawPlot(report);
    offer('report-json', result.json ? result.json + '\n' : null, 'application/json');
    const wav = $('recording-wav');
    wav.hidden = !recording;
    offer('recording-wav', recording || null, 'audio/wav');
    features.devices.offerPlayback(urls['recording-wav'] || null);
    features.link.offer(result.json ? result : null);
  }

  // Nothing of the report before stays up while the next is made, nor
  // after it fails.
  function clearReport(message) {
    status('report-summary', message);
    $('report-text').textContent = '';
    delete $('report').dataset.status;
    drawPlot(null, message);
    offer('report-json', null);
    offer('recording-wav', null);
    features.devices.offerPlayback(null);
    features.link.offer(null);
    features.channels.show(null);
  }

  // ---- 1. the ladder ---------------------------------------------------------

  function offerLadder() {
    const bytes = tl.ladderWav();
    const crc = tl.crc32(bytes) >>> 0;
    offer('ladder-download', bytes, 'audio/wav');
    $('ladder-crc').textContent = 'CRC-32: ' + crc.toString(16).padStart(8, '0') + ', ' +
      bytes.length + ' bytes';
  }

  // ---- 2. a file -------------------------------------------------------------

  // Which file's measurement is the latest: an earlier one still decoding
  // when another is chosen shows nothing.
  let chosen = 0;

  // Measured in a worker (measure-file.js), the progress shown as the
  // file is read.
  async function measureChosen(file) {
    const mine = ++chosen;
    $('file-chosen').textContent = file.name;
    clearReport('Measuring ' + file.name + '…');
    const progress = $('file-progress');
    progress.value = 0;
    progress.hidden = false;
    const result = await window.toneladderFiles.measureFile(file, (fraction) => {
      progress.value = fraction;
    }, () => status('report-summary', 'Decoding ' + file.name + ' in the browser…'));
    if (result && mine === chosen) {
      progress.hidden = true;
      showReport(result, null);
    }
  }

  function interleave(channels) {
    const frames = channels[0].length;
    const out = new Float32Array(frames * channels.length);
    channels.forEach((samples, c) => {
      for (let i = 0; i < frames; ++i) {
        out[i * channels.length + c] = samples[i];
      }
    });
    return out;
  }

  // The input is emptied once its file is taken, so that choosing the same
  // file again (changed since) measures it again, and a dropped file
  // leaves no other name in it; the name measured is shown beside it.
  function wireFile() {
    const input = $('file-input');
    input.addEventListener('change', () => {
      if (input.files.length > 0) {
        const file = input.files[0];
        input.value = '';
        measureChosen(file);
      }
    });
    const drop = $('drop');
    drop.addEventListener('dragover', (e) => {
      e.preventDefault();
      drop.classList.add('over');
    });
    drop.addEventListener('dragleave', () => drop.classList.remove('over'));
    drop.addEventListener('drop', (e) => {
      e.preventDefault();
      drop.classList.remove('over');
      if (e.dataTransfer.files.length > 0) {
        input.value = '';
        measureChosen(e.dataTransfer.files[0]);
      }
    });
  }

  // ---- 3. this computer ------------------------------------------------------

  const processingNames = {
    echoCancellation: 'echo cancellation',
    noiseSuppression: 'noise suppression',
    autoGainControl: 'automatic gain control',
  };

  function microphoneMessage(e) {
    switch (e && e.name) {
    case 'NotAllowedError':
    case 'SecurityError':
      return 'The microphone was not allowed. Allow this page to use it (the icon in the ' +
        'address bar, or the site settings) and press the button again.';
    case 'NotFoundError':
    case 'OverconstrainedError':
      return 'No microphone was found. Plug one in (or turn it on in the system settings) ' +
        'and press the button again.';
    case 'NotReadableError':
    case 'AbortError':
      return 'The microphone is there but could not be opened: another program may hold it.';
    default:
      return 'The microphone could not be opened: ' + (e && e.message ? e.message : e);
    }
  }

  // What the browser kept on of the processing asked off, as words.
  function processingLeftOn(settings) {
    return Object.keys(processingNames)
      .filter((k) => settings[k] === true)
      .map((k) => processingNames[k]);
  }

  // While it runs the button is aria-disabled, not disabled, so that the
  // focus stays on it; when the report comes, a focus still there moves to
  // the report's verdict.
  async function testComputer() {
    const button = $('test-start');
    if (button.getAttribute('aria-disabled') === 'true') {
      return;
    }
    button.setAttribute('aria-disabled', 'true');
    let reported = false;
    $('test-progress').value = 0;
    clearReport('Testing this computer…');
    features.devices.stopListening();
    const eachChannel = $('each-channel').checked;
    let stream = null;
    let context = null;
    let measurer = null;
    try {
      status('test-status', 'Asking for the microphone…');
      try {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: features.devices.audioConstraints(),
          video: false,
        });
      } catch (e) {
        status('test-status', microphoneMessage(e), true);
        clearReport('No report: the microphone could not be used.');
        return;
      }
      const track = stream.getAudioTracks()[0];
      const leftOn = processingLeftOn(track.getSettings ? track.getSettings() : {});
      await features.devices.list();
      context = new AudioContext();
      await features.devices.useOutput(context);
      await context.audioWorklet.addModule('recorder-worklet.js');
      const ladder = await context.decodeAudioData(tl.ladderWav().buffer);
      const plays = features.channels.plays(context, ladder, eachChannel);
      const recording = await playAndRecord(context, stream, ladder, plays);
      const rate = context.sampleRate;
      let note = 'recorded by the browser at ' + rate + ' Hz';
      note += features.devices.sourceNote(track, context);
      if (leftOn.length > 0) {
        note += '; the browser would not turn off its ' + leftOn.join(', ');
      }
      status('test-status', 'Measuring the recording…');
      const interleaved = interleave(recording);
      // In a worker, as a file is: the page goes on while each take is measured.
      measurer = window.toneladderFiles.recordingMeasurer();
      const measure = (take, takeNote) => measurer.measure(interleaved, recording.length, rate,
        'recording.wav', note + takeNote, take ? JSON.stringify({ take }) : '');
      const each = eachChannel ? await features.channels.measure(measure, plays, lead_s) : null;
      const result = each ? each.first : await measure(0, '');
      showReport(result, floatWav(interleaved, recording.length, rate));
      features.channels.show(each);
      reported = true;
      status('test-status', leftOn.length > 0
        ? 'Done. The browser kept its ' + leftOn.join(', ') + ' on: the figures include it.'
        : 'Done.', leftOn.length > 0);
    } catch (e) {
      status('test-status', 'The test stopped: ' + (e && e.message ? e.message : e), true);
    } finally {
      if (measurer) {
        measurer.close();
      }
      if (stream) {
        stream.getTracks().forEach((t) => t.stop());
      }
      if (context) {
        context.close();
      }
      button.setAttribute('aria-disabled', 'false');
      const focus = document.activeElement;
      if (reported && (focus === button || focus === document.body || focus === null)) {
        $('report-summary').focus();
      }
    }
  }

  // Plays the ladder (on every channel, or on each in turn: `plays`)
  // between its silences and records the input over the same span of the
  // context's clock; resolves with one Float32Array per channel.
  function playAndRecord(context, stream, ladder, plays) {
    const rate = context.sampleRate;
    const frames = Math.round((lead_s + features.channels.span_s(plays, ladder) + tail_s) * rate);
    const source = context.createMediaStreamSource(stream);
    const recorder = new AudioWorkletNode(context, 'toneladder-recorder', {
      numberOfInputs: 1,
      numberOfOutputs: 1,
      outputChannelCount: [1],
    });
    source.connect(recorder);
    recorder.connect(context.destination);
    const start_s = context.currentTime + schedule_ahead_s;
    features.channels.schedule(context, ladder, plays, start_s + lead_s);
    status('test-status', 'Playing and recording…');

    return new Promise((resolve) => {
      const chunks = [];
      let channels = 1;
      recorder.port.onmessage = (event) => {
        const m = event.data;
        if (m.peak !== undefined) {
          features.devices.showPeak(m.peak);
          return;
        }
        chunks.push(m.chunk);
        channels = Math.max(channels, m.chunk.length);
        $('test-progress').value = m.done / m.frames;
        if (m.done >= m.frames) {
          recorder.port.onmessage = null;
          source.disconnect();
          recorder.disconnect();
          resolve(joined(chunks, channels, frames));
        }
      };
      recorder.port.postMessage({ start: Math.round(start_s * rate), frames });
    });
  }

  function joined(chunks, channels, frames) {
    const out = [];
    for (let c = 0; c < channels; ++c) {
      out.push(new Float32Array(frames));
    }
    let at = 0;
    for (const chunk of chunks) {
      for (let c = 0; c < channels; ++c) {
        if (c < chunk.length) {
          out[c].set(chunk[c], at);
        }
      }
      at += chunk[0].length;
    }
    return out;
  }

  // The recording as a 32-bit float WAV (format 3, with its fact chunk):
  // the samples as the browser gave them, nothing rounded.
  function floatWav(interleaved, channels, rate) {
    const bytesPerSample = 4;
    const dataBytes = interleaved.length * bytesPerSample;
    const headerBytes = 58;
    const view = new DataView(new ArrayBuffer(headerBytes + dataBytes));
    const text = (at, s) => [...s].forEach((ch, i) => view.setUint8(at + i, ch.charCodeAt(0)));
    text(0, 'RIFF');
    view.setUint32(4, headerBytes - 8 + dataBytes, true);
    text(8, 'WAVE');
    text(12, 'fmt ');
    view.setUint32(16, 18, true);
    view.setUint16(20, 3, true);
    view.setUint16(22, channels, true);
    view.setUint32(24, rate, true);
    view.setUint32(28, rate * channels * bytesPerSample, true);
    view.setUint16(32, channels * bytesPerSample, true);
    view.setUint16(34, 8 * bytesPerSample, true);
    view.setUint16(36, 0, true);
    text(38, 'fact');
    view.setUint32(42, 4, true);
    view.setUint32(46, interleaved.length / channels, true);
    text(50, 'data');
    view.setUint32(54, dataBytes, true);
    interleaved.forEach((v, i) => view.setFloat32(headerBytes + i * bytesPerSample, v, true));
    return new Uint8Array(view.buffer);
  }

  // ---- the picture, laid out as the command's --plot -------------------------

  // The legend is the page's own, in a list below the picture (beside it
  // on a wide screen), where it wraps as text does at any width.
  const svgNS = 'http://www.w3.org/2000/svg';
  const margin = 16;
  const plotLeft = 86;
  const plotRight = 930;
  const page = { width: plotRight + margin, height: 700 };
  const panelGap = 46;
  const plotBottom = 640;
  const axisLow_hz = 1000;
  const axisHigh_hz = 11250;
  const frequencyTick_hz = 1000;
  const gainMinSpan_db = 1;
  const distortionMinSpan_db = 20;
  const decayMinSpan_ms = 100;
  const rangePadding = 0.08;
  const ticksWanted = 5;
  const size = { title: 19, info: 14, infoLine: 19, label: 15, tick: 13 };
  const legendSwatch = { width: 30, height: 12 };
  const infoChannelsShown = 4;
  const markerRadius = 3;
  const palette = ['#1f77b4', '#e66c00', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#7f7f7f'];
  const quantities = ['gain', 'thd', 'thdn', 'noise', 'decay'];
  const styles = {
    gain: { dash: '', marker: 'round' },
    thd: { dash: '', marker: 'round' },
    thdn: { dash: '6 4', marker: 'square' },
    noise: { dash: '2 3', marker: 'none' },
    decay: { dash: '', marker: 'round' },
  };
  const toneFrequency_hz = (tone) => 1000 + 250 * tone;

  function el(name, attributes, parent, content) {
    const node = document.createElementNS(svgNS, name);
    for (const [k, v] of Object.entries(attributes)) {
      node.setAttribute(k, v);
    }
    if (content !== undefined) {
      node.textContent = content;
    }
    if (parent) {
      parent.appendChild(node);
    }
    return node;
  }

  // printf's %.Nf, with a value a hair off zero shown as zero, not "-0".
  function fixed(value, digits) {
    const s = value.toFixed(digits);
    return /[1-9]/.test(s) ? s : (0).toFixed(digits);
  }

  function niceStep(raw) {
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const fraction = raw / power;
    return (fraction < 1.5 ? 1 : fraction < 3 ? 2 : fraction < 7 ? 5 : 10) * power;
  }

  function rangeOf(values, minSpan, fallback) {
    let low = values.length ? Math.min(...values) : fallback;
    let high = values.length ? Math.max(...values) : fallback;
    if (high - low < minSpan) {
      const middle = (low + high) / 2;
      low = middle - minSpan / 2;
      high = middle + minSpan / 2;
    }
    const padding = rangePadding * (high - low);
    const step = niceStep((high - low + 2 * padding) / ticksWanted);
    return { low: Math.floor((low - padding) / step) * step, high: Math.ceil((high + padding) / step) * step, step };
  }

  function panel(top, bottom, range) {
    return {
      top, bottom, range,
      x: (hz) => plotLeft + (plotRight - plotLeft) * (hz - axisLow_hz) / (axisHigh_hz - axisLow_hz),
      y: (v) => bottom - (bottom - top) * (v - range.low) / (range.high - range.low),
    };
  }

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  function series(channel, quantity) {
    const key = { gain: 'gain_db', thd: 'thd_db', thdn: 'thdn_db' }[quantity];
    return channel.tones.map((t) => ({
      hz: toneFrequency_hz(t.tone),
      value: !t.missing && finite(t[key]) ? t[key] : null,
    }));
  }

  function decayPoints(channel) {
    return (channel.silences || []).map((s) => ({
      hz: toneFrequency_hz(s.after_tone),
      value: finite(s.decay_ms) ? s.decay_ms : null,
    }));
  }

  function noiseFloor(channel) {
    return channel.summary && finite(channel.summary.noise_dbfs) ? channel.summary.noise_dbfs : null;
  }

  function formatLine(format) {
    const seconds = format.sample_rate > 0 ? ' (' + (format.frames / format.sample_rate).toFixed(3) + ' s)' : '';
    return format.subtype + ', ' + format.sample_rate + ' Hz, ' + format.channels +
      (format.channels === 1 ? ' channel, ' : ' channels, ') + format.frames + ' frames' + seconds;
  }

  function channelLine(c) {
    const name = 'channel ' + c.channel + ': ';
    if (!c.found) {
      return name + 'no ladder found (' + c.reason + ')';
    }
    // A room that rings too long leaves the clock unresolved: null.
    const clock = !finite(c.clock_ppm) ? 'clock not resolved'
      : 'clock ' + (c.clock_ppm >= 0 || fixed(c.clock_ppm, 3) === '0.000' ? '+' : '') + fixed(c.clock_ppm, 3) + ' ppm';
    // Null where the tones' phases do not tell it.
    return name + 'start ' + fixed(c.start_s, 6) + ' s (' + fixed(c.start_samples, 3) + ' samples), polarity ' +
      (c.polarity || 'not resolved') + ', ' + clock + (c.bit_exact ? ', bit-exact' : '');
  }

  function drawFrame(svg, p, yName, nyquist_hz) {
    const grid = el('g', { class: 'grid' }, svg);
    for (let hz = frequencyTick_hz; hz <= axisHigh_hz; hz += frequencyTick_hz) {
      el('line', { x1: p.x(hz), x2: p.x(hz), y1: p.top, y2: p.bottom }, grid);
    }
    const count = Math.round((p.range.high - p.range.low) / p.range.step);
    const ticks = [];
    for (let i = 0; i <= count; ++i) {
      ticks.push(p.range.low + i * p.range.step);
    }
    for (const v of ticks) {
      el('line', { x1: plotLeft, x2: plotRight, y1: p.y(v), y2: p.y(v) }, grid);
    }
    if (nyquist_hz < axisHigh_hz) {
      el('line', { class: 'nyquist', x1: p.x(nyquist_hz), x2: p.x(nyquist_hz), y1: p.top, y2: p.bottom }, svg);
      el('text', { class: 'nyquist-label', x: p.x(nyquist_hz) - 4, y: p.top + size.tick + 2,
        'text-anchor': 'end', 'font-size': size.tick }, svg, 'Nyquist');
    }
    el('rect', { class: 'frame', x: plotLeft, y: p.top, width: plotRight - plotLeft, height: p.bottom - p.top }, svg);
    const labels = el('g', { class: 'ink', 'font-size': size.tick }, svg);
    for (let hz = frequencyTick_hz; hz <= axisHigh_hz; hz += frequencyTick_hz) {
      el('text', { x: p.x(hz), y: p.bottom + size.tick + 4, 'text-anchor': 'middle' }, labels, String(hz));
    }
    const digits = p.range.step >= 1 ? 0 : p.range.step >= 0.1 ? 1 : 2;
    for (const v of ticks) {
      el('text', { x: plotLeft - 6, y: p.y(v) + size.tick / 3, 'text-anchor': 'end' }, labels, fixed(v, digits));
    }
    const middle = (p.top + p.bottom) / 2;
    el('text', { class: 'ink', 'font-size': size.label, 'text-anchor': 'middle',
      transform: 'translate(' + (margin + size.label) + ' ' + middle + ') rotate(-90)' }, svg, yName);
  }

  function marker(parent, x, y, kind, colour) {
    if (kind === 'square') {
      el('rect', { x: x - markerRadius, y: y - markerRadius, width: 2 * markerRadius, height: 2 * markerRadius, fill: colour }, parent);
    } else if (kind === 'round') {
      el('circle', { cx: x, cy: y, r: markerRadius, fill: colour }, parent);
    }
  }

  // A line through the points in order, broken where a value is absent:
  // a gap, never a zero.
  function drawCurve(parent, p, points, colour, style) {
    let d = '';
    let drawing = false;
    for (const point of points) {
      if (point.value === null) {
        drawing = false;
        continue;
      }
      d += (drawing ? 'L' : 'M') + p.x(point.hz).toFixed(2) + ' ' + p.y(point.value).toFixed(2);
      drawing = true;
    }
    el('path', { d, class: 'curve', stroke: colour, 'stroke-dasharray': style.dash }, parent);
    for (const point of points) {
      if (point.value !== null) {
        marker(parent, p.x(point.hz), p.y(point.value), style.marker, colour);
      }
    }
  }

  function clipped(svg, p, id) {
    const clip = el('clipPath', { id }, svg);
    el('rect', { x: plotLeft, y: p.top, width: plotRight - plotLeft, height: p.bottom - p.top }, clip);
    return el('g', { 'clip-path': 'url(#' + id + ')' }, svg);
  }

  // One panel's entries, each a swatch of its curve and its name.
  function drawLegend(list, title, entries) {
    if (entries.length === 0) {
      return;
    }
    const item = document.createElement('li');
    const heading = document.createElement('span');
    heading.className = 'legend-title';
    heading.textContent = title;
    item.appendChild(heading);
    for (const e of entries) {
      const entry = document.createElement('span');
      entry.className = 'legend-entry';
      const swatch = el('svg', { class: 'swatch', width: legendSwatch.width, height: legendSwatch.height,
        viewBox: '0 0 ' + legendSwatch.width + ' ' + legendSwatch.height, 'aria-hidden': 'true' }, entry);
      if (e.hasLine) {
        const style = styles[e.quantity];
        const y = legendSwatch.height / 2;
        el('line', { class: 'curve', x1: 0, x2: legendSwatch.width, y1: y, y2: y,
          stroke: e.colour, 'stroke-dasharray': style.dash }, swatch);
        marker(swatch, legendSwatch.width / 2, y, style.marker, e.colour);
      }
      entry.appendChild(document.createTextNode(e.name));
      item.appendChild(entry);
    }
    list.appendChild(item);
  }

  function drawPlot(report, message) {
    const area = $('plot-area');
    const legend = $('plot-legend');
    area.textContent = '';
    legend.textContent = '';
    if (!report) {
      area.setAttribute('aria-label', 'No picture: ' + (message || 'no report'));
      return;
    }
    const svg = el('svg', { viewBox: '0 0 ' + page.width + ' ' + page.height, class: 'report-plot',
      'font-family': 'sans-serif' });
    el('title', {}, svg, report.file + ': ' + formatLine(report.format));
    el('rect', { class: 'paper', x: 0, y: 0, width: page.width, height: page.height }, svg);

    let y = margin + size.title;
    const title = el('text', { class: 'ink', x: margin, y }, svg);
    el('tspan', { 'font-size': size.title, 'font-weight': 'bold' }, title, report.file);
    el('tspan', { 'font-size': size.info }, title, '\u00a0\u00a0\u00a0' + formatLine(report.format));
    const all = report.channels.length <= infoChannelsShown;
    const shown = all ? report.channels.length : infoChannelsShown - 1;
    const lines = report.channels.slice(0, shown).map(channelLine);
    if (!all) {
      lines.push('and ' + (report.channels.length - shown) + ' more channels: see the report');
    }
    for (const line of lines) {
      y += size.infoLine;
      el('text', { class: 'ink', x: margin, y, 'font-size': size.info }, svg, line);
    }
    const panelsTop = y + margin;

    const measured = report.channels.filter((c) => c.found);
    const one = measured.length === 1;
    const colourOf = (i, q) => palette[(one ? quantities.indexOf(q) : i) % palette.length];
    const nameOf = (c, what) => (one ? what : 'ch ' + c.channel + ' ' + what);
    const gains = [];
    const distortions = [];
    const decays = [];
    for (const c of measured) {
      series(c, 'gain').forEach((pt) => pt.value !== null && gains.push(pt.value));
      for (const q of ['thd', 'thdn']) {
        series(c, q).forEach((pt) => pt.value !== null && distortions.push(pt.value));
      }
      if (noiseFloor(c) !== null) {
        distortions.push(noiseFloor(c));
      }
      decayPoints(c).forEach((pt) => pt.value !== null && decays.push(pt.value));
    }
    const rings = decays.length > 0;
    const panels = rings ? 3 : 2;
    const height = (plotBottom - panelsTop - (panels - 1) * panelGap) / panels;
    const gainPanel = panel(panelsTop, panelsTop + height, rangeOf(gains, gainMinSpan_db, 0));
    const distortionTop = gainPanel.bottom + panelGap;
    const distortionPanel = panel(distortionTop, rings ? distortionTop + height : plotBottom,
      rangeOf(distortions, distortionMinSpan_db, -60));
    decays.push(0);
    const decayRange = rangeOf(decays, decayMinSpan_ms, 0);
    decayRange.low = Math.max(decayRange.low, 0);
    const decayPanel = panel(distortionPanel.bottom + panelGap, plotBottom, decayRange);

    const nyquist_hz = report.format.sample_rate / 2;
    drawFrame(svg, gainPanel, 'gain (dB)', nyquist_hz);
    drawFrame(svg, distortionPanel, 'THD, THD+N, noise (dB)', nyquist_hz);
    if (rings) {
      drawFrame(svg, decayPanel, 'decay (ms)', nyquist_hz);
    }
    el('text', { class: 'ink', x: (plotLeft + plotRight) / 2, y: page.height - margin, 'text-anchor': 'middle',
      'font-size': size.label }, svg, 'frequency (Hz)');

    const gainLegend = [];
    const distortionLegend = [];
    const decayLegend = [];
    if (!one) {
      distortionLegend.push({ name: 'THD', colour: 'currentColor', quantity: 'thd', hasLine: true },
        { name: 'THD+N', colour: 'currentColor', quantity: 'thdn', hasLine: true },
        { name: 'noise floor (dBFS)', colour: 'currentColor', quantity: 'noise', hasLine: true });
    }
    const gainCurves = clipped(svg, gainPanel, 'clip-gain');
    const distortionCurves = clipped(svg, distortionPanel, 'clip-distortion');
    const decayCurves = rings ? clipped(svg, decayPanel, 'clip-decay') : null;
    measured.forEach((c, i) => {
      drawCurve(gainCurves, gainPanel, series(c, 'gain'), colourOf(i, 'gain'), styles.gain);
      gainLegend.push({ name: one ? 'gain' : 'channel ' + c.channel, colour: colourOf(i, 'gain'), quantity: 'gain', hasLine: true });
      for (const q of ['thd', 'thdn']) {
        drawCurve(distortionCurves, distortionPanel, series(c, q), colourOf(i, q), styles[q]);
      }
      const noise = noiseFloor(c);
      if (noise !== null) {
        const at = distortionPanel.y(noise);
        el('line', { class: 'curve', x1: plotLeft, x2: plotRight, y1: at, y2: at, stroke: colourOf(i, 'noise'),
          'stroke-dasharray': styles.noise.dash }, distortionCurves);
      }
      if (one) {
        distortionLegend.push({ name: 'THD', colour: colourOf(i, 'thd'), quantity: 'thd', hasLine: true },
          { name: 'THD+N', colour: colourOf(i, 'thdn'), quantity: 'thdn', hasLine: true });
      }
      if (one || noise === null) {
        const masked = c.summary && c.summary.noise_state === 'masked';
        distortionLegend.push({ name: nameOf(c, noise !== null ? 'noise floor (dBFS)'
          : masked ? 'noise: masked by the decay' : 'silences: digital zero'),
          colour: colourOf(i, 'noise'), quantity: 'noise', hasLine: noise !== null });
      }
      if (rings) {
        drawCurve(decayCurves, decayPanel, decayPoints(c), colourOf(i, 'decay'), styles.decay);
        decayLegend.push({ name: nameOf(c, 'decay by 60 dB'), colour: colourOf(i, 'decay'), quantity: 'decay', hasLine: true });
      }
    });
    if (measured.length === 0) {
      el('text', { class: 'ink', x: (plotLeft + plotRight) / 2, y: (gainPanel.top + gainPanel.bottom) / 2,
        'text-anchor': 'middle', 'font-size': size.label }, svg, 'no ladder found');
    }
    drawLegend(legend, 'Gain', gainLegend);
    drawLegend(legend, 'THD, THD+N, noise', distortionLegend);
    drawLegend(legend, 'Decay', decayLegend);
    area.appendChild(svg);
    area.setAttribute('aria-label', 'Gain, THD, THD+N and noise against frequency for ' + report.file);
  }

  // ---- start -----------------------------------------------------------------

  async function start() {
    const problems = environmentProblems();
    if (problems.length > 0) {
      showProblem(problems.map((p) => '<p>' + p + '</p>').join(''));
    }
    if (typeof createToneladder !== 'function' || typeof WebAssembly !== 'object') {
      if (problems.length === 0) {
        showProblem('<p>The page\'s WebAssembly module (toneladder.js) did not load. Serve the ' +
          'folder the build made: <code>' + serveHint + '</code>.</p>');
      }
      return;
    }
    try {
      tl = await createToneladder();
    } catch (e) {
      if (problems.length === 0) {
        showProblem('<p>The page\'s WebAssembly did not load (' + (e && e.message ? e.message : e) +
          '). Serve the folder the build made: <code>' + serveHint + '</code>.</p>');
      }
      return;
    }
    document.body.dataset.ready = 'true';
    $('version').textContent = 'toneladder ' + (typeof tl.version === 'function' ? tl.version() : tl.version);
    wireDownloads();
    offerLadder();
    wireFile();
    const problem = audioProblem();
    if (problem) {
      status('test-status', problem, true);
    } else {
      $('test-start').disabled = false;
      $('test-start').addEventListener('click', testComputer);
      features.devices.init(microphoneMessage);
    }
    features.link.init((result) => showReport(result, null));
    window.toneladderFiles.prepare();
  }

  start();
})();
