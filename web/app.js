// The bridge's own client: pairing, chains and their parameters, file processing, the
// self-test and the installed plug-ins, over the same WebSocket protocol as any tablet app.
// Everything shown that comes from the bridge (plug-in and parameter names) goes in as text.
"use strict";

(() => {
  const $ = (id) => document.getElementById(id);
  const TOKEN_KEY = "brellow.token";
  const BLOCK = 512;      // frames per audio message
  const IN_FLIGHT = 8;    // audio messages sent ahead of their replies

  const state = {
    ws: null,
    nextRpc: 1,
    pending: new Map(),  // _rpc -> {resolve, reject}
    audioWaiters: [],    // resolvers of binary replies, in the order their blocks went
    paired: false,
    rate: 48000,         // the rate the session announced with hello
    presets: {},
    preset: null,        // the chain as the page last knew it: get_chain's preset after each
                         // load and change, loaded again after a new session or rate
    confirmed: false,    // the bridge confirmed the chain in this connection (load or resume)
    slots: [],
    file: null,          // the last audio file chosen ("Process again" runs it again)
    cancel: false,       // set by "Cancel": the file's run stops after the blocks in flight
    result: null,        // {rate, channels: [Float32Array]} after a file was processed
    player: null,
  };
  window.brellow = state;  // for the curious, and for the page's tests

  // ---- connection and requests ----

  function setText(id, text) { $(id).textContent = text; }

  function connect() {
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const ws = new WebSocket(`${scheme}//${location.host}/`);
    ws.binaryType = "arraybuffer";
    ws.onopen = () => {
      setText("connection", "connected");
      $("connection").className = "badge ok";
      hello({ resume: true }).catch(showError("pair-message"));
    };
    ws.onclose = () => {
      state.confirmed = false;
      if (state.live) {
        stopLive();
        setText("live-status", "Stopped: the connection closed.");
      }
      setText("connection", "disconnected: trying again");
      $("connection").className = "badge bad";
      for (const p of state.pending.values()) p.reject(new Error("the connection closed"));
      state.pending.clear();
      for (const w of state.audioWaiters) w(null);
      state.audioWaiters = [];
      if (state.ws === ws) setTimeout(connect, 2000);
    };
    ws.onmessage = (event) => {
      if (typeof event.data === "string") {
        const message = JSON.parse(event.data);
        const waiter = state.pending.get(message._rpc);
        if (waiter) {
          state.pending.delete(message._rpc);
          waiter.resolve(message);
        }
      } else {
        const waiter = state.audioWaiters.shift();
        if (waiter) waiter(event.data);
      }
    };
    state.ws = ws;
  }

  // Sends a JSON request; resolves with its reply (matched by _rpc).
  function request(message) {
    return new Promise((resolve, reject) => {
      if (!state.ws || state.ws.readyState !== WebSocket.OPEN) {
        reject(new Error("not connected to the bridge"));
        return;
      }
      const rpc = state.nextRpc++;
      state.pending.set(rpc, { resolve, reject });
      state.ws.send(JSON.stringify({ ...message, _rpc: rpc }));
    });
  }

  // A reply that is an error of any kind becomes an exception with the bridge's message.
  async function ask(message) {
    const reply = await request(message);
    if (reply.type === "error" || reply.type === "pair_error" || reply.type === "pair_required") {
      throw new Error(reply.message);
    }
    return reply;
  }

  const showError = (id) => (error) => setText(id, error.message);

  // ---- pairing ----

  // The hello of this page at the session's rate, with the stored token if there is one.
  const helloMessage = () => ({ type: "hello", client: "Web page", sample_rate: state.rate,
                                token: localStorage.getItem(TOKEN_KEY) || undefined });

  // After a new connection (`resume`): the session the bridge kept for this device, or else
  // the chain the page had, loaded again; a file is never sent through a chain the bridge has
  // not confirmed in this connection.
  async function hello({ resume = false } = {}) {
    const reply = await ask({ ...helloMessage(), resume: resume || undefined });
    setPaired(reply.paired);
    if (reply.resumed) {
      // The kept session's chain, whatever the page knew of it.
      const status = await ask({ type: "status" });
      state.slots = status.slots;
      state.confirmed = status.slots.length > 0;
      if (state.confirmed) {
        await keepChain();
        setText("chain-name", state.preset.chain || "chain");
        setText("chain-message", "Connected again: the bridge kept this page's chain.");
      }
      showSlots();
      await refreshStatus();
    } else if (reply.paired && state.preset) {
      await loadChain(state.preset);
      setText("chain-message", "Connected again: the chain is loaded again as it was.");
    }
    // On the PC itself the page gives out pairing codes and manages the paired devices.
    $("new-code").hidden = !reply.on_pc;
    $("devices").hidden = !reply.on_pc;
    if (reply.on_pc) showDevices().catch(showError("pair-message"));
    showPlugins(reply.plugins || []);
    if (state.paired) {
      const presets = await ask({ type: "get_presets" });
      state.presets = presets.presets;
    }
    return reply;
  }

  function setPaired(paired) {
    state.paired = paired;
    setText("pair-state", paired ? "paired" : "not paired");
    $("pair-state").className = paired ? "ok" : "bad";
    $("pair-form").hidden = paired;
    $("forget").hidden = !paired || !localStorage.getItem(TOKEN_KEY);
  }

  $("pair-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    setText("pair-message", "");
    try {
      const reply = await ask({ type: "pair", code: $("pair-code").value.trim(),
                                label: "Web page on " + navigator.platform });
      if (reply.token) localStorage.setItem(TOKEN_KEY, reply.token);
      setText("pair-message", reply.saved === false
        ? "Paired for as long as the bridge runs (it could not store the pairing)." : "Paired.");
      $("pair-code").value = "";
      await hello();
    } catch (error) {
      setText("pair-message", error.message);
    }
  });

  // The bridge forgets this device (and closes its connection); the page then starts afresh.
  $("forget").addEventListener("click", async () => {
    try {
      await ask({ type: "forget_device" });
      localStorage.removeItem(TOKEN_KEY);
      state.preset = null;
      setText("pair-message", "This device's pairing is forgotten: it must pair again.");
    } catch (error) {
      setText("pair-message", "The bridge could not forget this device: " + error.message);
    }
  });

  async function showDevices() {
    const reply = await ask({ type: "devices" });
    const body = $("device-list").querySelector("tbody");
    body.replaceChildren();
    for (const device of reply.devices) {
      const row = document.createElement("tr");
      for (const text of [device.label || "(no name)", device.paired_at,
                          device.last_seen || "not this run", String(device.connected)]) {
        const cell = document.createElement("td");
        cell.textContent = text;
        row.append(cell);
      }
      const forget = document.createElement("button");
      forget.type = "button";
      forget.textContent = "Forget";
      forget.setAttribute("aria-label", `Forget ${device.label || "this device"}`);
      forget.addEventListener("click", async () => {
        try {
          await ask({ type: "forget_device", id: device.id });
          setText("pair-message", `${device.label || "The device"} is forgotten: it must pair again.`);
          await showDevices();
        } catch (error) {
          setText("pair-message", error.message);
        }
      });
      const cell = document.createElement("td");
      cell.append(forget);
      row.append(cell);
      body.append(row);
    }
  }

  $("refresh-devices").addEventListener("click", () => showDevices().catch(showError("pair-message")));

  $("new-code").addEventListener("click", async () => {
    try {
      const reply = await ask({ type: "new_pairing_code" });
      setText("pair-message", "New pairing code: " + reply.code);
    } catch (error) {
      setText("pair-message", error.message);
    }
  });

  // ---- chains and parameters ----

  async function loadChain(preset) {
    setText("chain-message", "");
    state.confirmed = false;
    const reply = await ask({ ...preset, type: "load_chain", sample_rate: state.rate });
    state.confirmed = true;
    state.slots = reply.slots;
    await keepChain();
    setText("chain-name", reply.chain);
    showSlots();
    $("params").replaceChildren();
    $("save-chain").disabled = false;
    const notes = (reply.warnings || []).map((line) => line.replace(/^Chain: /, ""));
    const refused = reply.slots.filter((slot) => slot.state === "refused").map((slot) => slot.name);
    if (refused.length)
      notes.push(`${refused.join(", ")} did not take the saved state and keeps the preset's values.`);
    if (notes.length) setText("chain-message", "Loaded. " + notes.join(" "));
    await refreshStatus();
    return reply;
  }

  // What get_chain says of the chain now: loaded again after a lost session, and saved.
  async function keepChain() {
    state.preset = (await ask({ type: "get_chain" })).preset;
  }

  $("save-chain").addEventListener("click", async () => {
    try {
      await keepChain();
      const link = document.createElement("a");
      link.href = URL.createObjectURL(new Blob([JSON.stringify(state.preset, null, 2)],
                                               { type: "application/json" }));
      link.download = `${state.preset.chain || "chain"}.json`;
      link.click();
      setTimeout(() => URL.revokeObjectURL(link.href), 10000);
    } catch (error) {
      setText("chain-message", "Could not save the chain: " + error.message);
    }
  });

  function loadAndShow(preset) {
    loadChain(preset).catch(showError("chain-message"));
  }

  for (const button of document.querySelectorAll("button.preset")) {
    button.addEventListener("click", () => {
      const preset = state.presets[button.dataset.preset];
      if (!preset) {
        setText("chain-message", "Pair first: the presets come from the bridge.");
        return;
      }
      loadAndShow(preset);
    });
  }

  function parsePreset(text) {
    const preset = JSON.parse(text);
    if (!preset || typeof preset !== "object" || !Array.isArray(preset.plugins))
      throw new Error("a preset is a JSON object with a \"plugins\" array");
    return preset;
  }

  $("load-pasted").addEventListener("click", () => {
    try {
      loadAndShow(parsePreset($("preset-text").value));
    } catch (error) {
      setText("chain-message", "Not a preset: " + error.message);
    }
  });

  $("preset-file").addEventListener("change", async () => {
    const file = $("preset-file").files[0];
    if (!file) return;
    try {
      loadAndShow(parsePreset(await file.text()));
    } catch (error) {
      setText("chain-message", "Not a preset: " + error.message);
    }
  });

  function cell(text) {
    const td = document.createElement("td");
    td.textContent = text;
    return td;
  }

  function button(text, onClick) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = text;
    b.addEventListener("click", onClick);
    return b;
  }

  function showSlots() {
    const body = $("slots").tBodies[0];
    body.replaceChildren();
    state.slots.forEach((slot, index) => {
      const row = document.createElement("tr");
      const kind = { vst: "VST3", builtin: "built-in", error: "failed: bypassed" }[slot.status] ||
                   slot.status;
      row.append(cell(String(index)), cell(slot.name || slot.id), cell(kind),
                 cell(slot.channels === 1 ? "mono (pair)" : "stereo"));
      const actions = document.createElement("td");
      actions.append(button("Parameters", () => showParams(index).catch(showError("chain-message"))));
      if (slot.status === "vst") {
        actions.append(button("Editor on the PC", async () => {
          const reply = await ask({ type: "open_editor", slot: index }).catch((e) => ({ message: e.message }));
          setText("chain-message", reply.open ? `The editor of ${slot.name} is open on the PC.`
                                              : reply.message);
        }));
      }
      row.append(actions);
      body.append(row);
    });
  }

  async function showParams(slot) {
    const reply = await ask({ type: "get_params", slot });
    const box = $("params");
    box.replaceChildren();
    const title = document.createElement("h3");
    title.textContent = `Parameters of ${state.slots[slot].name || state.slots[slot].id}`;
    box.append(title);
    for (const p of reply.params) {
      // Meters, the plug-in's internals, its programs and its own bypass are not controls.
      if (p.read_only || p.hidden || p.program_change || p.bypass || !(p.max > p.min)) continue;
      const row = document.createElement("label");
      row.className = "param";
      const name = document.createElement("span");
      name.textContent = p.key;
      const value = document.createElement("output");
      const unit = p.unit ? ` ${p.unit}` : "";
      const middle = (p.min + p.max) / 2;
      const show = (x) => {
        value.textContent = p.steps === 1 ? (x > middle ? "on" : "off") : format(x) + unit;
      };
      show(p.value);
      let control;
      const send = async (x) => {
        try {
          const set = await ask({ type: "set_param", slot, symbol: p.key, value: x });
          show(set.held_at ?? set.value);
          if (set.held_at !== undefined)
            setText("chain-message", `${p.key} is held at ${format(set.held_at)}${unit}.`);
          await keepChain();
        } catch (error) {
          value.textContent = error.message;
        }
      };
      if (p.steps === 1) {
        // A switch: off at its minimum, on at its maximum.
        control = document.createElement("input");
        control.type = "checkbox";
        control.checked = p.value > middle;
        control.addEventListener("change", () => send(control.checked ? p.max : p.min));
      } else if (p.steps > 1 && p.steps <= 64) {
        // A list: each of its steps.
        control = document.createElement("select");
        for (let k = 0; k <= p.steps; k++) {
          const x = p.min + (p.max - p.min) * k / p.steps;
          const option = document.createElement("option");
          option.value = String(x);
          option.textContent = format(x) + unit;
          option.selected = Math.abs(x - p.value) < (p.max - p.min) / p.steps / 2;
          control.append(option);
        }
        control.addEventListener("change", () => send(Number(control.value)));
      } else {
        control = document.createElement("input");
        control.type = "range";
        control.min = p.min;
        control.max = p.max;
        control.step = "any";
        control.value = p.value;
        let timer = 0;
        control.addEventListener("input", () => {
          show(Number(control.value));
          clearTimeout(timer);
          timer = setTimeout(() => send(Number(control.value)), 60);
        });
      }
      row.append(name, control, value);
      box.append(row);
    }
  }

  function format(x) {
    return Math.abs(x) >= 100 ? x.toFixed(0) : x.toFixed(2);
  }

  async function refreshStatus() {
    if (!state.paired) return;
    const status = await ask({ type: "status" });
    setText("cpu", `${status.cpu_percent.toFixed(1)} %`);
    setText("latency", `${status.latency_samples} samples (${(status.latency_samples / state.rate * 1000).toFixed(1)} ms)`);
    // The table is made again only when a slot changed, so focus stays where the user left it.
    if (status.slots.length === state.slots.length &&
        JSON.stringify(status.slots) !== JSON.stringify(state.slots)) {
      state.slots = status.slots;
      showSlots();
    }
    return status;
  }

  setInterval(() => {
    if (state.ws && state.ws.readyState === WebSocket.OPEN && !document.hidden)
      refreshStatus().catch(() => {});
  }, 2000);

  // ---- audio files ----

  // Files are read, processed and kept in pieces: a file of any length takes the memory of a
  // few pieces here, and the result lives in Blobs (which the browser may keep on disk).
  const PIECE_FRAMES = 64 * BLOCK;
  // Audio messages and float WAV samples are little-endian, read and written here through typed
  // arrays in the machine's own order: every browser's machine is little-endian.
  const LITTLE_ENDIAN = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;

  // A source of planar audio read in pieces: {rate, count, frames, read(start, n) -> Promise of
  // `count` Float32Arrays of n frames}.

  // A WAV file as it is (PCM 8, 16, 24 or 32 bits, or 32- or 64-bit float), read from the file
  // itself piece by piece; null for anything else.
  async function openWav(file) {
    const bytesAt = async (at, n) => new DataView(await file.slice(at, at + n).arrayBuffer());
    const tag = (view, at) => String.fromCharCode(view.getUint8(at), view.getUint8(at + 1),
                                                  view.getUint8(at + 2), view.getUint8(at + 3));
    const head = await bytesAt(0, 12);
    if (head.byteLength < 12 || tag(head, 0) !== "RIFF" || tag(head, 8) !== "WAVE") return null;
    let format = null;
    for (let at = 12; at + 8 <= file.size;) {
      const chunk = await bytesAt(at, 8);
      const id = tag(chunk, 0);
      const size = chunk.getUint32(4, true);
      const body = at + 8;
      if (id === "fmt ") {
        const f = await bytesAt(body, Math.min(size, 40));
        let code = f.getUint16(0, true);
        if (code === 0xFFFE && size >= 40) code = f.getUint16(24, true);
        format = { code, channels: f.getUint16(2, true), rate: f.getUint32(4, true),
                   bits: f.getUint16(14, true) };
      } else if (id === "data" && format) {
        const { code, channels, rate, bits } = format;
        if (!((code === 1 && [8, 16, 24, 32].includes(bits)) || (code === 3 && [32, 64].includes(bits))) ||
            channels < 1 || !(rate > 0)) return null;
        const width = bits / 8;
        const frameBytes = width * channels;
        const frames = Math.floor(Math.min(size, file.size - body) / frameBytes);
        const read = async (start, n) => {
          const view = await bytesAt(body + start * frameBytes, n * frameBytes);
          const out = [];
          for (let c = 0; c < channels; c++) out.push(new Float32Array(n));
          if (code === 3 && bits === 32 && view.byteOffset % 4 === 0) {
            const samples = new Float32Array(view.buffer, view.byteOffset, n * channels);
            for (let c = 0; c < channels; c++) {
              const ch = out[c];
              for (let i = 0, p = c; i < n; i++, p += channels) ch[i] = samples[p];
            }
            return out;
          }
          for (let i = 0; i < n; i++) {
            for (let c = 0; c < channels; c++) {
              const p = (i * channels + c) * width;
              let x;
              if (code === 3) x = bits === 32 ? view.getFloat32(p, true) : view.getFloat64(p, true);
              else if (bits === 8) x = (view.getUint8(p) - 128) / 128;
              else if (bits === 16) x = view.getInt16(p, true) / 32768;
              else if (bits === 24) x = ((view.getInt8(p + 2) << 16) | view.getUint16(p, true)) / 8388608;
              else x = view.getInt32(p, true) / 2147483648;
              out[c][i] = x;
            }
          }
          return out;
        };
        return { rate, count: channels, frames, read, decoded: false };
      }
      at = body + size + (size & 1);
    }
    return null;
  }

  // Any file: a WAV file in pieces, anything else decoded whole by the browser (at its audio
  // device's rate).
  async function openAudio(file) {
    const wav = await openWav(file);
    if (wav) return wav;
    const context = new (window.AudioContext || window.webkitAudioContext)();
    try {
      const buffer = await context.decodeAudioData(await file.arrayBuffer());
      const channels = [];
      for (let c = 0; c < buffer.numberOfChannels; c++) channels.push(buffer.getChannelData(c));
      return { rate: buffer.sampleRate, count: channels.length, frames: buffer.length,
               read: async (start, n) => channels.map((ch) => ch.subarray(start, start + n)),
               decoded: true };
    } finally {
      context.close();
    }
  }

  function nextAudioReply() {
    return new Promise((resolve) => state.audioWaiters.push(resolve));
  }

  function peakDb(channels, offset, frames) {
    let peak = 0;
    for (const ch of channels)
      for (let i = offset; i < offset + frames; i++) peak = Math.max(peak, Math.abs(ch[i]));
    return peak > 0 ? Math.max(-60, 20 * Math.log10(peak)) : -60;
  }

  function lufsText(lufs) {
    return Number.isFinite(lufs) ? `${lufs.toFixed(1)} LUFS` : "silence";
  }

  // One run of the first `count` channels of `source` through the chain from a reset state:
  // the chain's latency (`latency` frames) is fed as silence after the file and dropped from
  // the output's start, so the output lines up with the input and has its length. The output
  // is kept as interleaved float pieces (Blobs) and metered as it comes; `meterIn`, when given,
  // meters the input on the way.
  async function render(source, count, latency, label, meterIn) {
    const frames = source.frames;
    const total = frames + latency;
    await ask({ type: "set_mode", mode: "file" });  // every run starts from a reset chain
    const meter = new BrellowLoudness.Meter(source.rate, count);
    const blocks = Math.ceil(total / BLOCK);
    const started = performance.now();
    const pieces = [];
    let piece = new Float32Array(PIECE_FRAMES * count);  // interleaved output being filled
    let pieceFill = 0;  // frames
    const outBlock = [];
    for (let c = 0; c < count; c++) outBlock.push(new Float32Array(BLOCK));
    let input = null;  // the input piece being sent, and the frame it starts at
    let inputStart = 0;
    let sent = 0;
    let received = 0;
    let peakIn = 0;
    let peakOut = -60;
    const replies = [];
    while (received < sent || (sent < blocks && !state.cancel)) {
      while (sent < blocks && sent - received < IN_FLIGHT && !state.cancel) {
        const offset = sent * BLOCK;
        const n = Math.min(BLOCK, total - offset);
        const real = Math.max(0, Math.min(n, frames - offset));  // the rest is the flush
        if (real > 0 && (!input || offset + real > inputStart + input[0].length)) {
          inputStart = offset;
          input = (await source.read(offset, Math.min(PIECE_FRAMES, frames - offset))).slice(0, count);
          if (meterIn) meterIn.add(input, 0, input[0].length);
          peakIn = Math.max(peakIn, peakDb(input, 0, input[0].length));
        }
        const message = new ArrayBuffer(8 + 4 * n * count);
        const head = new Uint32Array(message, 0, 2);
        head[0] = n;
        head[1] = count;
        const body = new Float32Array(message, 8, n * count);
        for (let c = 0; c < count; c++)
          body.set(input[c].subarray(offset - inputStart, offset - inputStart + real), c * n);
        replies.push(nextAudioReply());
        state.ws.send(message);
        sent++;
      }
      const reply = await replies[received];
      replies[received] = null;
      if (!reply) throw new Error("the connection closed while processing");
      const offset = received * BLOCK;
      const n = Math.min(BLOCK, total - offset);
      const body = new Float32Array(reply, 8, n * count);
      // Output frame j is input frame j - latency.
      const from = Math.max(offset, latency);
      const to = Math.min(offset + n, total);
      for (let c = 0; c < count; c++) outBlock[c].set(body.subarray(c * n + from - offset, c * n + to - offset));
      for (let k = 0; k < to - from; k++) {
        for (let c = 0; c < count; c++) piece[pieceFill * count + c] = outBlock[c][k];
        if (++pieceFill === PIECE_FRAMES) {
          pieces.push(new Blob([piece]));
          piece = new Float32Array(PIECE_FRAMES * count);
          pieceFill = 0;
        }
      }
      if (to > from) {
        meter.add(outBlock, 0, to - from);
        peakOut = Math.max(peakOut, peakDb(outBlock, 0, to - from));
      }
      received++;
      if (received % 64 === 0 || received === blocks) {
        const done = received / blocks;
        $("progress").value = done;
        const seconds = (performance.now() - started) / 1000;
        const left = done > 0 ? seconds * (1 - done) / done : 0;
        setText("file-message", `${label}: ${Math.round(done * 100)} %, about ${Math.ceil(left)} s left`);
        $("meter-in").value = peakIn;
        $("meter-out").value = peakOut;
      }
    }
    if (state.cancel) throw new Error("cancelled");
    if (pieceFill > 0) pieces.push(new Blob([piece.subarray(0, pieceFill * count)]));
    return { pieces, lufs: meter.integrated(), truePeak: meter.truePeakDb() };
  }

  const dbText = (db) => (Number.isFinite(db) ? `${db.toFixed(1)} dBTP` : "silence");

  // The pieces with every sample times `gain`, metered again.
  async function scaled(pieces, gain, rate, count) {
    const meter = new BrellowLoudness.Meter(rate, count);
    const out = [];
    for (const piece of pieces) {
      const samples = new Float32Array(await piece.arrayBuffer());
      for (let i = 0; i < samples.length; i++) samples[i] *= gain;
      const frames = samples.length / count;
      const planar = [];
      for (let c = 0; c < count; c++) {
        const ch = new Float32Array(frames);
        for (let i = 0; i < frames; i++) ch[i] = samples[i * count + c];
        planar.push(ch);
      }
      meter.add(planar, 0, frames);
      out.push(new Blob([samples]));
    }
    return { pieces: out, lufs: meter.integrated(), truePeak: meter.truePeakDb() };
  }

  async function processFile(file) {
    if (!LITTLE_ENDIAN) throw new Error("this browser's machine stores numbers big-end first");
    if (!state.confirmed) throw new Error("no chain is loaded: load a preset first (the file " +
                                          "would come back unprocessed)");
    setText("file-message", `Reading ${file.name}…`);
    const source = await openAudio(file);
    if (!source.frames) throw new Error(`${file.name} holds no audio`);
    const notes = [];
    if (source.decoded)
      notes.push(`${file.name} was decoded by the browser at ${source.rate} Hz (its own rate, ` +
                 "whatever the file's): the result has that rate.");
    if (source.count > 2)
      notes.push(`${file.name} has ${source.count} channels: the first two are processed and saved.`);
    if (notes.length) setText("chain-message", notes.join(" "));
    const count = Math.min(source.count, 2);
    const frames = source.frames;
    if (source.rate !== state.rate) {
      // The session and its chain take the file's rate.
      state.rate = source.rate;
      await ask(helloMessage());
      await loadChain(state.preset);
    }
    const status = await refreshStatus();
    const latency = status.latency_samples;
    const meterIn = new BrellowLoudness.Meter(source.rate, count);
    const target = state.preset.target_lufs;
    const ceiling = state.preset.true_peak_db;
    const describe = `${file.name} (${count === 1 ? "mono" : "stereo"}, ${source.rate} Hz, ` +
                     `${(frames / source.rate).toFixed(1)} s)`;
    let run = await render(source, count, latency, `Processing ${describe}`, meterIn);
    setText("lufs-in", lufsText(meterIn.integrated()));
    // Levelled to the chain's target: measured, levelled and run again until it is there.
    let passes = 1;
    if ($("level-to-target").checked && Number.isFinite(run.lufs) && Number.isFinite(target)) {
      while (passes < 4 && Math.abs(run.lufs - target) > 0.2) {
        await ask({ type: "level", measured_lufs: run.lufs });
        run = await render(source, count, latency, `Levelling ${describe} to ${target} LUFS`);
        passes++;
      }
      await keepChain();
    }
    if (Number.isFinite(ceiling) && run.truePeak > ceiling) {
      // What the limiter let through between the samples: the whole file a little lower.
      run = await scaled(run.pieces, Math.pow(10, (ceiling - run.truePeak) / 20) * 0.9999,
                         source.rate, count);
    }
    const wav = new Blob([floatWavHeader(count, frames, source.rate), ...run.pieces],
                         { type: "audio/wav" });
    state.result = { rate: source.rate, count, frames, wav };
    setText("lufs-out", lufsText(run.lufs));
    setText("peak-out", dbText(run.truePeak));
    setText("target", Number.isFinite(target) ? `${target} LUFS, ceiling ${ceiling} dBTP` : "–");
    stopPlaying();
    const link = $("download");
    if (link.href) URL.revokeObjectURL(link.href);
    link.href = URL.createObjectURL(wav);
    link.download = file.name.replace(/\.[^.]*$/, "") + " (processed).wav";
    link.classList.remove("disabled");
    $("play").disabled = false;
    setText("file-message", `Done: ${describe} through the chain ${state.preset.chain || ""}` +
                            (passes > 1 ? `, levelled in ${passes} runs.` : "."));
  }

  // The head of a 32-bit float WAV file of `count` interleaved channels; the samples follow.
  function floatWavHeader(count, frames, rate) {
    const data = frames * count * 4;
    const buffer = new ArrayBuffer(58);
    const view = new DataView(buffer);
    const put = (at, text) => { for (let i = 0; i < 4; i++) view.setUint8(at + i, text.charCodeAt(i)); };
    put(0, "RIFF"); view.setUint32(4, 50 + data, true); put(8, "WAVE");
    put(12, "fmt "); view.setUint32(16, 18, true); view.setUint16(20, 3, true);
    view.setUint16(22, count, true); view.setUint32(24, rate, true);
    view.setUint32(28, rate * count * 4, true); view.setUint16(32, count * 4, true);
    view.setUint16(34, 32, true); view.setUint16(36, 0, true);
    put(38, "fact"); view.setUint32(42, 4, true); view.setUint32(46, frames, true);
    put(50, "data"); view.setUint32(54, data, true);
    return buffer;
  }

  async function runFile(file) {
    if (!file) return;
    state.file = file;
    state.cancel = false;
    for (const id of ["audio-file", "again", "live-start"]) $(id).disabled = true;  // one at a time
    $("cancel").disabled = false;
    $("progress").value = 0;
    try {
      await processFile(file);
    } catch (error) {
      setText("file-message", error.message === "cancelled" ? `Cancelled: ${file.name}.`
                                                            : "Could not process the file: " + error.message);
    } finally {
      for (const id of ["audio-file", "again", "live-start"]) $(id).disabled = false;
      $("cancel").disabled = true;
    }
  }

  $("audio-file").addEventListener("change", () => {
    const file = $("audio-file").files[0];
    $("audio-file").value = "";  // choosing the same file again runs it again
    runFile(file);
  });
  $("again").addEventListener("click", () => runFile(state.file));
  $("cancel").addEventListener("click", () => { state.cancel = true; });

  // The result and its input play together from their files (streamed by the browser, nothing
  // decoded whole); the A/B switch chooses which one is heard. The result starts at the input's
  // first sample, so both stay in time.
  $("play").addEventListener("click", () => {
    if (!state.result) return;
    stopPlaying();
    const output = new Audio($("download").href);
    const input = new Audio(URL.createObjectURL(state.file));
    state.player = { output, input };
    showBypass();
    output.onended = stopPlaying;
    Promise.all([output.play(), input.play()])
      .catch((error) => setText("file-message", "Cannot play: " + error.message));
    $("stop").disabled = false;
  });

  function showBypass() {
    if (!state.player) return;
    state.player.output.muted = $("bypass").checked;
    state.player.input.muted = !$("bypass").checked;
  }
  $("bypass").addEventListener("change", () => {
    const p = state.player;
    if (p) p.input.currentTime = p.output.currentTime;  // the one coming in picks up in time
    showBypass();
  });

  function stopPlaying() {
    const p = state.player;
    state.player = null;
    if (p) {
      p.output.pause();
      p.input.pause();
      URL.revokeObjectURL(p.input.src);
    }
    $("stop").disabled = true;
  }
  $("stop").addEventListener("click", stopPlaying);

  // ---- live sound ----

  const LIVE_KEPT = 400;  // blocks of each way kept for a look afterwards (the page's tests)

  async function startLive() {
    if (!window.isSecureContext || !navigator.mediaDevices)
      throw new Error("live sound needs a secure page: this PC's own address, or https");
    if (!state.confirmed) throw new Error("no chain is loaded: load a preset first");
    const stream = await navigator.mediaDevices.getUserMedia({
      audio: { echoCancellation: false, noiseSuppression: false, autoGainControl: false } });
    const context = new AudioContext();
    const live = { stream, context, node: null, pending: [new Float32Array(BLOCK), new Float32Array(BLOCK)],
                   fill: 0, sent: [], received: [], rtts: [], dropouts: 0 };
    state.live = live;
    try {
      await context.audioWorklet.addModule("/live-worklet.js");
      if (context.sampleRate !== state.rate) {
        state.rate = context.sampleRate;  // the session and its chain take the device's rate
        await ask(helloMessage());
        await loadChain(state.preset);
      }
      await ask({ type: "set_mode", mode: "live" });  // from a reset chain
      const node = new AudioWorkletNode(context, "brellow-live", {
        numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
        processorOptions: { channels: 2 } });
      live.node = node;
      node.port.onmessage = (event) => {
        if (event.data.dropouts !== undefined) {
          live.dropouts = event.data.dropouts;
          return;
        }
        const { frames, channels } = event.data;
        for (let at = 0; at < frames;) {
          const n = Math.min(frames - at, BLOCK - live.fill);
          for (let c = 0; c < 2; c++) live.pending[c].set(channels[c].subarray(at, at + n), live.fill);
          live.fill += n;
          at += n;
          if (live.fill === BLOCK) {
            sendLiveBlock(live);
            live.fill = 0;
          }
        }
      };
      context.createMediaStreamSource(stream).connect(node);
      node.connect(context.destination);
    } catch (error) {
      stopLive();
      throw error;
    }
  }

  function sendLiveBlock(live) {
    if (state.live !== live || !state.ws || state.ws.readyState !== WebSocket.OPEN) return;
    const message = new ArrayBuffer(8 + 4 * BLOCK * 2);
    const head = new Uint32Array(message, 0, 2);
    head[0] = BLOCK;
    head[1] = 2;
    const body = new Float32Array(message, 8, BLOCK * 2);
    body.set(live.pending[0], 0);
    body.set(live.pending[1], BLOCK);
    if (live.sent.length < LIVE_KEPT) live.sent.push(body.slice());
    const sentAt = performance.now();
    nextAudioReply().then((reply) => {
      if (!reply || state.live !== live) return;
      const out = new Float32Array(reply, 8, BLOCK * 2);
      live.node.port.postMessage([out.slice(0, BLOCK), out.slice(BLOCK)]);
      if (live.received.length < LIVE_KEPT) live.received.push(out.slice());
      live.rtts.push(performance.now() - sentAt);
      if (live.rtts.length % 20 === 0) {
        const sorted = live.rtts.slice(-200).sort((a, b) => a - b);
        setText("live-status", `Live: round trip ${sorted[sorted.length >> 1].toFixed(1)} ms ` +
                               `(median), ${live.dropouts} dropouts, ${live.rtts.length} blocks.`);
      }
    });
    state.ws.send(message);
  }

  function stopLive() {
    const live = state.live;
    state.live = null;
    if (live) {
      for (const track of live.stream.getTracks()) track.stop();
      live.context.close();
      state.lastLive = { sent: live.sent, received: live.received, dropouts: live.dropouts };
    }
    $("live-start").disabled = false;
    $("live-stop").disabled = true;
    $("audio-file").disabled = false;
  }

  $("live-start").addEventListener("click", async () => {
    $("live-start").disabled = true;
    $("audio-file").disabled = true;  // the file's blocks and the live ones share the connection
    $("live-stop").disabled = false;
    setText("live-status", "Starting…");
    try {
      await startLive();
      setText("live-status", "Live.");
    } catch (error) {
      stopLive();
      setText("live-status", "Cannot go live: " + error.message);
    }
  });
  $("live-stop").addEventListener("click", () => {
    stopLive();
    setText("live-status", "Stopped.");
  });

  // ---- self-test and plug-ins ----

  $("run-selftest").addEventListener("click", async () => {
    setText("selftest-verdict", "Running (about 20 s of audio through the chain)…");
    $("selftest-checks").replaceChildren();
    try {
      const reply = await ask({ type: "selftest" });
      setText("selftest-verdict", reply.result.passed ? "PASS" : "FAIL");
      $("selftest-verdict").className = "message " + (reply.result.passed ? "ok" : "bad");
      for (const check of reply.result.checks) {
        const item = document.createElement("li");
        item.className = check.passed ? "ok" : "bad";
        item.textContent = `${check.passed ? "ok" : "FAIL"} ${check.name}: ${check.detail}`;
        $("selftest-checks").append(item);
      }
    } catch (error) {
      setText("selftest-verdict", error.message);
    }
  });

  function showPlugins(plugins) {
    const list = $("plugin-list");
    list.replaceChildren();
    for (const p of plugins) {
      const item = document.createElement("li");
      item.textContent = `${p.name} (${p.path})`;
      list.append(item);
    }
    if (!plugins.length) {
      const item = document.createElement("li");
      item.textContent = "none found";
      list.append(item);
    }
  }

  $("scan").addEventListener("click", async () => {
    try {
      showPlugins((await ask({ type: "scan" })).plugins);
    } catch (error) {
      setText("chain-message", error.message);
    }
  });

  // ---- the secure side ----

  async function showTrust() {
    const secure = location.protocol === "https:";
    setText("trust-state", secure ? "encrypted (https)" : "not encrypted (http)");
    let trust;
    try {
      trust = await (await fetch("/tls.json")).json();
    } catch (error) {
      return;
    }
    if (!trust.secure) {
      if (!secure) setText("trust-state", "not encrypted (http); the bridge serves no https");
      return;
    }
    $("trust-fingerprint").textContent = trust.fingerprint;
    $("trust-fingerprint-row").hidden = !trust.authority;
    $("trust-guide").hidden = !trust.authority;
    // The authority's files come over plain http: a device that does not trust the bridge yet
    // cannot open them over https.
    const plain = `http://${location.host}`;
    $("trust-ca").href = `${plain}/ca.crt`;
    $("trust-profile").href = `${plain}/ca.mobileconfig`;
    $("trust-https").href = `https://${location.host}/`;
    $("trust-secure-link").hidden = secure;
  }

  showTrust();
  connect();
})();
