// A result as a link: the module's report (its JSON, its text and its
// sentences, as the module made them) compressed into the URL's fragment,
// which the browser never sends to a server; opening the link shows that
// report and draws its picture from the JSON, with nothing uploaded and
// nothing measured again.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const page = (window.toneladderPage = window.toneladderPage || {});

  const fragment_key = '#result=';
  // The payload's layout; a link of another is refused, not misread.
  const payload_version = 1;

  let offered = null;
  let show = () => {};

  function base64url(bytes) {
    let binary = '';
    const piece = 0x8000;
    for (let i = 0; i < bytes.length; i += piece) {
      binary += String.fromCharCode(...bytes.subarray(i, i + piece));
    }
    return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
  }

  function bytesOf(text) {
    if (!/^[A-Za-z0-9_-]*$/.test(text)) {
      throw new Error('it holds characters no such link has');
    }
    const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
    return Uint8Array.from(binary, (c) => c.charCodeAt(0));
  }

  // deflate (zlib's format, whose Adler-32 tells a link cut short or
  // changed) through the browser's own CompressionStream.
  async function through(bytes, transform) {
    const stream = new Blob([bytes]).stream().pipeThrough(transform);
    return new Uint8Array(await new Response(stream).arrayBuffer());
  }

  async function linkOf(result) {
    const payload = JSON.stringify({
      v: payload_version, status: result.status, json: result.json, text: result.text,
      verdict: result.verdict.map((s) => ({ text: s.text, problem: s.problem })),
    });
    const packed = await through(new TextEncoder().encode(payload), new CompressionStream('deflate'));
    return location.href.split('#')[0] + fragment_key + base64url(packed);
  }

  // The result a fragment holds; throws, saying why, for anything that is
  // not a whole link of this page's.
  async function resultOf(fragment) {
    let text;
    try {
      text = new TextDecoder('utf-8', { fatal: true }).decode(
        await through(bytesOf(fragment.slice(fragment_key.length)), new DecompressionStream('deflate')));
    } catch (e) {
      throw new Error('it is cut short or changed');
    }
    const p = JSON.parse(text);
    const sentences = Array.isArray(p.verdict) &&
      p.verdict.every((s) => s && typeof s.text === 'string' && typeof s.problem === 'boolean');
    if (p.v !== payload_version || !Number.isInteger(p.status) || typeof p.json !== 'string' ||
        typeof p.text !== 'string' || !sentences) {
      throw new Error('it is not a result of this page\'s');
    }
    const report = JSON.parse(p.json);
    if (!report || !report.format || !Array.isArray(report.channels)) {
      throw new Error('its report has no channels');
    }
    return { status: p.status, json: p.json, text: p.text, verdict: p.verdict, error: '' };
  }

  const canCompress = () => typeof CompressionStream === 'function' && typeof DecompressionStream === 'function';

  async function open() {
    const note = $('link-opened');
    if (!location.hash.startsWith(fragment_key)) {
      note.hidden = true;
      return;
    }
    note.hidden = false;
    note.classList.remove('error');
    if (!canCompress()) {
      note.textContent = 'This page\'s link holds a result, but this browser cannot unpack it ' +
        '(it has no DecompressionStream): open it in a current Firefox, Chrome, Edge or Safari.';
      note.classList.add('error');
      return;
    }
    try {
      const result = await resultOf(location.hash);
      show(result);
      note.textContent = 'This report was opened from a link: it was measured elsewhere, and is shown as ' +
        'it was sent.';
      $('report-summary').focus();
    } catch (e) {
      note.textContent = 'This page\'s link holds a result that cannot be read: ' + e.message + '.';
      note.classList.add('error');
    }
  }

  // The result a link can be made of, or null.
  function offer(result) {
    offered = result && result.json && canCompress() ? result : null;
    $('link-make').setAttribute('aria-disabled', offered ? 'false' : 'true');
    $('link-box').hidden = true;
    $('link-url').value = '';
  }

  async function make() {
    if (!offered) {
      return;
    }
    const url = await linkOf(offered);
    const field = $('link-url');
    field.value = url;
    $('link-box').hidden = false;
    field.focus();
    field.select();
    let copied = false;
    try {
      await navigator.clipboard.writeText(url);
      copied = true;
    } catch (e) {
      copied = false;
    }
    $('link-status').textContent = (copied ? 'Copied to the clipboard: ' : 'Select it and copy it: ') +
      url.length + ' characters.';
  }

  // `showResult` shows a result as the page shows a measurement's.
  function init(showResult) {
    show = showResult;
    $('link-make').addEventListener('click', make);
    window.addEventListener('hashchange', open);
    return open();
  }

  page.link = { init, offer, linkOf, resultOf };
})();
