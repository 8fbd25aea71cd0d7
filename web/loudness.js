// Integrated loudness as ITU-R BS.1770-4 defines it, for the page's before/after figures:
// K-weighting designed for the audio's own rate (a high shelf and a high-pass by the bilinear
// transform, pre-warped; at 48 kHz the standard's coefficients), 400 ms gating blocks with
// 75 % overlap, the absolute (-70 LUFS) and relative (-10 LU) gates. The bridge's own meter
// works the same way. True peak by the standard's 4-phase, 12-tap interpolation (2 phases from
// 96 kHz, the sample peak alone above 192 kHz).
"use strict";

const BrellowLoudness = (() => {
  const SHELF_HZ = 1681.974450955533;
  const SHELF_DB = 3.999843853973347;
  const SHELF_Q = 0.7071752369554196;
  const SHELF_MID = 0.4996667741545416;
  const PASS_HZ = 38.13547087602444;
  const PASS_Q = 0.5003270373238773;

  function passNorm(rate) {
    const k = Math.tan(Math.PI * PASS_HZ / rate);
    return 1 + k / PASS_Q + k * k;
  }

  // [shelf, high-pass], each {b0, b1, b2, a1, a2}.
  function kWeighting(rate) {
    const k = Math.tan(Math.PI * SHELF_HZ / rate);
    const vh = Math.pow(10, SHELF_DB / 20);
    const vb = Math.pow(vh, SHELF_MID);
    const a0 = 1 + k / SHELF_Q + k * k;
    const shelf = {
      b0: (vh + vb * k / SHELF_Q + k * k) / a0,
      b1: 2 * (k * k - vh) / a0,
      b2: (vh - vb * k / SHELF_Q + k * k) / a0,
      a1: 2 * (k * k - 1) / a0,
      a2: (1 - k / SHELF_Q + k * k) / a0,
    };
    const kp = Math.tan(Math.PI * PASS_HZ / rate);
    const p0 = passNorm(rate);
    const gain = passNorm(48000) / p0;
    const pass = {
      b0: gain, b1: -2 * gain, b2: gain,
      a1: 2 * (kp * kp - 1) / p0,
      a2: (1 - kp / PASS_Q + kp * kp) / p0,
    };
    return [shelf, pass];
  }

  const PHASE0 = [0.0017089843750, 0.0109863281250, -0.0196533203125, 0.0332031250000,
                  -0.0594482421875, 0.1373291015625, 0.9721679687500, -0.1022949218750,
                  0.0476074218750, -0.0266113281250, 0.0148925781250, -0.0083007812500];
  const PHASE1 = [-0.0291748046875, 0.0292968750000, -0.0517578125000, 0.0891113281250,
                  -0.1665039062500, 0.4650878906250, 0.7797851562500, -0.2003173828125,
                  0.1015625000000, -0.0582275390625, 0.0330810546875, -0.0189208984375];
  const PHASES = [PHASE0, PHASE1, PHASE1.slice().reverse(), PHASE0.slice().reverse()];

  class Meter {
    // rate in Hz; channels 1 or 2 (each weighs 1.0).
    constructor(rate, channels) {
      this.channels = channels;
      this.step = Math.max(1, Math.round(rate * 0.1));  // 100 ms in frames
      const [shelf, pass] = kWeighting(rate);
      this.filters = [];
      for (let c = 0; c < channels; c++) {
        this.filters.push({ shelf: { ...shelf, x1: 0, x2: 0, y1: 0, y2: 0 },
                            pass: { ...pass, x1: 0, x2: 0, y1: 0, y2: 0 } });
      }
      this.stepEnergy = 0;
      this.stepFill = 0;
      this.lastSteps = [0, 0, 0];
      this.stepsDone = 0;
      this.blockPowers = [];
      this.phases = rate < 96000 ? PHASES : rate <= 192000 ? [PHASES[0], PHASES[2]] : [];
      this.history = [];  // per channel, the last 12 samples, newest at [next - 1]
      for (let c = 0; c < channels; c++) this.history.push(new Float64Array(12));
      this.next = 0;
      this.peak = 0;  // the largest true (or sample) peak, linear
    }

    static run(s, x) {
      const y = s.b0 * x + s.b1 * s.x1 + s.b2 * s.x2 - s.a1 * s.y1 - s.a2 * s.y2;
      s.x2 = s.x1; s.x1 = x; s.y2 = s.y1; s.y1 = y;
      return y;
    }

    // Adds `frames` frames of planar audio (an array of Float32Arrays) from `offset` on.
    add(data, offset, frames) {
      for (let i = offset; i < offset + frames; i++) {
        for (let c = 0; c < this.channels; c++) {
          const f = this.filters[c];
          const x = data[c][i];
          const w = Meter.run(f.pass, Meter.run(f.shelf, x));
          this.stepEnergy += w * w;
          const h = this.history[c];
          h[this.next] = x;
          this.peak = Math.max(this.peak, Math.abs(x));
          for (const taps of this.phases) {
            let y = 0;
            for (let k = 0, at = this.next; k < 12; k++, at = at === 0 ? 11 : at - 1) y += taps[k] * h[at];
            this.peak = Math.max(this.peak, Math.abs(y));
          }
        }
        this.next = (this.next + 1) % 12;
        if (++this.stepFill < this.step) continue;
        if (this.stepsDone >= 3) {
          const e = this.stepEnergy + this.lastSteps[0] + this.lastSteps[1] + this.lastSteps[2];
          this.blockPowers.push(e / (4 * this.step));
        }
        this.lastSteps = [this.lastSteps[1], this.lastSteps[2], this.stepEnergy];
        this.stepsDone++;
        this.stepEnergy = 0;
        this.stepFill = 0;
      }
    }

    // dBTP over all channels; -Infinity for silence.
    truePeakDb() { return this.peak > 0 ? 20 * Math.log10(this.peak) : -Infinity; }

    // LUFS; -Infinity when nothing passes the gates.
    integrated() {
      const loudness = (p) => -0.691 + 10 * Math.log10(p);
      const gatedMean = (threshold) => {
        let sum = 0;
        let kept = 0;
        for (const p of this.blockPowers) {
          if (p > 0 && loudness(p) > threshold) { sum += p; kept++; }
        }
        return kept ? sum / kept : 0;
      };
      const absolute = gatedMean(-70);
      if (absolute <= 0) return -Infinity;
      const relative = gatedMean(Math.max(-70, loudness(absolute) - 10));
      return relative > 0 ? loudness(relative) : -Infinity;
    }
  }

  return { Meter };
})();
