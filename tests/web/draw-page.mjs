// The README's picture of the page: a desktop-wide window with the report
// on a capture made as the tests make theirs (the ladder at -3 dB through
// a resampler to 48 kHz stereo, dithered).
//   node draw-page.mjs OUT.png
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { launch, measureThroughInput, openPage, requireBuilds, run, startServer, tempDir, webDir, writeLadder } from './support.mjs';

const out = process.argv[2];
if (!out) {
  console.error('usage: node draw-page.mjs OUT.png');
  process.exit(2);
}
requireBuilds();
const work = tempDir('toneladder-draw-');
const capture = join(work, 'capture.wav');
// With sox's dither, so that the silences show a noise floor.
run('sox', ['-G', writeLadder(work), '-c', '2', '-r', '48000', '-b', '16', capture, 'vol', '-3dB']);
const server = await startServer(webDir);
const browser = await launch();
try {
  const page = await openPage(browser, server.url);
  await page.setViewport({ width: 1280, height: 800 });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  const shown = await measureThroughInput(page, capture);
  if (shown.status !== 0) {
    throw new Error('the capture did not measure: ' + shown.summary);
  }
  // The page down to the top of the text report, which the README shows
  // as text already.
  const bottom = await page.$eval('#report-text', (el) => el.getBoundingClientRect().top + window.scrollY + 160);
  await page.screenshot({ path: out, clip: { x: 0, y: 0, width: 1280, height: Math.ceil(bottom) } });
} finally {
  await browser.close();
  await server.stop();
  rmSync(work, { recursive: true, force: true });
}
