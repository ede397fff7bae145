// A long file chosen in the page: an hour of 48 kHz stereo 16-bit WAV
// (691 MB) is measured in the page's worker, read a slice at a time in the
// command's two passes, so that the renderer's memory grows by the stretch
// kept and not by the file, the main thread is never held, and a progress
// bar moves; a file past the command's limit gets the command's line.
// The files are sparse (digital silence but for the ladder), so that
// making them writes a few megabytes, and they are removed after.
import assert from 'node:assert/strict';
import { closeSync, ftruncateSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  download, launch, measureNatively, openPage, requireBuilds, sameReport, sox, startServer, tempDir, webDir,
  withoutFile, writeLadder,
} from './support.mjs';

const rate_hz = 48000;
const channels = 2;
const bytes_per_frame = channels * 2;
const limit_s = 3600;
// What the hour may add to the renderer over the page's own.
const most_growth_bytes = 64 * 2 ** 20;
// The longest the main thread may be held while the hour is measured.  The
// page holds it for no more than a message's handling; the bound is wider
// than the 50 ms the page keeps to, for a machine shared with other work
// (the hour measured on the main thread held it for 1.4 s).
const longest_task_ms = 250;

requireBuilds();
const fixtures = tempDir('toneladder-long-');
const ladder = writeLadder(fixtures);
let server;

before(async () => {
  server = await startServer(webDir);
});

after(async () => {
  await server.stop();
  rmSync(fixtures, { recursive: true, force: true });
});

// A 16-bit stereo WAV at 48 kHz of `seconds`, silent but for the ladder
// at `ladder_s`, written sparse: its header, the ladder's frames, a hole.
function longWav(name, seconds, ladder_s) {
  const stereo = join(fixtures, 'ladder-48k-stereo.raw');
  sox([ladder, '-r', String(rate_hz), '-c', String(channels), '-b', '16', '-e', 'signed-integer', '-t', 'raw', stereo, 'vol', '-3dB']);
  const data_bytes = seconds * rate_hz * bytes_per_frame;
  const header = Buffer.alloc(44);
  header.write('RIFF', 0, 'latin1');
  header.writeUInt32LE(36 + data_bytes, 4);
  header.write('WAVEfmt ', 8, 'latin1');
  header.writeUInt32LE(16, 16);
  header.writeUInt16LE(1, 20);
  header.writeUInt16LE(channels, 22);
  header.writeUInt32LE(rate_hz, 24);
  header.writeUInt32LE(rate_hz * bytes_per_frame, 28);
  header.writeUInt16LE(bytes_per_frame, 32);
  header.writeUInt16LE(16, 34);
  header.write('data', 36, 'latin1');
  header.writeUInt32LE(data_bytes, 40);
  const path = join(fixtures, name);
  const fd = openSync(path, 'w');
  writeSync(fd, header, 0, header.length, 0);
  const frames = readFileSync(stereo);
  writeSync(fd, frames, 0, frames.length, header.length + ladder_s * rate_hz * bytes_per_frame);
  ftruncateSync(fd, header.length + data_bytes);
  closeSync(fd);
  rmSync(stereo);
  return path;
}

// The renderers' resident memory now, and the most since it was last reset
// (Linux's VmHWM, which writing 5 to clear_refs resets), by process id.
function residentBytes(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (field) => Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(status)[1]) * 1024;
  return { now: kb('VmRSS'), peak: kb('VmHWM') };
}

async function renderers(browser) {
  const session = await browser.target().createCDPSession();
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  await session.detach();
  return processInfo.filter((p) => p.type === 'renderer').map((p) => p.id);
}

function resetPeak(pid) {
  try {
    writeFileSyncQuiet(`/proc/${pid}/clear_refs`, '5');
  } catch {
    // Not ours to reset: the peak since the start is then the bound, which
    // is only stricter.
  }
}

function writeFileSyncQuiet(path, text) {
  const fd = openSync(path, 'w');
  try {
    writeSync(fd, text);
  } finally {
    closeSync(fd);
  }
}

