#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: small valid and broken
examples of every input the fuzz targets read. Run it from anywhere after
changing it; the fuzz runs never add to these directories."""
import base64
import gzip
import io
import os
import tarfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
CORPUS = os.path.join(HERE, "corpus")

DIGEST = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
BEGIN = b"# --- varo begin ---"
END = b"# --- varo end ---"


def write(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def args_seeds():
    lines = {
        "check": ["-check"], "base-force": ["-base", "http://example.net/varo/", "-force"],
        "from-eq": ["--from=/tmp/varo-armv7.tar.gz", "-check=false"],
        "uninstall": ["-uninstall", "-check", "-force"], "stops": ["now", "-check"],
        "dashdash": ["--", "-check"], "bad-bool": ["-check=maybe"], "needs-arg": ["-base"],
        "bad-syntax": ["---x"], "help": ["-help"],
    }
    for name, args in lines.items():
        write("args", name, "\0".join(args))


def manifest_seeds():
    entry = '{"name": "varo-armv7.tar.gz", "size": 1024, "sha256": "%s"}' % DIGEST
    seeds = {
        "valid": '{"version": "1.4.2", "created": "2024-05-01", "files": [%s]}' % entry,
        "two-files": '{"version":"1.0","files":[%s,{"name":"x..y","size":0,"sha256":"%s"}]}'
        % (entry, DIGEST.upper()),
        "key-case": '{"Version": "2", "FILES": [{"Name": "a", "SIZE": 1, "Sha256": "%s"}]}' % DIGEST,
        "tail": '{"version": "1", "files": [%s]}\n{"version": "2"} garbage' % entry,
        "null": "null",
        "null-entry": '{"version": "1", "files": [null]}',
        "unknown-key": '{"version": "1", "files": [{"name": "a", "mode": 493}]}',
        "escapes": '{"version": "1\\u00e9\\n", "files": [{"name": "\\u0061\\"b", "size": 9223372036854775807, "sha256": "%s"}]}'
        % DIGEST,
        "bad-values": '{"version": "1", "files": [{"name": "a\\\\b", "size": -1.5e3, "sha256": 7}]}',
        "cut": '{"version": "1", "files": [{"name": "a", "si',
    }
    for name, text in seeds.items():
        write("manifest", name, text)


def signature_seeds():
    manifest = open(os.path.join(HERE, "data", "manifest.json"), "rb").read()
    sig = open(os.path.join(HERE, "data", "manifest.sig"), "rb").read().strip()
    write("signature", "genuine", sig + b"\n")
    write("signature", "crlf", sig + b"\r\n")
    write("signature", "two-lines", sig[:44] + b"\n" + sig[44:])
    write("signature", "no-padding", sig.rstrip(b"="))
    write("signature", "short", base64.b64encode(base64.b64decode(sig)[:63]))
    write("signature", "empty", b"")
    write("signature", "manifest", manifest)
    write("signature", "manifest-newline", manifest + b"\n")


def key_seeds():
    key = open(os.path.join(ROOT, "tests", "testdata", "release.pub"), "rb").read().strip()
    write("public_key", "test-key", key)
    write("public_key", "blank-around", b" \t" + key + b"\r\n\xc2\xa0")
    write("public_key", "short", base64.b64encode(base64.b64decode(key)[:31]))
    write("public_key", "not-base64", key[:20] + b"*" + key[21:])
    write("base64", "padded", b"YWJjZA==")
    write("base64", "lines", b"YWJj\r\nZGVm\nZw==")
    write("base64", "loose-bits", b"QR==")
    write("base64", "bad", b"YW=jZA==")


def autorun_seeds():
    cmd = b"mount -o remount,rw /online\n/online/varo/bin/varod &"
    block = BEGIN + b"\n" + cmd + b"\n" + END + b"\n"
    seeds = {
        "plain": b"#!/bin/sh\necho hello\n",
        "no-final-newline": b"#!/bin/sh\necho hello",
        "empty-with-command": b"\x00/online/varo/bin/varod &",
        "block-then-more": b"#!/bin/sh\n" + block + b"\n\nexit 0\n",
        "begin-only": b"#!/bin/sh\n" + BEGIN + b"\nold\n",
        "inline-begin": b"echo a " + BEGIN + b"\nx\n" + END + b" # trailing\r\nexit 0\n",
        "two-blocks": block + b"x\n" + block + b"\x00one line",
        "end-before-begin": END + b"\n" + block,
    }
    for name, data in seeds.items():
        write("autorun", name, data)


def version_seeds():
    pairs = {
        "numbers": "1.10.0\x001.9.9", "v-prefix": "v2.0\x001.99.99", "suffixes": "1.2.3-rc1\x001.2.3+build.7",
        "blanks": " v 1.2 \x001.2.0", "largest": "2147483647\x002147483648", "dev": "dev\x001",
        "zeros": "01.002\x001.1", "too-many": "1.2.3.4\x00V1.2", "unicode-space": "\u3000v1.2\u2028\x001-2",
    }
    for name, text in pairs.items():
        write("version", name, text)


def tar_bytes(build, fmt=tarfile.PAX_FORMAT):
    """A tar archive without the zero padding that rounds it up to a record."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=fmt) as t:
        build(t)
    data = buf.getvalue()
    end = len(data.rstrip(b"\0"))
    end = (end + 511) // 512 * 512
    return data[:end] + b"\0" * 1024


