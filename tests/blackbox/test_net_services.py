"""Network services of the running controller, driven from a veth peer: the
register HTTP server (pages, card files, Digest), the service script's pipe
and files with the restart-request bits, and the DHCP client against
dnsmasq."""

import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from bbsupport import Controller, NetPeer, ip_addr, wait_for  # noqa: E402

KEY = b"Wx7q Lm9 pRd vAT Ke h4NN Oza qu ReTuBel?"
FLAGS = 0x2000845A  # FTP and HTTP on, DNS word present


def R(n):
    return 32768 + 16 * (n - 1)


def ip(text):
    return struct.unpack(">I", socket.inet_aton(text))[0]


def scrambled(text):
    raw = text.encode()
    body = bytes([len(raw)]) + bytes(b ^ KEY[i] for i, b in enumerate(raw))
    return body + bytes(-len(body) % 4)


def accounts(entries):
    out = b""
    for i, (user, pw, rights) in enumerate(entries):
        more = 1 if i + 1 < len(entries) else 0
        out += scrambled(user) + scrambled(pw) + scrambled("") + bytes([rights, more, 0, 0])
    return out


def config_block(flags=FLAGS, http_account=True):
    w = lambda *vals: b"".join(struct.pack("<I", v) for v in vals)  # noqa: E731
    body = w(ip("10.77.0.2"), 0xFFFFFF00)
    body += w(0x20000000, 0, flags, ip("10.77.0.1"), ip("10.77.0.3"), 0, R(51), 16, R(50), 16, R(60), 32,
              R(62), 32, R(64), 32, R(66), 32, 0, 0)
    body += w(0x08000000) + accounts([("alice", "pw1", 0), ("bob", "", 1)]) + w(0, 0)
    if http_account:
        body += w(0x04000000) + accounts([("admin", "secret", 0)]) + w(0, 0)
    body += w(0)
    return struct.pack("<I", 4 + len(body)) + body


def io_config(block):
    data = b"\xff\xff\xff\xff" + struct.pack("<HH", 0xFA00, len(block)) + block
    return data + bytes(-len(data) % 4)


ABORTED = b"HTTP/1.0 500 \r\nContent-Length: 25\r\n\r\nNetX HTTP Request Aborted"
CHALLENGE = (b'HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm="Controller HTTP Server", '
             b'algorithm="md5", nonce="c9e1f0a7b3d5e2c8f4a6b0d9e7c1a3f5b2d", qop="auth"\r\n\r\n')


class ServicesBase:
    """The controller with FTP and HTTP on at 10.77.0.2 and a peer at
    10.77.0.3, and the clients the tests of its servers use."""

    def make_peer(self):
        if getattr(self, "peer", None) is None:
            self.peer = NetPeer(peer="10.77.0.3")
            self.addCleanup(self.peer.close)

    def start(self, script=None, flags=FLAGS, http_account=True, argv_prefix=()):
        self.make_peer()
        self.ctl = Controller(prefix="plc-svc-", dirs=("dev", "mnt/cfg", "mnt/USB0", "opt/valmar/ftp"))
        self.addCleanup(self.ctl.cleanup)
        if script is not None:
            with open(self.ctl.path("opt", "valmar", "MasterScript.sh"), "w") as f:
                f.write(script)
        self.c = self.ctl.start(port=True, argv_prefix=argv_prefix).client
        self.c.download(5, io_config(config_block(flags, http_account)))
        self.c.comm_lock(0)

    def http(self, request, host="10.77.0.2"):
        """One exchange: the whole answer up to the server's close."""
        deadline = time.monotonic() + 10
        while True:
            s = self.peer.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect((host, 80))
                break
            except OSError:
                s.close()
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.2)
        try:
            s.sendall(request)
            out = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return out
                out += chunk
        finally:
            s.close()

    def get(self, path, extra=b""):
        return self.http(b"GET " + path.encode() + b" HTTP/1.0\r\n" + extra + b"\r\n")

    def post(self, path, body):
        return self.http(b"POST " + path.encode() + b" HTTP/1.0\r\nContent-Length: " + str(len(body)).encode() +
                         b"\r\n\r\n" + body)

    def page(self, body):
        return (b"HTTP/1.0 200 \r\nContent-Length: " + str(len(body)).encode() +
                b"\r\nContent-Type: text/html\r\n\r\n" + body)

    def wait_register_server(self):
        """Port 80 passes from the web HMI server to the register server; a
        connection cut by that hand-over is tried again, as a browser would."""
        seen = []

        def ours():
            try:
                seen.append(self.get("/readreg.htm;reg-R1;fmt-INT"))
            except OSError as e:
                seen.append(repr(e).encode())
            return seen[-1].startswith(b"HTTP/1.0 200 \r\n")
        self.assertTrue(wait_for(ours, 15), seen[-1:])

    def ftp_connect(self, host="10.77.0.2", port=21):
        return self.peer.connect(host, port, timeout=6)

    @staticmethod
    def line(s):
        out = b""
        while not out.endswith(b"\r\n"):
            chunk = s.recv(1)
            if not chunk:
                break
            out += chunk
        return out

    def cmd(self, s, text):
        s.sendall(text.encode() + b"\r\n")
        return self.line(s)

    @staticmethod
    def read_all(d):
        out = b""
        while True:
            chunk = d.recv(65536)
            if not chunk:
                return out
            out += chunk