describe('a long file in the page', () => {
  let browser;
  let page;
  const downloads = tempDir('toneladder-long-downloads-');

  before(async () => {
    browser = await launch();
    page = await openPage(browser, server.url, downloads);
  });

  after(async () => {
    await browser.close();
    rmSync(downloads, { recursive: true, force: true });
  });

  test('an hour of 48 kHz stereo: the command\'s report, memory bounded, the page never held, progress shown', async () => {
    const path = longWav('hour.wav', limit_s, 1800);
    // The page watches itself: the longest task on its main thread, and
    // each value the progress bar takes.
    await page.evaluate(() => {
      window.longest = 0;
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          window.longest = Math.max(window.longest, e.duration);
        }
      }).observe({ type: 'longtask' });
      window.progress = [];
      const bar = document.getElementById('file-progress');
      window.watching = setInterval(() => {
        if (!bar.hidden && window.progress[window.progress.length - 1] !== bar.value) {
          window.progress.push(bar.value);
        }
      }, 5);
      delete document.getElementById('report').dataset.status;
    });
    const pids = await renderers(browser);
    const before_bytes = new Map(pids.map((pid) => [pid, residentBytes(pid).now]));
    pids.forEach(resetPeak);
    await (await page.$('#file-input')).uploadFile(path);
    await page.waitForSelector('#report[data-status]', { timeout: 300000 });
    const growth = Math.max(...pids.map((pid) => residentBytes(pid).peak - before_bytes.get(pid)));
    const seen = await page.evaluate(() => {
      clearInterval(window.watching);
      return {
        longest: window.longest,
        module: window.toneladderFiles.workerMemoryBytes,
        progress: window.progress,
        text: document.getElementById('report-text').textContent,
        status: Number(document.getElementById('report').dataset.status),
      };
    });
    const native = measureNatively(fixtures, 'hour.wav');
    assert.equal(seen.status, native.status);
    assert.equal(seen.text.trimEnd(), native.stdout.trimEnd());
    const saved = await download(page, '#report-json', downloads, 'report.json');
    sameReport(withoutFile(saved.toString()), withoutFile(measureNatively(fixtures, 'hour.wav', ['--json']).stdout));
    console.log(`hour: renderer grew by ${(growth / 2 ** 20).toFixed(1)} MiB (the module's memory ${(seen.module / 2 ** 20).toFixed(1)} MiB), longest task ${seen.longest.toFixed(0)} ms, ` +
      `${seen.progress.length} progress values`);
    assert.ok(growth <= most_growth_bytes, `the renderer grew by ${(growth / 2 ** 20).toFixed(1)} MiB`);
    assert.ok(seen.longest <= longest_task_ms, `the main thread was held for ${seen.longest} ms`);
    const between = seen.progress.filter((v) => v > 0 && v < 1);
    assert.ok(between.length >= 3, `progress: ${seen.progress.join(', ')}`);
    for (let i = 1; i < seen.progress.length; ++i) {
      assert.ok(seen.progress[i] >= seen.progress[i - 1], `progress went back: ${seen.progress.join(', ')}`);
    }
    assert.equal(await page.$eval('#file-progress', (el) => el.hidden), true);
    rmSync(path);
  });

  test('two hours: the command\'s limit and its line', async () => {
    const path = longWav('two-hours.wav', 2 * limit_s, 1800);
    await page.evaluate(() => { delete document.getElementById('report').dataset.status; });
    await (await page.$('#file-input')).uploadFile(path);
    await page.waitForSelector('#report[data-status]');
    const shown = await page.evaluate(() => ({
      status: Number(document.getElementById('report').dataset.status),
      summary: document.getElementById('report-summary').textContent,
    }));
    const native = measureNatively(fixtures, 'two-hours.wav');
    assert.equal(shown.status, native.status);
    assert.equal(shown.summary, native.stderr.trimEnd());
    assert.match(shown.summary, /longer than the 3600 s limit/);
    rmSync(path);
  });
});
