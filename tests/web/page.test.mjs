// The page in headless Chromium, against the native build: the ladder it
// writes, files measured as the command measures them, and a real run of
// "Test this computer" through Chromium's fake microphone.
import assert from 'node:assert/strict';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { pathToFileURL } from 'node:url';
import {
  crc32, download, sameReport, launch, measureNatively, measureThroughInput, openPage, requireBuilds, run, sox,
  startServer, tempDir, webDir, withoutFile, writeLadder,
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
  ];
  for (const f of files) {
    test(`a file chosen through the input (${f.what}) gives the command's report`, async () => {
      const path = join(fixtures, f.name);
      sox([ladder, ...f.sox, path, ...f.effects]);
      const shown = await measureThroughInput(page, path);
      const text = measureNatively(fixtures, f.name);
      assert.equal(shown.status, text.status);
      assert.equal(shown.text.trimEnd(), text.stdout.trimEnd());
      const json = measureNatively(fixtures, f.name, ['--json']);
      const saved = await download(page, '#report-json', downloads, 'report.json');
      assert.equal(JSON.parse(saved).file, f.name);
      sameReport(withoutFile(saved.toString()), withoutFile(json.stdout));
    });
  }

  // The report's room is kept from the start: nothing below its heading
  // moves when it arrives, and a phone's width never scrolls the page.
  for (const width of [360, 1280]) {
    test(`at ${width} px the report arrives without moving the page`, async () => {
      const fresh = await openPage(browser, server.url);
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
      await fresh.close();
    });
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

  test('a FLAC is decoded by the browser, and the report says so and at what rate', async () => {
    const path = join(fixtures, 'capture.flac');
    sox([ladder, '-r', '48000', '-b', '16', path, 'vol', '-3dB']);
    const shown = await measureThroughInput(page, path);
    assert.equal(shown.status, 0, shown.text);
    assert.match(shown.text, /^capture\.flac\n.*decoded by the browser at 48000 Hz/);
    const report = JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
    assert.equal(report.source, 'decoded by the browser at 48000 Hz');
    assert.equal(report.format.sample_rate, 48000);
    for (const tone of report.channels[0].tones.filter((t) => t.nominal_hz <= 10000)) {
      assert.ok(Math.abs(tone.gain_db + 3) < 0.01, `tone ${tone.tone}: ${tone.gain_db} dB`);
    }
    assert.deepEqual(page.errors, []);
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
    await page.waitForSelector('#report[data-status]', { timeout: 60000 });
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
