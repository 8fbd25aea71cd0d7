"""The web page the bridge serves: its HTTP answers on the WebSocket's port, and the page itself
in a real browser (headless Chromium), used as a tablet on the network would use it."""

import base64
import math
import os
import re
import shutil
import socket
import struct
from pathlib import Path

import pytest

import conftest
from conftest import RawClient, audio_frame, wrong_code

# The slider row of the compressor's "Makeup" parameter, as `row`.
MAKEUP_ROW = """
    const row = [...document.querySelectorAll('#params label')]
        .find(l => l.querySelector('span').textContent === 'Makeup');
"""


def http(port, request):
    """Sends `request` (bytes) and returns (status, headers, body) of the answer."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(request)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = dict(line.split(": ", 1) for line in lines[1:])
    return int(lines[0].split(" ")[1]), headers, body


SAFE = {
    "Cache-Control": "no-cache",
    "X-Content-Type-Options": "nosniff",
    "Content-Security-Policy":
        "default-src 'self'; connect-src 'self' ws: wss:; media-src 'self' blob:; frame-ancestors 'none'",
    "X-Frame-Options": "DENY",
}


def test_the_page_and_its_files_are_served_on_the_websockets_port(start_bridge):
    b = start_bridge("--mock")
    console = "".join(b.console)
    assert f"  Web page: http://127.0.0.1:{b.port}/\n" in console
    lan = re.findall(r"  LAN:     ws://([\d.]+):", console)
    host = socket.gethostname().encode()
    page = b"<!doctype html>"
    cases = [
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, "text/html; charset=utf-8", page),
        (b"GET /app.js?v=1 HTTP/1.1\r\nHost: localhost:1\r\n\r\n", 200,
         "text/javascript; charset=utf-8", b"// The bridge's own client"),
        (b"GET /style.css HTTP/1.1\r\n\r\n", 200, "text/css; charset=utf-8", b"/*"),
        (b"GET /icon.svg HTTP/1.1\r\nHost: [::1]:8765\r\n\r\n", 200, "image/svg+xml", b"<svg"),
        (b"GET / HTTP/1.1\r\nHost: " + host.upper() + b"\r\n\r\n", 200,
         "text/html; charset=utf-8", page),
        (b"GET / HTTP/1.1\r\nHost: " + host + b".local:80\r\n\r\n", 200,
         "text/html; charset=utf-8", page),
        *[(b"GET / HTTP/1.1\r\nHost: " + a.encode() + b"\r\n\r\n", 200,
           "text/html; charset=utf-8", page) for a in lan],
        (b"GET /nope HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8", b"Not found"),
        (b"GET /../app.js HTTP/1.1\r\n\r\n", 404, "text/plain; charset=utf-8", b"Not found"),
        (b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 405, None, b""),
        # A page under a name that is not the bridge's (DNS rebinding) gets nothing.
        (b"GET / HTTP/1.1\r\nHost: evil.example:8765\r\n\r\n", 421,
         "text/plain; charset=utf-8", b"This bridge does not serve"),
        (b"GET / HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n\r\n", 421,
         "text/plain; charset=utf-8", b"This bridge does not serve"),
        # Errors the server answers itself carry the same fields.
        (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", 400, None, b""),
        (b"GET / HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n\r\n",
         426, None, b""),
        (b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 9000 + b"\r\n\r\n", 431, None, b""),
    ]
    for request, status, content_type, start in cases:
        got, headers, body = http(b.port, request)
        assert got == status, request
        for name, value in SAFE.items():
            assert headers[name] == value, (request, name)
        assert headers.get("Content-Type") == content_type, request
        assert body.startswith(start), request
        assert int(headers["Content-Length"]) == len(body)
    # HEAD: the head of the GET answer, without its body.
    _, get_headers, get_body = http(b.port, b"GET /app.js HTTP/1.1\r\n\r\n")
    status, headers, body = http(b.port, b"HEAD /app.js HTTP/1.1\r\n\r\n")
    assert (status, headers, body) == (200, get_headers, b"")
    assert int(headers["Content-Length"]) == len(get_body)
    assert http(b.port, b"HEAD /nope HTTP/1.1\r\n\r\n")[0] == 404
    # The WebSocket still works on the same port, whatever its Host.
    rebound = conftest.UPGRADE.replace("Host: 127.0.0.1", "Host: evil.example")
    assert RawClient(b.port, request=rebound).request({"type": "hello"})["type"] == "hello_ok"


# --- the page in a browser ---------------------------------------------------------------------

def float_wav(channels, rate):
    """A 32-bit float WAV file of planar channels (lists of floats)."""
    frames = len(channels[0])
    data = struct.pack(f"<{frames * len(channels)}f",
                       *[channels[c][i] for i in range(frames) for c in range(len(channels))])
    fmt = struct.pack("<HHIIHH", 3, len(channels), rate, rate * 4 * len(channels),
                      4 * len(channels), 32)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def speech_signal(rate, seconds):
    """A speech-like stereo test signal: tones under a syllable envelope, with pauses."""
    import math
    left, right = [], []
    for i in range(int(rate * seconds)):
        t = i / rate
        envelope = max(0.0, math.sin(2 * math.pi * 2.0 * t)) ** 2
        left.append(0.3 * envelope * math.sin(2 * math.pi * 180 * t) +
                    0.05 * envelope * math.sin(2 * math.pi * 6500 * t))
        right.append(0.25 * envelope * math.sin(2 * math.pi * 240 * t))
    return [left, right]


def start_browser(tmp_folder, *extra, env=None):
    """Headless Chromium driven through chromium-driver; every request but the page's own
    goes to a closed port on this machine. `env`: the browser's environment (its HOME holds
    the certificates it trusts)."""
    if conftest.PLATFORM != "linux":
        pytest.skip("the browser runs against the Linux build only")
    if not shutil.which("chromedriver") or not shutil.which("chromium"):
        pytest.skip("chromium and chromium-driver are not installed")
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--user-data-dir={tmp_folder / 'chromium'}", "--window-size=1280,1500",
                     "--no-first-run", "--disable-background-networking", "--disable-sync",
                     "--disable-component-update", "--disable-default-apps",
                     "--disable-domain-reliability", "--no-pings",
                     "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.2",
                     *extra]:
        options.add_argument(argument)
    return webdriver.Chrome(service=Service(shutil.which("chromedriver"), env=env), options=options)


@pytest.fixture
def browser(tmp_folder):
    driver = start_browser(tmp_folder)
    yield driver
    driver.quit()


def wait_for(driver, condition, timeout=60):
    from selenium.webdriver.support.ui import WebDriverWait
    return WebDriverWait(driver, timeout, poll_frequency=0.1).until(lambda d: condition())


def text_of(driver, element_id):
    return driver.execute_script(f"return document.getElementById('{element_id}').textContent")


def independent_run(port, preset, channels, rate):
    """The same audio through the same preset in a session of its own, on plain sockets."""
    client = RawClient(port)
    assert client.request({"type": "hello", "sample_rate": rate})["type"] == "hello_ok"
    assert client.request({"type": "load_chain", **preset, "sample_rate": rate})["type"] == \
        "chain_loaded"
    frames = len(channels[0])
    out = [bytearray(), bytearray()]
    for at in range(0, frames, 512):
        n = min(512, frames - at)
        client.send(conftest.masked(2, audio_frame(n, 2, channels[0][at:at + n] +
                                                   channels[1][at:at + n])))
        opcode, reply = client.read_frame()
        assert opcode == 2 and len(reply) == 8 + 8 * n
        out[0] += reply[8:8 + 4 * n]
        out[1] += reply[8 + 4 * n:]
    client.close()
    return [bytes(o) for o in out]


RESULT_WAV = """
const done = arguments[arguments.length - 1];
window.brellow.result.wav.arrayBuffer().then((buffer) => {
  const bytes = new Uint8Array(buffer);
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  done(btoa(s));
});
"""


def page_wav(browser):
    """The page's result as the WAV file it downloads, read here: (rate, [channels as float32
    arrays])."""
    import numpy as np
    data = base64.b64decode(browser.execute_async_script(RESULT_WAV))
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt "
    code, count, rate = struct.unpack("<HHI", data[20:28])
    assert code == 3 and data[50:54] == b"data"
    size = struct.unpack("<I", data[54:58])[0]
    assert size == len(data) - 58
    samples = np.frombuffer(data[58:], dtype="<f4").reshape(-1, count)
    return rate, [samples[:, c].copy() for c in range(count)]


def test_a_tablet_pairs_processes_a_file_and_runs_the_self_test(start_bridge, browser,
                                                                tmp_folder):
    from selenium.webdriver.common.by import By
    b = start_bridge("--mock")
    # 127.0.0.2: an address of this machine that is not the PC's own, like a tablet's.
    browser.get(f"http://127.0.0.2:{b.port}/")
    wait_for(browser, lambda: text_of(browser, "connection") == "connected")
    wait_for(browser, lambda: text_of(browser, "pair-state") == "not paired")

    # A wrong code is refused with the bridge's message; the code from the console pairs.
    for code, state in [(wrong_code(b.code), "not paired"), (b.code, "paired")]:
        field = browser.find_element(By.ID, "pair-code")
        field.clear()
        field.send_keys(code)
        browser.find_element(By.ID, "pair-button").click()
        if state == "not paired":
            wait_for(browser, lambda: text_of(browser, "pair-message") == "wrong pairing code")
        wait_for(browser, lambda: text_of(browser, "pair-state") == state)
    token = browser.execute_script("return localStorage.getItem('brellow.token')")
    assert re.fullmatch(r"[0-9a-f]{64}", token)
    browser.refresh()  # a later visit pairs with the stored token
    wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")

    # The podcast preset, and a parameter changed with its slider.
    browser.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
    wait_for(browser, lambda: browser.execute_script(
        "return document.querySelectorAll('#slots tbody tr').length") == 5)
    assert text_of(browser, "chain-name") == "podcast"
    browser.find_elements(By.XPATH, "//table[@id='slots']//button[text()='Parameters']")[3].click()
    wait_for(browser, lambda: "Makeup" in text_of(browser, "params"))
    for value, shown in [(5, "5.00 dB"), (3, "3.00 dB")]:  # then back to the preset's value
        browser.execute_script(MAKEUP_ROW + """
            const slider = row.querySelector('input');
            slider.value = arguments[0];
            slider.dispatchEvent(new Event('input'));""", value)
        wait_for(browser, lambda: browser.execute_script(
            MAKEUP_ROW + "return row.querySelector('output').textContent") == shown)
    # A switch is a check box, not a slider.
    assert browser.execute_script("""
        const row = [...document.querySelectorAll('#params label')]
            .find(l => l.querySelector('span').textContent === 'Stereo Detection');
        return row.querySelector('input').type""") == "checkbox"

    # Ten seconds of stereo at 44.1 kHz, through the page, then through a client of our own.
    rate = 44100
    signal = speech_signal(rate, 10.0)
    path = tmp_folder / "speech.wav"
    path.write_bytes(float_wav(signal, rate))
    browser.find_element(By.ID, "level-to-target").click()  # the chain as it is, unlevelled
    browser.find_element(By.ID, "audio-file").send_keys(str(path))
    wait_for(browser, lambda: text_of(browser, "file-message").startswith("Done:"), timeout=180)
    page_rate, channels = page_wav(browser)
    assert page_rate == rate
    page = [c.astype("<f4").tobytes() for c in channels]
    preset = RawClient(b.port).request({"type": "get_presets"})["presets"]["podcast"]
    expected = independent_run(b.port, preset, signal, rate)
    assert page[0] == expected[0] and page[1] == expected[1]
    assert re.fullmatch(r"-?\d+\.\d LUFS", text_of(browser, "lufs-in"))
    assert re.fullmatch(r"-?\d+\.\d LUFS", text_of(browser, "lufs-out"))
    assert browser.find_element(By.ID, "download").get_attribute("href").startswith("blob:")
    shot = os.environ.get("BRELLOW_PAGE_SCREENSHOT", str(tmp_folder / "page.png"))
    browser.save_screenshot(shot)

    # The self-test shows its six checks.
    browser.find_element(By.ID, "run-selftest").click()
    wait_for(browser, lambda: text_of(browser, "selftest-verdict") in ("PASS", "FAIL"),
             timeout=180)
    checks = browser.execute_script(
        "return [...document.querySelectorAll('#selftest-checks li')].map(li => li.textContent)")
    assert [c.split(" ")[1].rstrip(":") for c in checks] == \
        ["load", "signal", "gate", "limiter", "loudness", "cpu"]
    assert text_of(browser, "selftest-verdict") == "PASS"


def test_the_page_on_the_pc_gives_out_a_new_pairing_code(start_bridge, browser):
    from selenium.webdriver.common.by import By
    b = start_bridge("--mock")
    browser.get(f"http://127.0.0.2:{b.port}/")  # a tablet: no such button
    wait_for(browser, lambda: text_of(browser, "pair-state") == "not paired")
    assert browser.execute_script("return document.getElementById('new-code').hidden")
    browser.get(f"http://127.0.0.1:{b.port}/")
    wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")
    browser.find_element(By.ID, "new-code").click()
    wait_for(browser, lambda: text_of(browser, "pair-message").startswith("New pairing code: "))
    code = text_of(browser, "pair-message").rsplit(" ", 1)[1]
    b.wait_for_line("New pairing code: " + code)
    assert code != b.code


def test_the_page_on_the_pc_lists_the_devices_and_forgets_one(start_bridge, browser):
    from selenium.webdriver.common.by import By
    b = start_bridge("--mock")
    token = RawClient(b.port, "127.0.0.2").request(
        {"type": "pair", "code": b.code, "label": "Kitchen"})["token"]
    browser.get(f"http://127.0.0.1:{b.port}/")
    wait_for(browser, lambda: "Kitchen" in text_of(browser, "device-list"))
    browser.find_element(By.XPATH, "//table[@id='device-list']//button[text()='Forget']").click()
    wait_for(browser, lambda: "is forgotten" in text_of(browser, "pair-message"))
    wait_for(browser, lambda: "Kitchen" not in text_of(browser, "device-list"))
    hello = RawClient(b.port, "127.0.0.2").request({"type": "hello", "token": token})
    assert hello["paired"] is False


# --- loudness and true peak, measured here as the standard defines them (48 kHz) ---------------

def k_weighted(x):
    """x filtered by the standard's two 48 kHz K-weighting sections."""
    import numpy as np
    out = np.asarray(x, dtype=np.float64)
    for b, a in (([1.53512485958697, -2.69169618940638, 1.19839281085285],
                  [1.0, -1.69065929318241, 0.73248077421585]),
                 ([1.0, -2.0, 1.0], [1.0, -1.99004745483398, 0.99007225036621])):
        y = np.empty_like(out)
        x1 = x2 = y1 = y2 = 0.0
        for i, v in enumerate(out.tolist()):
            r = b[0] * v + b[1] * x1 + b[2] * x2 - a[1] * y1 - a[2] * y2
            x2, x1, y2, y1 = x1, v, y1, r
            y[i] = r
        out = y
    return out


