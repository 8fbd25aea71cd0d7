"""The secure side: wss:// and https:// on the bridge's one port, beside ws:// and http://, with
a certificate authority the bridge makes (or a certificate of the user's own); every client is
checked against the authority the bridge hands out, by an independent TLS client."""

import hashlib
import plistlib
import re
import shutil
import socket
import ssl
import subprocess
import warnings

import pytest

import conftest
from conftest import NETWORK, RawClient, audio_frame, masked, run_cli

SECURE = re.compile(r"  Secure:  wss://127\.0\.0\.1:(\d+)  \((certificate authority|certificate)"
                    r" SHA-256 ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})\)\n")
CHAIN = {"type": "load_chain", "chain": "secure", "plugins": [{"id": "zcp2"}, {"id": "zmx2"}]}


# Wine's Schannel has no server side (AcceptSecurityContext answers "unsupported"): under Wine
# the bridge makes and serves its certificates, but no TLS handshake can complete.
NO_TLS_SERVER = "Wine's Schannel cannot run the server side of a TLS handshake"


def handshakes():
    return conftest.PLATFORM != "windows"


def fingerprint_on_console(b):
    """(kind, fingerprint) from the console's first "Secure:" line."""
    found = next(SECURE.fullmatch(l) for l in b.console if SECURE.fullmatch(l))
    assert int(found.group(1)) == b.port
    return found.group(2), found.group(3)


def colon_sha256(der):
    return ":".join(f"{byte:02X}" for byte in hashlib.sha256(der).digest())


def get(port, path, tls=None, host=None, server_name="127.0.0.1"):
    """(status, headers, body) of GET `path`, over TLS with the context `tls` when given."""
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    if tls:
        s = tls.wrap_socket(s, server_hostname=server_name)
    with s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host or f'127.0.0.1:{port}'}\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    return int(lines[0].split(" ")[1]), dict(l.split(": ", 1) for l in lines[1:]), body


def pinned(authority_pem):
    """A client context that trusts only `authority_pem` and checks the server's name."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.load_verify_locations(cadata=authority_pem)
    return context


def authority_of(b):
    status, _, pem = get(b.port, "/ca.crt")
    assert status == 200
    return pem.decode()


def paired_over_tls(b, tls, local=NETWORK):
    """A client from the network over wss that pairs with the console's code and says hello."""
    c = RawClient(b.port, local, tls=tls)
    reply = c.request({"type": "pair", "code": b.code, "label": "Secure tablet"})
    assert reply["type"] == "pair_ok", reply
    assert c.request({"type": "hello", "token": reply["token"]})["paired"]
    return c


def blocks():
    return [audio_frame(512, 2, [((i * 37 + k) % 200 - 100) / 150.0 for i in range(1024)])
            for k in range(4)]


def test_a_tablet_pinned_to_the_authority_pairs_and_streams_beside_a_plain_client(start_bridge):
    b = start_bridge("--mock")
    kind, fingerprint = fingerprint_on_console(b)
    assert kind == "certificate authority"
    # The authority over plain HTTP, as a device fetches it before it trusts the bridge: the
    # console's fingerprint is its SHA-256.
    pem = authority_of(b)
    der = ssl.PEM_cert_to_DER_cert(pem)
    assert colon_sha256(der) == fingerprint
    status, headers, body = get(b.port, "/ca.mobileconfig")
    assert headers["Content-Type"] == "application/x-apple-aspen-config"
    profile = plistlib.loads(body)
    assert profile["PayloadType"] == "Configuration"
    [payload] = profile["PayloadContent"]
    assert payload["PayloadType"] == "com.apple.security.root" and payload["PayloadContent"] == der
    if not handshakes():
        pytest.skip(NO_TLS_SERVER)
    tls = pinned(pem)
    status, headers, body = get(b.port, "/tls.json", tls=tls)
    assert status == 200 and '"fingerprint":"' + fingerprint + '"' in body.decode()

    secure = paired_over_tls(b, tls)
    cert = secure.sock.getpeercert()
    names = set(cert["subjectAltName"])
    assert {("DNS", "localhost"), ("IP Address", "127.0.0.1")} <= names
    assert ("IP Address", "0:0:0:0:0:0:0:1") in names or ("IP Address", "::1") in names
    lifetime = ssl.cert_time_to_seconds(cert["notAfter"]) - ssl.cert_time_to_seconds(
        cert["notBefore"])
    assert lifetime <= 397 * 86400 + 3600
    assert secure.sock.version() in ("TLSv1.2", "TLSv1.3")

    plain = RawClient(b.port)  # the PC's own program, in the clear
    for c in (secure, plain):
        assert c.request(CHAIN)["type"] == "chain_loaded"
    for block in blocks():
        secure.send(masked(2, block))
        plain.send(masked(2, block))
        ours, theirs = secure.read_frame(), plain.read_frame()
        assert ours[0] == 2 and ours == theirs and ours[1] != block


