#!/usr/bin/env python3
"""Boots the probe under other kernels and prints what each one answers.

Each kernel runs in a small QEMU virtual machine whose initramfs holds
only the project's own static programs: an init, a /bin/true and the
probes.  The init runs every probe that fits the guest, hands each one's
standard output, standard error and exit status back over the serial
console, and powers the machine off.  The same static probes run on this
host too, and each cell of the table says whether the guest's answer is
the host's.

By default the kernels are Debian's genuine i386 kernel (linux-image-686)
and its amd64 kernel (linux-image-amd64), resolved through apt to their
current packages and fetched with apt-get download into the build
folder; nothing is installed into /boot.  --kernel adds any bzImage.

Exit status: 0 when every cell ran; with --check, 0 only when every cell
is Linux's refusal, the same as on this host; 1 otherwise; 77 when QEMU is
missing outside CI (a reason is printed).
"""

import argparse
import concurrent.futures
import ctypes
import glob
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import time

REFUSAL = b"Ptrace error in thread for PTRACE_PEEKUSER: No such process\n"
SKIP = 77

DEBIAN_KERNELS = [("linux-image-686", "i386"), ("linux-image-amd64", "amd64")]
QEMU = {"i386": "qemu-system-i386", "x86_64": "qemu-system-x86_64"}
# The probe flavours each guest architecture can run.
FLAVOURS = {"i386": ["i386"], "x86_64": ["i386", "native"]}
GUEST_PROBE = {"i386": "vm-probe-i386", "native": "vm-probe-x86_64"}

RECORD = re.compile(
    r"PEEKUSER-RESULT (\S+) (\S+) (\S+) ([0-9a-f]+|-) ([0-9a-f]+|-) END")


def fail(message):
    print(f"vm-matrix: {message}", file=sys.stderr)
    sys.exit(1)


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


# --- kernels -------------------------------------------------------------

def bzimage_info(path):
    """The architecture and version a bzImage's setup header gives."""
    with open(path, "rb") as f:
        head = f.read(0x8000)
    if len(head) < 0x240 or head[0x202:0x206] != b"HdrS":
        fail(f"{path} is not a bzImage (no setup header)")
    protocol, = struct.unpack_from("<H", head, 0x206)
    version_at, = struct.unpack_from("<H", head, 0x20E)
    xloadflags, = struct.unpack_from("<H", head, 0x236)
    arch = "x86_64" if protocol >= 0x20C and xloadflags & 1 else "i386"
    version = "unknown"
    if version_at:
        raw = head[version_at + 0x200:version_at + 0x200 + 256]
        version = raw.split(b"\0")[0].split(b" ")[0].decode(errors="replace")
    return arch, version


def debian_kernel(meta, arch, cache):
    """Fetches the kernel that a Debian metapackage currently names."""
    if arch != "amd64":
        foreign = subprocess.run(["dpkg", "--print-foreign-architectures"],
                                 capture_output=True, text=True).stdout.split()
        if arch not in foreign:
            if os.geteuid() != 0:
                fail(f"apt does not know {arch} packages; run:\n"
                     f"  sudo dpkg --add-architecture {arch} && sudo apt-get update")
            run(["dpkg", "--add-architecture", arch])
            run(["apt-get", "update", "-qq"])
    # A package list that is missing or old names no package, or one the
    # archive no longer has: then the lists are brought up to date once.
    deb = fetch_current(meta, arch, cache)
    if deb is None and os.geteuid() == 0:
        run(["apt-get", "update", "-qq"])
        deb = fetch_current(meta, arch, cache)
    if deb is None:
        fail(f"apt cannot fetch the package that {meta}:{arch} names "
             "(run apt-get update)")
    package = os.path.basename(deb).split("_")[0]
    image = os.path.join(cache, f"vmlinuz-{package.removeprefix('linux-image-')}")
    if not os.path.exists(image):
        unpack_vmlinuz(deb, image)
    return image


def fetch_current(meta, arch, cache):
    """The cached or downloaded .deb of the kernel META names, or None."""
    deps = subprocess.run(["apt-cache", "depends", f"{meta}:{arch}"],
                          capture_output=True, text=True).stdout
    found = re.search(r"Depends: (linux-image-[^\s:]+)", deps)
    if not found:
        return None
    package = found.group(1)
    pattern = os.path.join(cache, f"{package}_*_{arch}.deb")
    if not glob.glob(pattern):
        subprocess.run(["apt-get", "download", "-qq", f"{package}:{arch}"],
                       cwd=cache, stderr=subprocess.DEVNULL)
    debs = glob.glob(pattern)
    return debs[0] if debs else None


