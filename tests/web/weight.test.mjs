// The page's weight as it travels, gzip -9 over each file of build-web/web:
// the first view (index.html, everything it names, and the .wasm its
// module loads) within 450 KB, the whole folder within 1 MB.  What the
// first view does not need (the measuring module, fetched by the page's
// worker) must not be named by it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { webDir } from './support.mjs';

const first_view_limit_bytes = 450000;
const whole_limit_bytes = 1000000;

// As gzip -9 writes a file read from standard input (no name stored).
const gzipped = (file) => execFileSync('gzip', ['-9', '-c'], { input: readFileSync(join(webDir, file)) }).length;

// index.html, the files it names by src or href, and the .wasm its
// module script loads beside itself.
function firstView() {
  const html = readFileSync(join(webDir, 'index.html'), 'utf8');
  const named = [...html.matchAll(/\b(?:src|href)="([^"#:?]+)"/g)].map((m) => m[1]);
  const wasm = named.filter((f) => /^toneladder.*\.js$/.test(f)).map((f) => f.replace(/\.js$/, '.wasm'));
  return [...new Set(['index.html', ...named, ...wasm])];
}

test('the first view and the whole page are within their weights', () => {
  const first = firstView();
  assert.ok(first.includes('toneladder.wasm') && first.includes('app.js'), `first view: ${first}`);
  assert.ok(!first.some((f) => f.startsWith('toneladder-measure')), 'the first view names the measuring module');
  const sizes = Object.fromEntries(readdirSync(webDir).map((f) => [f, gzipped(f)]));
  for (const f of first) {
    assert.ok(f in sizes, `index.html names ${f}, which the build did not make`);
  }
  const firstBytes = first.reduce((sum, f) => sum + sizes[f], 0);
  const wholeBytes = Object.values(sizes).reduce((sum, n) => sum + n, 0);
  assert.ok(firstBytes <= first_view_limit_bytes, `first view ${firstBytes} bytes gzip -9, over ${first_view_limit_bytes}`);
  assert.ok(wholeBytes <= whole_limit_bytes, `whole page ${wholeBytes} bytes gzip -9, over ${whole_limit_bytes}`);
});
