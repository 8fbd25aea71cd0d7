"""The web page the bridge serves: its HTTP answers on the WebSocket's port, and the page itself
in a real browser (headless Chromium), used as a tablet on the network would use it."""

import base64
import os
import re
import shutil
import socket
import struct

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
        "default-src 'self'; connect-src 'self' ws: wss:; frame-ancestors 'none'",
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


@pytest.fixture
def browser(tmp_folder):
    """Headless Chromium driven through chromium-driver; every request but the page's own
    goes to a closed port on this machine."""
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
                     "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=127.0.0.2"]:
        options.add_argument(argument)
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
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


RESULT_BYTES = """
const r = window.brellow.result;
const out = [];
for (const ch of r.channels) {
  const bytes = new Uint8Array(ch.buffer, ch.byteOffset, ch.byteLength);
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000)
    s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  out.push(btoa(s));
}
return [r.rate, out];
"""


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
    for value, shown in [(5, "5.00"), (3, "3.00")]:  # then back to the preset's value
        browser.execute_script(MAKEUP_ROW + """
            const slider = row.querySelector('input');
            slider.value = arguments[0];
            slider.dispatchEvent(new Event('input'));""", value)
        wait_for(browser, lambda: browser.execute_script(
            MAKEUP_ROW + "return row.querySelector('output').textContent") == shown)

    # Ten seconds of stereo at 44.1 kHz, through the page, then through a client of our own.
    rate = 44100
    signal = speech_signal(rate, 10.0)
    path = tmp_folder / "speech.wav"
    path.write_bytes(float_wav(signal, rate))
    browser.find_element(By.ID, "audio-file").send_keys(str(path))
    wait_for(browser, lambda: text_of(browser, "file-message").startswith("Done:"), timeout=180)
    page_rate, encoded = browser.execute_script(RESULT_BYTES)
    assert page_rate == rate
    page = [base64.b64decode(e) for e in encoded]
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