def add_file(t, name, data=b"", mode=0o644, kind=tarfile.REGTYPE, link=""):
    info = tarfile.TarInfo(name)
    info.size = len(data) if kind == tarfile.REGTYPE else 0
    info.mode = mode
    info.type = kind
    info.linkname = link
    info.mtime = 1700000000
    t.addfile(info, io.BytesIO(data) if kind == tarfile.REGTYPE else None)


def gz(data):
    return gzip.compress(data, mtime=0)


def unpack_seeds():
    def bundle(t):
        add_file(t, "./", kind=tarfile.DIRTYPE, mode=0o755)
        add_file(t, "./bin/", kind=tarfile.DIRTYPE, mode=0o700)
        add_file(t, "./bin/varod", b"#!/bin/sh\necho varod\n", mode=0o4755)
        add_file(t, "./share/readme", b"hello\n", mode=0)

    def climbing(t):
        add_file(t, "../../etc/x", b"x")
        add_file(t, "/etc/y", b"y")
        add_file(t, "a\\b\\c", b"c")
        add_file(t, "..", b"")

    def long_names(t):
        add_file(t, "d/" + "n" * 150, b"pax")

    def gnu_long(t):
        add_file(t, "g/" + "m" * 120, b"gnu")

    def links(t):
        add_file(t, "file", b"f")
        add_file(t, "hard", kind=tarfile.LNKTYPE, link="file")

    def symlink(t):
        add_file(t, "sym", kind=tarfile.SYMTYPE, link="/etc/passwd")

    def fifo(t):
        add_file(t, "fifo", kind=tarfile.FIFOTYPE)

    def v7(t):
        add_file(t, "old/", kind=tarfile.DIRTYPE)
        add_file(t, "old/file", b"v7 content")

    raw = {
        "bundle.tar": tar_bytes(bundle),
        "climbing.tar": tar_bytes(climbing, tarfile.GNU_FORMAT),
        "pax-long.tar": tar_bytes(long_names),
        "gnu-long.tar": tar_bytes(gnu_long, tarfile.GNU_FORMAT),
        "hardlink.tar": tar_bytes(links, tarfile.USTAR_FORMAT),
        "symlink.tar": tar_bytes(symlink, tarfile.USTAR_FORMAT),
        "fifo.tar": tar_bytes(fifo, tarfile.USTAR_FORMAT),
        "v7.tar": tar_bytes(v7, tarfile.USTAR_FORMAT).replace(b"ustar\x0000", b"\0" * 8),
        "empty.tar": b"\0" * 1024,
    }
    # A pre-POSIX archive: no magic, and a NUL type byte, so the checksums
    # must be written again.
    v7 = bytearray(raw["v7.tar"])
    for off in (0, 512):
        v7[off + 156] = 0
        v7[off + 148:off + 156] = b" " * 8
        chk = sum(v7[off:off + 512])
        v7[off + 148:off + 156] = b"%06o\0 " % chk
    raw["v7.tar"] = bytes(v7)
    raw["bundle.tar.gz"] = gz(raw["bundle.tar"])
    raw["two-members.tar.gz"] = gz(raw["bundle.tar"][:1024]) + gz(raw["bundle.tar"][1024:])
    raw["cut.tar.gz"] = gz(raw["bundle.tar"])[:-40]
    for target in ("unpack", "tar"):
        for name, data in raw.items():
            write(target, name, data)
    names = {"dot": "./", "nested": "./bin/varod", "climb": "../../etc/x", "absolute": "/etc/x",
             "backslash": "a\\..\\..\\b", "dots": "a/./b/../../../c", "empty": ""}
    for name, text in names.items():
        write("resolve", name, text)


def journal_seeds():
    def line(text):
        return ("%s %08x\n" % (text, zlib.crc32(text.encode()))).encode()

    head = b"".join(line(t) for t in ["varo-install journal 2", "token 0123456789abcdef", "from 1.0.0",
                                      "to 1.1.0", "phase staging"])
    staged = head + b"".join(line(t) for t in ["keep 1 /usr/local/bin/varo", "dir /usr/local/share/varo",
                                                "file 1 /usr/local/bin/varod", "file 0 /usr/local/share/varo/a%20b"])
    seeds = {
        "staging": staged,
        "switching": staged + line("phase stopping") + line("phase switching"),
        "done": staged + line("phase stopping") + line("phase switching") + line("phase done"),
        "replacing": staged + line("phase replacing"),
        "over-unfinished": staged + line("phase replacing") + line("phase staging") + line("file 0 /usr/local/x"),
        "torn-tail": staged + line("phase stopping")[:9],
        "torn-head": head[:30],
        "outside": head + line("file 1 /etc/passwd"),
        "climbing-token": line("varo-install journal 2") + line("token ../../etc/x"),
        "newer": line("varo-install journal 3"),
        "bad-crc": head + b"file 1 /usr/local/bin/varod 00000000\n",
    }
    for name, data in seeds.items():
        write("journal", name, data)


if __name__ == "__main__":
    args_seeds()
    manifest_seeds()
    signature_seeds()
    key_seeds()
    autorun_seeds()
    version_seeds()
    unpack_seeds()
    journal_seeds()
