// The page offline: once opened from a server, its service worker (sw.js)
// keeps its files, so that it opens and measures without a network.
'use strict';

(() => {
  if (!('serviceWorker' in navigator) || !window.isSecureContext || location.protocol === 'file:') {
    return;
  }
  // After the page's own loading, so that the worker's copies come from
  // the browser's cache rather than the network a second time.
  window.addEventListener('load', () => {
    navigator.serviceWorker.register('sw.js').then(
      () => navigator.serviceWorker.ready,
    ).then(() => {
      document.body.dataset.offline = 'ready';
    }).catch(() => {
      // Without it the page works as before, online only.
    });
  });
})();
