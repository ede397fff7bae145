// What the page's tests share: the fixtures made with the native build and
// sox, a static server on 127.0.0.1 started and stopped by its pid, and
// Debian's Chromium driven headless, with downloads into a folder.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '..', '..');
export const webDir = resolve(process.env.TONELADDER_WEB_DIR || join(root, 'build-web', 'web'));
export const buildDir = resolve(process.env.TONELADDER_BUILD_DIR || join(root, 'build'));
export const chromium = process.env.CHROMIUM || '/usr/bin/chromium';

const generous_ms = 60000;

export function requireBuilds() {
  for (const [path, how] of [
    [join(webDir, 'index.html'), 'scripts/build-web'],
    [join(webDir, 'toneladder.wasm'), 'scripts/build-web'],
    [join(buildDir, 'toneladder'), 'cmake -S . -B build && cmake --build build'],
    [join(buildDir, 'toneladder-measure'), 'cmake -S . -B build && cmake --build build'],
    [chromium, 'apt-get install chromium'],
  ]) {
    if (!existsSync(path)) {
      throw new Error(`${path} is missing: ${how}`);
    }
  }
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

export function run(program, args, options = {}) {
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
}

// The command's stdout, stderr and status for a file, run where the file
// is so that its report names it as the page's does.
export function measureNatively(dir, name, extra = []) {
  try {
    return { status: 0, stdout: run(join(buildDir, 'toneladder-measure'), [...extra, name], { cwd: dir }), stderr: '' };
  } catch (e) {
    if (typeof e.status !== 'number') {
      throw e;
    }
    return { status: e.status, stdout: e.stdout, stderr: e.stderr };
  }
}

export function writeLadder(dir) {
  const path = join(dir, 'ladder.wav');
  run(join(buildDir, 'toneladder'), [path]);
  return path;
}

export function sox(args) {
  // -D: no dither, so the fixtures are the same on every run; -G keeps a
  // resampler's overshoot from clipping.
  run('sox', ['-D', '-G', ...args]);
}

// The standard CRC-32 (as zlib and gzip compute it).
export function crc32(bytes) {
  let crc = 0xffffffff;
  for (const b of bytes) {
    crc ^= b;
    for (let k = 0; k < 8; ++k) {
      crc = crc & 1 ? (crc >>> 1) ^ 0xedb88320 : crc >>> 1;
    }
  }
  return (crc ^ 0xffffffff) >>> 0;
}

// python3's static server on a port the system picks; stop() ends it by
// its pid.
export async function startServer(dir) {
  const child = spawn('python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', dir], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const port = await new Promise((resolvePort, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('the static server did not start: ' + seen)), 10000);
    child.stdout.on('data', (chunk) => {
      seen += chunk;
      const m = /port (\d+)/.exec(seen);
      if (m) {
        clearTimeout(timer);
        resolvePort(Number(m[1]));
      }
    });
    child.on('exit', (code) => reject(new Error(`the static server exited (${code}): ${seen}`)));
  });
  child.stderr.resume();
  return {
    url: `http://127.0.0.1:${port}/`,
    stop: () => new Promise((done) => {
      if (child.exitCode !== null) {
        done();
        return;
      }
      child.once('exit', () => done());
      process.kill(child.pid, 'SIGTERM');
    }),
  };
}

export async function launch(extraArgs = []) {
  return puppeteer.launch({
    executablePath: chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--autoplay-policy=no-user-gesture-required', ...extraArgs],
  });
}