def integrated_lufs(channels, rate=48000):
    import numpy as np
    weighted = [k_weighted(c) ** 2 for c in channels]
    block, step = int(0.4 * rate), int(0.1 * rate)
    powers = np.array([sum(w[at:at + block].mean() for w in weighted)
                       for at in range(0, len(weighted[0]) - block + 1, step)])
    loud = -0.691 + 10 * np.log10(np.maximum(powers, 1e-30))
    kept = powers[loud > -70]
    relative = -0.691 + 10 * np.log10(kept.mean()) - 10
    return -0.691 + 10 * np.log10(powers[(loud > -70) & (loud > relative)].mean())


def true_peak_db(channels):
    """The peak of each channel resampled 4 times by its spectrum (an ideal interpolator)."""
    import numpy as np
    peak = 0.0
    for c in channels:
        x = np.asarray(c, dtype=np.float64)
        spectrum = np.fft.rfft(x)
        up = np.fft.irfft(spectrum, 4 * len(x)) * 4
        peak = max(peak, float(np.abs(up).max()))
    return 20 * math.log10(peak)


def page_result(browser):
    return page_wav(browser)


def choose_file(browser, path):
    from selenium.webdriver.common.by import By
    browser.execute_script("document.getElementById('file-message').textContent = ''")
    browser.find_element(By.ID, "audio-file").send_keys(str(path))
    wait_for(browser, lambda: text_of(browser, "file-message").startswith(("Done:", "Could not")),
             timeout=300)
    assert text_of(browser, "file-message").startswith("Done:"), text_of(browser, "file-message")


