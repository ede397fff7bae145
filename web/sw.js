// The page's service worker: every file of the page is kept when it is
// installed and again whenever the network gives it, and served from
// there when the network fails. The network comes first, so that a page
// online is always the server's latest, all of one version.
'use strict';

const cache_name = 'toneladder-page';
// Every file the build puts in the page's folder (a test holds it to
// that), fetched on first opening, so that a page opened once works
// offline whole, a file fetched only later (the worklet, the measuring
// module) too.
const page_files = [
  './', 'index.html', 'style.css', 'app.js', 'devices.js', 'link.js', 'channels.js', 'offline.js',
  'measure-file.js', 'measure-worker.js', 'recorder-worklet.js', 'toneladder.js', 'toneladder.wasm',
  'toneladder-measure.js', 'toneladder-measure.wasm', 'manifest.webmanifest', 'icon.svg',
];

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(cache_name).then((cache) => cache.addAll(page_files)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(self.clients.claim());
});

async function networkFirst(request) {
  const cache = await caches.open(cache_name);
  try {
    const response = await fetch(request);
    // A whole answer only: a range's (206) or an error's is not the file.
    if (response.status === 200) {
      await cache.put(request, response.clone());
    }
    return response;
  } catch (e) {
    const kept = (await cache.match(request, { ignoreSearch: true })) ||
      (request.mode === 'navigate' ? await cache.match('./') : undefined);
    if (kept) {
      return kept;
    }
    throw e;
  }
}

self.addEventListener('fetch', (event) => {
  const request = event.request;
  if (request.method !== 'GET' || new URL(request.url).origin !== self.location.origin) {
    return;
  }
  event.respondWith(networkFirst(request));
});