def unpack_vmlinuz(deb, image):
    # The whole archive is read, so that dpkg-deb ends of its own accord.
    with subprocess.Popen(["dpkg-deb", "--fsys-tarfile", deb],
                          stdout=subprocess.PIPE) as dpkg:
        with tarfile.open(fileobj=dpkg.stdout, mode="r|") as tar:
            for member in tar:
                if re.fullmatch(r"\./boot/vmlinuz-.*", member.name):
                    with open(image + ".part", "wb") as out:
                        shutil.copyfileobj(tar.extractfile(member), out)
    if dpkg.returncode != 0 or not os.path.exists(image + ".part"):
        fail(f"cannot unpack /boot/vmlinuz-* from {deb}")
    os.replace(image + ".part", image)


# --- guests --------------------------------------------------------------

def newc(entries):
    """An initramfs (cpio newc archive) of (path, mode, data) entries."""
    out = bytearray()

    def add(ino, name, mode, data):
        name_bytes = name.encode() + b"\0"
        fields = [ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0,
                  len(name_bytes), 0]
        out.extend(b"070701" + b"".join(b"%08x" % f for f in fields))
        out.extend(name_bytes)
        out.extend(b"\0" * (-len(out) % 4))
        out.extend(data)
        out.extend(b"\0" * (-len(out) % 4))

    for ino, (name, mode, data) in enumerate(entries, start=1):
        add(ino, name, mode, data)
    add(0, "TRAILER!!!", 0, b"")
    return bytes(out)


def guest_image(arch, guests, work):
    def program(name):
        with open(os.path.join(guests, name), "rb") as f:
            return f.read()

    entries = [("dev", 0o40755, b""), ("bin", 0o40755, b""),
               ("probes", 0o40755, b""),
               ("init", 0o100755, program(f"vm-init-{arch}")),
               ("bin/true", 0o100755, program(f"vm-true-{arch}"))]
    for flavour in FLAVOURS[arch]:
        entries.append((f"probes/{flavour}", 0o100755,
                        program(GUEST_PROBE[flavour])))
    path = os.path.join(work, f"guest-{arch}.cpio")
    with open(path, "wb") as f:
        f.write(newc(entries))
    return path


def boot(kernel, arch, initramfs, log, timeout, kvm):
    """Boots one guest; returns its records by flavour, or an error."""
    command = [QEMU[arch], "-nodefaults", "-no-user-config", "-display", "none",
               "-no-reboot", "-m", "256", "-kernel", kernel, "-initrd", initramfs,
               "-append", "console=ttyS0 quiet panic=-1",
               "-serial", f"file:{log}"]
    command += ["-accel", "kvm", "-cpu", "host"] if kvm else ["-accel", "tcg"]
    try:
        subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, check=True)
    except subprocess.TimeoutExpired:
        return None, f"no answer within {timeout} s (see {log})"
    except subprocess.CalledProcessError as e:
        return None, f"QEMU failed: {e.stderr.decode(errors='replace').strip()}"
    with open(log, "rb") as f:
        console = f.read().decode(errors="replace").replace("\r", "")
    if "PEEKUSER-DONE" not in console:
        return None, f"the guest did not finish (see {log})"
    records = {}
    for flavour, status, children, out, err in RECORD.findall(console):
        records[flavour] = {
            "status": status, "children": children,
            "stdout": b"" if out == "-" else bytes.fromhex(out),
            "stderr": b"" if err == "-" else bytes.fromhex(err)}
    return records, None


# --- the host ------------------------------------------------------------

def reap_orphans():
    fates = []
    while True:
        try:
            _, status = os.waitpid(-1, 0x40000000)  # __WALL
        except ChildProcessError:
            return fates
        fates.append(fate(status))


def fate(status):
    if os.WIFEXITED(status):
        return f"exit:{os.WEXITSTATUS(status)}"
    if os.WIFSIGNALED(status):
        return f"signal:{os.WTERMSIG(status)}"
    return f"status:{status}"


def host_answer(probe):
    done = subprocess.run([probe], stdin=subprocess.DEVNULL,
                          capture_output=True)
    status = (f"exit:{done.returncode}" if done.returncode >= 0
              else f"signal:{-done.returncode}")
    children = ",".join(reap_orphans()) or "-"
    return {"status": status, "children": children,
            "stdout": done.stdout, "stderr": done.stderr}


# --- the table -----------------------------------------------------------

def shown(data):
    text = data.decode(errors="replace")
    if text.endswith("\n"):
        text = text[:-1]
    return text.replace("\n", "\\n") or "-"