def test_the_page_over_https_is_the_bridges_own_and_its_origin_counts_as_the_pcs(start_bridge):
    if not handshakes():
        pytest.skip(NO_TLS_SERVER)
    b = start_bridge("--mock")
    tls = pinned(authority_of(b))
    status, headers, body = get(b.port, "/", tls=tls)
    assert status == 200 and b"<title>Brellow VST Bridge</title>" in body
    assert headers["X-Frame-Options"] == "DENY" and "Content-Security-Policy" in headers
    assert get(b.port, "/", tls=tls, host="evil.example")[0] == 421
    for name in ("localhost", "127.0.0.1"):
        assert get(b.port, "/icon.svg", tls=tls, server_name=name)[0] == 200

    # A page on the PC opened over https is the PC's own; a foreign https origin is not.
    for origin, paired in [(f"https://127.0.0.1:{b.port}", True), (f"https://localhost:{b.port}", True),
                           ("https://evil.example", False)]:
        c = RawClient(b.port, tls=tls, headers=[f"Origin: {origin}"])
        assert c.request({"type": "hello"})["paired"] is paired, origin
        c.close()


def old_versions_only():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():  # old versions are what this client is for
        warnings.simplefilter("ignore", DeprecationWarning)
        context.minimum_version = ssl.TLSVersion.TLSv1
        context.maximum_version = ssl.TLSVersion.TLSv1_1
    return context


def test_hostile_tls_connections_are_closed_and_cost_a_streaming_tablet_nothing(start_bridge):
    b = start_bridge("--mock")
    tls = pinned(authority_of(b))
    if handshakes():
        tablet = paired_over_tls(b, tls)
    else:  # the same tablet in the clear
        tablet = RawClient(b.port, NETWORK)
        assert tablet.request({"type": "pair", "code": b.code, "label": "T"})["type"] == "pair_ok"
    assert tablet.request(CHAIN)["type"] == "chain_loaded"

    def streams():
        tablet.send(masked(2, blocks()[0]))
        assert tablet.read_frame()[0] == 2

    # A hello that never ends stalls nobody and is closed at the handshake's time limit.
    stalled = [RawClient(b.port, NETWORK, request=None, timeout=30) for _ in range(8)]
    for s in stalled:
        s.send(b"\x16\x03\x01\x02\x00\x01")
    # A ninth unfinished connection from the same address is closed at once.
    ninth = RawClient(b.port, NETWORK, request=None, timeout=10)
    ninth.send(b"\x16\x03\x01\x02\x00\x01")
    assert ninth.ended()
    streams()

    # Garbage after the handshake's first byte, and a client that offers only TLS 1.0 and 1.1,
    # are turned away (the latter with the server's alert).
    garbage = RawClient(b.port, request=None)
    garbage.send(b"\x16" + bytes(range(256)) * 4)
    assert garbage.ended()
    if handshakes():
        with pytest.raises(ssl.SSLError, match="(?i)alert|version"):
            RawClient(b.port, tls=old_versions_only())
    streams()

    for s in stalled:
        assert s.ended()  # within the 30 s the client waits: the limit is 10 s
    streams()


def make_own_files(start_bridge, tmp_folder):
    """A certificate and key of the user's own (the bridge's from another data folder), and the
    authority that signed them."""
    first = start_bridge("--mock", data_dir=tmp_folder / "other")
    assert first.stop() == 0
    tls = tmp_folder / "other" / "tls"
    shutil.copy(tls / "server.crt", tmp_folder / "mine.crt")
    shutil.copy(tls / "server.key", tmp_folder / "mine.key")
    return tmp_folder / "mine.crt", tmp_folder / "mine.key", (tls / "ca.crt").read_text(), tls


def test_a_certificate_of_the_users_own_or_none_and_bad_files_stop_the_start(
        start_bridge, bridge_cmd, clean_env, tmp_folder):
    cert, key, authority, other = make_own_files(start_bridge, tmp_folder)
    b = start_bridge("--mock", "--tls-cert", str(cert), "--tls-key", str(key))
    assert fingerprint_on_console(b) == (
        "certificate", colon_sha256(ssl.PEM_cert_to_DER_cert(cert.read_text())))
    assert get(b.port, "/ca.crt")[0] == 404
    assert not (b.data_dir / "tls").exists()
    if handshakes():
        secure = paired_over_tls(b, pinned(authority))
        assert secure.request({"type": "status"})["type"] == "status"

    off = start_bridge("--mock", "--no-tls", data_dir=tmp_folder / "off")
    assert "  Secure:  off\n" in off.console
    assert get(off.port, "/tls.json")[2] == b'{"authority":false,"fingerprint":"","secure":false}'
    assert get(off.port, "/ca.crt")[0] == 404
    assert not (tmp_folder / "off" / "tls").exists()

    garbage = tmp_folder / "garbage.pem"
    garbage.write_text("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n")
    before = cert.read_bytes(), key.read_bytes()
    for args, code, message in [
        (["--tls-cert", str(tmp_folder / "missing.crt"), "--tls-key", str(key)], 1, "missing.crt"),
        (["--tls-cert", str(garbage), "--tls-key", str(key)], 1, "no certificate"),
        (["--tls-cert", str(cert), "--tls-key", str(other / "ca.key")], 1, "does not belong"),
        (["--tls-cert", str(cert), "--tls-key", str(cert)], 1, "private key"),
        # A command line that does not go together is a usage error.
        (["--tls-cert", str(cert)], 2, "--tls-cert and --tls-key go together"),
    ]:
        data = tmp_folder / "bad"
        done = run_cli(bridge_cmd, "--port", "0", "--mock", "--data-dir", str(data), *args,
                       env=clean_env)
        assert done.returncode == code, (args, done.stdout, done.stderr)
        [line] = done.stderr.splitlines()
        assert message in line, line
        assert not (data / "tls").exists()
    assert (cert.read_bytes(), key.read_bytes()) == before


