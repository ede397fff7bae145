// What people expect of a sound check, in headless Chromium with its fake
// devices: the input and the output chosen by name, the input's level
// before anything plays, the recording played back, a result sent as a
// link, the page offline, and each output channel tested in turn.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  download, launch, measureNatively, measureThroughInput, openPage, requireBuilds, run, sox, startServer, tempDir,
  webDir, writeLadder,
} from './support.mjs';

requireBuilds();
const fixtures = tempDir('toneladder-check-');
const ladder = writeLadder(fixtures);
let server;

before(async () => {
  server = await startServer(webDir);
});

after(async () => {
  await server.stop();
  rmSync(fixtures, { recursive: true, force: true });
});

const fakeDevices = (file) => ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
  `--use-file-for-fake-audio-capture=${file}`];

// As page.test.mjs's fake microphone: one whole ladder, and only one, in a
// recording of a second either side of it.
const fake_gain_db = -6;

// The test's report; window.measuredInWorker the options of each take's
// samples the page posted to a worker to be measured, in order.
async function reportOfTest(page, downloads) {
  await page.evaluate(() => {
    delete document.getElementById('report').dataset.status;
    window.measuredInWorker = [];
    const post = Worker.prototype.postMessage;
    Worker.prototype.postMessage = function (m, ...rest) {
      if (m && m.samples && m.name === 'recording.wav') {
        window.measuredInWorker.push(m.options);
      }
      return post.call(this, m, ...rest);
    };
  });
  await page.click('#test-start');
  await page.waitForSelector('#report[data-status]', { timeout: 90000 });
  return JSON.parse(await download(page, '#report-json', downloads, 'report.json'));
}

describe('the devices, chosen by name, and the recording played back', () => {
  let browser;
  let page;
  let report;
  const downloads = tempDir('toneladder-downloads-');
  const microphone = join(fixtures, 'microphone.wav');

  before(async () => {
    sox([ladder, '-r', '48000', '-b', '16', microphone, 'vol', `${fake_gain_db}dB`, 'pad', '1.5', '10']);
    browser = await launch(fakeDevices(microphone));
    page = await openPage(browser, server.url, downloads);
  });

  after(async () => {
    await browser.close();
    rmSync(downloads, { recursive: true, force: true });
  });

  test('each input and output is listed by its name; the test records from and plays on those chosen', async () => {
    // Named once the microphone is allowed, as checking the input asks.
    await page.click('#level-start');
    await page.waitForFunction(() => document.getElementById('output-device').options.length === 3 &&
      document.getElementById('level-start').getAttribute('aria-pressed') === 'true');
    await page.click('#level-start');
    const listed = await page.evaluate(() => Object.fromEntries(['input-device', 'output-device'].map((id) =>
      [id, [...document.getElementById(id).options].map((o) => o.text)])));
    assert.deepEqual(listed, {
      'input-device': ['The default input (Fake Default Audio Input)', 'Fake Audio Input 1', 'Fake Audio Input 2'],
      'output-device': ['The default output (Fake Default Audio Output)', 'Fake Audio Output 1', 'Fake Audio Output 2'],
    });
    // What the browser opened, seen from outside the page's own words.
    await page.evaluate(() => {
      const getUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
      navigator.mediaDevices.getUserMedia = async (constraints) => {
        const stream = await getUserMedia(constraints);
        window.openedInput = stream.getAudioTracks()[0].getSettings().deviceId;
        return stream;
      };
      const setSinkId = AudioContext.prototype.setSinkId;
      AudioContext.prototype.setSinkId = async function chosen(id) {
        await setSinkId.call(this, id);
        window.openedOutput = this.sinkId;
      };
    });
    const ids = await page.evaluate(() => {
      const pick = (id, text) => {
        const select = document.getElementById(id);
        select.value = [...select.options].find((o) => o.text === text).value;
        select.dispatchEvent(new Event('change'));
        return select.value;
      };
      return { input: pick('input-device', 'Fake Audio Input 2'), output: pick('output-device', 'Fake Audio Output 1') };
    });
    report = await reportOfTest(page, downloads);
    assert.deepEqual(await page.evaluate(() => ({ input: window.openedInput, output: window.openedOutput })), ids);
    assert.match(report.source, /^recorded by the browser at \d+ Hz from Fake Audio Input 2, the ladder played on Fake Audio Output 1$/);
    assert.ok(report.channels.every((c) => c.found && c.ladders_found === 1), JSON.stringify(report.channels.map((c) => c.reason)));
    assert.deepEqual(page.errors, []);
  });

  test('the recording plays back in the page: the samples measured, as long as the report says', async () => {
    assert.ok(report, 'the test before recorded nothing');
    const played = await page.evaluate(async () => {
      const audio = document.getElementById('recording-audio');
      if (audio.readyState < 1) {
        await new Promise((resolve, reject) => {
          audio.addEventListener('loadedmetadata', resolve, { once: true });
          audio.addEventListener('error', () => reject(new Error('the player could not read it')), { once: true });
        });
      }
      await audio.play();
      await new Promise((resolve) => setTimeout(resolve, 300));
      const playing = audio.currentTime > 0 && !audio.paused;
      audio.pause();
      const saved = await (await fetch(audio.src)).arrayBuffer();
      return { hidden: document.getElementById('playback').hidden, duration: audio.duration, playing, bytes: saved.byteLength };
    });
    const seconds = report.format.frames / report.format.sample_rate;
    assert.equal(played.hidden, false);
    assert.equal(played.playing, true);
    assert.ok(Math.abs(played.duration - seconds) < 0.01, `${played.duration} s, the report's ${seconds} s`);
    assert.equal(played.bytes, 58 + 4 * report.format.frames * report.format.channels);
  });
});