@pytest.mark.linux_only
def test_a_file_comes_out_levelled_in_time_and_never_unprocessed_after_a_restart(
        start_bridge, browser, tmp_folder, clean_env):
    """The zam podcast chain (480 samples of latency): the output starts at the input's first
    sample, has its length, lands at the preset's loudness under its ceiling, and a bridge that
    restarts under the page gets the chain back before the next file goes through."""
    import numpy as np
    from selenium.webdriver.common.by import By
    if not os.path.exists("/usr/lib/vst3/ZaMaximX2.vst3"):
        pytest.skip("zam-plugins not installed")
    clean_env["VST3_PATH"] = "/usr/lib/vst3"
    data = tmp_folder / "data"
    b = start_bridge(env=clean_env, data_dir=data)
    port = b.port
    browser.get(f"http://127.0.0.1:{port}/")  # the PC: paired without a code
    wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")
    browser.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
    wait_for(browser, lambda: text_of(browser, "latency").startswith("480 samples"), timeout=120)

    # Noise under a syllable envelope: speech-like levels, and no period to confuse the lag.
    rate = 48000
    t = np.arange(12 * rate) / rate
    envelope = np.maximum(0.0, np.sin(2 * np.pi * 2.0 * t)) ** 2
    noise = np.random.default_rng(7).standard_normal((2, len(t)))
    signal = [(0.1 * envelope * noise[c]).tolist() for c in range(2)]
    path = tmp_folder / "speech.wav"
    path.write_bytes(float_wav(signal, rate))
    choose_file(browser, path)
    page_rate, out = page_result(browser)
    assert page_rate == rate and [len(c) for c in out] == [len(signal[0])] * 2
    # In time: the output lines up with the input at lag 0 (cross-correlation, left channel).
    x = np.asarray(signal[0])
    n = 1 << (len(x) * 2 - 1).bit_length()
    correlation = np.fft.irfft(np.fft.rfft(out[0].astype(np.float64), n) *
                               np.conj(np.fft.rfft(x, n)), n)
    lags = np.r_[0:2000, n - 2000:n]
    best = int(lags[np.argmax(correlation[lags])])
    assert (best if best < n // 2 else best - n) == 0
    # At the preset's loudness and under its ceiling, by our own meters.
    assert abs(integrated_lufs(out) - (-16.0)) <= 0.5
    assert true_peak_db(out) <= -1.0 + 0.1
    assert re.fullmatch(r"-1[56]\.\d LUFS", text_of(browser, "lufs-out"))
    assert text_of(browser, "target") == "-16 LUFS, ceiling -1 dBTP"

    # The bridge restarts: the page connects again, loads its chain again, and the next file
    # is processed like the first.
    first = out
    assert b.stop() == 0
    b2 = start_bridge(env=clean_env, data_dir=data, port=port)
    wait_for(browser, lambda: "loaded again" in text_of(browser, "chain-message"), timeout=120)
    choose_file(browser, path)
    _, again = page_result(browser)
    assert not np.array_equal(again[0], np.asarray(signal[0], dtype=np.float32))
    assert abs(integrated_lufs(again) - (-16.0)) <= 0.5
    assert np.max(np.abs(again[0] - first[0])) < 0.05
    assert b2.proc.poll() is None


def test_each_file_starts_from_a_reset_chain_and_can_be_run_again_or_cancelled(
        start_bridge, browser, tmp_folder):
    from selenium.webdriver.common.by import By
    b = start_bridge("--mock")
    browser.get(f"http://127.0.0.1:{b.port}/")
    wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")
    # No chain: the page refuses rather than hand the file back unprocessed.
    path = tmp_folder / "speech.wav"
    path.write_bytes(float_wav(speech_signal(48000, 4.0), 48000))
    browser.find_element(By.ID, "audio-file").send_keys(str(path))
    wait_for(browser, lambda: "no chain is loaded" in text_of(browser, "file-message"))
    browser.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
    wait_for(browser, lambda: text_of(browser, "chain-name") == "podcast")
    choose_file(browser, path)  # the same file again: it runs
    _, first = page_result(browser)
    browser.execute_script("document.getElementById('file-message').textContent = ''")
    browser.find_element(By.ID, "again").click()
    wait_for(browser, lambda: text_of(browser, "file-message").startswith("Done:") and
             browser.find_element(By.ID, "again").is_enabled(), timeout=120)
    _, second = page_result(browser)
    # Levelled already, the second run starts from the same reset state: the same samples.
    assert all((a == b).all() for a, b in zip(first, second))
    # A/B: the result and its input play together; the switch chooses which one is heard.
    browser.find_element(By.ID, "play").click()
    playing = "const p = window.brellow.player; return p && [p.output.currentTime, p.input.currentTime, p.output.muted, p.input.muted];"
    wait_for(browser, lambda: (browser.execute_script(playing) or [0, 0])[0] > 0.3 and
             browser.execute_script(playing)[1] > 0.3)
    assert browser.execute_script(playing)[2:] == [False, True]
    browser.find_element(By.ID, "bypass").click()
    out_time, in_time, out_muted, in_muted = browser.execute_script(playing)
    assert (out_muted, in_muted) == (True, False) and abs(out_time - in_time) < 0.25
    browser.find_element(By.ID, "stop").click()
    assert browser.execute_script("return window.brellow.player") is None

    # Cancel stops the run.
    long = tmp_folder / "long.wav"
    long.write_bytes(float_wav(speech_signal(48000, 60.0), 48000))
    browser.find_element(By.ID, "level-to-target").click()
    browser.find_element(By.ID, "audio-file").send_keys(str(long))
    wait_for(browser, lambda: browser.find_element(By.ID, "cancel").is_enabled())
    browser.find_element(By.ID, "cancel").click()
    wait_for(browser, lambda: text_of(browser, "file-message") == "Cancelled: long.wav.")


AXE = Path(__file__).resolve().parents[2] / "build/tools/axe-core-4.10.3/axe.min.js"


def test_the_page_passes_axe_keeps_focus_and_fits_a_phone(start_bridge, browser, tmp_folder):
    """axe-core (fetched by scripts/setup-deps.sh) finds nothing at a desktop's, a tablet's
    and a phone's width, nothing scrolls sideways, the status poll leaves the focus where it
    was, and the preset file's input is reachable by keyboard. With BRELLOW_PAGE_SCREENSHOTS
    set to a folder, the three widths are saved there."""
    import time
    from selenium.webdriver.common.by import By
    if not AXE.exists():
        pytest.fail(f"{AXE} is missing: run scripts/setup-deps.sh test")
    b = start_bridge("--mock")
    browser.get(f"http://127.0.0.1:{b.port}/")
    wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")
    browser.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
    wait_for(browser, lambda: text_of(browser, "chain-name") == "podcast")
    browser.find_elements(By.XPATH, "//table[@id='slots']//button[text()='Parameters']")[3].click()
    wait_for(browser, lambda: "Makeup" in text_of(browser, "params"))
    path = tmp_folder / "speech.wav"
    path.write_bytes(float_wav(speech_signal(48000, 3.0), 48000))
    choose_file(browser, path)

    # The status poll (every 2 s) leaves a focused button in the slots' table alone.
    browser.execute_script(
        "document.querySelectorAll('#slots button')[2].focus()")
    time.sleep(4.5)
    assert browser.execute_script(
        "return document.activeElement === document.querySelectorAll('#slots button')[2]")
    assert browser.execute_script("""
        const input = document.getElementById('preset-file');
        input.focus();
        return document.activeElement === input && input.tabIndex >= 0;""")

    browser.execute_script(AXE.read_text())
    shots = os.environ.get("BRELLOW_PAGE_SCREENSHOTS")
    for width in (1366, 1024, 390):
        browser.set_window_size(width, 1400)
        wait_for(browser, lambda: browser.execute_script("return window.innerWidth") <= width)
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= document.documentElement.clientWidth"), width
        violations = browser.execute_async_script("""
            const done = arguments[arguments.length - 1];
            axe.run(document).then((r) => done(r.violations.map(
                (v) => [v.id, v.nodes.map((n) => n.target.join(' '))])));""")
        assert violations == [], (width, violations)
        if shots:
            browser.save_screenshot(str(Path(shots) / f"web-page-{width}.png"))


def test_live_sends_the_microphone_through_the_chain_and_plays_what_comes_back(
        start_bridge, tmp_folder):
    """A fake capture device plays a WAV file into the page: what the page sent is that file's
    sound, what it played is the chain's output of what it sent (an independent client renders
    the same blocks through the same preset), and it stops cleanly."""
    import numpy as np
    from selenium.webdriver.common.by import By
    rate = 48000
    t = np.arange(4 * rate) / rate
    tone = (0.3 * np.sin(2 * np.pi * 220 * t) * (0.5 + 0.5 * np.sin(2 * np.pi * 1.5 * t)))
    pcm = (tone * 32767).astype("<i2")
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVEfmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(pcm) * 2) + pcm.tobytes()
    path = tmp_folder / "voice.wav"
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)
    b = start_bridge("--mock")
    driver = start_browser(tmp_folder, "--use-fake-ui-for-media-stream",
                           "--use-fake-device-for-media-stream",
                           f"--use-file-for-fake-audio-capture={path}",
                           "--autoplay-policy=no-user-gesture-required")
    try:
        driver.get(f"http://127.0.0.1:{b.port}/")
        wait_for(driver, lambda: text_of(driver, "pair-state") == "paired")
        driver.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
        wait_for(driver, lambda: text_of(driver, "chain-name") == "podcast")
        driver.find_element(By.ID, "live-start").click()
        wait_for(driver, lambda: re.fullmatch(r"Live: round trip [\d.]+ ms \(median\), \d+ "
                                               r"dropouts, \d+ blocks\.",
                                               text_of(driver, "live-status")), timeout=120)
        wait_for(driver, lambda: driver.execute_script(
            "return window.brellow.live.received.length") >= 200, timeout=120)
        driver.find_element(By.ID, "live-stop").click()
        assert text_of(driver, "live-status") == "Stopped."
        page_rate = driver.execute_script("return window.brellow.rate")
        sent, received = driver.execute_script("""
            const kept = window.brellow.lastLive;
            const b64 = (blocks) => blocks.map((x) => {
              const bytes = new Uint8Array(x.buffer, x.byteOffset, x.byteLength);
              return btoa(String.fromCharCode.apply(null, bytes)); });
            return [b64(kept.sent), b64(kept.received)];""")
        n = min(len(sent), len(received))
        sent = [np.frombuffer(base64.b64decode(x), dtype="<f4") for x in sent[:n]]
        received = [base64.b64decode(x) for x in received[:n]]
    finally:
        driver.quit()
    # The page sent the file's sound (at the audio device's rate): its 220 Hz tone.
    left = np.concatenate([x[:512] for x in sent])
    assert np.max(np.abs(left)) > 0.1
    spectrum = np.abs(np.fft.rfft(left * np.hanning(len(left))))
    assert abs(np.argmax(spectrum) * page_rate / len(left) - 220) < 3
    # What came back is the chain's output of exactly those blocks, from a reset chain.
    preset = RawClient(b.port).request({"type": "get_presets"})["presets"]["podcast"]
    channels = [np.concatenate([x[:512] for x in sent]).tolist(),
                np.concatenate([x[512:] for x in sent]).tolist()]
    expected = independent_run(b.port, preset, channels, page_rate)
    got = [b"".join(r[:2048] for r in received), b"".join(r[2048:] for r in received)]
    assert got == expected
