// The page in headless Chromium, against the native build: the ladder it
// writes, files measured as the command measures them, and a real run of
// "Test this computer" through Chromium's fake microphone.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  boxOf, closeReport, crc32, download, downloadBy, sameReport, launch, measureNatively, measureThroughInput, openPage, requireBuilds,
  run, sox, startServer, tempDir, webDir, withoutFile, writeLadder,
} from './support.mjs';

const ladder_bytes = 441044;
const ladder_crc32 = 0x36451089;

requireBuilds();
const fixtures = tempDir('toneladder-web-');
const ladder = writeLadder(fixtures);
let server;

before(async () => {
  server = await startServer(webDir);
});

after(async () => {
  await server.stop();
  rmSync(fixtures, { recursive: true, force: true });
});

describe('in a page with its WebAssembly loaded', () => {
  let browser;
  let page;
  const downloads = tempDir('toneladder-downloads-');

  before(async () => {
    browser = await launch();
    page = await openPage(browser, server.url, downloads);
  });

  after(async () => {
    await browser.close();
    rmSync(downloads, { recursive: true, force: true });
  });

  test('the ladder downloads as ladder.wav: its 441044 bytes, the CRC-32 the page shows', async () => {
    const bytes = await download(page, '#ladder-download', downloads, 'ladder.wav');
    assert.equal(bytes.length, ladder_bytes);
    assert.equal(crc32(bytes), ladder_crc32);
    assert.deepEqual(bytes, readFileSync(ladder));
    const shown = await page.$eval('#ladder-crc', (el) => el.textContent);
    assert.match(shown, /CRC-32: 36451089, 441044 bytes/);
  });

  // Each read by libsndfile in the page as the command reads it: the same
  // text report, and the same JSON but for the name.
  const files = [
    { name: 'capture.wav', what: '-3 dB, 48 kHz stereo 16-bit', sox: ['-c', '2', '-r', '48000', '-b', '16'], effects: ['vol', '-3dB'] },
    { name: 'capture.aiff', what: '-6 dB, 44.1 kHz mono 24-bit AIFF', sox: ['-r', '44100', '-b', '24'], effects: ['vol', '-6dB'] },
    { name: 'capture-float.wav', what: 'inverted, 96 kHz float', sox: ['-r', '96000', '-e', 'floating-point', '-b', '32'], effects: ['vol', '-1'] },
    { name: 'silence.wav', what: 'no ladder at all', sox: ['-r', '48000'], effects: ['vol', '0'] },
    // Every other format the command reads, read by the same libsndfile
    // with the same codecs, in the measuring module: none through the
    // browser.
    { name: 'ladder.flac', what: 'the ladder as lossless FLAC, bit-exact', sox: [], effects: [], shows: /bit-exact {2}yes\n {2}clipped {4}0 samples/ },
    { name: 'capture.flac', what: '-3 dB, 48 kHz 24-bit FLAC', sox: ['-r', '48000', '-b', '24'], effects: ['vol', '-3dB'] },
    { name: 'capture.w64', what: '-1 dB, 48 kHz stereo W64', sox: ['-c', '2', '-r', '48000'], effects: ['vol', '-1dB'] },
    { name: 'capture.caf', what: '-2 dB, 44.1 kHz CAF', sox: ['-r', '44100'], effects: ['vol', '-2dB'] },
    { name: 'capture.au', what: '-2 dB, 8-bit mu-law AU', sox: ['-e', 'mu-law'], effects: ['vol', '-2dB'] },
    { name: 'capture.rf64', what: '-1 dB, 48 kHz RF64', ffmpeg: ['-ar', '48000', '-rf64', 'always', '-f', 'wav'] },
    // Lossy: the same report but for the decoders' own rounding (closeReport).
    { name: 'capture.ogg', what: '-3 dB, 44.1 kHz Ogg Vorbis', sox: ['-r', '44100', '-C', '6'], effects: ['vol', '-3dB'], lossy: true },
    { name: 'capture.opus', what: '-3 dB Opus at 128 kb/s', opusenc: ['--bitrate', '128', '--quiet'], lossy: true },
    { name: 'capture.mp3', what: '-3 dB, 44.1 kHz MP3 at 192 kb/s', sox: ['-r', '44100', '-C', '192'], effects: ['vol', '-3dB'], lossy: true },
  ];
  // Each fixture from the ladder, by sox unless another tool makes it.
  function make(f, path) {
    if (f.ffmpeg) {
      run('ffmpeg', ['-loglevel', 'error', '-y', '-i', ladder, '-af', 'volume=-1dB', ...f.ffmpeg, path]);
    } else if (f.opusenc) {
      const quieter = join(fixtures, 'opus-source.wav');
      sox([ladder, quieter, 'vol', '-3dB']);
      run('opusenc', [...f.opusenc, quieter, path]);
    } else {
      sox([ladder, ...f.sox, path, ...f.effects]);
    }
  }
  for (const f of files) {
    test(`a file chosen through the input (${f.what}) gives the command's report`, async () => {
      const path = join(fixtures, f.name);
      make(f, path);
      const shown = await measureThroughInput(page, path);
      const text = measureNatively(fixtures, f.name);
      assert.equal(shown.status, text.status);
      if (f.shows) {
        assert.match(shown.text, f.shows);
      }
      const json = measureNatively(fixtures, f.name, ['--json']);
      const saved = await download(page, '#report-json', downloads, 'report.json');
      assert.equal(JSON.parse(saved).file, f.name);
      if (f.lossy) {
        // The format and source lines as the command's, no browser's.
        assert.deepEqual(shown.text.split('\n').slice(0, 2), text.stdout.split('\n').slice(0, 2));
        closeReport(withoutFile(saved.toString()), withoutFile(json.stdout));
      } else {
        assert.equal(shown.text.trimEnd(), text.stdout.trimEnd());
        sameReport(withoutFile(saved.toString()), withoutFile(json.stdout));
      }
    });
  }

  // The report's room is kept from the start: nothing below its heading
  // moves when it arrives, and a phone's width never scrolls the page.
  for (const width of [360, 1280]) {
    test(`at ${width} px the report arrives without moving the page`, async () => {
      const fresh = await openPage(browser, server.url);
      try {
        await arrivesInPlace(fresh, width);
      } finally {
        await fresh.close();
      }
    });
  }

  async function arrivesInPlace(fresh, width) {
    await fresh.setViewport({ width, height: 800 });
    const where = () => fresh.evaluate(() => ({
      text: document.getElementById('report-text').getBoundingClientRect().top + window.scrollY,
      footer: document.querySelector('footer').getBoundingClientRect().top + window.scrollY,
      pageWidth: document.documentElement.scrollWidth,
    }));
    const before = await where();
    const path = join(fixtures, `layout-${width}.wav`);
    sox([ladder, '-r', '48000', path]);
    const shown = await measureThroughInput(fresh, path);
    assert.equal(shown.status, 0);
    assert.deepEqual(await where(), before);
    assert.equal(before.pageWidth, width);
  }

  // At a phone's width the picture and its legend are on the screen, the
  // legend below the picture, and the text report scrolls in its own box.
  test('at 360 px the picture scales to the width and its legend wraps below it', async () => {
    const fresh = await openPage(browser, server.url);
    try {
      await atPhoneWidth(fresh);
    } finally {
      await fresh.close();
    }
  });

  async function atPhoneWidth(fresh) {
    await fresh.setViewport({ width: 360, height: 800 });
    const path = join(fixtures, 'phone.wav');
    sox([ladder, '-c', '2', '-r', '48000', path, 'vol', '-3dB']);
    await measureThroughInput(fresh, path);
    const picture = await boxOf(fresh, '#plot-area svg');
    const legend = await boxOf(fresh, '#plot-legend');
    assert.ok(picture.left >= 0 && picture.right <= 360, JSON.stringify(picture));
    assert.ok(legend.top >= picture.bottom && legend.right <= 360, JSON.stringify(legend));
    const entries = await fresh.$$eval('#plot-legend .legend-entry', (es) => es.map((e) => e.getBoundingClientRect().right));
    assert.ok(entries.length >= 4 && entries.every((r) => r <= 360), entries.join(', '));
    const text = await fresh.$eval('#report-text', (el) => ({
      right: el.getBoundingClientRect().right, scrolls: el.scrollWidth > el.clientWidth, overflow: getComputedStyle(el).overflowX,
    }));
    assert.deepEqual(text, { right: text.right, scrolls: true, overflow: 'auto' });
    assert.ok(text.right <= 360);
    assert.equal(await fresh.evaluate(() => document.documentElement.scrollWidth), 360);
  }

  // A room ringing 0.8 s leaves the clock unresolved (null in the JSON):
  // the page says so where it would give the clock, as the command does.
  test('a room that rings too long: the clock not resolved, the report the command\'s', async () => {
    const rate_hz = 48000;
    const rt60_s = 0.8;
    const first = Math.floor(0.003 * rate_hz);
    // The diffuse tail: seeded Gaussian noise falling 60 dB in rt60_s,
    // holding 40 times the direct sound's energy.
    let seed = 7;
    const uniform = () => {
      seed = (seed * 1103515245 + 12345) % 2147483648;
      return (seed + 0.5) / 2147483648;
    };
    const tail = [];
    let energy = 0;
    for (let i = first; i < 1.5 * rt60_s * rate_hz; i++) {
      const g = Math.sqrt(-2 * Math.log(uniform())) * Math.cos(2 * Math.PI * uniform());
      const h = g * Math.pow(10, -3 * (i - first) / rate_hz / rt60_s);
      tail.push(h);
      energy += h * h;
    }
    const scale = Math.sqrt(Math.pow(10, 1.6) / energy);
    const response = join(fixtures, 'room.txt');
    writeFileSync(response, ['1', ...new Array(first - 1).fill('0'), ...tail.map((h) => (h * scale).toPrecision(9))].join('\n') + '\n');
    const dry = join(fixtures, 'room-dry.wav');
    sox([ladder, '-r', String(rate_hz), dry]);
    const path = join(fixtures, 'room.wav');
    // Not sox(): its guard against clipping cannot follow fir.
    run('sox', ['-D', dry, '-b', '16', path, 'pad', '0.7', '0.5', 'vol', '-24dB', 'fir', response]);
    const shown = await measureThroughInput(page, path);
    const text = measureNatively(fixtures, 'room.wav');
    assert.equal(shown.status, text.status);
    assert.equal(shown.text.trimEnd(), text.stdout.trimEnd());
    assert.match(text.stdout, /clock {6}not resolved/);
    const picture = await page.$eval('#report', (el) => el.textContent);
    assert.match(picture, /clock not resolved/);
    const saved = JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
    assert.equal(saved.channels[0].clock_ppm, null);
    assert.deepEqual(page.errors, []);
  });

  // Decoded by the browser at the rate the container states, not at the
  // context's: the source line says so.
  const aac = [
    { name: 'ladder.m4a', what: 'AAC in MP4 at the ladder\'s 22050 Hz', rate: 22050, ffmpeg: [] },
    { name: 'capture.aac', what: 'raw AAC (ADTS) at 44100 Hz', rate: 44100, ffmpeg: ['-ar', '44100', '-f', 'adts'] },
  ];
  for (const f of aac) {
    test(`${f.what} is decoded by the browser at its own rate`, async () => {
      const quieter = join(fixtures, 'aac-source.wav');
      sox([ladder, quieter, 'vol', '-3dB']);
      const path = join(fixtures, f.name);
      run('ffmpeg', ['-loglevel', 'error', '-y', '-i', quieter, '-c:a', 'aac', '-b:a', '192k', ...f.ffmpeg, path]);
      const shown = await measureThroughInput(page, path);
      assert.equal(shown.status, 0, shown.summary);
      const report = JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
      assert.equal(report.source, `decoded by the browser at ${f.rate} Hz, the rate the file states`);
      assert.equal(report.format.sample_rate, f.rate);
      assert.ok(report.channels[0].found, report.channels[0].reason);
      for (const tone of report.channels[0].tones.filter((t) => t.nominal_hz <= 8000)) {
        assert.ok(Math.abs(tone.gain_db + 3) < 0.25, `tone ${tone.tone}: ${tone.gain_db} dB`);
      }
    });
  }

  test('the file input offers M4A and AAC', async () => {
    const accept = (await page.$eval('#file-input', (el) => el.accept)).split(',');
    assert.ok(accept.includes('.m4a') && accept.includes('.aac'), accept.join(','));
  });

  // What the command says on standard error is the page's summary, word
  // for word, with the same status.
  const bad = [
    { name: 'noise.wav', what: 'bytes of no format', bytes: () => Buffer.from(Array.from({ length: 1000 }, (_, i) => (i * 7919 + 13) % 251)) },
    { name: 'nodata.wav', what: 'a WAV without its data chunk', bytes: () => Buffer.from('RIFF\x10\x00\x00\x00WAVEfmt ', 'latin1') },
    { name: 'notes.txt', what: 'a text file', bytes: () => Buffer.from('not a sound at all\n'.repeat(20)) },
    { name: 'empty.wav', what: 'an empty file', bytes: () => Buffer.alloc(0) },
  ];
  for (const b of bad) {
    test(`${b.what}: the command's own failure line and status`, async () => {
      const path = join(fixtures, b.name);
      writeFileSync(path, b.bytes());
      const shown = await measureThroughInput(page, path);
      const native = measureNatively(fixtures, b.name);
      assert.equal(shown.status, native.status);
      assert.equal(shown.summary, native.stderr.trimEnd());
    });
  }

  test('the verdict reads at the top: a clean path\'s merits, a damaged one\'s problems first', async () => {
    const clean = join(fixtures, 'verdict-clean.wav');
    // At the ladder's own rate: a resampler's filter would take the top tone.
    sox([ladder, '-b', '24', clean, 'vol', '-3dB']);
    let shown = await measureThroughInput(page, clean);
    assert.match(shown.summary, /^Flat within ±0\.0\d dB from 1250 to 11000 Hz · THD\+N better than -\d+ dB · delay 0\.000 s · no dropouts$/);
    // Too loud, and cut short: tones past full scale, no complete ladder.
    const damaged = join(fixtures, 'verdict-damaged.wav');
    run('sox', ['-D', ladder, damaged, 'vol', '2', 'trim', '0', '6']);
    shown = await measureThroughInput(page, damaged);
    const said = await page.$eval('#report-summary', (el) => ({
      live: el.getAttribute('aria-live'),
      problems: [...el.querySelectorAll('.problem-sentence')].map((p) => p.textContent),
    }));
    assert.equal(said.live, 'polite');
    assert.ok(said.problems.length >= 3, said.problems.join(' | '));
    assert.ok(shown.summary.startsWith(said.problems.join(' · ')), shown.summary);
    for (const p of said.problems) {
      assert.match(p, /^Problem: /);
    }
    assert.match(shown.summary, /Problem: tones [\d, and to]+ driven past full scale/);
    assert.match(shown.summary, /Problem: no complete ladder in the capture/);
    assert.match(shown.summary, /Problem: tones \d+ to 40 missing: not captured/);
  });

  test('no picture stays up while the next file is decoded, nor after it fails', async () => {
    const good = join(fixtures, 'before.wav');
    sox([ladder, good, 'vol', '-3dB']);
    await measureThroughInput(page, good);
    assert.equal(await page.$$eval('#plot-area svg', (s) => s.length), 1);
    // The browser's decoding held until the test lets it go.
    await page.evaluate(() => {
      const decode = OfflineAudioContext.prototype.decodeAudioData;
      window.heldDecode = new Promise((resolve) => { window.releaseDecode = resolve; });
      OfflineAudioContext.prototype.decodeAudioData = async function held(bytes) {
        await window.heldDecode;
        return decode.call(this, bytes);
      };
    });
    const held = join(fixtures, 'held.m4a');
    run('ffmpeg', ['-loglevel', 'error', '-y', '-i', good, '-c:a', 'aac', held]);
    await page.evaluate(() => { delete document.getElementById('report').dataset.status; });
    await (await page.$('#file-input')).uploadFile(held);
    await page.waitForFunction(() => /Decoding/.test(document.getElementById('report-summary').textContent));
    const during = await page.evaluate(() => ({
      pictures: document.querySelectorAll('#plot-area svg').length,
      label: document.getElementById('plot-area').getAttribute('aria-label'),
      text: document.getElementById('report-text').textContent,
    }));
    assert.deepEqual(during, { pictures: 0, label: 'No picture: Measuring held.m4a…', text: '' });
    await page.evaluate(() => window.releaseDecode());
    await page.waitForSelector('#report[data-status]');
    // A broken FLAC is libsndfile's to refuse, in the command's words; a
    // broken MP4 the browser's.
    const broken = join(fixtures, 'broken.flac');
    writeFileSync(broken, Buffer.concat([Buffer.from('fLaC'), Buffer.alloc(2000, 0x5a)]));
    let shown = await measureThroughInput(page, broken);
    const native = measureNatively(fixtures, 'broken.flac');
    assert.equal(shown.status, native.status);
    assert.equal(shown.summary, native.stderr.trimEnd());
    assert.equal(await page.$$eval('#plot-area svg', (s) => s.length), 0);
    assert.equal(await page.$eval('#report-json', (el) => el.getAttribute('aria-disabled')), 'true');
    await measureThroughInput(page, good);
    const brokenMp4 = join(fixtures, 'broken.m4a');
    writeFileSync(brokenMp4, Buffer.concat([Buffer.from('\0\0\0\x18ftypM4A \0\0\0\0M4A isom', 'latin1'), Buffer.alloc(2000, 0x5a)]));
    shown = await measureThroughInput(page, brokenMp4);
    assert.equal(shown.status, 4);
    assert.match(shown.summary, /^toneladder-measure: broken\.m4a: the browser could not decode it \(.+\)$/);
    assert.equal(await page.$$eval('#plot-area svg', (s) => s.length), 0);
  });

  test('the same file chosen again after it changed is measured again', async () => {
    const path = join(fixtures, 'again.wav');
    sox([ladder, path, 'vol', '-3dB']);
    await measureThroughInput(page, path);
    sox([ladder, path, 'vol', '-9dB']);
    await measureThroughInput(page, path);
    const report = JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
    assert.ok(Math.abs(report.channels[0].tones[0].gain_db + 9) < 0.01, String(report.channels[0].tones[0].gain_db));
  });

  test('Space presses the download buttons', async () => {
    await page.focus('#ladder-download');
    const bytes = await downloadBy(page, () => page.keyboard.press('Space'), downloads, 'ladder.wav');
    assert.equal(crc32(bytes), ladder_crc32);
    await measureThroughInput(page, ladder);
    await page.focus('#report-json');
    const saved = await downloadBy(page, () => page.keyboard.press('Space'), downloads, 'report.json');
    assert.equal(JSON.parse(saved).file, 'ladder.wav');
  });

  test('a dropped file leaves no other name in the input; the text report is a region', async () => {
    await measureThroughInput(page, ladder);
    const bytes = readFileSync(ladder).toString('base64');
    await page.evaluate((b64) => {
      delete document.getElementById('report').dataset.status;
      const data = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const transfer = new DataTransfer();
      transfer.items.add(new File([data], 'dropped.wav', { type: 'audio/wav' }));
      document.getElementById('drop').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, bytes);
    await page.waitForSelector('#report[data-status]');
    const shown = await page.evaluate(() => ({
      inInput: document.getElementById('file-input').files.length,
      chosen: document.getElementById('file-chosen').textContent,
      text: document.getElementById('report-text').textContent.split('\n')[0],
      role: document.getElementById('report-text').getAttribute('role'),
    }));
    assert.deepEqual(shown, { inInput: 0, chosen: 'dropped.wav', text: 'dropped.wav', role: 'region' });
  });
});

// The fake device loops its file from the moment the page opens it, a
// fraction of a second before the recording starts, and the recording
// lasts the ladder and a second either side. A second and a half of
// silence before the ladder and ten after put one whole ladder, and only
// one, in the recording whatever that fraction.
const fake_gain_db = -6;
const fake_lead_s = 1.5;
const fake_tail_s = 10;

describe('Test this computer through a fake microphone', () => {
  let browser;
  const downloads = tempDir('toneladder-downloads-');
  const microphone = join(fixtures, 'microphone.wav');

  before(async () => {
    sox([ladder, '-r', '48000', '-b', '16', microphone, 'vol', `${fake_gain_db}dB`, 'pad', String(fake_lead_s), String(fake_tail_s)]);
    browser = await launch(['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      `--use-file-for-fake-audio-capture=${microphone}`]);
  });

  after(async () => {
    await browser.close();
    rmSync(downloads, { recursive: true, force: true });
  });

  test('finds the ladder, the gains within 0.1 dB up to 6 kHz, and saves the recording', async () => {
    const page = await openPage(browser, server.url, downloads);
    await page.click('#test-start');
    // The focus stays on the control while it runs, then goes to the
    // report, never to the page.
    await page.waitForFunction(() => /Playing/.test(document.getElementById('test-status').textContent));
    assert.equal(await page.evaluate(() => document.activeElement.id), 'test-start');
    await page.waitForSelector('#report[data-status]', { timeout: 60000 });
    assert.equal(await page.evaluate(() => document.activeElement.id), 'report-summary');
    const text = await page.$eval('#report-text', (el) => el.textContent);
    const report = JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
    assert.match(report.source, /^recorded by the browser at \d+ Hz/);
    assert.match(text, /^recording\.wav\n.*recorded by the browser at/);
    for (const channel of report.channels) {
      assert.ok(channel.found, `channel ${channel.channel}: ${channel.reason}`);
      assert.equal(channel.ladders_found, 1);
      const low = channel.tones.filter((t) => t.nominal_hz <= 6000);
      assert.equal(low.length, 20);
      for (const tone of low) {
        assert.ok(!tone.missing && Math.abs(tone.gain_db - fake_gain_db) <= 0.1,
          `channel ${channel.channel} tone ${tone.tone} (${tone.nominal_hz} Hz): ${tone.gain_db} dB`);
      }
    }
    const progress = await page.$eval('#test-progress', (el) => el.value);
    assert.equal(progress, 1);
    // The saved recording is read back by the command as the page measured it.
    const wav = await download(page, '#recording-wav', downloads, 'recording.wav');
    writeFileSync(join(fixtures, 'recording.wav'), wav);
    const again = JSON.parse(measureNatively(fixtures, 'recording.wav', ['--json']).stdout);
    assert.equal(again.format.sample_rate, report.format.sample_rate);
    assert.deepEqual(again.channels.map((c) => c.found), report.channels.map((c) => c.found));
    assert.deepEqual(page.errors, []);
  });
  test('says which processing the browser would not turn off', async () => {
    // As a browser that keeps echo cancellation whatever the page asks.
    const page = await openPage(browser, server.url, undefined, () => {
      const granted = MediaStreamTrack.prototype.getSettings;
      MediaStreamTrack.prototype.getSettings = function getSettings() {
        return { ...granted.call(this), echoCancellation: true };
      };
    });
    await page.click('#test-start');
    await page.waitForSelector('#report[data-status]', { timeout: 60000 });
    const text = await page.$eval('#report-text', (el) => el.textContent);
    assert.match(text, /recorded by the browser at \d+ Hz; the browser would not turn off its echo cancellation\n/);
    const status = await page.$eval('#test-status', (el) => el.textContent);
    assert.match(status, /kept its echo cancellation on/);
  });
});

// Each way the microphone can be missing, and what the page then says.
describe('messages a person understands', () => {
  const cases = [
    {
      what: 'the microphone permission denied',
      args: ['--use-fake-device-for-media-stream'],
      deny: true,
      message: /microphone was not allowed\. Allow this page to use it/,
    },
    {
      what: 'no microphone at all',
      args: ['--use-fake-ui-for-media-stream'],
      deny: false,
      message: /No microphone was found/,
    },
  ];
  for (const c of cases) {
    test(`${c.what}`, async () => {
      const browser = await launch(c.args);
      try {
        const context = browser.defaultBrowserContext();
        if (c.deny) {
          await context.overridePermissions(server.url, []);
        }
        const page = await openPage(browser, server.url);
        await page.click('#test-start');
        await page.waitForFunction(() => document.getElementById('test-status').classList.contains('error'));
        const status = await page.$eval('#test-status', (el) => el.textContent);
        assert.match(status, c.message);
        assert.equal(await page.$eval('#test-start', (el) => el.disabled), false);
      } finally {
        await browser.close();
      }
    });
  }

  // A browser without one of them, made by taking it away before the
  // page's scripts run.
  const missing = [
    { what: 'no WebAssembly', remove: 'WebAssembly', where: '#problem', message: /does not run WebAssembly/ },
    { what: 'no Web Audio', remove: 'AudioContext', where: '#test-status', message: /no Web Audio/ },
  ];
  for (const m of missing) {
    test(`a browser with ${m.what} is told so`, async () => {
      const browser = await launch();
      try {
        const page = await browser.newPage();
        await page.evaluateOnNewDocument((name) => {
          delete window[name];
        }, m.remove);
        await page.goto(server.url, { waitUntil: 'load' });
        await page.waitForFunction((sel) => document.querySelector(sel).textContent.trim() !== '' &&
          !document.querySelector(sel).hidden, {}, m.where);
        assert.match(await page.$eval(m.where, (el) => el.textContent), m.message);
        assert.equal(await page.$eval('#test-start', (el) => el.disabled), true);
      } finally {
        await browser.close();
      }
    });
  }

  test('opened from file:// says how to serve it', async () => {
    const browser = await launch();
    try {
      const page = await browser.newPage();
      await page.goto(pathToFileURL(join(webDir, 'index.html')).href, { waitUntil: 'load' });
      await page.waitForSelector('#problem:not([hidden])');
      const problem = await page.$eval('#problem', (el) => el.textContent);
      assert.match(problem, /opened from a file/);
      assert.match(problem, /python3 -m http\.server -d build-web\/web 8000/);
    } finally {
      await browser.close();
    }
  });
});
