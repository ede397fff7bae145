// Records the input from a given frame of the context's clock for a given
// number of frames, on the audio thread, so that the recording lines up
// with what was scheduled to play whatever the main thread is doing. It
// hands back the samples in chunks and, every few blocks, the input's peak
// for the level meter.
const level_interval_frames = 2048;

class Recorder extends AudioWorkletProcessor {
  constructor() {
    super();
    this.start = Infinity;
    this.frames = 0;
    this.done = 0;
    this.peak = 0;
    this.sincePeak = 0;
    this.port.onmessage = (event) => {
      this.start = event.data.start;
      this.frames = event.data.frames;
      this.done = 0;
    };
  }

  process(inputs) {
    const input = inputs[0];
    const blockFrames = input.length > 0 ? input[0].length : 128;
    for (const channel of input) {
      for (const v of channel) {
        this.peak = Math.max(this.peak, Math.abs(v));
      }
    }
    this.sincePeak += blockFrames;
    if (this.sincePeak >= level_interval_frames) {
      this.port.postMessage({ peak: this.peak });
      this.peak = 0;
      this.sincePeak = 0;
    }
    if (this.done >= this.frames || currentFrame + blockFrames <= this.start) {
      return true;
    }
    // A silent input may come with no channels at all: it recorded zeros.
    const from = Math.max(0, this.start - currentFrame);
    const take = Math.min(blockFrames - from, this.frames - this.done);
    const channels = Math.max(1, input.length);
    const chunk = [];
    for (let c = 0; c < channels; ++c) {
      chunk.push(input.length > c ? input[c].slice(from, from + take) : new Float32Array(take));
    }
    this.done += take;
    this.port.postMessage({ chunk, done: this.done, frames: this.frames });
    return true;
  }
}

registerProcessor('toneladder-recorder', Recorder);