// A microphone that hears the ladder, and one that hears nothing: the
// meter and its words before anything plays.
describe('the input level before the test', () => {
  const cases = [
    { what: 'a microphone that hears sound', effects: ['vol', `${fake_gain_db}dB`], said: /^The input hears sound\.$/, error: false, heard: true },
    { what: 'a silent microphone', effects: ['vol', '0'], said: /^The input is silent: nothing reaches it\./, error: true, heard: false },
  ];
  for (const c of cases) {
    test(`${c.what} shows on the meter before anything plays`, async () => {
      const file = join(fixtures, `level-${c.heard}.wav`);
      sox([ladder, '-r', '48000', '-b', '16', file, ...c.effects]);
      const browser = await launch(fakeDevices(file));
      try {
        const page = await openPage(browser, server.url);
        await page.evaluate(() => {
          window.played = 0;
          const start = AudioBufferSourceNode.prototype.start;
          AudioBufferSourceNode.prototype.start = function counted(...args) {
            window.played += 1;
            return start.apply(this, args);
          };
        });
        await page.click('#level-start');
        await page.waitForFunction((re) => new RegExp(re).test(document.getElementById('level-status').textContent),
          {}, c.said.source);
        const shown = await page.evaluate(() => ({
          meter: document.getElementById('input-level').value,
          figure: document.getElementById('input-level-db').textContent,
          error: document.getElementById('level-status').classList.contains('error'),
          live: document.getElementById('level-status').getAttribute('aria-live'),
          pressed: document.getElementById('level-start').getAttribute('aria-pressed'),
          played: window.played,
          report: document.getElementById('report').dataset.status,
        }));
        assert.equal(shown.error, c.error);
        assert.equal(shown.live, 'polite');
        assert.equal(shown.pressed, 'true');
        assert.equal(shown.played, 0);
        assert.equal(shown.report, undefined);
        if (c.heard) {
          assert.ok(shown.meter > -20, String(shown.meter));
          assert.match(shown.figure, /^-\d+ dBFS$/);
        } else {
          assert.deepEqual([shown.meter, shown.figure], [-60, 'silent']);
        }
        await page.click('#level-start');
        assert.equal(await page.$eval('#level-start', (el) => el.getAttribute('aria-pressed')), 'false');
        assert.deepEqual(page.errors, []);
      } finally {
        await browser.close();
      }
    });
  }
});

