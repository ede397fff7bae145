// Each output channel in turn: the ladder on the first channel, then on
// the second, and so on, all in one recording, measured take by take (the
// command's --take). Each ladder an input holds belongs to the output
// played at its time, whatever take it is of that input (an input that
// misses one output's ladder numbers the next one's as that take); per
// output, the input that hears it loudest gives its gain, tone by tone,
// and each other input that hears it its crosstalk (what a loopback,
// output n wired to input n, leaks from one channel into another).
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const page = (window.toneladderPage = window.toneladderPage || {});

  // The silence between one channel's ladder and the next's: as long as the
  // test's lead, so that the command finds each ladder as a take apart.
  const between_s = 1;

  // What to play: one ladder on every channel at once (a channel of null),
  // or one on each of the output's channels in turn.
  function plays(context, ladder, eachChannel) {
    if (!eachChannel) {
      return [{ channel: null, at_s: 0 }];
    }
    const channels = Math.max(1, context.destination.maxChannelCount);
    return Array.from({ length: channels }, (_, k) => ({ channel: k, at_s: k * (ladder.duration + between_s) }));
  }

  const span_s = (list, ladder) => list[list.length - 1].at_s + ladder.duration;

  // Starts each play at `start_s` on the context's clock and its own
  // offset; a play on one channel reaches that channel alone.
  function schedule(context, ladder, list, start_s) {
    let merger = null;
    for (const p of list) {
      const player = context.createBufferSource();
      player.buffer = ladder;
      if (p.channel === null) {
        player.connect(context.destination);
      } else {
        if (!merger) {
          const channels = list.length;
          context.destination.channelCount = channels;
          context.destination.channelInterpretation = 'discrete';
          merger = context.createChannelMerger(channels);
          merger.connect(context.destination);
        }
        player.connect(merger, 0, p.channel);
      }
      player.start(start_s + p.at_s);
    }
  }

  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  function median(values) {
    const sorted = values.filter(finite).sort((a, b) => a - b);
    if (sorted.length === 0) {
      return null;
    }
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
  }

  const gainOf = (tone) => (tone && !tone.missing && finite(tone.gain_db) ? tone.gain_db : null);

  // One output's figures from the ladders heard at its time: the input
  // that hears it loudest, its gain per tone, and per other input the
  // crosstalk per tone (that input's gain less the loudest's), or why
  // there is none.
  function figuresOf(output, heard, inputs, unheard) {
    if (heard.length === 0) {
      return { output, found: false, reason: unheard };
    }
    const loudest = heard.reduce((a, b) => (median(b.tones.map(gainOf)) > median(a.tones.map(gainOf)) ? b : a));
    const others = [];
    for (let input = 1; input <= inputs; ++input) {
      if (input !== loudest.channel) {
        const found = heard.some((c) => c.channel === input);
        others.push(found ? { input, found } : { input, found, reason: 'nothing of it found there' });
      }
    }
    const tones = loudest.tones.map((t, i) => {
      const gain_db = gainOf(t);
      const crosstalk_db = {};
      for (const c of heard.filter((x) => x !== loudest)) {
        const leak = gainOf(c.tones[i]);
        crosstalk_db[c.channel] = gain_db !== null && leak !== null ? leak - gain_db : null;
      }
      return { tone: t.tone, nominal_hz: t.nominal_hz, gain_db, crosstalk_db };
    });
    return { output, found: true, input: loudest.channel, start_s: loudest.start_s, others, tones };
  }

  // The play whose time a ladder starting at `start_s` in the recording is
  // nearest, within half the spacing of the plays; else -1.
  function playAt(list, start_s, lead_s) {
    const spacing_s = list.length > 1 ? list[1].at_s - list[0].at_s : Infinity;
    let best = -1;
    list.forEach((p, k) => {
      const off_s = Math.abs(start_s - lead_s - p.at_s);
      if (off_s < spacing_s / 2 && (best < 0 || off_s < Math.abs(start_s - lead_s - list[best].at_s))) {
        best = k;
      }
    });
    return best;
  }

  // Measures takes 1 to N with `measureTake(take, note)` (the page's
  // measuring of the recording, the plays starting `lead_s` into it, its
  // result or a promise of it); the first take's result is the report the
  // page shows.
  async function measure(measureTake, list, lead_s) {
    const outputs = list.length;
    const results = [];
    const heard = list.map(() => []);
    let inputs = 0;
    for (let k = 1; k <= outputs; ++k) {
      const result = await measureTake(k, ', take ' + k + ' of a ladder played on each of ' + outputs +
        ' output channels in turn');
      results.push(result);
      const report = result.json ? JSON.parse(result.json) : null;
      for (const c of report ? report.channels : []) {
        inputs = Math.max(inputs, c.channel);
        const at = c.found ? playAt(list, c.start_s, lead_s) : -1;
        if (at >= 0 && !heard[at].some((x) => x.channel === c.channel)) {
          heard[at].push(c);
        }
      }
    }
    const first = results[0];
    const unheard = first.json ? 'no input heard it at its time'
      : (first.error || 'no report').replace(/^toneladder-measure: [^:]*: /, '');
    const figures = heard.map((h, k) => figuresOf(k + 1, h, inputs, unheard));
    return { first, results, figures, inputs };
  }

  const db = (v, digits) => (v === null ? '–' : (v >= 0 ? '+' : '') + v.toFixed(digits));

  function range(values) {
    const known = values.filter(finite);
    return known.length ? { low: Math.min(...known), high: Math.max(...known), middle: median(known) } : null;
  }

  // One sentence per output: its gain and its crosstalk into each other
  // input, each as its median over the tones and its range.
  function sentence(f) {
    if (!f.found) {
      return 'Output channel ' + f.output + ': no ladder found (' + f.reason + ').';
    }
    const gain = range(f.tones.map((t) => t.gain_db));
    let s = 'Output channel ' + f.output + ': gain ' + db(gain.middle, 2) + ' dB (' + db(gain.low, 2) + ' to ' +
      db(gain.high, 2) + ') on input ' + f.input;
    for (const o of f.others) {
      if (!o.found) {
        s += '; crosstalk into input ' + o.input + ' not found (' + o.reason + ')';
        continue;
      }
      const leak = range(f.tones.map((t) => t.crosstalk_db[o.input]));
      s += '; crosstalk into input ' + o.input + ' ' + (leak ? db(leak.middle, 1) + ' dB (' + db(leak.low, 1) +
        ' to ' + db(leak.high, 1) + ')' : 'not measured');
    }
    return s + '.';
  }

  function cell(row, text, header) {
    const c = document.createElement(header ? 'th' : 'td');
    c.textContent = text;
    if (header) {
      c.scope = header;
    }
    row.appendChild(c);
  }

  // The table: a row per tone, per output its gain and its crosstalk.
  function table(figures) {
    const box = $('each-output-table');
    box.textContent = '';
    const caption = document.createElement('caption');
    caption.textContent = 'Per tone, each output channel\'s gain (dB) on the input that hears it loudest, ' +
      'and its crosstalk into each other input (dB below that gain)';
    box.appendChild(caption);
    const head = box.createTHead().insertRow();
    cell(head, 'Hz', 'col');
    const columns = [];
    for (const f of figures.filter((x) => x.found)) {
      cell(head, 'output ' + f.output + ' gain', 'col');
      columns.push((i) => db(f.tones[i].gain_db, 2));
      for (const o of f.others.filter((x) => x.found)) {
        cell(head, 'output ' + f.output + ' into input ' + o.input, 'col');
        columns.push((i) => db(f.tones[i].crosstalk_db[o.input], 1));
      }
    }
    const body = box.createTBody();
    const first = figures.find((x) => x.found);
    (first ? first.tones : []).forEach((t, i) => {
      const row = body.insertRow();
      cell(row, String(t.nominal_hz), 'row');
      columns.forEach((column) => cell(row, column(i)));
    });
  }

  let jsonUrl = null;

  function show(each) {
    const section = $('each-output');
    const button = $('channels-json');
    if (jsonUrl) {
      URL.revokeObjectURL(jsonUrl);
      jsonUrl = null;
    }
    button.setAttribute('aria-disabled', 'true');
    if (!each) {
      section.hidden = true;
      return;
    }
    // An output the recording does not hear is a problem, marked as the
    // verdict marks its own.
    const summary = $('each-output-summary');
    summary.textContent = '';
    const lines = [...each.figures];
    if (each.inputs === 1 && each.figures.length > 1) {
      lines.push({ note: 'Crosstalk needs an input for each output (a loopback); this recording has one.' });
    }
    lines.forEach((f, i) => {
      if (i > 0) {
        summary.append(' ');
      }
      const said = document.createElement('span');
      if (f.note) {
        said.append(f.note);
        summary.appendChild(said);
        return;
      }
      if (!f.found) {
        said.className = 'problem-sentence';
        const label = document.createElement('strong');
        label.textContent = 'Problem:';
        said.append(label, ' ');
      }
      said.append(sentence(f));
      summary.appendChild(said);
    });
    table(each.figures);
    jsonUrl = URL.createObjectURL(new Blob([JSON.stringify({ outputs: each.figures }, null, 2) + '\n'],
      { type: 'application/json' }));
    button.setAttribute('aria-disabled', 'false');
    section.hidden = false;
  }

  function saveJson() {
    if (!jsonUrl) {
      return;
    }
    const link = document.createElement('a');
    link.href = jsonUrl;
    link.download = 'channels.json';
    link.hidden = true;
    document.body.appendChild(link);
    link.click();
    link.remove();
  }

  $('channels-json').addEventListener('click', saveJson);
  page.channels = { plays, span_s, schedule, measure, show };
})();