class Services(ServicesBase, unittest.TestCase):
    def test_register_pages_card_files_and_digest(self):
        self.start()
        self.assertTrue(wait_for(lambda: ip_addr() == ["10.77.0.2/24"], 10), ip_addr())
        c = self.c

        self.wait_register_server()
        c.write_reg(R(100), 16, 123)
        self.assertEqual(self.get("/readreg.htm;reg-R100;fmt-INT;rfs-5"),
                         b"HTTP/1.0 200 \r\nContent-Length: 74\r\nContent-Type: text/html\r\n\r\n"
                         b'<head><meta http-equiv="refresh" content="5"></head>\r\n\r\n<body>123</body>\r\n')
        c.write_reg(R(100), 16, 0xFF85)
        c.write_reg(R(101), 16, 0x5678)
        c.write_reg(R(102), 16, 0x1234)
        c.write_reg(R(104), 16, 0x0002)
        c.write_reg(R(105), 16, 0x0A4D)
        c.write_reg(R(106), 16, 0x0000)
        c.write_reg(R(107), 16, 0x3FC0)
        c.write_reg(R(108), 16, 0x4548)  # "HE"
        c.write_reg(R(109), 16, 0x4C4C)  # "LL"
        c.write_reg(R(110), 16, 0x004F)  # "O", NUL
        c.write_reg(10240 + 4, 1, 1)     # %Q5
        table = [
            ("reg-R100;fmt-INT", b"-123"), ("reg-R100;fmt-UINT", b"65413"), ("reg-R100;fmt-HEX", b"FF85"),
            ("reg-R100;fmt-BIN", b"1111111110000101"), ("reg-R100.16;fmt-BOOL", b"TRUE"),
            ("reg-R101;fmt-DINT", b"305419896"), ("reg-R104;fmt-IPADR", b"10.77.0.2"),
            ("reg-R106;fmt-REAL", b"1.500000"), ("reg-R106;fmt-REAL-E", b"1.500000E+00"),
            # "E" in field 4 (field 3 empty) is no exponent format.
            ("reg-R106;fmt-REAL--E", b"1.500000"),
            ("reg-R108;fmt-ASCII-10", b"HELLO"), ("reg-Q5;fmt-BOOL-ON-OFF", b"ON"),
            ("reg-R49999;fmt-INT", b"0"), ("reg-I17;fmt-INT", b"0"),
        ]
        for params, value in table:
            with self.subTest(params=params):
                self.assertEqual(self.get("/readreg.htm;" + params), self.page(b"<body>" + value + b"</body>\r\n"))
        self.assertEqual(self.get("/readreg.htm;reg-R100;fmt-INT;fnt-4-Courier+New-%23FF0000"),
                         self.page(b'<body><font size="4" face="Courier New" color="#FF0000">-123</font>'
                                   b"</body>\r\n"))
        for params in ("reg-R100", "reg;fmt-INT", "reg-R50000;fmt-INT", "reg-I1.1;fmt-BOOL", "reg-I2;fmt-INT"):
            with self.subTest(refused=params):
                self.assertEqual(self.get("/readreg.htm;" + params), ABORTED)

        # A header arriving in two pieces is held over; one that never ends is dropped.
        s = self.peer.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(("10.77.0.2", 80))
        s.sendall(b"GET /readreg.htm;reg-R100;fm")
        time.sleep(0.3)
        s.sendall(b"t-INT HTTP/1.0\r\n\r\n")
        got = b""
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            got += chunk
        s.close()
        self.assertEqual(got, self.page(b"<body>-123</body>\r\n"))
        s = self.peer.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(10)
        s.connect(("10.77.0.2", 80))
        s.sendall(b"GET /readreg.htm;reg-R100;fmt-INT HTTP/1.0\r\n")
        t0 = time.monotonic()
        self.assertEqual(s.recv(4096), b"")
        self.assertLess(time.monotonic() - t0, 10)
        s.close()

        # Writing: INT keeps the low 16 bits, UINT refuses, IPADR and DINT.
        self.assertEqual(self.post("/writereg.htm;reg-R110;fmt-INT", b"value=70000"), b"HTTP/1.0 204 \r\n\r\n")
        self.assertEqual(int.from_bytes(c.read_reg(R(110), 16), "little"), 4464)
        self.assertEqual(self.post("/writereg.htm;reg-R110;fmt-UINT", b"value=70000"), ABORTED)
        self.assertEqual(int.from_bytes(c.read_reg(R(110), 16), "little"), 4464)
        self.assertEqual(self.post("/writereg.htm;reg-R111;fmt-IPADR", b"reg=10.77.0.9&x=1"),
                         b"HTTP/1.0 204 \r\n\r\n")
        self.assertEqual(c.read_reg(R(111), 32), struct.pack("<HH", 0x0009, 0x0A4D))
        self.assertEqual(self.post("/writereg.htm;reg-R113;fmt-DINT", b"value=-2"), b"HTTP/1.0 204 \r\n\r\n")
        self.assertEqual(c.read_reg(R(113), 32), struct.pack("<HH", 0xFFFE, 0xFFFF))
        # A form whose body runs past one packet is answered and written.
        self.assertEqual(self.post("/writereg.htm;reg-R110;fmt-INT", b"value=77&pad=" + b"x" * 3000),
                         b"HTTP/1.0 204 \r\n\r\n")
        self.assertEqual(int.from_bytes(c.read_reg(R(110), 16), "little"), 77)

        # Card files behind Digest.
        card = self.ctl.path("mnt", "USB0")
        with open(os.path.join(card, "index.htm"), "wb") as f:
            f.write(b"<p>hello</p>")
        self.assertEqual(self.get("/index.htm"), CHALLENGE)
        auth = ('Authorization: Digest username="admin", realm="Controller HTTP Server", '
                'nonce="c9e1f0a7b3d5e2c8f4a6b0d9e7c1a3f5b2d", uri="/index.htm", qop=auth, nc=00000001, '
                'cnonce="0a4f113b", response="%s"\r\n')
        good = "8201fa5e72ab0ec174e0c54fe53b3f43"
        self.assertEqual(self.get("/index.htm", (auth % good).encode()),
                         b"HTTP/1.0 200 \r\nContent-Length: 12\r\nContent-Type: text/html\r\n\r\n<p>hello</p>")
        self.assertEqual(self.get("/index.htm", (auth % good.upper()).encode()), CHALLENGE)
        self.assertEqual(self.get("/index.htm", b"Authorization: Basic YWRtaW46c2VjcmV0\r\n"), CHALLENGE)
        out = self.peer.run("curl", "-s", "--digest", "-u", "admin:secret", "http://10.77.0.2/index.htm",
                            check=False).stdout
        self.assertEqual(out, "<p>hello</p>")

        # A file of 5,000 bytes intact, HEAD, missing file, lower-case method, resource lengths.
        data = bytes((i * 7 + 3) & 0xFF for i in range(5000))
        with open(os.path.join(card, "big.txt"), "wb") as f:
            f.write(data)
        hdr = (auth.replace("/index.htm", "%s") % ("/big.txt", "%s"))
        ha1 = hashlib.md5(b"admin:Controller HTTP Server:secret").hexdigest()

        def digest(method, uri):
            ha2 = hashlib.md5(("%s:%s" % (method, uri)).encode()).hexdigest()
            r = hashlib.md5(("%s:c9e1f0a7b3d5e2c8f4a6b0d9e7c1a3f5b2d:00000001:0a4f113b:auth:%s" % (ha1, ha2))
                            .encode()).hexdigest()
            return (auth.replace("/index.htm", uri) % r).encode()

        del hdr
        self.assertEqual(self.get("/big.txt", digest("GET", "/big.txt")),
                         b"HTTP/1.0 200 \r\nContent-Length: 5000\r\nContent-Type: text/plain\r\n\r\n" + data)
        self.assertEqual(self.http(b"HEAD /big.txt HTTP/1.0\r\n" + digest("HEAD", "/big.txt") + b"\r\n"),
                         b"HTTP/1.0 200 \r\nContent-Length: 5000\r\nContent-Type: text/plain\r\n\r\n")
        self.assertEqual(self.get("/nofile.txt", digest("GET", "/nofile.txt")),
                         b"HTTP/1.0 404 \r\nContent-Length: 49\r\n\r\n"
                         b"NetX HTTP Server unable to find file: /nofile.txt")
        self.assertEqual(self.get("/../cfg/x.txt", digest("GET", "/../cfg/x.txt")),
                         b"HTTP/1.0 404 \r\nContent-Length: 51\r\n\r\n"
                         b"NetX HTTP Server unable to find file: /../cfg/x.txt")
        self.assertEqual(self.http(b"get /index.htm HTTP/1.0\r\n\r\n"),
                         b"HTTP/1.0 501 \r\nContent-Length: 33\r\n\r\nNetX HTTP Request Not Implemented")
        open(os.path.join(card, "empty.htm"), "wb").close()
        self.assertEqual(self.get("/empty.htm", digest("GET", "/empty.htm")),
                         b"HTTP/1.0 200 \r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n")
        name39 = "/" + "a" * 34 + ".txt"
        with open(os.path.join(card, name39[1:]), "wb") as f:
            f.write(b"x")
        self.assertEqual(self.get(name39, digest("GET", name39)),
                         b"HTTP/1.0 200 \r\nContent-Length: 1\r\nContent-Type: text/plain\r\n\r\nx")
        name40 = "/" + "a" * 35 + ".txt"
        self.assertEqual(self.get(name40, digest("GET", name40)),
                         b"HTTP/1.0 400 \r\nContent-Length: 17\r\n\r\nNetX HTTP URL Bad")

        # PUT stores exactly the announced bytes; DELETE removes the file.
        up = bytes((i * 13) & 0xFF for i in range(3000))
        req = (b"PUT /up.bin HTTP/1.0\r\n" + digest("PUT", "/up.bin") + b"Content-Length: 3000\r\n\r\n")
        self.assertEqual(self.http(req + up + b"TRAILING"), b"HTTP/1.0 200 \r\n\r\n")
        with open(os.path.join(card, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), up)
        long_len = b"PUT /up.bin HTTP/1.0\r\n" + digest("PUT", "/up.bin") + b"Content-Length: 12345678901\r\n\r\nab"
        self.assertEqual(self.http(long_len),
                         b"HTTP/1.0 411 \r\nContent-Length: 27\r\n\r\nNetX HTTP No Content Length")
        self.assertEqual(self.http(b"DELETE /up.bin HTTP/1.0\r\n" + digest("DELETE", "/up.bin") + b"\r\n"),
                         b"HTTP/1.0 200 \r\n\r\n")
        self.assertFalse(os.path.exists(os.path.join(card, "up.bin")))

    def test_service_pipe_files_and_restart_requests(self):
        script = """#!/bin/sh
here=$(dirname "$0")
exec /usr/bin/python3 -c '
import os, shutil, sys
here = sys.argv[1]
buf = b""
while True:
    b = os.read(0, 4096)
    if not b:
        break
    with open(os.path.join(here, "pipe.bin"), "ab") as f:
        f.write(b)
    buf += b
    while b"\\n" in buf:
        line, buf = buf.split(b"\\n", 1)
        line = line.replace(b"\\0", b"")
        if line == b"startall":
            for n in ("main_conf", "ftp/newpwdfile1", "ftp/newvsftpd.chroot_list1"):
                p = os.path.join(here, n)
                if os.path.exists(p):
                    shutil.copy(p, p + ".seen")
        if line == b"stop0":
            with open(os.path.join(here, "marker_at_stop0"), "w") as f:
                f.write("1" if os.path.exists(os.path.join(here, "ftp", "started1.txt")) else "0")
        if line == b"start0":
            open(os.path.join(here, "ftp", "started1.txt"), "w").close()
' "$here"
"""
        self.start(script=script)
        here = self.ctl.path("opt", "valmar")
        pipe = os.path.join(here, "pipe.bin")
        want = b"stopall\n\0startall\n\0dnsSet_2_0_10.77.0.3\n\0stop0\n\0start0\n\0"

        def seen():
            try:
                with open(pipe, "rb") as f:
                    return f.read()
            except OSError:
                return b""
        # The commands of the download's configuration change, after those of the start.
        tail = lambda: seen()[seen().rfind(b"stopall"):]  # noqa: E731
        self.assertTrue(wait_for(lambda: tail() == want, 15), seen())
        for name, text in (("main_conf", b"ftp0\n"), ("ftp/newpwdfile1", b"alice:pw1\n"),
                           ("ftp/newvsftpd.chroot_list1", b"alice:1\n")):
            with open(os.path.join(here, name + ".seen"), "rb") as f:
                self.assertEqual(f.read(), text, name)

        # FTP restart: marker deleted, the commands without NUL, bit cleared when it is back.
        c = self.c
        sr156 = 1024 + 566 * 8
        c.write_reg(sr156, 16, 8)
        self.assertTrue(wait_for(lambda: tail() == want + b"stop0\nstart0\n", 10), seen())
        self.assertTrue(wait_for(lambda: int.from_bytes(c.read_reg(sr156, 16), "little") == 0, 10))
        self.assertTrue(os.path.exists(os.path.join(here, "ftp", "started1.txt")))
        with open(os.path.join(here, "marker_at_stop0")) as f:
            self.assertEqual(f.read(), "0", "the marker is deleted before the restart")
        # EGD and Modbus restarts finish in one pass.
        c.write_reg(sr156, 16, 3)
        self.assertTrue(wait_for(lambda: int.from_bytes(c.read_reg(sr156, 16), "little") == 0, 2))

    def test_in_program_ftp_server(self):
        self.start()
        self.assertTrue(wait_for(lambda: ip_addr() == ["10.77.0.2/24"], 10), ip_addr())
        s = self.ftp_connect()
        self.addCleanup(s.close)
        self.assertEqual(self.line(s), b"220 Connection Ready \r\n")
        self.assertEqual(self.cmd(s, "NOOP"), b"530 Not logged in \r\n")
        self.assertEqual(self.cmd(s, "USER alice"), b"331 Enter password \r\n")
        self.assertEqual(self.cmd(s, "PASS nope"), b"530 Login Fail \r\n")
        self.assertEqual(self.cmd(s, "USER alice"), b"331 Enter password \r\n")
        self.assertEqual(self.cmd(s, "PASS pw1"), b"230 Logged in \r\n")
        self.assertEqual(self.cmd(s, "PWD"), b'257 "/" is current Directory \r\n')
        self.assertEqual(self.cmd(s, "TYPE X"), b"504 Type Non ASCII or Binary \r\n")
        self.assertEqual(self.cmd(s, "XYZ"), b"502 Not Implemented \r\n")
        self.assertEqual(self.cmd(s, "RNTO b.txt"), b"550 Rename failed \r\n")
        self.assertEqual(self.cmd(s, "MKD data"), b'200 "/data" Directory Created \r\n')
        self.assertEqual(self.cmd(s, "CWD /../../data"), b'250 "/data" set successfully \r\n')
        self.assertEqual(self.cmd(s, "CDUP"), b'250 "/" set successfully \r\n')
        self.assertEqual(self.cmd(s, "RETR ../cfg/x"), b"504 Only Image transfer allowed \r\n")
        self.assertEqual(self.cmd(s, "DELE ../mnt/cfg/x"), b"550 Delete Failed \r\n")
        self.assertEqual(self.cmd(s, "PORT 10,77,0,9,4,1"), b"501 Port Fail \r\n")
        self.assertEqual(self.cmd(s, "TYPE I"), b"200 Type Binary \r\n")

        data = bytes((i * 11 + 5) & 0xFF for i in range(5000))
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "STOR f1.bin"), b"150 File Open for Write \r\n")
        d.sendall(data)
        d.close()
        self.assertEqual(self.line(s), b"250 File Written \r\n")
        with open(self.ctl.path("mnt", "USB0", "f1.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.cmd(s, "TYPE A"), b"200 Type ASCII \r\n")
        self.assertEqual(self.cmd(s, "RETR f1.bin"), b"504 Only Image transfer allowed \r\n")
        self.assertEqual(self.cmd(s, "TYPE I"), b"200 Type Binary \r\n")
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "RETR f1.bin"), b"150 File Opened \r\n")
        self.assertEqual(self.read_all(d), data)
        d.close()
        self.assertEqual(self.line(s), b"226 File Sent \r\n")
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "LIST -la"), b"150 Sending List \r\n")
        listing = self.read_all(d).decode()
        d.close()
        self.assertEqual(self.line(s), b"226 List End \r\n")
        mtime = time.localtime(os.path.getmtime(self.ctl.path("mnt", "USB0", "f1.bin")))
        want = "-rw-rw-rw-  1 owner group 005000 %s %d %02d:%02d f1.bin\r\n" % (
            time.strftime("%b", mtime), mtime.tm_mday, mtime.tm_hour, mtime.tm_min)
        self.assertIn(want, listing)
        # APPE: the file grows by what came in, and that is success.
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "APPE f1.bin"), b"150 File Open for Write \r\n")
        d.sendall(b"tail")
        d.close()
        self.assertEqual(self.line(s), b"250 File Written \r\n")
        with open(self.ctl.path("mnt", "USB0", "f1.bin"), "rb") as f:
            self.assertEqual(f.read(), data + b"tail")
        # A name of 120 characters is listed whole.
        long_name = "n" * 116 + ".bin"
        open(self.ctl.path("mnt", "USB0", long_name), "wb").close()
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "NLST"), b"150 Sending List \r\n")
        names = self.read_all(d).split(b"\r\n")
        d.close()
        self.assertEqual(self.line(s), b"226 List End \r\n")
        self.assertIn(long_name.encode(), names)
        # NLST of a folder lists that folder, not the client's own.
        os.mkdir(self.ctl.path("mnt", "USB0", "logs"))
        open(self.ctl.path("mnt", "USB0", "logs", "day1.csv"), "wb").close()
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        d = self.ftp_connect(port=30000)
        self.assertEqual(self.cmd(s, "NLST logs/"), b"150 Sending List \r\n")
        self.assertEqual(self.read_all(d), b".\r\n..\r\nday1.csv\r\n")
        d.close()
        self.assertEqual(self.line(s), b"226 List End \r\n")
        self.assertEqual(self.cmd(s, "PWD"), b'257 "/" is current Directory \r\n')
        # A passive listener nobody connects to holds only its own client: another
        # client is served at once, and this one again within 6 s.
        self.assertEqual(self.cmd(s, "PASV"), b"227 Entering Passive Mode(10,77,0,2,117,48) \r\n")
        other = self.ftp_connect()
        self.addCleanup(other.close)
        self.assertEqual(self.line(other), b"220 Connection Ready \r\n")
        t0 = time.monotonic()
        self.assertEqual(self.cmd(other, "NOOP"), b"530 Not logged in \r\n")
        self.assertLess(time.monotonic() - t0, 2)
        self.assertEqual(self.cmd(s, "NOOP"), b"200 NOOP Success \r\n")
        self.assertLess(time.monotonic() - t0, 12)
        other.close()
        self.assertEqual(self.cmd(s, "QUIT"), b"221 Logging Off \r\n")

        # bob is read only, whatever his password.
        s2 = self.ftp_connect()
        self.addCleanup(s2.close)
        self.assertEqual(self.line(s2), b"220 Connection Ready \r\n")
        self.cmd(s2, "USER bob")
        self.assertEqual(self.cmd(s2, "PASS anything"), b"230 Logged in \r\n")
        self.assertEqual(self.cmd(s2, "STOR x.bin"), b"532 Need account for storing files \r\n")

        # curl from the peer, passive and active, gets the same bytes.
        # curl asks SIZE first: told 502 (not "no such file"), it goes on to RETR.
        for mode in (["--disable-epsv"], ["--ftp-port", "10.77.0.3", "--disable-eprt"]):
            out = self.ctl.path("curl.bin")
            r = self.peer.run("curl", "-sv", "--max-time", "20", "-o", out, *mode,
                              "ftp://alice:pw1@10.77.0.2/f1.bin", check=False)
            self.assertIn("< 502 Not Implemented", r.stdout)
            self.assertTrue(os.path.exists(out), r.stdout)
            with open(out, "rb") as f:
                self.assertEqual(f.read(), data + b"tail", (mode, r.stdout))
            os.unlink(out)

    def test_dhcp_lease(self):
        if shutil.which("dnsmasq") is None:
            self.skipTest("dnsmasq-base is not installed")  # pragma: no cover
        # Every frame on the peer's end of the link, as the test's own judge.
        self.make_peer()
        cap = self.peer.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
        self.addCleanup(cap.close)
        cap.bind(("eth0p", 0))
        cap.settimeout(0.2)
        frames = []
        stop = threading.Event()

        def capture():
            while not stop.is_set():
                try:
                    frames.append(cap.recv(2048))
                except OSError:
                    pass
        t = threading.Thread(target=capture)
        t.start()

        def end_capture():
            stop.set()
            t.join()
        self.addCleanup(end_capture)
        self.start(flags=FLAGS | 0x200)
        dnsmasq = subprocess.Popen(
            ["nsenter", "-t", str(self.peer.holder.pid), "-n", "dnsmasq", "-k", "--interface=eth0p",
             "--bind-interfaces", "--dhcp-range=10.77.0.50,10.77.0.59,255.255.255.0,600",
             "--dhcp-option=3,10.77.0.1", "--dhcp-option=6,10.77.0.3", "--address=/broker.plc.test/10.77.0.42",
             "--no-ping", "--conf-file=/dev/null", "--leasefile-ro", "--pid-file="],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def end():
            dnsmasq.terminate()
            dnsmasq.wait()
        self.addCleanup(end)
        got = lambda: [a for a in ip_addr() if a.startswith("10.77.0.5")]  # noqa: E731
        self.assertTrue(wait_for(lambda: len(got()) == 1 and got()[0].endswith("/24"), 30), ip_addr())
        lease = got()[0].split("/")[0]
        c = self.c
        dw = lambda n: int.from_bytes(c.read_reg(R(n), 32), "little")  # noqa: E731
        self.assertTrue(wait_for(lambda: dw(60) == ip(lease), 10), hex(dw(60)))
        self.assertEqual((dw(62), dw(64), dw(66)), (0xFFFFFF00, ip("10.77.0.1"), ip("10.77.0.3")))

        # The controller's frames: from port 68 to 67 (the hardware address is
        # the interface's at the time, and the message must carry it).
        udp68 = [f for f in frames if f[12:14] == b"\x08\x00" and f[23] == 17 and f[34:38] == b"\x00\x44\x00\x43"]
        self.assertTrue(udp68)
        mac = udp68[0][6:12]

        def csum(data):
            if len(data) % 2:
                data += b"\0"
            acc = sum(struct.unpack("!%dH" % (len(data) // 2), data))
            while acc >> 16:
                acc = (acc & 0xFFFF) + (acc >> 16)
            return acc

        def options(msg):
            out, p = [], 240
            while p < len(msg) and msg[p] != 255:
                if msg[p] == 0:
                    p += 1
                    continue
                out.append((msg[p], msg[p + 2:p + 2 + msg[p + 1]]))
                p += 2 + msg[p + 1]
            return out, p

        ours = []
        self.assertTrue(wait_for(lambda: sum(1 for f in frames if f[6:12] == mac and f[12:14] == b"\x08\x00"
                                             and f[23] == 17 and f[34:38] == b"\x00\x44\x00\x43") >= 3, 10))
        for f in list(frames):
            if f[6:12] != mac or f[12:14] != b"\x08\x00" or f[23] != 17 or f[34:38] != b"\x00\x44\x00\x43":
                continue
            ipv4, udp, msg = f[14:34], f[34:42], f[42:]
            self.assertEqual(len(f) - 14, 576)
            self.assertEqual((ipv4[0], struct.unpack("!H", ipv4[2:4])[0], ipv4[8]), (0x45, 576, 64))
            self.assertEqual(csum(ipv4), 0xFFFF)
            self.assertEqual(struct.unpack("!H", udp[4:6])[0], 556)
            pseudo = ipv4[12:20] + b"\x00\x11" + struct.pack("!H", 556)
            self.assertEqual(csum(pseudo + f[34:]), 0xFFFF)
            self.assertEqual((msg[0], struct.unpack("!I", msg[4:8])[0], msg[28:34]), (1, 1, mac))
            opts, end = options(msg)
            self.assertEqual(opts[0][0], 53)
            self.assertEqual(msg[end], 255)
            ours.append((opts[0][1][0], ipv4, msg, dict(opts)))
        discover = [o for o in ours if o[0] == 1]
        self.assertTrue(discover)
        kind, ipv4, msg, opts = discover[0]
        self.assertEqual((ipv4[12:16], ipv4[16:20]), (bytes(4), b"\xff" * 4))
        self.assertEqual(struct.unpack("!H", msg[10:12])[0], 0x8000)
        self.assertEqual((opts[61], opts[55]), (b"\x01" + mac, b"\x01\x03\x06"))
        request = [o for o in ours if o[0] == 3]
        self.assertEqual(request[0][3][54], socket.inet_aton("10.77.0.3"))
        inform = [o for o in ours if o[0] == 8]
        self.assertEqual(len(inform), 1)
        self.assertEqual(inform[0][2][12:16], socket.inet_aton(lease))

        # The in-program FTP server answers at the lease.
        f = self.ftp_connect(host=lease)
        self.assertEqual(self.line(f), b"220 Connection Ready \r\n")
        f.close()

        # DHCP switched off: one RELEASE, sent to the server, carrying the lease.
        c.download(5, io_config(config_block(FLAGS)))
        c.comm_lock(0)

        def releases():
            out = []
            for fr in list(frames):
                if fr[12:14] == b"\x08\x00" and fr[23] == 17 and fr[34:38] == b"\x00\x44\x00\x43" and \
                        fr[42 + 240:42 + 243] == b"\x35\x01\x07":
                    out.append(fr)
            return out
        self.assertTrue(wait_for(lambda: len(releases()) == 1, 10))
        rel = releases()[0]
        self.assertEqual(rel[30:34], socket.inet_aton("10.77.0.3"))
        self.assertEqual(rel[42 + 12:42 + 16], socket.inet_aton(lease))


if __name__ == "__main__":
    unittest.main()
