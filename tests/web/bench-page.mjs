// The page's time to measure a file: measureFile of the measuring module in headless
// Chromium, on the file's bytes already in memory, RUNS times after a few
// warm-up runs; prints the median in ms. bench/run sets it beside the
// command's time on the same file.
//   node bench-page.mjs FILE RUNS
import { readFileSync } from 'node:fs';
import { basename } from 'node:path';
import { launch, openPage, startServer, webDir } from './support.mjs';

const [file, runsArg] = process.argv.slice(2);
const runs = Number(runsArg || 20);
if (!file || !(runs > 0)) {
  console.error('usage: node bench-page.mjs FILE RUNS');
  process.exit(2);
}
const warmups = 3;
const server = await startServer(webDir);
const browser = await launch();
try {
  const page = await openPage(browser, server.url);
  // The measuring module, which the page itself leaves to its worker.
  await page.addScriptTag({ url: 'toneladder-measure.js' });
  const times = await page.evaluate(async (base64, name, count, warm) => {
    const bytes = Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));
    const tl = await createToneladderMeasure();
    const ms = [];
    for (let i = 0; i < warm + count; ++i) {
      const t0 = performance.now();
      const r = tl.measureFile(bytes, name, '');
      const t1 = performance.now();
      if (r.status !== 0) {
        throw new Error(`${name}: status ${r.status} ${r.error}`);
      }
      if (i >= warm) {
        ms.push(t1 - t0);
      }
    }
    return ms;
  }, readFileSync(file).toString('base64'), basename(file), runs, warmups);
  times.sort((a, b) => a - b);
  const n = times.length;
  const median = n % 2 ? times[(n - 1) / 2] : (times[n / 2 - 1] + times[n / 2]) / 2;
  console.log(median.toFixed(3));
} finally {
  await browser.close();
  await server.stop();
}