// A page with the module loaded, its downloads going to `downloads`;
// `beforeScripts` runs in it before the page's own.
export async function openPage(browser, url, downloads, beforeScripts) {
  const page = await browser.newPage();
  if (beforeScripts) {
    await page.evaluateOnNewDocument(beforeScripts);
  }
  page.setDefaultTimeout(generous_ms);
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  if (downloads) {
    const session = await browser.target().createCDPSession();
    await session.send('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloads, eventsEnabled: true });
  }
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('body[data-ready="true"]');
  page.errors = errors;
  return page;
}

// Clicks a download button and waits for its file to be whole.
export async function download(page, selector, dir, name) {
  return downloadBy(page, () => page.click(selector), dir, name);
}

// Waits for the file that `press` (a click, a key) downloads to be whole.
export async function downloadBy(page, press, dir, name) {
  const path = join(dir, name);
  rmSync(path, { force: true });
  await press();
  const deadline = Date.now() + generous_ms;
  while (Date.now() < deadline) {
    const partial = readdirSync(dir).some((f) => f.endsWith('.crdownload'));
    if (existsSync(path) && !partial) {
      return readFileSync(path);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`${name} was not downloaded`);
}

// Chooses a file through the file input and waits for the report on it.
export async function measureThroughInput(page, path) {
  await page.evaluate(() => {
    delete document.getElementById('report').dataset.status;
  });
  const input = await page.$('#file-input');
  await input.uploadFile(path);
  await page.waitForSelector('#report[data-status]');
  return page.evaluate(() => ({
    status: Number(document.getElementById('report').dataset.status),
    text: document.getElementById('report-text').textContent,
    summary: document.getElementById('report-summary').textContent,
  }));
}

// Where an element lies in the viewport.
export function boxOf(page, selector) {
  return page.$eval(selector, (el) => {
    const b = el.getBoundingClientRect();
    return { left: b.left, right: b.right, top: b.top, bottom: b.bottom };
  });
}

// The same report, or the first place where it is not: deepEqual's diff
// of two 40-tone reports buries it.  `closeNumbers`, where it is given,
// judges each number it takes (true or false) and leaves the rest (null)
// to be equal.
function walkReport(actual, expected, path, closeNumbers) {
  const close = closeNumbers ? closeNumbers(actual, expected, path) : null;
  if (close !== null) {
    if (!close) {
      throw new Error(`${path}: ${actual}, the command's ${expected}`);
    }
    return;
  }
  if (typeof expected !== 'object' || expected === null || actual === null || typeof actual !== 'object') {
    if (actual !== expected) {
      throw new Error(`${path}: ${JSON.stringify(actual)}, the command's ${JSON.stringify(expected)}`);
    }
    return;
  }
  const keys = Object.keys(expected);
  if (JSON.stringify(Object.keys(actual)) !== JSON.stringify(keys)) {
    throw new Error(`${path}: keys ${Object.keys(actual)}, the command's ${keys}`);
  }
  for (const k of keys) {
    walkReport(actual[k], expected[k], `${path}.${k}`, closeNumbers);
  }
}

export function sameReport(actual, expected, path = '') {
  walkReport(actual, expected, path, null);
}

export function withoutFile(json) {
  const report = typeof json === 'string' ? JSON.parse(json) : json;
  delete report.file;
  return report;
}

// A lossy codec's decoder here and the command's round their float
// samples alike but not to the bit (the command's Debian libraries run
// SIMD code and glibc's libm, the page's portable C and musl's): the two
// decodes differ by about 1e-7 of full scale.  The same report, then, but
// for what that moves: a figure in dB within 1e-6 as the amplitude of as
// many dB down (what a difference at -120 dB can move it by: near -150 dB
// a THD moves by whole dB, an SNR of 115 dB by 1e-5 dB), and each other
// number within a tolerance far below its printed digits.  Strings, counts
// and flags the same.
const decode_rounding_amplitude = 1e-6;
// The speed is read from 1 ms pieces, each of which the rounding moves by
// a hundredth of a ppm or so: the track's points, and the figures made of
// them, within a tenth of a ppm (1e-5 %).
const lossy_tolerances = {
  start_s: 1e-9, start_samples: 1e-4, clock_ppm: 1e-4, clock_uncertainty_ppm: 1e-4, frequency_hz: 1e-5,
  phase_deg: 1e-3, mean_ppm: 1e-4, drift_ppm_per_s: 1e-3, wow_flutter_peak_pct: 1e-5, wow_flutter_rms_pct: 1e-5,
  dominant_hz: 1e-3,
};
// A point of the speed's track, [time_s, ppm].
const track_point_tolerances = [1e-9, 0.1];

function lossyClose(actual, expected, path) {
  if (typeof expected !== 'number' || typeof actual !== 'number' || Number.isInteger(expected)) {
    return null;
  }
  const key = path.slice(path.lastIndexOf('.') + 1);
  const point = /\.track\.\d+\.([01])$/.exec(path);
  const tolerance = point ? track_point_tolerances[Number(point[1])] : (lossy_tolerances[key] ?? 0);
  return key.endsWith('_db') || key.endsWith('_dbfs')
    ? Math.abs(10 ** (-Math.abs(actual) / 20) - 10 ** (-Math.abs(expected) / 20)) <= decode_rounding_amplitude
    : Math.abs(actual - expected) <= tolerance;
}

export function closeReport(actual, expected, path = '') {
  walkReport(actual, expected, path, lossyClose);
}
