"""A long file through the bridge's own page in headless Chromium: the page's memory (the
renderer processes' resident memory, sampled every 0.2 s), the longest time the page did not
answer (a script run every 0.2 s, timed from here) and the time the run took.

The bridge runs the built-in chain (--mock) on its own port; the file is stereo 48 kHz 32-bit
float noise under a speech-like envelope, written to a temporary folder."""

import argparse
import re
import shutil
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By


def write_wav(path, minutes, rate=48000):
    frames = int(minutes * 60 * rate)
    with open(path, "wb") as f:
        data = frames * 2 * 4
        f.write(b"RIFF" + (36 + data).to_bytes(4, "little") + b"WAVEfmt " +
                (16).to_bytes(4, "little") + (3).to_bytes(2, "little") + (2).to_bytes(2, "little") +
                rate.to_bytes(4, "little") + (rate * 8).to_bytes(4, "little") +
                (8).to_bytes(2, "little") + (32).to_bytes(2, "little") + b"data" +
                data.to_bytes(4, "little"))
        rng = np.random.default_rng(1)
        step = rate * 10
        for at in range(0, frames, step):
            n = min(step, frames - at)
            t = (at + np.arange(n)) / rate
            envelope = np.maximum(0.0, np.sin(2 * np.pi * 2.0 * t)) ** 2
            block = (0.1 * envelope * rng.standard_normal((n, 2)).T).T.astype("<f4")
            f.write(block.tobytes())


def descendants(root):
    """The process ids under `root` (from /proc's parent ids)."""
    children = {}
    for proc in Path("/proc").iterdir():
        if proc.name.isdigit():
            try:
                parent = int((proc / "stat").read_text().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(parent, []).append(int(proc.name))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        for child in children.get(pid, []):
            found.append(child)
            todo.append(child)
    return found


def renderer_rss(root):
    """Resident memory (bytes) of the browser's renderer processes under process `root`."""
    total = 0
    for pid in descendants(root):
        try:
            if b"--type=renderer" not in Path(f"/proc/{pid}/cmdline").read_bytes():
                continue
            status = Path(f"/proc/{pid}/status").read_text()
            total += int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024
        except (OSError, AttributeError):
            continue
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--level", action="store_true", help="level to the preset's target")
    args = parser.parse_args()
    folder = Path(tempfile.mkdtemp(prefix="brellow-page-bench-"))
    try:
        wav = folder / "long.wav"
        write_wav(wav, args.minutes)
        bridge = subprocess.Popen([args.bridge, "--mock", "--port", "0", "--data-dir", str(folder)],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        port = None
        for line in bridge.stdout:
            found = re.match(r"Listening on port (\d+)", line)
            if found:
                port = int(found.group(1))
            if line.startswith("Press Ctrl+C"):
                break
        threading.Thread(target=lambda: [None for _ in bridge.stdout], daemon=True).start()
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which("chromium")
        for a in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                  f"--user-data-dir={folder / 'chromium'}", "--window-size=1280,1400"]:
            options.add_argument(a)
        driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
        try:
            driver.get(f"http://127.0.0.1:{port}/")
            while driver.execute_script("return document.getElementById('pair-state').textContent") != "paired":
                time.sleep(0.1)
            driver.find_element(By.CSS_SELECTOR, "button[data-preset=podcast]").click()
            while driver.execute_script("return document.getElementById('chain-name').textContent") != "podcast":
                time.sleep(0.1)
            switch = driver.find_elements(By.ID, "level-to-target")  # pages before it had none
            if switch and not args.level:
                switch[0].click()
            root = driver.service.process.pid
            base = renderer_rss(root)
            driver.find_element(By.ID, "audio-file").send_keys(str(wav))
            started = time.monotonic()
            peak, longest = base, 0.0
            while True:
                asked = time.monotonic()
                message = driver.execute_script("return document.getElementById('file-message').textContent")
                longest = max(longest, time.monotonic() - asked)
                peak = max(peak, renderer_rss(root))
                if message.startswith(("Done:", "Could not")):
                    break
                time.sleep(0.2)
            took = time.monotonic() - started
            print(f"{args.minutes:g} min stereo 48 kHz float WAV ({wav.stat().st_size / 2**20:.0f} MiB), "
                  f"{'levelled' if args.level else 'as the chain is'}: {message}")
            print(f"  took {took:.1f} s ({args.minutes * 60 / took:.1f}x real time); renderer memory "
                  f"{base / 2**20:.0f} MiB before, {peak / 2**20:.0f} MiB at most; "
                  f"longest wait for the page {1000 * longest:.0f} ms")
        finally:
            driver.quit()
            bridge.terminate()
            bridge.wait()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
