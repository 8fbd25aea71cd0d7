// Live sound on the audio thread: hands the microphone's frames to the page as they come
// (128 at a time) and plays the processed blocks the page posts back, from a queue. A frame
// the queue lacks once playing has started is a dropout: silence, counted.
"use strict";

class BrellowLive extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.channels = options.processorOptions.channels;
    this.queue = [];        // [Float32Array per channel] blocks waiting to be played
    this.at = 0;            // the next frame of queue[0]
    this.started = false;   // playing began (the first block arrived)
    this.dropouts = 0;      // render quanta that found the queue empty after that
    this.port.onmessage = (event) => {
      this.queue.push(event.data);
      this.started = true;
    };
  }

  process(inputs, outputs) {
    const input = inputs[0];
    if (input && input.length) {
      const frames = input[0].length;
      const copy = [];
      for (let c = 0; c < this.channels; c++)
        copy.push(new Float32Array(input[Math.min(c, input.length - 1)]));
      this.port.postMessage({ frames, channels: copy });
    }
    const output = outputs[0];
    const frames = output[0].length;
    let missing = false;
    for (let i = 0; i < frames; i++) {
      if (!this.queue.length) {
        missing = true;
        for (const ch of output) ch[i] = 0;
        continue;
      }
      const block = this.queue[0];
      for (let c = 0; c < output.length; c++) output[c][i] = block[Math.min(c, block.length - 1)][this.at];
      if (++this.at === block[0].length) {
        this.queue.shift();
        this.at = 0;
      }
    }
    if (missing && this.started) {
      this.dropouts++;
      this.port.postMessage({ dropouts: this.dropouts });
    }
    return true;
  }
}

registerProcessor("brellow-live", BrellowLive);
