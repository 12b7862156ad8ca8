"""A newcomer's first hour beyond the first steps: one controller per data
folder (a second one exits 1 at once naming the first, which keeps serving;
kill -9 frees the folder), the client's progress on a terminal, and the
README's web, MQTT and e-mail examples run as written."""

import os
import pty
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(__file__))
from bbsupport import CONTROLLER, SOURCE, Controller, wait_for  # noqa: E402
from test_first_steps import Checkout, text_of  # noqa: E402
from test_readme import readme_code  # noqa: E402

CLIENT = os.path.join(SOURCE, "tools", "plcclient.py")
LISTER = os.path.join(SOURCE, "tools", "plclist.py")


def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def env_for(root):
    env = {k: v for k, v in os.environ.items() if not k.startswith("PLC_")}
    env.update(PLC_ROOT=root, PLC_RESET="exit")
    return env


def listening_ports(pid):
    """The TCP ports a process listens on and the fixed UDP ports it has
    bound, from its descriptors and the kernel's socket tables of this
    namespace."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            m = re.match(r"^socket:\[(\d+)\]$", os.readlink("/proc/%d/fd/%s" % (pid, fd)))
        except OSError:
            continue
        if m:
            inodes.add(m.group(1))
    ports = []
    for table, state in (("/proc/net/tcp", "0A"), ("/proc/net/tcp6", "0A"), ("/proc/net/udp", "07")):
        with open(table) as f:
            for row in f.read().splitlines()[1:]:
                cols = row.split()
                port = int(cols[1].split(":")[1], 16)
                # A datagram socket of a fixed port (a client's has one above 32767).
                if cols[3] == state and cols[9] in inodes and (state == "0A" or port < 32768):
                    ports.append(port)
    return sorted(ports)


class OneControllerPerFolder(unittest.TestCase):
    def setUp(self):
        self.ctl = Controller(prefix="plc-bb-lock-")
        self.addCleanup(self.ctl.cleanup)

    def test_second_controller_exits_and_the_first_keeps_serving(self):
        c = self.ctl.start(port=True)
        c.client.write_reg(32768, 16, 4321)  # %R1
        link = os.readlink(c.path("dev", "ttySP0"))
        t0 = time.monotonic()
        r = subprocess.run([CONTROLLER], env=env_for(c.root), capture_output=True, text=True, timeout=10)
        self.assertLess(time.monotonic() - t0, 5.0)  # at once, not after a start-up
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "Another controller (process %d) runs on the data folder %s: stop it first, "
                         "or give this one a PLC_ROOT of its own\n" % (c.proc.pid, c.root))
        # The first one's port, files and registers are untouched and it answers.
        self.assertEqual(os.readlink(c.path("dev", "ttySP0")), link)
        self.assertEqual(c.proc.poll(), None)
        self.assertEqual(int.from_bytes(c.client.read_reg(32768, 16), "little"), 4321)
        c.client.set_mode(2)
        self.assertTrue(wait_for(lambda: c.client.get_mode() == 2, 5))

        # kill -9: no clean-up runs, yet the kernel frees the folder.
        c.stop(signal.SIGKILL)
        c.start(port=True)
        self.assertEqual(c.client.get_mode(), 2)


    def test_a_second_controller_in_the_same_network_names_the_ports_it_lacks(self):
        machine = {"PLC_NETNS": "machine"}   # both on 127.0.0.1, as two runs on a workstation
        self.ctl.start(env=machine)
        other = Controller(prefix="plc-bb-lock2-")
        self.addCleanup(other.cleanup)
        other.start(env=machine)
        # A fresh controller listens on TCP 18501 only (SRTP and EtherNet/IP
        # are off until a configuration turns them on): the second one names it.
        line = ("Ethernet: the network side did not start: no socket for programming tool (TCP 18501) (are the "
                "ports taken by another controller in this network namespace? give each controller a namespace of "
                "its own); it stays off until the next start, so no service a configuration turns on (Modbus TCP "
                "502, the register HTTP server on 80, SRTP 18245, EtherNet/IP 44818) listens either\n")
        self.assertTrue(wait_for(lambda: line in other.console(), 10), other.console())
        self.assertNotIn("network side did not start", self.ctl.console())
        # The network side that gave up closed what it had opened: no port of
        # the second controller listens without ever answering.
        self.assertEqual(listening_ports(other.proc.pid), [])

    def test_a_network_side_that_gives_up_leaves_no_port_listening(self):
        """UDP 67 taken (as a start without root finds it): the network side
        gives up, and closes every port it had opened, so that none listens
        without ever answering."""
        bootp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(bootp.close)
        bootp.bind(("0.0.0.0", 67))
        c = self.ctl.start(env={"PLC_NETNS": "machine"})
        line = "Ethernet: the network side did not start: no socket for remote I/O (UDP 67)"
        self.assertTrue(wait_for(lambda: line in c.console(), 10), c.console())
        self.assertEqual(listening_ports(c.proc.pid), [])
        s = socket.socket()
        self.addCleanup(s.close)
        self.assertRaises(ConnectionRefusedError, s.connect, ("127.0.0.1", 18501))


class ClientProgress(unittest.TestCase):
    """A long transfer shows its progress on a terminal, and nothing of it
    goes to a pipe."""

    def setUp(self):
        self.ctl = Controller(prefix="plc-bb-prog-")
        self.addCleanup(self.ctl.cleanup)
        # The run command's pair: the controller's port and the client's end.
        self.socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s" % self.ctl.path("dev", "ttySP0"),
                                       "pty,raw,echo=0,link=%s" % self.ctl.path("port")])
        self.addCleanup(self.end_socat)
        self.assertTrue(wait_for(lambda: os.path.exists(self.ctl.path("port")), 5))
        self.ctl.start()

    def end_socat(self):
        self.socat.terminate()
        self.socat.wait()

    def test_download_progress_on_a_terminal_only(self):
        c = self.ctl
        blob = c.path("blob.bin")
        with open(blob, "wb") as f:
            f.write(bytes(range(256)) * 384)   # 98,304 bytes in 64-byte frames
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        p = subprocess.Popen([CLIENT, "-d", c.path("port"), "download", "0", blob], stdout=subprocess.PIPE,
                             stderr=slave, text=True)
        os.close(slave)
        seen = b""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            r, _, _ = select.select([master], [], [], 0.5)
            if r:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                seen += chunk
            elif p.poll() is not None:
                break
        out, _ = p.communicate(timeout=30)
        self.assertEqual(p.returncode, 0, seen)
        counts = [int(n) for n in re.findall(rb"\r(\d+) of 98304 bytes \(\d+%\)", seen)]
        self.assertGreaterEqual(len(counts), 1, seen)
        self.assertEqual(counts, sorted(counts))
        self.assertTrue(seen.endswith(b"\r\x1b[K"), seen[-40:])
        self.assertRegex(out, r"^98304 bytes in \d+\.\d\d s; controller in mode 0\n$")
        # On a pipe: the result line only.
        r = subprocess.run([CLIENT, "-d", c.path("port"), "download", "0", blob], capture_output=True, text=True,
                           timeout=60)
        self.assertEqual((r.returncode, r.stderr), (0, ""))


class ListingChecks(unittest.TestCase):
    """tools/plclist.py refuses what the controller could not use, naming
    the line; it accepts every reference type of the README's table."""

    def build(self, kind, text):
        d = tempfile.mkdtemp(prefix="plc-bb-lst-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "x.lst"), "w") as f:
            f.write(text)
        r = subprocess.run([LISTER, kind, os.path.join(d, "x.lst"), os.path.join(d, "x.bin")],
                           capture_output=True, text=True, timeout=30)
        data = None
        if os.path.exists(os.path.join(d, "x.bin")):
            with open(os.path.join(d, "x.bin"), "rb") as f:
                data = f.read()
        return r, data

    def test_errors_name_the_line(self):
        eth_head = "10.77.0.2\n255.255.255.0\n"
        modbus = "0x01000000 0x40000\n0 %d\n%%M2000\n0 0\n"
        cases = [
            ("ladder", "%I1 38\n9\n", "line 2: 38 (coil) is missing operand 1: 9 where a bit reference belongs"),
            ("ladder", "%I1\n38", "line 2: 38 (coil) is missing operand 1 (a bit reference): the listing ends"),
            ("ladder", "%S5 201 %M1 30000\n9\n",
             "line 1: 201 (up counter) is missing operand 2: 30000 where a register reference belongs"),
            ("ladder", "%I1 38 %Q1\n; no end\n", "line 2: the program has no end word: write 9 as its last word"),
            ("ladder", "9\n%I1 38 %Q1\n", "line 2: words after the end word 9 (line 1): end the program last"),
            ("ladder", "%I1 38 %Q2049\n9\n", "line 1: %Q2049 is past the end of %Q (%Q1 .. %Q2048)"),
            ("ladder", "%R50241\n9\n", "line 1: %R50241 is past the end of %R (%R1 .. %R50240)"),
            ("ladder", "\n%ET1 38 %Q1\n9\n",
             "line 2: %ET1 is bit address 0x10008000, which does not fit a 16-bit word"),
            ("ladder", "%K0\n9\n", "line 1: register numbers start at 1: %K0"),
            ("ethernet", eth_head + modbus % 70000 + "0\n", "line 4: port 70000 is over 65535"),
            ("ethernet", eth_head + modbus % 502, "line 6: the block has no end word: write 0 where the next "
             "record tag would be"),
            ("ethernet", eth_head + "0x01000000 0x40000\n0 502\n%M2000\n",
             "line 5: the record of tag 0x01000000 (line 3) has no end: write two words 0 after it"),
            ("ethernet", eth_head + "%AIG33\n0 0\n0\n", "line 3: %AIG33 is past the end of %AIG (%AIG1 .. %AIG32)"),
            ("table", "%I1 38 %Q1\n9\n", "line 1: this is a ladder listing, not a table (it has no u8/u16/u32, "
             "label, text, zeros or file field): use tools/plclist.py ladder"),
            ("table", eth_head + modbus % 502 + "0\n", "line 1: this is an Ethernet listing, not a table (it has no "
             "u8/u16/u32, label, text, zeros or file field): use tools/plclist.py ethernet"),
        ]
        for kind, text, line in cases:
            r, data = self.build(kind, text)
            self.assertEqual((r.returncode, r.stderr, data), (1, "plclist: %s\n" % line, None), text)

    def test_every_reference_type_of_the_readme(self):
        # Bit addresses worked out from the README's table.
        refs = [("%IG1", 1024), ("%IG256", 1279), ("%QG2", 1281), ("%S5", 1540), ("%K1", 1792),
                ("%K256", 2047), ("%AIG2", 2064), ("%AQG32", 3056), ("%SR5", 3136), ("%F128", 8176),
                ("%I1", 8192), ("%Q1", 10240), ("%T2048", 14335), ("%M1", 14336), ("%AI1", 16384),
                ("%AQ2", 24592), ("%R50240", 836592), ("%ET1", 0x10008000), ("%EM16384", 0x1001FFFF),
                ("%ESR2", 0x10030010)]
        text = "10.0.0.1 255.0.0.0\n0x20000000 " + " ".join(r for r, _ in refs) + "\n0 0\n0\n"
        r, data = self.build("ethernet", text)
        self.assertEqual(r.returncode, 0, r.stderr)
        # slots 0 and 1 empty, id 0xFA00, slot length, block length, address, mask, tag, then the references
        words = struct.unpack_from("<%dI" % len(refs), data, 8 + 4 * 4)
        self.assertEqual(list(words), [v for _, v in refs])
        # Bit and word references of 16 bits stand in a ladder program too.
        r, data = self.build("ladder", "%K1 38 %QG1\n%S5 201 %M1 %AIG1 %F1\n9\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(data[:18], struct.pack("<9H", 1792, 38, 1280, 1540, 201, 14336, 2048, 6144, 9))


class Walkthroughs(Checkout):
    """The README's walkthroughs of "First steps", in the README's order, on
    one data folder that starts fresh: every line as written (the
    namespace's name aside), each output the README shows ("prints X"),
    every download stored, and one mail, SMS and counter as shown although
    the registers are kept from one walkthrough to the next."""
    ENV = {"PLC_NETNS": "machine"}   # the README reader's own network: 127.0.0.1
    NETNS = "h58walk"                # the README's "plc" is the reader's; a test never takes it

    def lines(self, title):
        """(command, what the README says it prints or None) of a section."""
        out = []
        for ln in readme_code(title):
            cmd, _, comment = ln.partition(" #")
            m = re.search(r"prints (.+)$", comment)
            out.append((cmd.strip(), m.group(1).strip() if m else None))
        return out

    def typed(self, line, printed=None):
        """A line of the second terminal: a download must be stored, a line
        the README shows an output for prints it (polled: values settle)."""
        if printed is not None:
            seen = []
            ok = wait_for(lambda: seen.append(self.sh(line).stdout) or seen[-1] == printed + "\n", 10)
            self.assertTrue(ok, "%s: %r" % (line, seen[-1:]))
            return seen[-1]
        r = self.sh(line)
        if " download " in line:
            self.assertRegex(r.stdout, r"^\d+ bytes in \d+\.\d\d s; controller in mode 0\n$", line)
            self.assertEqual(r.stderr, "", line)
        return r.stdout

    def background(self, line, out):
        """A README line of another terminal, in the background, its output in a file."""
        f = open(os.path.join(self.work, out), "w+")
        self.addCleanup(f.close)
        p = subprocess.Popen(line.split(), cwd=self.work, stdout=f, stderr=subprocess.STDOUT,
                             start_new_session=True)
        self.procs.append(p)
        return f.name

    def test_every_walkthrough_in_readme_order(self):
        for name in ("tests",):
            os.symlink(os.path.join(SOURCE, name), os.path.join(self.work, name))
        self.start("./tools/setup.sh run")
        console = os.path.join(self.work, "console")
        # Said once, though the web server starts twice at a first start.
        self.assertTrue(wait_for(lambda: "server.pem" in text_of(console), 10), text_of(console))
        self.assertEqual(text_of(console).count("cannot open"), 1, text_of(console))

        lines = self.lines("A first ladder program")
        self.assertEqual(len(lines), 8)
        built = os.path.join(self.work, "first_program.bin")
        self.typed(lines[0][0].replace("examples/first_program.bin", "first_program.bin"), lines[0][1])
        with open(built, "rb") as f, open(os.path.join(SOURCE, "examples", "first_program.bin"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        for line, printed in lines[1:4]:
            self.typed(line, printed)
        counter = lines[4][0]
        first = self.value(counter)
        self.poll(counter, lambda v: v >= first + 2)       # one a second
        for line, printed in lines[5:7]:                   # %I1 := 1, %Q1 follows
            self.typed(line, printed)
        self.poll(lines[7][0], lambda v: v > 0)            # the scan time moves

        lines = self.lines("A first IEC application")
        self.assertEqual(len(lines), 7)
        for line, printed in lines[:2]:
            self.typed(line, printed)
        # Mode 0: the average scan time reads 0, the maximum keeps the last run's.
        reg = "tools/plcclient.py -d data/sim/port read-reg "
        self.assertEqual(self.value(reg + "%SR6"), 0)
        self.assertGreater(self.value(reg + "%SR8"), 0)
        for line, printed in lines[2:6]:
            self.typed(line, printed)
        cycles = self.value(lines[6][0])
        self.poll(lines[6][0], lambda v: v > cycles)
        self.assertIn("Ready - Press CTRL+C to exit.", text_of(console))

        # Ethernet and Modbus: the controller again, in a namespace of its own.
        lines = [(re.sub(r"\bplc\b", self.NETNS, ln), p) for ln, p in self.lines("Ethernet and Modbus TCP")]
        self.assertEqual(len(lines), 12)
        self.assertEqual(lines[0][0], "ip netns add " + self.NETNS)
        subprocess.run(["ip", "netns", "del", self.NETNS], stderr=subprocess.DEVNULL)
        self.addCleanup(subprocess.run, ["ip", "netns", "del", self.NETNS], stderr=subprocess.DEVNULL)
        self.ctrl_c()
        for line, _ in lines[:5]:
            self.sh(line)
        self.assertEqual(lines[5][0], "ip netns exec %s env PLC_NETNS=own ./tools/setup.sh run" % self.NETNS)
        self.start_detached(lines[5][0])
        for line, printed in lines[6:11]:
            self.typed(line, printed)
        got = []

        def read():
            r = self.sh(lines[11][0], check=False)
            m = re.search(r"^\[3000\]:\s+(\d+)", r.stdout, re.M)
            got.append(r.stdout + r.stderr)
            return m is not None and int(m.group(1)) >= 1
        self.assertTrue(wait_for(read, 15), got[-1:])
        self.assertIn("eth0 configured: PLC_NETNS=own says this network namespace is the controller's own\n",
                      text_of(console))
        pid = int(text_of(os.path.join(self.root, "sim", "controller.lock")))
        os.kill(pid, signal.SIGINT)                        # Ctrl-C in its terminal
        self.assertTrue(wait_for(lambda: "Controller stopped" in text_of(console), 20), text_of(console))
        self.assertTrue(wait_for(lambda: not os.path.exists(os.path.join(self.root, "sim", "port")), 10))

        # The web page, on the machine's own network again.
        self.start("./tools/setup.sh run")
        lines = self.lines("A web page that reads and writes %R1")
        self.assertEqual(len(lines), 6)
        # Before the project arrives the server listens and answers 401.
        got = []

        def answer():
            try:
                urllib.request.urlopen("http://127.0.0.1/", timeout=2)
                got.append(200)
            except urllib.error.HTTPError as e:
                got.append(e.code)
            except OSError as e:
                got.append(str(e))
            return got[-1] == 401
        self.assertTrue(wait_for(answer, 20), got[-1:])
        for line, printed in lines:
            self.typed(line, printed)
        self.web_page()

        # MQTT, with the broker and a subscriber in further terminals.
        lines = self.lines("MQTT: a register out, a value in")
        self.assertEqual(len(lines), 13)
        self.assertEqual([ln for ln, _ in lines[:2]], ["mosquitto -c examples/mqtt/mosquitto.conf",
                                                       "mosquitto_sub -p 1884 -t plc/r1 -v"])
        self.background(lines[0][0], "broker.out")
        self.assertTrue(wait_for(lambda: listening(1884), 20))
        sub = self.background(lines[1][0], "sub.out")
        for line, printed in lines[2:11]:
            self.typed(line, printed)
        seen = []

        def counting():
            seen[:] = [int(m) for m in re.findall(r"^plc/r1 (\d+)$", text_of(sub), re.M)]
            return len(seen) >= 3
        self.assertTrue(wait_for(counting, 20), seen)
        # "plc/r1 1", "plc/r1 2", ... once a second, after "plc/r1 0" when connected before the first count
        self.assertIn(seen[:3], ([0, 1, 2], [1, 2, 3]))
        self.sh(lines[11][0])                               # mosquitto_pub ... -m 4321
        self.typed(*lines[12])
        self.assertEqual(self.value("tools/plcclient.py -d data/sim/port read-reg 33232"), 11)  # %R30

        # E-mail from a ladder trigger: one mail, with the count the README shows.
        lines = self.lines("E-mail from a ladder trigger")
        self.assertEqual(len(lines), 12)
        self.assertEqual(lines[0][0], "/usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:2525")
        out = self.background(lines[0][0], "smtp.out")
        self.assertTrue(wait_for(lambda: listening(2525), 20))
        for line, printed in lines[1:]:
            self.typed(line, printed)
        self.assertTrue(wait_for(lambda: "END MESSAGE" in text_of(out), 20), text_of(out))
        mail = text_of(out)
        for want in ("From: plc@plc.example\n", "To: operator@plc.example\n", "Subject: Counter report\n",
                     "\nThe counter is at 01234 seconds.\n"):
            self.assertIn(want, mail)
        reg = "tools/plcclient.py -d data/sim/port read-reg "
        self.assertTrue(wait_for(lambda: self.value(reg + "14345 1") == 0, 10))   # the trigger cleared
        self.assertEqual(self.value(reg + "33072 32"), 0)                           # %R20-%R21: sent
        self.assertFalse(wait_for(lambda: text_of(out).count("END MESSAGE") > 1, 2))

        # Modem and SMS: the controller stopped, the modem attached, started again.
        lines = self.lines("Modem and SMS")
        self.assertEqual(len(lines), 11)
        self.assertEqual([ln for ln, _ in lines[:3]], ["mkdir -p data/dev",
                                                       "/usr/bin/python3 tests/blackbox/modemsim.py data/dev/ttySP2",
                                                       "./tools/setup.sh run"])
        self.ctrl_c()
        self.sh(lines[0][0])
        modem = self.background(lines[1][0], "modem.out")
        self.assertTrue(wait_for(lambda: "modem on data/dev/ttySP2" in text_of(modem), 10), text_of(modem))
        self.start(lines[2][0])
        for line, printed in lines[3:]:
            self.typed(line, printed)
        self.assertTrue(wait_for(lambda: "SMS to" in text_of(modem), 60), text_of(modem))
        m = re.fullmatch(r"modem on data/dev/ttySP2\nSMS to \+15550100: Counter at 000(\d\d)\n", text_of(modem))
        self.assertTrue(m, text_of(modem))
        self.assertTrue(5 <= int(m.group(1)) <= 30, text_of(modem))      # the modem's start: "10 to 20 s"
        self.assertNotIn("Modem port /dev/ttySP2 absent", text_of(console))

    def web_page(self):
        """Headless Chromium logs in, reads %R1 twice and sees it change,
        follows it, and writes it."""
        from test_webhmi import chromium
        self.ctl = self                      # chromium() keeps its profile under the test's root
        self.path = lambda *p: os.path.join(self.work, *p)
        driver = chromium(self)
        driver.set_window_size(800, 600)
        deadline = time.monotonic() + 20
        while True:   # the server starts at the marker: until the page is there
            driver.get("http://user:first-hour@127.0.0.1/")
            if driver.title == "%R1" or time.monotonic() > deadline:
                break
            time.sleep(0.5)
        self.assertEqual(driver.title, "%R1", driver.page_source[:300])

        def text(ident):
            return driver.find_element("id", ident).text

        def number(ident):
            return int(text(ident)) if re.fullmatch(r"-?\d+", text(ident)) else None

        self.assertTrue(wait_for(lambda: number("live") is not None, 15), (text("live"), text("status")))
        first_live = number("live")
        self.assertTrue(wait_for(lambda: number("live") not in (None, first_live), 10), text("live"))
        self.assertTrue(wait_for(lambda: driver.find_element("id", "readbtn").is_enabled(), 5))
        driver.find_element("id", "readbtn").click()
        self.assertTrue(wait_for(lambda: number("read") is not None, 5), text("status"))
        first = number("read")
        seen = []

        def read_again():
            driver.find_element("id", "readbtn").click()
            time.sleep(0.2)   # the answer comes back asynchronously
            seen.append(number("read"))
            return seen[-1] not in (None, first)
        self.assertTrue(wait_for(read_again, 10), (first, seen[-3:], text("status")))
        self.assertEqual(text("status"), "")

        field = driver.find_element("id", "value")
        field.clear()
        field.send_keys("20000")
        driver.find_element("id", "writebtn").click()
        self.assertTrue(wait_for(lambda: text("wrote") == "wrote 20000", 5), text("status"))
        got = []

        def written():
            got.append(self.value("tools/plcclient.py -d data/sim/port read-reg 32768"))
            return 20000 <= got[-1] < 20030   # the counter counts on from the value written
        self.assertTrue(wait_for(written, 5), got[-1:])
        self.assertTrue(wait_for(lambda: (number("live") or 0) >= 20000, 10), text("live"))


class RunCommand(Checkout):
    """`./tools/setup.sh run` builds the controller and the program writer
    of the first steps, nothing else, before it prints the client line."""

    def test_run_builds_only_what_it_runs(self):
        tools = os.path.join(self.work, "bin")
        os.makedirs(tools)
        calls = os.path.join(self.work, "ninja.calls")
        with open(os.path.join(tools, "ninja"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >> %s\nexec /usr/bin/ninja "$@"\n' % calls)
        os.chmod(os.path.join(tools, "ninja"), 0o755)
        self.ENV = {"PATH": tools + ":" + os.environ["PATH"]}
        self.start("./tools/setup.sh run")
        self.assertEqual(text_of(calls), "-C %s/build controller iec_program_writer\n" % self.work)
        console = text_of(os.path.join(self.work, "console"))
        self.assertRegex(console, r"\nProgramming port: tools/plcclient.py -d \S+/sim/port get-mode\n")

        # On a fresh clone those two compile no unit test, benchmark or fuzz target.
        fresh = os.path.join(self.work, "fresh")
        subprocess.run(["cmake", "-S", SOURCE, "-B", fresh, "-G", "Ninja"], check=True, capture_output=True,
                       timeout=300)

        def commands(*targets):
            r = subprocess.run(["/usr/bin/ninja", "-C", fresh, "-t", "commands"] + list(targets), check=True,
                               capture_output=True, text=True, timeout=120)
            return r.stdout.splitlines()
        run, everything = commands("controller", "iec_program_writer"), commands()
        self.assertLess(len(run), len(everything))
        compiled = re.compile(r" -c \S*/(bench|fuzz|tests/\w+/test_)")
        self.assertEqual([c for c in run if compiled.search(c)], [])
        self.assertTrue(any(compiled.search(c) for c in everything))

    def test_a_second_run_leaves_the_first_alone(self):
        self.start("./tools/setup.sh run")
        pid = int(text_of(os.path.join(self.root, "sim", "controller.lock")))
        links = [os.readlink(os.path.join(self.root, *p)) for p in (("dev", "ttySP0"), ("sim", "port"))]
        r = self.sh("./tools/setup.sh run", check=False)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.splitlines()[-1], "Another controller (process %d) runs on the data folder %s: "
                         "stop it first, or give this one a PLC_ROOT of its own" % (pid, os.path.join(self.work, "data")))
        self.assertEqual([os.readlink(os.path.join(self.root, *p)) for p in (("dev", "ttySP0"), ("sim", "port"))],
                         links)
        self.assertEqual(self.value("tools/plcclient.py -d data/sim/port get-mode"), 0)
        # The README's stop: the controller that holds the lock, and nothing
        # once none does; the lock file then names no process.
        r = self.sh("./tools/setup.sh stop")
        self.assertEqual(r.stdout, "Controller (process %d) stopped\n" % pid)
        self.assertEqual(self.procs[0].wait(timeout=30), 0)
        self.assertEqual(text_of(os.path.join(self.root, "sim", "controller.lock")), "")
        r = self.sh("./tools/setup.sh stop", check=False)
        self.assertEqual((r.returncode, r.stderr), (1, "No controller runs on the data folder %s\n"
                                                    % os.path.join(self.work, "data")))


if __name__ == "__main__":
    unittest.main()