def test_the_server_certificate_is_made_again_when_an_address_is_added(
        start_bridge, bridge_cmd, clean_env, tmp_folder):
    data = tmp_folder / "data"
    b = start_bridge("--mock", data_dir=data)
    authority = authority_of(b)
    if handshakes():
        with pytest.raises(ssl.SSLCertVerificationError):
            get(b.port, "/", tls=pinned(authority), server_name="127.0.0.2")
    assert b.stop() == 0
    tls = data / "tls"
    files = {name: (tls / name).read_bytes() for name in ("ca.crt", "ca.key", "server.crt")}

    again = start_bridge("--mock", data_dir=data)
    assert not [l for l in again.console if l.startswith("Made a new")]
    assert again.stop() == 0
    assert files == {name: (tls / name).read_bytes() for name in files}

    # The PC gains an address: a new server certificate names it, under the same authority.
    wider = start_bridge("--mock", "--certificate-address", "127.0.0.2", data_dir=data)
    assert "Made a new server certificate for this PC's names and addresses\n" in wider.console
    assert (tls / "ca.crt").read_bytes() == files["ca.crt"]
    assert (tls / "server.crt").read_bytes() != files["server.crt"]
    if handshakes():
        assert get(wider.port, "/", tls=pinned(authority), server_name="127.0.0.2")[0] == 200
    if conftest.PLATFORM == "linux":
        assert {p.name: p.stat().st_mode & 0o777 for p in tls.iterdir()} == {
            name: 0o600 for name in ("ca.crt", "ca.key", "server.crt", "server.key", "server.json")}
    assert wider.stop() == 0

    # A damaged authority is never replaced behind the user's back: devices trust it.
    (tls / "ca.crt").write_text("damaged")
    before = {p.name: p.read_bytes() for p in tls.iterdir()}
    done = run_cli(bridge_cmd, "--port", "0", "--mock", "--data-dir", str(data), env=clean_env)
    assert done.returncode == 1
    [line] = done.stderr.splitlines()
    assert "damaged" in line and "--no-tls" in line, line
    assert before == {p.name: p.read_bytes() for p in tls.iterdir()}


def test_chromium_trusting_the_authority_opens_the_secure_page_and_pairs(start_bridge, tmp_folder):
    from test_web_page import start_browser, text_of, wait_for
    from selenium.webdriver.common.by import By
    if not shutil.which("certutil"):
        pytest.skip("certutil (libnss3-tools) is not installed")
    b = start_bridge("--mock", "--certificate-address", "127.0.0.2")
    authority = tmp_folder / "authority.crt"
    authority.write_text(authority_of(b))
    # The browser's own certificate store, in the HOME it runs with, trusting the authority.
    home = tmp_folder / "browser-home"
    store = home / ".pki" / "nssdb"
    store.mkdir(parents=True)
    subprocess.run(["certutil", "-d", f"sql:{store}", "-N", "--empty-password"], check=True)
    subprocess.run(["certutil", "-d", f"sql:{store}", "-A", "-t", "C,,", "-n", "brellow",
                    "-i", str(authority)], check=True)
    env = dict(conftest.os.environ, HOME=str(home))
    browser = start_browser(tmp_folder, env=env)
    try:
        browser.get(f"https://127.0.0.2:{b.port}/")
        assert browser.execute_script("return window.isSecureContext") is True
        wait_for(browser, lambda: text_of(browser, "connection") == "connected")
        wait_for(browser, lambda: text_of(browser, "pair-state") == "not paired")
        field = browser.find_element(By.ID, "pair-code")
        field.send_keys(b.code)
        browser.find_element(By.ID, "pair-button").click()
        wait_for(browser, lambda: text_of(browser, "pair-state") == "paired")
        _, fingerprint = fingerprint_on_console(b)
        wait_for(browser, lambda: text_of(browser, "trust-fingerprint") == fingerprint)
        assert text_of(browser, "trust-state") == "encrypted (https)"
    finally:
        browser.quit()
