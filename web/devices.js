// The input and the output the test uses, listed by name once the browser
// lets the page see them; the input's level, watched before anything
// plays so that a silent microphone shows first; and the recording played
// back in the page.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  const page = (window.toneladderPage = window.toneladderPage || {});

  const silent_dbfs = -60;
  // An input that reads below silent_dbfs this long is said to be silent:
  // long enough that a pause between words does not set it off.
  const silent_warning_s = 1.5;

  let listening = null;
  let microphoneMessage = (e) => String(e);

  const canChooseOutput = () => typeof AudioContext === 'function' &&
    typeof AudioContext.prototype.setSinkId === 'function';

  // The meter and its figure for the input's peak over the last few blocks.
  function showPeak(peak) {
    const dbfs = peak > 0 ? Math.max(silent_dbfs, 20 * Math.log10(peak)) : silent_dbfs;
    $('input-level').value = dbfs;
    $('input-level-db').textContent = dbfs <= silent_dbfs ? 'silent' : dbfs.toFixed(0) + ' dBFS';
    return dbfs > silent_dbfs;
  }

  // A select's options: the default (named where the browser names it),
  // then every other device by its label; the choice kept where it is
  // still there.
  function fill(select, devices, defaultName) {
    const chosen = select.value;
    const named = devices.find((d) => d.deviceId === 'default' && d.label);
    select.textContent = '';
    select.add(new Option(named ? defaultName + ' (' + named.label.replace(/^Default - /, '') + ')' : defaultName, ''));
    let unnamed = 0;
    for (const d of devices) {
      if (d.deviceId === '' || d.deviceId === 'default') {
        continue;
      }
      select.add(new Option(d.label || defaultName.replace(/^The default /, 'An ') + ' ' + ++unnamed, d.deviceId));
    }
    select.value = [...select.options].some((o) => o.value === chosen) ? chosen : '';
  }

  async function list() {
    if (!navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices) {
      return;
    }
    const devices = await navigator.mediaDevices.enumerateDevices();
    fill($('input-device'), devices.filter((d) => d.kind === 'audioinput'), 'The default input');
    fill($('output-device'), devices.filter((d) => d.kind === 'audiooutput'), 'The default output');
    const named = devices.some((d) => d.kind === 'audioinput' && d.label);
    $('devices-note').textContent = !named ? 'Devices are listed by name once the microphone is allowed.'
      : canChooseOutput() ? '' : 'This browser plays only on the default output.';
  }

  // What getUserMedia is asked for: the chosen input, its processing off.
  function audioConstraints() {
    const audio = { echoCancellation: false, noiseSuppression: false, autoGainControl: false };
    const id = $('input-device').value;
    if (id) {
      audio.deviceId = { exact: id };
    }
    return audio;
  }

  // Sends the context's output to the chosen device, where the browser can.
  async function useOutput(context) {
    const id = $('output-device').value;
    if (id && canChooseOutput()) {
      await context.setSinkId(id);
    }
  }

  const labelOf = (select, id) => {
    const option = [...select.options].find((o) => o.value === id);
    return option ? option.text : id;
  };

  // The devices chosen, as the browser says it opened them, for the
  // report's source (" from ..., the ladder played on ..."): nothing where
  // the defaults were used.
  function sourceNote(track, context) {
    let note = '';
    if ($('input-device').value) {
      note += ' from ' + (track.label || labelOf($('input-device'), $('input-device').value));
    }
    const sink = context && typeof context.sinkId === 'string' ? context.sinkId : '';
    if (sink) {
      note += ', the ladder played on ' + labelOf($('output-device'), sink);
    }
    return note;
  }

  // ---- the level before the test ----------------------------------------------

  function sayLevel(heard) {
    const box = $('level-status');
    const text = heard ? 'The input hears sound.'
      : 'The input is silent: nothing reaches it. Check that the microphone is plugged in, ' +
        'switched on and not muted, or choose another input.';
    if (box.textContent !== text) {
      box.textContent = text;
      box.classList.toggle('error', !heard);
    }
  }

  async function startListening() {
    const button = $('level-start');
    let stream = null;
    let context = null;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ audio: audioConstraints(), video: false });
      await list();
      context = new AudioContext();
      await context.audioWorklet.addModule('recorder-worklet.js');
      const source = context.createMediaStreamSource(stream);
      const meter = new AudioWorkletNode(context, 'toneladder-recorder', {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
      });
      source.connect(meter);
      meter.connect(context.destination);
      let lastHeard_s = context.currentTime;
      meter.port.onmessage = (event) => {
        if (event.data.peak === undefined) {
          return;
        }
        if (showPeak(event.data.peak)) {
          lastHeard_s = context.currentTime;
          sayLevel(true);
        } else if (context.currentTime - lastHeard_s >= silent_warning_s) {
          sayLevel(false);
        }
      };
      listening = { stream, context };
      button.setAttribute('aria-pressed', 'true');
    } catch (e) {
      if (stream) {
        stream.getTracks().forEach((t) => t.stop());
      }
      if (context) {
        context.close();
      }
      const box = $('level-status');
      box.textContent = microphoneMessage(e);
      box.classList.add('error');
    }
  }

  function stopListening() {
    if (!listening) {
      return;
    }
    listening.stream.getTracks().forEach((t) => t.stop());
    listening.context.close();
    listening = null;
    const button = $('level-start');
    button.setAttribute('aria-pressed', 'false');
    showPeak(0);
    $('level-status').textContent = '';
  }

  // ---- playback --------------------------------------------------------------

  // The recording in the page's own player, or none.
  function offerPlayback(url) {
    const audio = $('recording-audio');
    audio.pause();
    if (url) {
      audio.src = url;
    } else {
      audio.removeAttribute('src');
      audio.load();
    }
    $('playback').hidden = !url;
  }

  // `messageOf` words a getUserMedia failure as the test says it.
  function init(messageOf) {
    microphoneMessage = messageOf;
    const button = $('level-start');
    button.disabled = false;
    button.addEventListener('click', () => (listening ? stopListening() : startListening()));
    $('input-device').addEventListener('change', () => {
      if (listening) {
        stopListening();
        startListening();
      }
    });
    $('output-device').disabled = !canChooseOutput();
    if (navigator.mediaDevices && navigator.mediaDevices.addEventListener) {
      navigator.mediaDevices.addEventListener('devicechange', () => list().catch(() => {}));
    }
    list().catch(() => {});
  }

  page.devices = { init, list, audioConstraints, useOutput, sourceNote, showPeak, stopListening, offerPlayback };
})();