describe('a result as a link', () => {
  let browser;
  const downloads = tempDir('toneladder-downloads-');

  before(async () => {
    browser = await launch();
  });

  after(async () => {
    await browser.close();
    rmSync(downloads, { recursive: true, force: true });
  });

  // What a person sees of a report, the picture as drawn.
  const seen = (page) => page.evaluate(() => ({
    status: document.getElementById('report').dataset.status,
    summary: document.getElementById('report-summary').textContent,
    text: document.getElementById('report-text').textContent,
    picture: document.getElementById('plot-area').innerHTML,
    legend: document.getElementById('plot-legend').textContent,
  }));

  test('opened elsewhere, the link shows the same report and picture, with nothing uploaded', async () => {
    const path = join(fixtures, 'sent.wav');
    // Stereo, driven past full scale and cut short: problems in its words.
    run('sox', ['-D', ladder, '-c', '2', '-r', '48000', '-b', '16', path, 'vol', '2', 'trim', '0', '6']);
    const page = await openPage(browser, server.url, downloads);
    const shown = await measureThroughInput(page, path);
    assert.match(shown.summary, /Problem: /);
    const measured = await seen(page);
    const json = await download(page, '#report-json', downloads, 'report.json');
    await page.click('#link-make');
    await page.waitForFunction(() => document.getElementById('link-url').value !== '');
    const link = await page.$eval('#link-url', (el) => el.value);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'link-url');
    assert.ok(link.startsWith(server.url + '#result='), link.slice(0, 80));
    await page.close();

    // Another profile, as another computer: only the fragment holds it.
    const elsewhere = await browser.createBrowserContext();
    try {
      const requests = [];
      const other = await elsewhere.newPage();
      other.on('request', (r) => requests.push(r.url()));
      await other.goto(link, { waitUntil: 'load' });
      await other.waitForSelector('#report[data-status]');
      assert.deepEqual(await seen(other), measured);
      assert.match(await other.$eval('#link-opened', (el) => el.textContent), /opened from a link/);
      assert.ok(requests.every((u) => !u.includes('result=') || u === link), requests.join('\n'));
      assert.ok(requests.every((u) => u.startsWith(server.url)), requests.join('\n'));
      const session = await browser.target().createCDPSession();
      await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, browserContextId: elsewhere.id });
      assert.deepEqual(await download(other, '#report-json', downloads, 'report.json'), json);

      // A link cut short says so and shows no report.
      const cut = await elsewhere.newPage();
      await cut.goto(link.slice(0, link.length - 40), { waitUntil: 'load' });
      await cut.waitForFunction(() => /cannot be read/.test(document.getElementById('link-opened').textContent));
      const damaged = await seen(cut);
      assert.equal(damaged.status, undefined);
      assert.equal(damaged.picture, '');
      assert.match(await cut.$eval('#link-opened', (el) => el.textContent), /cannot be read: it is cut short or changed\.$/);
    } finally {
      await elsewhere.close();
    }
  });
});

describe('offline', () => {
  // A file the worker does not keep is missing offline the first time it
  // is needed there: every file the build puts in the page's folder.
  test('the service worker keeps every file of the page', () => {
    const worker = readFileSync(join(webDir, 'sw.js'), 'utf8');
    const list = /const page_files = \[([^\]]*)\]/.exec(worker);
    assert.ok(list, 'sw.js has no page_files');
    const kept = [...list[1].matchAll(/'([^']+)'/g)].map((m) => m[1]).sort();
    const files = readdirSync(webDir).filter((f) => f !== 'sw.js');
    assert.deepEqual(kept, ['./', ...files].sort());
  });

  test('a page once opened opens and measures a file with its server gone', async () => {
    const own = await startServer(webDir);
    const browser = await launch();
    let stopped = false;
    try {
      const page = await openPage(browser, own.url);
      await page.waitForSelector('body[data-offline="ready"]');
      await page.waitForFunction(() => navigator.serviceWorker.controller !== null);
      await own.stop();
      stopped = true;
      await page.reload({ waitUntil: 'load' });
      await page.waitForSelector('body[data-ready="true"]');
      const path = join(fixtures, 'offline.wav');
      sox([ladder, '-r', '48000', path, 'vol', '-3dB']);
      const shown = await measureThroughInput(page, path);
      const native = measureNatively(fixtures, 'offline.wav');
      assert.equal(shown.status, native.status);
      assert.equal(shown.text.trimEnd(), native.stdout.trimEnd());
      // Opened afresh as well, not only reloaded.
      const fresh = await browser.newPage();
      await fresh.goto(own.url, { waitUntil: 'load' });
      await fresh.waitForSelector('body[data-ready="true"]');
      const manifest = await fresh.evaluate(async () => (await fetch('manifest.webmanifest')).json());
      assert.equal(manifest.start_url, './');
    } finally {
      await browser.close();
      if (!stopped) {
        await own.stop();
      }
    }
  });
});

// A loopback as a stereo fake microphone: output 1's ladder on input 1 at
// -6 dB leaking into input 2, then output 2's on input 2 at -6 dB leaking
// into input 1; a second between them, as the page plays them.
const gain = 0.501187;  // -6 dB

function loopback(name, leak12, leak21) {
  const first = join(fixtures, `${name}-1.wav`);
  const second = join(fixtures, `${name}-2.wav`);
  const path = join(fixtures, `${name}.wav`);
  run('sox', ['-D', ladder, '-r', '48000', '-b', '16', first, 'remix', `1v${gain}`, leak12 ? `1v${leak12}` : '0', 'pad', '1.5', '1']);
  run('sox', ['-D', ladder, '-r', '48000', '-b', '16', second, 'remix', `1v${leak21}`, `1v${gain}`]);
  run('sox', ['-D', first, second, path, 'pad', '0', '10']);
  return path;
}

