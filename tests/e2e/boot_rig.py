"""Emulator rig for the end-to-end boots (python3 standard library only).

run_boot() starts qemu-system-arm for a bounded time, captures the first
serial port, parses the test kernel's report and notices a guest that
spins in a branch to itself at once (through QMP), instead of waiting out a
timeout. When the spinning loop is the boot image's halt_with_message
(recognised by comparing guest memory with the image's ELF) the result says
so, together with the address at which the image ran.

The test kernel reports in lines "ZK <group> key=value ..." between "ZK BEGIN"
and "ZK END status=N"; parse_report() turns them into a Report.
"""
import json
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field

QEMU = os.environ.get("ZARVO_QEMU", "qemu-system-arm")
BRANCH_TO_SELF = 0xEAFFFFFE           # A32 "b ." (always)
POLL_INTERVAL = 0.25                  # seconds between two looks at the guest's PC
END_GRACE = 3.0                       # seconds to wait for the exit after "ZK END"


# --------------------------------------------------------------------------
# The test kernel's report

_TOKEN = re.compile(r'([A-Za-z_][\w,.\-]*)=("(?:[^"\\]|\\.)*"|\S+)')


def _unquote(value):
    if not value.startswith('"'):
        return value
    return re.sub(r"\\x([0-9a-fA-F]{2})", lambda m: chr(int(m.group(1), 16)), value[1:-1])


@dataclass
class Report:
    """The parsed "ZK" lines: groups in order, each a list of key/value dicts."""
    groups: dict = field(default_factory=dict)
    begun: bool = False
    ended: bool = False

    @property
    def complete(self):
        return self.begun and self.ended

    def get(self, group, key, default=None):
        """Value of key in the last line of group (strings as printed)."""
        for line in reversed(self.groups.get(group, [])):
            if key in line:
                return line[key]
        return default

    def num(self, group, key, default=None):
        """A hexadecimal value as an int."""
        value = self.get(group, key)
        return default if value is None else int(value, 16)

    def lines(self, group):
        return self.groups.get(group, [])

    def chosen(self):
        """/chosen properties: name -> str (strings) or bytes."""
        out = {}
        for line in self.lines("chosen"):
            if "string" in line:
                out[line["name"]] = line["string"]
            else:
                out[line["name"]] = bytes.fromhex(line.get("bytes", ""))
        return out

    def memory(self):
        """[(base, size)] from the tree's memory nodes."""
        return [(int(l["base"], 16), int(l["size"], 16)) for l in self.lines("memory")]


def parse_report(text):
    report = Report()
    for raw in text.splitlines():
        line = raw.strip()
        if not line.startswith("ZK "):
            continue
        words = line.split(None, 2)
        group = words[1]
        if group == "BEGIN":
            report = Report(begun=True)
            continue
        rest = words[2] if len(words) > 2 else ""
        values = {k: _unquote(v) for k, v in _TOKEN.findall(rest)}
        if group == "END":
            report.ended = True
        if not values and rest:
            values = {"value": rest}
        report.groups.setdefault(group, []).append(values)
    return report


# --------------------------------------------------------------------------
# ELF symbols and bytes (32-bit little-endian only)

class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
            raise ValueError("%s: not a 32-bit little-endian ELF file" % path)
        shoff, = struct.unpack_from("<I", d, 0x20)
        shentsize, shnum = struct.unpack_from("<HH", d, 0x2E)
        self.sections = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize)
                         for i in range(shnum)]
        self.symbols = {}
        for sec in self.sections:
            if sec[1] != 2:                       # SHT_SYMTAB
                continue
            strtab = self.sections[sec[6]]
            for off in range(sec[4], sec[4] + sec[5], 16):
                name_off, value, size, info, _, _ = struct.unpack_from("<IIIBBH", d, off)
                if name_off == 0:
                    continue
                start = strtab[4] + name_off
                name = d[start:d.index(b"\0", start)].decode()
                self.symbols[name] = (value, size)

    def address(self, name):
        return self.symbols[name][0]

    def read(self, address, length):
        """Bytes at a link address, from the section that holds them."""
        for sec in self.sections:
            sh_type, addr, offset, size = sec[1], sec[3], sec[4], sec[5]
            if sh_type == 1 and addr <= address and address + length <= addr + size:
                return self.data[offset + address - addr:offset + address - addr + length]
        raise KeyError("no section holds 0x%x..0x%x" % (address, address + length))


# --------------------------------------------------------------------------
# QMP

