// The page offline: once opened from a server, its service worker (sw.js)
// keeps its files, so that it opens and measures without a network.
'use strict';

(() => {
  if (!('serviceWorker' in navigator) || !window.isSecureContext || location.protocol === 'file:') {
    return;
  }
  navigator.serviceWorker.register('sw.js').then(
    () => navigator.serviceWorker.ready,
  ).then(() => {
    document.body.dataset.offline = 'ready';
  }).catch(() => {
    // Without it the page works as before, online only.
  });
})();