describe('each output channel in turn', () => {
  test('the ladder plays on one channel at a time, each in its own span', async () => {
    const browser = await launch();
    try {
      const page = await openPage(browser, server.url);
      const energy = await page.evaluate(async () => {
        // A second of a constant stands in for the ladder.
        const rate = 8000;
        const buffer = new AudioBuffer({ numberOfChannels: 1, length: rate, sampleRate: rate });
        buffer.getChannelData(0).fill(0.5);
        const channels = window.toneladderPage.channels;
        const context = new OfflineAudioContext({ numberOfChannels: 2, length: Math.ceil((2 * buffer.duration + 2) * rate), sampleRate: rate });
        const plays = channels.plays(context, buffer, true);
        channels.schedule(context, buffer, plays, 0);
        const out = await context.startRendering();
        const spans = plays.map((p) => [p.at_s, p.at_s + buffer.duration]);
        return spans.map(([from, to]) => [0, 1].map((c) => {
          const samples = out.getChannelData(c).subarray(Math.round(from * rate), Math.round(to * rate));
          return samples.reduce((sum, v) => sum + v * v, 0);
        }));
      });
      assert.equal(energy.length, 2);
      assert.ok(energy[0][0] > 0 && energy[0][1] === 0, JSON.stringify(energy));
      assert.ok(energy[1][1] > 0 && energy[1][0] === 0, JSON.stringify(energy));
    } finally {
      await browser.close();
    }
  });

  // Each crosstalk of -40 and -44 dB (-46 and -50 dB against the -6 dB
  // gain); then none from output 1 into input 2, whose one ladder is its
  // first take but output 2's.
  const cases = [
    {
      what: 'each channel\'s gain, and its crosstalk into the other input per tone, from one recording',
      leak12: 0.0050119, leak21: 0.0031623,
      expected: [
        { output: 1, input: 1, others: [{ input: 2, found: true }], crosstalk: { 2: -40 } },
        { output: 2, input: 2, others: [{ input: 1, found: true }], crosstalk: { 1: -44 } },
      ],
      said: /^Output channel 1: gain -6\.\d\d dB \(.+\) on input 1; crosstalk into input 2 -40\.\d dB \(.+\)\. Output channel 2: gain -6\.\d\d dB \(.+\) on input 2; crosstalk into input 1 -44\.\d dB \(.+\)\.$/,
    },
    {
      what: 'an input that misses one output\'s ladder gives the next output\'s to that output alone',
      leak12: 0, leak21: 0.0031623,
      expected: [
        { output: 1, input: 1, others: [{ input: 2, found: false, reason: 'nothing of it found there' }], crosstalk: {} },
        { output: 2, input: 2, others: [{ input: 1, found: true }], crosstalk: { 1: -44 } },
      ],
      said: /^Output channel 1: gain -6\.\d\d dB \(.+\) on input 1; crosstalk into input 2 not found \(nothing of it found there\)\. Output channel 2: gain -6\.\d\d dB \(.+\) on input 2; crosstalk into input 1 -44\.\d dB/,
    },
  ];
  for (const c of cases) {
    test(c.what, async () => {
      const downloads = tempDir('toneladder-downloads-');
      const browser = await launch(fakeDevices(loopback(`loopback-${c.leak12}`, c.leak12, c.leak21)));
      try {
        const page = await openPage(browser, server.url, downloads);
        await page.click('#each-channel');
        const report = await reportOfTest(page, downloads);
        assert.match(report.source, /, take 1 of a ladder played on each of 2 output channels in turn$/);
        // Each take measured in the worker, never on the page's thread.
        assert.deepEqual(await page.evaluate(() => window.measuredInWorker), ['{"take":1}', '{"take":2}']);
        await page.waitForSelector('#each-output:not([hidden])');
        const figures = JSON.parse(await download(page, '#channels-json', downloads, 'channels.json')).outputs;
        assert.equal(figures.length, c.expected.length);
        for (const [i, e] of c.expected.entries()) {
          const f = figures[i];
          assert.deepEqual([f.output, f.found, f.input], [e.output, true, e.input], JSON.stringify(f).slice(0, 300));
          assert.deepEqual(f.others, e.others);
          const low = f.tones.filter((t) => t.nominal_hz <= 6000);
          assert.equal(low.length, 20);
          for (const t of low) {
            assert.ok(Math.abs(t.gain_db - fake_gain_db) <= 0.1, `output ${e.output} tone ${t.tone}: gain ${t.gain_db} dB`);
            assert.deepEqual(Object.keys(t.crosstalk_db), Object.keys(e.crosstalk));
            for (const [input, db] of Object.entries(e.crosstalk)) {
              assert.ok(Math.abs(t.crosstalk_db[input] - db) <= 0.1,
                `output ${e.output} tone ${t.tone}: crosstalk into ${input} ${t.crosstalk_db[input]} dB`);
            }
          }
        }
        assert.match(await page.$eval('#each-output-summary', (el) => el.textContent), c.said);
        assert.equal(await page.$$eval('#each-output-table tbody tr', (trs) => trs.length), 40);
        assert.deepEqual(page.errors, []);
      } finally {
        await browser.close();
        rmSync(downloads, { recursive: true, force: true });
      }
    });
  }
});