def _connect(path, deadline, alive, what):
    """Connect to QEMU's unix socket at path, waiting while QEMU starts."""
    while time.monotonic() < deadline and alive():
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            time.sleep(0.02)
    raise RuntimeError("%s socket %s did not open" % (what, path))


class Qmp:
    def __init__(self, path, deadline, alive=lambda: True):
        self.sock = _connect(path, deadline, alive, "QMP")
        self.sock.settimeout(5.0)
        self.buffer = b""
        self._message()                          # greeting
        self.command("qmp_capabilities")

    def _message(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("QMP connection closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.sock.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = self._message()
            if "return" in reply:
                return reply["return"]
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (name, reply["error"]))

    def hmp(self, line):
        return self.command("human-monitor-command", **{"command-line": line})

    def registers(self):
        text = self.hmp("info registers")
        regs = {"R%02d" % int(m.group(1)): int(m.group(2), 16)
                for m in re.finditer(r"R(\d\d)=([0-9a-f]{8})", text)}
        psr = re.search(r"PSR=([0-9a-f]{8})", text)
        if psr:
            regs["PSR"] = int(psr.group(1), 16)
        return regs

    def read_words(self, address, count):
        """count words of guest memory at a virtual address of the current CPU."""
        text = self.hmp("x /%dwx 0x%x" % (count, address))
        words = []
        for line in text.splitlines():
            if ":" in line:
                words += [int(w, 16) for w in line.split(":", 1)[1].split()]
        return words[:count]

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass



# --------------------------------------------------------------------------
# gdbstub (remote serial protocol): breakpoints and registers

class Gdb:
    def __init__(self, path, deadline, alive=lambda: True):
        self.sock = _connect(path, deadline, alive, "gdb")
        self.sock.settimeout(10.0)
        self.buffer = b""

    def _send(self, payload):
        data = payload.encode()
        self.sock.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))
        while True:                               # wait for the acknowledgement
            if not self.buffer:
                self.buffer = self._recv()
            ack, self.buffer = self.buffer[:1], self.buffer[1:]
            if ack == b"+":
                return
            if ack == b"-":
                self.sock.sendall(b"$%s#%02x" % (data, sum(data) & 0xFF))

    def _recv(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("gdb connection closed")
        return chunk

    def packet(self, timeout=None):
        """The next packet's payload; None when none arrives within timeout."""
        self.sock.settimeout(timeout if timeout is not None else 10.0)
        try:
            while True:
                start = self.buffer.find(b"$")
                if start >= 0:
                    end = self.buffer.find(b"#", start)
                    if end >= 0 and len(self.buffer) >= end + 3:
                        payload = self.buffer[start + 1:end]
                        self.buffer = self.buffer[end + 3:]
                        self.sock.sendall(b"+")
                        return payload.decode("latin-1")
                self.buffer += self._recv()
        except (socket.timeout, BlockingIOError):
            return None
        finally:
            self.sock.settimeout(10.0)

    def request(self, payload):
        self._send(payload)
        return self.packet()

    def set_breakpoint(self, address):
        reply = self.request("Z0,%x,4" % address)
        if reply != "OK":
            raise RuntimeError("breakpoint at 0x%x: %r" % (address, reply))

    def remove_breakpoint(self, address):
        self.request("z0,%x,4" % address)

    def cont(self):
        self._send("c")

    def step(self):
        """One instruction; returns the stop reply."""
        self._send("s")
        return self.wait_stop()

    def set_watchpoint(self, address, length):
        """Stop before a write to [address, address + length)."""
        reply = self.request("Z2,%x,%x" % (address, length))
        if reply != "OK":
            raise RuntimeError("watchpoint at 0x%x: %r" % (address, reply))

    def remove_watchpoint(self, address, length):
        self.request("z2,%x,%x" % (address, length))

    def step_past_watchpoint(self, address, length):
        """At a watchpoint stop: let the write happen, then watch again (the
        stop comes before the write, so a plain continue would stop again)."""
        self.remove_watchpoint(address, length)
        self.step()
        self.set_watchpoint(address, length)

    def read_memory(self, address, length, chunk=1024):
        """length bytes of guest memory, asked for in packets of at most chunk."""
        data = b""
        while len(data) < length:
            size = min(chunk, length - len(data))
            data += bytes.fromhex(self.request("m%x,%x" % (address + len(data), size)))
        return data

    def read_string(self, address, limit=256):
        """A NUL-terminated string of guest memory (latin-1), at most limit bytes."""
        data = self.read_memory(address, limit)
        return data.split(b"\0", 1)[0].decode("latin-1")

    def write_memory(self, address, data):
        reply = self.request("M%x,%x:%s" % (address, len(data), data.hex()))
        if reply != "OK":
            raise RuntimeError("write at 0x%x: %r" % (address, reply))

    def read_raw_registers(self):
        return self.request("g")

    def write_raw_registers(self, text):
        reply = self.request("G" + text)
        if reply != "OK":
            raise RuntimeError("register write: %r" % reply)

    def write_register(self, number, value):
        """Set one of r0-r15 (through a write of the whole register set)."""
        raw = self.read_raw_registers()
        at = 8 * number
        self.write_raw_registers(raw[:at] + struct.pack("<I", value).hex() + raw[at + 8:])

    def wait_stop(self, timeout=30.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            reply = self.packet(timeout=max(0.01, deadline - time.monotonic()))
            if reply and reply[:1] in ("T", "S"):
                return reply
            if reply and reply[:1] in ("W", "X"):
                raise ConnectionError("guest ended")
        raise RuntimeError("the guest did not stop")

    def registers(self):
        """r0-r15 as R00..R15 and the CPSR as PSR."""
        raw = bytes.fromhex(self.request("g"))
        regs = {"R%02d" % i: v for i, v in enumerate(struct.unpack_from("<16I", raw))}
        if len(raw) >= 168:
            regs["PSR"], = struct.unpack_from("<I", raw, 164)
        return regs

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

# --------------------------------------------------------------------------
# Booting

@dataclass
class Halt:
    """A guest found spinning in a branch to itself."""
    pc: int
    registers: dict
    where: str = "branch-to-self"      # or "halt_with_message"
    image_base: int = None             # run address of the image's byte 0, if recognised

    def __str__(self):
        text = "%s at 0x%08x" % (self.where, self.pc)
        if self.image_base is not None:
            text += " (image at 0x%08x)" % self.image_base
        return text


@dataclass
class BootResult:
    command: list
    exit_code: int = None
    timed_out: bool = False
    serial: str = ""
    stderr: str = ""
    report: Report = None
    halt: Halt = None
    breaks: list = field(default_factory=list)   # registers at each breakpoint hit
    mismatches: list = field(default_factory=list)  # (field, expected, found) of expect=
    seconds: float = 0.0

    @property
    def ok(self):
        """A complete report, a clean exit, and every expected field as expected."""
        return (self.report is not None and self.report.complete and self.exit_code == 0
                and not self.halt and not self.timed_out and not self.mismatches)

    def describe(self):
        """A short account for assertion messages."""
        parts = ["exit=%s" % self.exit_code]
        parts += ["%s: expected %r, found %r" % m for m in self.mismatches]
        if self.timed_out:
            parts.append("TIMED OUT")
        if self.halt:
            parts.append("halted: %s" % self.halt)
        parts.append("%.1fs" % self.seconds)
        text = " ".join(parts) + "\ncommand: " + " ".join(self.command)
        text += "\nserial:\n" + self.serial[-3000:]
        if self.stderr.strip():
            text += "\nstderr:\n" + self.stderr[-2000:]
        return text


def _identify_halt(qmp, pc, registers, image_elf):
    """Is the loop at pc the image's halt_with_message, wherever the image runs?"""
    halt = Halt(pc=pc, registers=registers)
    if image_elf is None:
        return halt
    try:
        spin = image_elf.address("halt_spin")
        func, size = image_elf.symbols["halt_with_message"]
    except KeyError:
        return halt
    base = pc - spin
    start, end = min(func, spin), max(func + size, spin + 4)
    start &= ~3
    end = (end + 3) & ~3
    try:
        expected = image_elf.read(start, end - start)
        words = qmp.read_words(base + start, (end - start) // 4)
    except (KeyError, RuntimeError, OSError, ConnectionError, ValueError):
        return halt
    if struct.pack("<%dI" % len(words), *words) == expected:
        halt.where = "halt_with_message"
        halt.image_base = base
    return halt


def qemu_command(machine, cpu=None, memory=None, kernel=None, append=None, dtb=None,
                 loads=(), start=None, icount=False, extra=()):
    """The qemu-system-arm command line of one boot (without the QMP socket)."""
    cmd = [QEMU, "-M", machine, "-nodefaults", "-display", "none", "-serial", "stdio",
           "-semihosting", "-no-reboot"]
    if cpu:
        cmd += ["-cpu", cpu]
    if memory:
        cmd += ["-m", str(memory)]
    if kernel:
        cmd += ["-kernel", os.path.abspath(kernel)]
    if append is not None:
        cmd += ["-append", append]
    if dtb:
        cmd += ["-dtb", os.path.abspath(dtb)]
    for path, address in loads:
        cmd += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (os.path.abspath(path), address)]
    if start is not None:
        cmd += ["-device", "loader,addr=0x%x,cpu-num=0" % start]
    if icount:
        cmd += ["-icount", icount if isinstance(icount, str) else "shift=4,align=off,sleep=off"]
    return cmd + list(extra)


def run_boot(machine, cpu=None, memory=None, kernel=None, append=None, dtb=None, loads=(),
             start=None, image_elf=None, timeout=30.0, icount=False, watch=True, extra=(),
             breakpoints=(), on_break=None, expect=None, until=None):
    """Boot once and return a BootResult.

    kernel: file for -kernel (QEMU's own boot: RAM base + 0x10000, r1 and r2 set).
    loads: [(file, address)] placed as raw bytes; start: address at which CPU 0 starts.
    image_elf: ELF of the boot image (path or Elf) to recognise its halt loop;
      by default the ELF beside kernel (same path + ".elf") when it exists.
    watch: poll the guest's PC and stop at once when it spins.
    breakpoints: addresses at which the guest stops once each (through the
      gdbstub); the registers of every hit are kept in result.breaks, and
      on_break(gdb, regs, qmp), when given, may read the guest or set further
      breakpoints before the guest goes on.
    icount: True for "-icount shift=4,align=off,sleep=off" (the generic timer
      then counts guest instructions), or the -icount option text itself.
    expect: {"group.key": value} report fields to compare (ints against the
      hexadecimal numbers, strings as printed); differences go to
      result.mismatches.
    until: a serial text whose arrival ends the boot at once, for a guest
      that waits there instead of halting (firmware that found nothing to
      boot, say).
    """
    if image_elf is None and kernel and os.path.exists(kernel + ".elf"):
        image_elf = kernel + ".elf"
    if isinstance(image_elf, str):
        image_elf = Elf(image_elf)
    cmd = qemu_command(machine, cpu, memory, kernel, append, dtb, loads, start, icount, extra)
    workdir = tempfile.mkdtemp(prefix="zarvo-e2e-")
    qmp_path = os.path.join(workdir, "qmp.sock")
    gdb_path = os.path.join(workdir, "gdb.sock")
    full = cmd + ["-qmp", "unix:%s,server=on,wait=off" % qmp_path]
    if breakpoints:
        full += ["-S", "-gdb", "unix:%s,server=on,wait=off" % gdb_path]
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    result = BootResult(command=full)
    began = time.monotonic()
    deadline = began + timeout
    proc = subprocess.Popen(full, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, cwd=workdir)
    out, err = bytearray(), bytearray()
    qmp = gdb = None
    last_spin_pc = None
    ended_at = None
    try:
        if watch:
            try:
                qmp = Qmp(qmp_path, min(deadline, time.monotonic() + 10),
                          alive=lambda: proc.poll() is None)
            except (RuntimeError, OSError, ConnectionError):
                qmp = None          # QEMU died early; its exit code tells why
        if breakpoints:
            gdb = Gdb(gdb_path, time.monotonic() + 10, alive=lambda: proc.poll() is None)
            for address in breakpoints:
                gdb.set_breakpoint(address)
            gdb.cont()
        next_poll = time.monotonic() + POLL_INTERVAL
        streams = {proc.stdout.fileno(): out, proc.stderr.fileno(): err}
        while streams:
            now = time.monotonic()
            if now >= deadline:
                result.timed_out = True
                break
            if ended_at is not None and now - ended_at > END_GRACE:
                break
            wait = max(0.0, min(next_poll, deadline) - now)
            watched = list(streams)
            if gdb:
                watched.append(gdb.sock.fileno())
                if gdb.buffer:
                    wait = 0.0
            ready, _, _ = select.select(watched, [], [], wait)
            for fd in ready:
                if fd not in streams:
                    continue
                chunk = os.read(fd, 65536)
                if chunk:
                    streams[fd] += chunk
                else:
                    del streams[fd]
            if ended_at is None and re.search(rb"ZK END[^\n]*\n", bytes(out)):
                ended_at = time.monotonic()
            if until is not None and until.encode("latin-1") in out:
                break
            if gdb and not result.halt:
                try:
                    stop = gdb.packet(timeout=0)
                    if stop is not None and stop[:1] in ("T", "S"):
                        regs = gdb.registers()
                        result.breaks.append(regs)
                        gdb.remove_breakpoint(regs["R15"])
                        if on_break:
                            on_break(gdb, regs, qmp)
                        gdb.cont()
                    elif stop is not None and stop[:1] in ("W", "X"):
                        raise ConnectionError("guest ended")
                except (OSError, ConnectionError):
                    gdb.close()         # QEMU has gone; its exit code tells the rest
                    gdb = None
            if qmp and time.monotonic() >= next_poll and proc.poll() is None:
                next_poll = time.monotonic() + POLL_INTERVAL
                try:
                    regs = qmp.registers()
                    pc = regs.get("R15")
                    spinning = pc is not None and qmp.read_words(pc, 1) == [BRANCH_TO_SELF]
                except (RuntimeError, OSError, ConnectionError, ValueError):
                    spinning, pc = False, None
                if spinning and pc == last_spin_pc:
                    qmp.command("stop")
                    result.halt = _identify_halt(qmp, pc, regs, image_elf)
                    break
                last_spin_pc = pc if spinning else None
    finally:
        if proc.poll() is None:
            if qmp:
                try:
                    qmp.command("quit")
                except (RuntimeError, OSError, ConnectionError):
                    pass
            try:
                proc.wait(timeout=2)
            except subprocess.TimeoutExpired:
                proc.kill()
        if qmp:
            qmp.close()
        if gdb:
            gdb.close()
        rest_out, rest_err = proc.communicate()
        out += rest_out or b""
        err += rest_err or b""
        result.exit_code = proc.returncode
        shutil.rmtree(workdir, ignore_errors=True)
    result.seconds = time.monotonic() - began
    result.serial = out.decode("latin-1").replace("\r\n", "\n")
    result.stderr = err.decode("latin-1")
    result.report = parse_report(result.serial)
    for name, wanted in (expect or {}).items():
        group, key = name.split(".", 1)
        found = result.report.get(group, key)
        if isinstance(wanted, int) and found is not None:
            try:
                found = int(found, 16)
            except ValueError:
                pass
        if found != wanted:
            result.mismatches.append((name, wanted, found))
    return result


def run_boots(cases, jobs=None):
    """Run several boots in parallel: cases is a list of run_boot keyword dicts;
    the results come back in the same order."""
    jobs = jobs or max(1, min(len(cases), (os.cpu_count() or 2) // 2))
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        return list(pool.map(lambda kw: run_boot(**kw), cases))


# --------------------------------------------------------------------------
# The test loader (tests/e2e/loader): a stand-in boot loader

LOADER_MAGIC = b"ZTL1"
LOADER_FLAG_VECTORS = 0x1
LOADER_FLAG_USE_VBAR = 0x2
LOADER_FLAG_STRAY_HYP = 0x4
MODE_USR, MODE_SVC, MODE_HYP = 0x10, 0x13, 0x1A


def make_loader(loader_bin, out_path, image_address, r1, r2, mode=MODE_SVC,
                vectors=None, sctlr_set=0, stray_hyp=False):
    """Write a copy of the test loader that enters image_address in mode with
    r1 and r2. vectors: None (leave the exception vectors alone), "vbar" (its
    own table through VBAR) or an address where it builds the table.
    sctlr_set: SCTLR bits that the loader sets first, where a processor model
    resets SCTLR otherwise than the hardware (0: SCTLR left alone).
    stray_hyp: entered in HYP, leave stray values in the HYP configuration
    registers (UNKNOWN at reset on the processors, neutral in QEMU)."""
    with open(loader_bin, "rb") as f:
        data = bytearray(f.read())
    if data[4:8] != LOADER_MAGIC:
        raise ValueError("%s is not the test loader" % loader_bin)
    flags, table = 0, 0
    if vectors == "vbar":
        flags = LOADER_FLAG_VECTORS | LOADER_FLAG_USE_VBAR
    elif vectors is not None:
        flags, table = LOADER_FLAG_VECTORS, vectors
    if stray_hyp:
        flags |= LOADER_FLAG_STRAY_HYP
    struct.pack_into("<IIIIIII", data, 8, image_address, r1, r2, mode, flags, table, sctlr_set)
    with open(out_path, "wb") as f:
        f.write(data)
    return out_path