def same(a, b):
    return all(a[k] == b[k] for k in ("status", "stdout", "stderr"))


def main():
    parser = argparse.ArgumentParser(
        description="Run the probe under other kernels in virtual machines.")
    parser.add_argument("--guests", required=True,
                        help="folder with the static guest programs")
    parser.add_argument("--kernel", action="append", default=[],
                        metavar="[ARCH=]PATH",
                        help="add a bzImage; ARCH (i386 or x86_64) is read "
                             "from its header when not given")
    parser.add_argument("--no-debian", action="store_true",
                        help="leave out Debian's i386 and amd64 kernels")
    parser.add_argument("--kvm", action="store_true",
                        help="try KVM instead of software emulation")
    parser.add_argument("--timeout", type=int, default=100,
                        help="seconds a guest may take (default 100)")
    parser.add_argument("--check", action="store_true",
                        help="fail unless every cell is Linux's refusal, "
                             "the same as on this host")
    opts = parser.parse_args()

    started = time.monotonic()
    missing = [q for q in QEMU.values() if shutil.which(q) is None]
    if missing:
        reason = (f"{' and '.join(missing)} missing: "
                  "install Debian's qemu-system-x86")
        if os.environ.get("CI"):
            fail(reason)
        print(f"vm-matrix: skipped: {reason}")
        return SKIP

    guests = os.path.abspath(opts.guests)
    work = os.path.join(guests, "matrix")
    cache = os.path.join(work, "kernels")
    os.makedirs(cache, exist_ok=True)

    kernels = []  # (where it came from, [ARCH=]PATH)
    if not opts.no_debian:
        for meta, arch in DEBIAN_KERNELS:
            kernels.append((meta, debian_kernel(meta, arch, cache)))
    for given in opts.kernel:
        kernels.append(("--kernel", given))
    rows = []
    for source, spec in kernels:
        arch, _, path = spec.rpartition("=") if re.match(
            r"(i386|x86_64)=", spec) else ("", "", spec)
        if not os.path.isfile(path):
            fail(f"no kernel at {path}")
        found_arch, version = bzimage_info(path)
        rows.append({"source": source, "path": path, "arch": arch or found_arch,
                     "version": version})

    images = {arch: guest_image(arch, guests, work)
              for arch in {row["arch"] for row in rows}}
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(rows) or 1) as pool:
        futures = [pool.submit(boot, row["path"], row["arch"],
                               images[row["arch"]],
                               os.path.join(work, f"console-{n}.log"),
                               opts.timeout, opts.kvm)
                   for n, row in enumerate(rows)]
        for row, future in zip(rows, futures):
            row["records"], row["error"] = future.result()

    # The host is a subreaper while it runs the probes, so their orphans
    # are reaped here rather than left to init.
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    host = {flavour: host_answer(os.path.join(guests, probe))
            for flavour, probe in GUEST_PROBE.items()}

    table = [("kernel", "arch", "from", "probe", "status", "stdout", "stderr",
              "child", "host")]
    for flavour, answer in host.items():
        table.append((os.uname().release, os.uname().machine, "this host", flavour,
                      answer["status"], shown(answer["stdout"]),
                      shown(answer["stderr"]), answer["children"], "-"))
    good = True
    for row in rows:
        for flavour in ["i386", "native"]:
            label = (row["version"], row["arch"], row["source"], flavour)
            if flavour not in FLAVOURS[row["arch"]]:
                table.append(label + ("-", "-", "-", "-", "n/a (i386 kernel)"))
                continue
            record = (row["records"] or {}).get(flavour)
            if record is None:
                table.append(label + ("-", "-", "-", "-",
                                      row["error"] or "no record"))
                good = False
                continue
            matches = same(record, host[flavour])
            refusal = (record["status"] == "exit:1" and not record["stdout"]
                       and record["stderr"] == REFUSAL)
            # A kernel that answers otherwise is what the matrix is for;
            # only --check makes that a failure.
            if opts.check and not (matches and refusal):
                good = False
            table.append(label + (record["status"], shown(record["stdout"]),
                                  shown(record["stderr"]), record["children"],
                                  "same" if matches else "DIFFERS"))

    widths = [max(len(line[i]) for line in table) for i in range(len(table[0]))]
    for line in table:
        print("  ".join(cell.ljust(w) for cell, w in zip(line, widths)).rstrip())
    print(f"matrix: {len(rows)} kernels in {time.monotonic() - started:.1f} s "
          f"({'KVM' if opts.kvm else 'software emulation'})")
    for row in rows:
        print(f"  {row['version']} ({row['arch']}, {row['source']}): {row['path']}")
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
