#!/usr/bin/env python3
"""Runs the second reader (vorl_reader.py) over libvorl's block streams.

1. Frozen forms: every form of tests/data/forms that is a block stream is
   restored and compared with what MANIFEST.sha256 says it restores to (SHA-256
   and length) and, where the original lies beside it, with the original byte
   for byte.
2. Envelopes among the frozen forms: their framing is walked and every block
   stream inside is restored (envelopes.py); packs and base deltas are restored
   whole, and deflate envelopes' plain streams compared with Python's own
   gzip, zlib and zipfile. The layers defined by models are not read.
3. Damaged forms: the reader refuses them at the right block, and so does the
   library.
4. Versions 7 and 8, which no frozen form holds: coded blocks written again in
   versions 7, 8 and 9 from FORMAT.md (encode.py) restore alike in the reader
   and the library.
5. Embedded envelopes and byte planes, put together from FORMAT.md out of
   frozen blocks and envelopes and hand-written raw blocks: each stretch of
   blocks around an embedded envelope restores on its own, and a match or a
   kept table reaching back past the envelope is refused; byte-plane segments
   of several widths join, and width 0 or a length that is no whole number of
   elements is refused. With --lib the library must agree, and a safetensors
   file written here, compressed at levels 3, 4 and 6, is rebuilt whole from
   its recipe's verbatim and byte-plane segments.
6. With --lib, the rules that hold a form to what a writer makes, before any
   of its data is decoded (the least-output and plain-data rules of the
   deflate envelopes, a record image's bound and its streams): forms at
   each rule's edge, put together from FORMAT.md or made through the C API,
   are told alike by this reader's told_len and vorl_decompressed_len and
   restored or refused alike; forms claiming up to 8 GiB of plain data cost
   only their block headers.
7. With --lib, forms made now: files of the machine compressed through the C
   API (vorl_compress2) at levels 0, 1, 2, 3 and 6 with threads 1 and 0, and
   deltas (vorl_compress_with_base); each restored by this reader and by the
   library, which must agree with the input byte for byte and with every
   block's CRC-32C. A form that comes out as an envelope is skipped with a
   note, its told length checked.
8. With --lib, the nesting rule both ways: 15 and 16 "VORLDEF3" envelopes
   around a base envelope and around a block stream, each restored with the
   base (vorl_decompress_with_base's reading) and without it, and told; 15
   are read, 16 refused, alike by this reader and the library.

With --format-doc, the worked examples of FORMAT.md are restored first.

Every failure names the form and the block. Exit status 0 when all pass.

    run_test.py --forms DIR [--format-doc FORMAT.md] [--lib PATH/libvorl.so] [-v]
"""

import argparse
import ctypes
import gzip
import hashlib
import io
import json
import math
import os
import re
import shutil
import struct
import sys
import time
import zipfile
import zlib

sys.dont_write_bytecode = True  # run from the source tree: leave no __pycache__ there
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import encode  # noqa: E402
import envelopes  # noqa: E402
import recipes  # noqa: E402
import vorl_reader  # noqa: E402

LEVELS = (0, 1, 2, 3, 6)
LEVEL_NAMES = {0: "default", 1: "fast", 2: "turbo", 3: "max", 6: "max_long"}


class Failures:
    def __init__(self):
        self.items = []

    def add(self, form, message):
        self.items.append("%s: %s" % (form, message))
        print("FAIL %s: %s" % (form, message))


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(0, n, 4096):
        if a[i:i + 4096] != b[i:i + 4096]:
            for j in range(i, min(i + 4096, n)):
                if a[j] != b[j]:
                    return j
    return n if len(a) != len(b) else None


def block_at(blocks, offset):
    for b in blocks:
        if b.start <= offset < b.end:
            return b.index
    return None


def compare(failures, form, got, want, blocks, what):
    """Reports the first byte where got differs from want, with its block."""
    at = first_difference(got, want)
    if at is None:
        return True
    failures.add(form, "differs from %s at byte %d (block %s; %d bytes restored, %d expected)"
                 % (what, at, block_at(blocks, at), len(got), len(want)))
    return False


def restore(failures, form, data):
    """Restores data with the second reader; returns (bytes, blocks), or
    (None, None) after reporting a failure, or raises NotBlockStream."""
    blocks = []
    try:
        out = vorl_reader.decode_stream(data, blocks)
    except vorl_reader.FormatError as e:
        failures.add(form, str(e))
        return None, None
    return out, blocks


def summary(blocks):
    kinds = {}
    for b in blocks:
        h = b.header
        kind = "raw" if h.flags & vorl_reader.BLOCK_RAW else ("v6" if h.version == 6 else "v%d" % h.version)
        if h.compact:
            kind += "c"
        kinds[kind] = kinds.get(kind, 0) + 1
    units = sum(1 for b in blocks if b.index == 0 or b.header.flags & vorl_reader.BLOCK_UNIT_START)
    return "%d blocks (%s), %d unit%s" % (len(blocks), " ".join("%s:%d" % kv for kv in sorted(kinds.items())),
                                          units, "" if units == 1 else "s")


# ---------------------------------------------------------------------------
# Frozen forms


def manifest_entries(forms_dir):
    """Each line of the manifest: (sha256, length, form, function, keys)."""
    with open(os.path.join(forms_dir, "MANIFEST.sha256")) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.split()
            keys = dict(kv.split("=", 1) for kv in fields[4:] if "=" in kv)
            yield fields[0], fields[1], fields[2], fields[3], keys


def read_manifest(forms_dir):
    """form name -> (sha256, length, original) of its compress2 lines."""
    want = {}
    for sha, length, form, function, keys in manifest_entries(forms_dir):
        if function == "compress2":
            want.setdefault(form, (sha, int(length), keys.get("original", "-")))
    return want


def original_bytes(forms_dir, original):
    """The original named by a manifest line ("name" or "name*count"), or None."""
    if original == "-":
        return None
    name, _, count = original.partition("*")
    path = os.path.join(forms_dir, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        data = f.read()
    return data * int(count) if count else data


def frozen_forms(forms_dir):
    """Each frozen form, (name, bytes), in name order."""
    for name in sorted(os.listdir(forms_dir)):
        if name.endswith(".vorl"):
            with open(os.path.join(forms_dir, name), "rb") as f:
                yield name, f.read()


def run_frozen(forms_dir, failures, verbose):
    want = read_manifest(forms_dir)
    restored, skipped = 0, []
    for name, data in frozen_forms(forms_dir):
        magic = vorl_reader.envelope_magic(data)
        if magic is not None:
            skipped.append("%s (%s)" % (name, magic.decode()))
            continue
        t0 = time.time()
        try:
            out, blocks = restore(failures, name, data)
        except vorl_reader.NotBlockStream as e:
            skipped.append("%s (%s)" % (name, e))
            continue
        if out is None:
            continue
        ok = True
        if name not in want:
            failures.add(name, "not in MANIFEST.sha256")
            continue
        sha, length, original = want[name]
        orig = original_bytes(forms_dir, original)
        if orig is not None:
            ok = compare(failures, name, out, orig, blocks, original)
        if ok and (len(out) != length or hashlib.sha256(out).hexdigest() != sha):
            failures.add(name, "restores to %d bytes of another SHA-256 than the manifest's" % len(out))
            ok = False
        if ok:
            restored += 1
            print("ok   %-28s %9d bytes, %s, %.2f s" % (name, len(out), summary(blocks), time.time() - t0))
            if verbose:
                for b in blocks:
                    print("       " + b.describe())
    print("frozen forms: %d block streams restored; %d envelopes, walked below" % (restored, len(skipped)))
    return restored


# ---------------------------------------------------------------------------
# Envelopes: their inner block streams are restored and checked; a pack and a
# base envelope (whose base lies beside it) are restored whole, and the plain
# stream of a deflate envelope of a gzip file, a PNG or a zip file is compared
# with what Python's gzip, zlib and zipfile make of the original.


def _png_inflated(data):
    pos, idat = 8, b""
    while pos + 8 <= len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        if data[pos + 4:pos + 8] == b"IDAT":
            idat += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    return zlib.decompress(idat)


def _zip_inflated(data):
    """The deflated members' contents joined; None when a member is stored or
    is a container itself (its contents then lie in a nested level)."""
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        members = [(info, z.read(info)) for info in z.infolist()]
    if any(info.compress_type != zipfile.ZIP_DEFLATED or body[:4] in (b"PK\x03\x04", b"\x89PNG")
           or body[:2] == b"\x1f\x8b" for info, body in members):
        return None
    return b"".join(body for info, body in members)


CONTAINER_CONTENTS = {".gz": gzip.decompress, ".png": _png_inflated, ".zip": _zip_inflated}


def manifest_lines(forms_dir):
    """form name -> (sha256, length, keys) of its first manifest line."""
    lines = {}
    for sha, length, form, _, keys in manifest_entries(forms_dir):
        lines.setdefault(form, (sha, length, keys))
    return lines


def run_envelopes(forms_dir, failures, verbose):
    manifest = manifest_lines(forms_dir)
    walked = streams = whole = 0
    for name, data in frozen_forms(forms_dir):
        magic = vorl_reader.envelope_magic(data)
        if magic is None:
            continue
        sha, length, keys = manifest.get(name, ("-", "-", {}))
        base = None
        if "base" in keys:
            with open(os.path.join(forms_dir, keys["base"]), "rb") as f:
                base = f.read()
        try:
            w = envelopes.walk(data, base, name)
        except vorl_reader.FormatError as e:
            failures.add(name, str(e))
            continue
        ok = True
        checked = []
        try:
            told = envelopes.told_len(data, 0, name)
        except vorl_reader.FormatError as e:
            told = e
        if told is not None and str(told) != length:
            failures.add(name, "tells %s, the manifest says %s bytes" % (told, length))
            ok = False
        elif told is not None:
            checked.append("%d bytes told" % told)
        if w.result is not None:
            if hashlib.sha256(w.result).hexdigest() != sha or str(len(w.result)) != length:
                failures.add(name, "restores to %d bytes of another SHA-256 than the manifest's" % len(w.result))
                ok = False
            else:
                checked.append("restored whole")
                whole += 1
        original = keys.get("original", "-")
        contents = CONTAINER_CONTENTS.get(os.path.splitext(original)[1])
        if contents and w.plain and w.plain[0][2] is not None:
            where, kind, plain, plain_len = w.plain[0]
            with open(os.path.join(forms_dir, original), "rb") as f:
                expected = contents(f.read())
            if expected is None:
                pass
            elif plain[:plain_len] != expected:
                failures.add(name, "the plain stream differs from the contents of %s" % original)
                ok = False
            else:
                checked.append("plain stream = the contents of %s" % original)
        if ok:
            walked += 1
            streams += len(w.streams)
            print("ok   %-28s %s: %d inner block streams (%d blocks)%s" % (
                name, magic.decode(), len(w.streams), sum(s[1] for s in w.streams),
                "; " + "; ".join(checked) if checked else ""))
            if verbose:
                for note in w.notes:
                    print("       " + note)
    print("envelopes: %d walked, %d inner block streams restored, %d restored whole" % (walked, streams, whole))


# ---------------------------------------------------------------------------
# The worked examples of FORMAT.md: each hex block marked
# "<!-- format-example level=N input=PATH -->" restores to its input.


def run_examples(doc_path, failures):
    with open(doc_path, encoding="utf-8") as f:
        doc = f.read()
    root = os.path.dirname(os.path.abspath(doc_path))
    found = 0
    for m in re.finditer(r"<!-- format-example level=(\d+) input=(\S+) -->\s*```\n(.*?)```", doc, re.S):
        found += 1
        name = "FORMAT.md example, level %s" % m.group(1)
        form = bytes.fromhex(m.group(3))
        with open(os.path.join(root, m.group(2)), "rb") as f:
            original = f.read()
        out, blocks = restore(failures, name, form)
        if out is not None and compare(failures, name, out, original, blocks, m.group(2)):
            print("ok   %s: %d bytes, %s" % (name, len(form), summary(blocks)))
    print("worked examples: %d restored" % found if found else "note: FORMAT.md has no worked examples")


# ---------------------------------------------------------------------------
# Damaged forms: the reader must refuse them, naming the block at fault, and
# (where the format leaves the library no choice) so must the library. Each
# case: (form, what is done, function of (data, blocks, block) giving the
# damaged bytes, block expected at fault, whether vorl_decompress must fail).


def _flip_last_payload_byte(data, blocks, index):
    h = blocks[index].header
    at = h.offset + h.header_len + h.payload_size - 1
    return data[:at] + bytes([data[at] ^ 0x01]) + data[at + 1:]


def _flip_middle_payload_byte(data, blocks, index):
    h = blocks[index].header
    at = h.offset + h.header_len + h.payload_size // 2
    return data[:at] + bytes([data[at] ^ 0x10]) + data[at + 1:]


def _cut_in_payload(data, blocks, index):
    h = blocks[index].header
    return data[:h.offset + h.header_len + h.payload_size // 2]


def _raw_len_too_long(data, blocks, index):
    h = blocks[index].header  # full header: raw_len is the u32 at offset 12
    return data[:h.offset + 12] + (262145).to_bytes(4, "little") + data[h.offset + 16:]


def _unit_start_set(data, blocks, index):
    h = blocks[index].header  # compact header: the flags are its second byte
    return data[:h.offset + 1] + bytes([data[h.offset + 1] | vorl_reader.BLOCK_UNIT_START]) + data[h.offset + 2:]


def _trailing_bytes(data, blocks, index):
    return data + b"DMIS\x06\x00\x22"


DAMAGE = [
    ("text200.l0.t0.vorl", "last literal of block 8 changed", _flip_last_payload_byte, 8, True),
    ("text200.l1.t0.vorl", "cut in the middle of block 4's payload", _cut_in_payload, 4, True),
    ("text.l2.t1.vorl", "raw_len 262145 in block 0's header", _raw_len_too_long, 0, True),
    ("text.gz.l0.t1.vorl", "last byte of a raw block changed", _flip_last_payload_byte, 0, True),
    ("text200.l2.t0.vorl", "7 bytes after the last block", _trailing_bytes, 9, True),
    ("code.l3.t1.vorl", "a byte in the middle of a coded payload changed", _flip_middle_payload_byte, 0, True),
    ("text760.l3.t0.vorl", "last byte of coded block 32 changed", _flip_last_payload_byte, 32, True),
    # Block 1 copies from block 0: as the start of a unit it reaches outside
    # its window, and every restore refuses it.
    ("text760.l3.t0.vorl", "block 1 flagged as the start of a unit", _unit_start_set, 1, True),
]


def run_damaged(forms_dir, failures, lib):
    met = vorl_reader.FEATURES.copy()  # what damaged forms meet is not counted
    refused = 0
    for name, what, damage, at, library_refuses in DAMAGE:
        path = os.path.join(forms_dir, name)
        if not os.path.exists(path):
            failures.add(name, "missing")
            continue
        with open(path, "rb") as f:
            data = f.read()
        blocks = []
        try:
            vorl_reader.decode_stream(data, blocks)
        except (vorl_reader.FormatError, vorl_reader.NotBlockStream) as e:
            failures.add(name, "does not restore before damage: %s" % e)
            continue
        bad = damage(data, blocks, at)
        form = "%s, %s" % (name, what)
        try:
            vorl_reader.decode_stream(bad, [])
            failures.add(form, "restored without error")
            continue
        except vorl_reader.FormatError as e:
            if e.block != at:
                failures.add(form, "refused at block %s, not %d: %s" % (e.block, at, e))
                continue
            message = str(e)
        if lib is not None and library_refuses:
            n = lib.decompress_raw(bad, sum(b.end - b.start for b in blocks) + 1024)
            if n != -2:
                failures.add(form, "the library's vorl_decompress returned %d, not -2" % n)
                continue
        refused += 1
        print("ok   refused %s: %s" % (form, message))
    vorl_reader.FEATURES.clear()
    vorl_reader.FEATURES.update(met)
    print("damaged forms: %d refused" % refused)


# ---------------------------------------------------------------------------
# Versions 7 and 8: no frozen form holds them, so coded blocks of frozen forms
# are written again in versions 7, 8 and 9 (encode.py, from FORMAT.md) with
# all sections entropy-coded (modes 15), all raw (0), and Huffman literals
# with tANS offsets beside raw length codes (9). This reader and the library
# must restore the original from each.

# (form, versions, modes). text760 has offsets beyond version 7's codes and
# two units; the rest is one block each.
REENCODED = [
    ("text.l3.t1.vorl", (7, 8, 9), (15, 0, 9)),
    ("code.l3.t1.vorl", (7, 8), (15,)),
    ("code.l4.t1.vorl", (7, 8), (15, 9)),
    ("text760.l3.t0.vorl", (8,), (15,)),
]


def run_versions(forms_dir, failures, lib):
    want = read_manifest(forms_dir)
    made = 0
    for name, versions, modes_list in REENCODED:
        with open(os.path.join(forms_dir, name), "rb") as f:
            form = f.read()
        original = original_bytes(forms_dir, want[name][2])
        for version in versions:
            for modes in modes_list:
                what = "%s as version %d, modes %d" % (name, version, modes)
                try:
                    block_form = encode.reencode_stream(form, version, modes)
                except ValueError as e:
                    failures.add(what, "cannot be written: %s" % e)
                    continue
                out, blocks = restore(failures, what, block_form)
                if out is None or not compare(failures, what, out, original, blocks, "the original"):
                    continue
                if lib is not None:
                    n = lib.decompress_raw(block_form, len(original))
                    if n != len(original) or lib.decompress(block_form, len(original)) != original:
                        failures.add(what, "the library's vorl_decompress returned %d and other bytes" % n)
                        continue
                made += 1
                print("ok   %s: %d bytes, %s" % (what, len(block_form), summary(blocks)))
    print("versions 7 to 9 written again: %d forms restored%s" % (made, " by both readers" if lib else ""))


# ---------------------------------------------------------------------------
# Forms put together from FORMAT.md: embedded envelopes between the blocks of
# a stream (which no frozen form holds), and byte-plane segments. Raw blocks
# and envelope headers are written here; the blocks and envelopes of frozen
# forms are reused. With --lib the library must agree on every one.


def raw_stream(data):
    """data as raw blocks (version 6, full headers), the first a unit start."""
    out = []
    for i in range(0, len(data), vorl_reader.MAX_BLOCK):
        piece = data[i:i + vorl_reader.MAX_BLOCK]
        flags = vorl_reader.BLOCK_RAW | vorl_reader.BLOCK_CRC32C | (vorl_reader.BLOCK_UNIT_START if i == 0 else 0)
        out.append(b"DMIS" + struct.pack("<HHIIIIIII", 6, flags, vorl_reader.crc32c(piece), len(piece), 0, 0, 0, 0,
                                         len(piece)) + piece)
    return b"".join(out)


def envelope_head(magic, restored_len, recipe):
    """A deflate envelope's header and stored recipe (a block stream, except
    for "VORLGZIP")."""
    stored = recipe if magic == b"VORLGZIP" else raw_stream(recipe)
    return magic + encode._varint(restored_len) + encode._varint(len(stored)) + stored


def before_block(form, index, inserted):
    """form with `inserted` placed in front of its block `index`."""
    blocks = []
    vorl_reader.decode_stream(form, blocks)
    at = blocks[index].header.offset
    return form[:at] + inserted + form[at:]


VERBATIM = b"a container of verbatim bytes\n"
# A "VORLDEFL" envelope of one verbatim segment (no plain data) and a
# "VORLGZIP" envelope of no members and a tail: both rebuild without a model.
DEFL_VERBATIM = envelope_head(b"VORLDEFL", len(VERBATIM),
                              encode._varint(1) + b"\x00" + encode._varint(len(VERBATIM)) + VERBATIM)
GZIP_TAIL = envelope_head(b"VORLGZIP", len(VERBATIM), encode._varint(0) + encode._varint(len(VERBATIM)) + VERBATIM)


def _lib_agrees(lib, failures, name, form, want):
    """The library restores form to want (None: refuses it)."""
    if lib is None:
        return True
    if want is None:
        n = lib.decompress_raw(form, 1 << 24)
        if n >= 0:
            failures.add(name, "the library restores %d bytes; this reader refuses it" % n)
            return False
        return True
    if lib.decompressed_len(form) != len(want) or lib.decompress(form, len(want)) != want:
        failures.add(name, "the library restores other bytes or tells another length")
        return False
    return True


def run_embedded(forms_dir, failures, lib):
    want = read_manifest(forms_dir)

    def form(name):
        with open(os.path.join(forms_dir, name), "rb") as f:
            return f.read()

    def original(name):
        return original_bytes(forms_dir, want[name][2])

    text, code, gz = original("text.l0.t1.vorl"), original("code.l3.t1.vorl"), original("text.gz.l0.t1.vorl")
    text760 = original("text760.l3.t0.vorl")
    units760 = [b.index for b in (lambda bl: (vorl_reader.decode_stream(form("text760.l3.t0.vorl"), bl), bl)[1])([])
                if b.index and b.header.flags & vorl_reader.BLOCK_UNIT_START]
    # (name, form, the pieces it restores to: bytes, or ("plain", the plain
    # data, the container) for a container that needs a re-creator)
    restoring = [
        ("frozen VORLDEFL envelope and its plain blocks between two streams",
         form("text.l0.t1.vorl") + form("text.gz.VORLDEFL.vorl") + form("code.l3.t1.vorl"),
         [text, ("plain", gzip.decompress(gz), gz), code]),
        ("frozen VORLGZIP envelope and its plain blocks between two streams",
         form("text.l3.t1.vorl") + form("text.gz.VORLGZIP.vorl") + form("text.l1.t1.vorl"),
         [text, ("plain", gzip.decompress(gz), gz), text]),
        ("verbatim VORLDEFL and tail-only VORLGZIP envelopes",
         form("text.l0.t1.vorl") + DEFL_VERBATIM + form("code.l4.t1.vorl") + GZIP_TAIL + form("text.l2.t1.vorl"),
         [text, VERBATIM, code, VERBATIM, text]),
        ("verbatim VORLDEFL envelope at the start of text760's second unit",
         before_block(form("text760.l3.t0.vorl"), units760[0], DEFL_VERBATIM),
         [text760[:8388608], VERBATIM, text760[8388608:]]),
    ]
    # (name, form, what the reader's refusal says)
    refused = [
        ("text200.l0.t0 with an envelope before block 1, whose matches reach back past it",
         before_block(form("text200.l0.t0.vorl"), 1, DEFL_VERBATIM), "outside the window"),
        ("a coded block that reuses the tables of the block before, with an envelope between them",
         before_block(encode.twice_with_kept_tables(form("text.l3.t1.vorl")), 1, DEFL_VERBATIM), "not held"),
        ("an embedded envelope at the start: a deflate envelope whose payload is all the rest",
         DEFL_VERBATIM + form("text.l0.t1.vorl"), "the recipe takes 0"),
    ]
    passed = 0
    for name, data, pieces in restoring:
        try:
            w = envelopes.walk(data, None, name)
        except (vorl_reader.FormatError, vorl_reader.NotBlockStream) as e:
            failures.add(name, str(e))
            continue
        got = [made for _, made in w.stretches]
        whole = b"".join(p[2] if isinstance(p, tuple) else p for p in pieces)
        plain = [p[1] for p in pieces if isinstance(p, tuple)]
        mine = [None if isinstance(p, tuple) else p for p in pieces]
        if got != mine:
            failures.add(name, "restores to pieces of %s bytes, not %s" % (
                [None if g is None else len(g) for g in got], [None if m is None else len(m) for m in mine]))
            continue
        if [p for _, _, p, _ in w.plain if p] != plain:
            failures.add(name, "an envelope's plain blocks restore to other bytes than its container's contents")
            continue
        if all(m is not None for m in mine) and w.result != whole:
            failures.add(name, "restores to other bytes than its pieces joined")
            continue
        if _lib_agrees(lib, failures, name, data, whole):
            passed += 1
            print("ok   %s: %d pieces, %d bytes" % (name, len(pieces), len(whole)))
    for name, data, reason in refused:
        try:
            envelopes.walk(data, None, name)
            failures.add(name, "restores; it must be refused")
            continue
        except vorl_reader.FormatError as e:
            if reason not in str(e):
                failures.add(name, "refused for another reason: %s" % e)
                continue
            message = str(e)
        if _lib_agrees(lib, failures, name, data, None):
            passed += 1
            print("ok   refused %s: %s" % (name, message))
    print("embedded envelopes: %d of %d cases%s" % (passed, len(restoring) + len(refused),
                                                    " agree with the library" if lib else ""))


def planes_envelope(width, planes, op=18, off=0):
    """A "VORLDEF3" envelope of one byte-plane segment over raw blocks."""
    fields = bytes([op, width]) + encode._varint(len(planes)) + (encode._varint(off) if op == 19 else b"")
    recipe = encode._varint(1) + encode._varint(len(planes)) + fields
    return envelope_head(b"VORLDEF3", len(planes), recipe) + raw_stream(planes)


# (what, width, planes, op, off, the joined bytes or None when refused)
SIX = bytes([1, 2, 3, 4, 5, 6])
PLANES = [
    ("width 2", 2, SIX, 18, 0, bytes([1, 4, 2, 5, 3, 6])),
    ("width 3, which no writer uses", 3, SIX, 18, 0, bytes([1, 3, 5, 2, 4, 6])),
    ("width 1", 1, SIX, 18, 0, SIX),
    ("width 8", 8, bytes(range(16)), 18, 0, bytes([0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15])),
    ("width 255", 255, bytes(k % 251 for k in range(510)), 18, 0,
     bytes(b for e in range(2) for b in (k % 251 for k in range(e, 510, 2)))),
    ("no bytes", 2, b"", 18, 0, b""),
    ("width 0", 0, SIX, 18, 0, None),
    ("6 bytes at width 4", 4, SIX, 18, 0, None),
    ("op 19 without a base, n = 0 and off = 0", 2, b"", 19, 0, b""),
    ("op 19 without a base, off = 1", 2, b"", 19, 1, None),
    ("op 19 without a base, n = 6", 2, SIX, 19, 0, None),
]


def safetensors_file(tensors):
    """A safetensors file: the u64 length of its JSON header (padded with
    spaces to a multiple of 8, as its writers do), the header, the data."""
    header, data = {"__metadata__": {"format": "pt"}}, b""
    for name, dtype, code, values in tensors:
        body = struct.pack("<%d%s" % (len(values), code), *values)
        header[name] = {"dtype": dtype, "shape": [len(values)], "data_offsets": [len(data), len(data) + len(body)]}
        data += body
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    return struct.pack("<Q", len(text)) + text + data


def tensors_file():
    n = 12000
    return safetensors_file([
        ("layer.weight", "F32", "f", [math.sin(k * 0.01) * 0.1 for k in range(n)]),
        ("layer.half", "F16", "e", [math.cos(k * 0.003) for k in range(n)]),
        ("layer.double", "F64", "d", [1.0 / (k + 1) for k in range(n // 4)]),
        ("layer.bytes", "U8", "B", [k * 7 & 255 for k in range(1000)]),
    ])


def run_planes(failures, lib):
    passed = 0
    for what, width, planes, op, off, joined in PLANES:
        name = "op %d, %s" % (op, what)
        data = planes_envelope(width, planes, op, off)
        try:
            got = envelopes.walk(data, None, name).result
        except vorl_reader.FormatError as e:
            got = None
            message = str(e)
        if got != joined:
            failures.add(name, "restores to %r, not %r" % (got if got is not None else message, joined))
            continue
        if _lib_agrees(lib, failures, name, data, joined):
            passed += 1
            print("ok   %s: %s" % (name, "refused: " + message if joined is None else "%d bytes" % len(joined)))
    if lib is not None:
        original = tensors_file()
        for level in (3, 4, 6):
            name = "a safetensors file of %d bytes at level %d" % (len(original), level)
            data = lib.compress2(original, level, 1)
            try:
                w = envelopes.walk(data, None, name)
            except vorl_reader.FormatError as e:
                failures.add(name, str(e))
                continue
            widths = sorted(w.containers[0][2].widths.items()) if w.containers else []
            if w.result != original or [k for k, _ in widths] != [2, 4, 8]:
                failures.add(name, "restores to %s, byte planes of widths %s" % (
                    "other bytes" if w.result is not None else "nothing", widths))
                continue
            if _lib_agrees(lib, failures, name, data, original):
                passed += 1
                print("ok   %s: %d bytes, %s" % (name, len(data), w.notes[-1].split(": ", 1)[1]))
    print("byte planes: %d cases restored or refused%s" % (passed, " alike by the library" if lib else ""))


# ---------------------------------------------------------------------------
# The rules that hold a form to what a writer makes, before any of its data
# is decoded (FORMAT.md: the least-output and plain-data rules of the deflate
# envelopes, and a record image's bound): a table of forms at each rule's
# edge. Just inside, both readers tell the recorded length (this reader's
# told_len, the library's vorl_decompressed_len) and, where the form closes,
# restore it alike; just past, both refuse it, in the query and in every
# restore. Forms put together here claim up to 8 GiB of plain data in blocks
# of 256 KiB of zeros (27 bytes each), so a rule refused is refused cheaply;
# forms inside the large limits are told, not restored.

_ZERO_BLOCKS = {}


def zeros_stream(lib, n):
    """A block stream of n zero bytes, made by the library at the max level:
    whole blocks of 256 KiB repeated, then the rest."""
    if "block" not in _ZERO_BLOCKS:
        _ZERO_BLOCKS["block"] = lib.compress2(bytes(vorl_reader.MAX_BLOCK), 3, 1)
    rest = n % vorl_reader.MAX_BLOCK
    return _ZERO_BLOCKS["block"] * (n // vorl_reader.MAX_BLOCK) + (lib.compress2(bytes(rest), 3, 1) if rest else b"")


# Segments of a segment recipe, each (its bytes in the segment stream, the
# plain bytes it takes, its raw bytes). The plain bytes are zeros.
def seg_verbatim(data):
    return b"\x00" + encode._varint(len(data)), 0, data


def seg_plain(op, field, p):
    """Ops 13, 15 and 18: a byte field, then p plain bytes."""
    return bytes([op, field]) + encode._varint(p), p, b""


def seg_record_plain(op, r, p):
    """Ops 1 and 9: a record of r bytes and p plain bytes."""
    return bytes([op]) + encode._varint(r) + encode._varint(p), p, bytes(r)


def seg_png(r, p, k):
    idat = b"".join(encode._varint(1) + bytes(4) for _ in range(k))
    return b"\x02\x78\x9c" + encode._varint(r) + encode._varint(p) + bytes(4) + encode._varint(k) + idat, p, bytes(r)


def seg_jpeg(r, j):
    """Op 3 (r None) or op 4: a compact JPEG of j bytes, after a record."""
    if r is None:
        return b"\x03" + encode._varint(j), 0, bytes(j)
    return b"\x04" + encode._varint(r) + encode._varint(j), 0, bytes(r + j)


def seg_chunked(chunks, p):
    table = b"".join(encode._varint(c) + encode._varint(0) + b"\x00" for c in chunks)
    return b"\x07" + encode._varint(len(chunks)) + table + encode._varint(p), p, b""


def seg_page(m):
    """Op 16: a page model of an empty header and a body of m bytes."""
    return b"\x10\x00" + encode._varint(0) + encode._varint(m), m, b""


def seg_nested(head, inner):
    """A nested level of the segments `inner`, after `head` (the op byte and
    any field or record before the level)."""
    segs = b"".join(s for s, _, _ in inner)
    plain, raw = sum(p for _, p, _ in inner), b"".join(r for _, _, r in inner)
    level = encode._varint(len(inner)) + encode._varint(len(segs)) + segs + encode._varint(plain)
    return head + level + encode._varint(len(raw)), plain, raw


def def3(lib, restored_len, segments, magic=b"VORLDEF3"):
    """A segment-recipe envelope over zeros (the plain stream) and the raw
    bytes of its segments."""
    segs = b"".join(s for s, _, _ in segments)
    plain, raw = sum(p for _, p, _ in segments), b"".join(r for _, _, r in segments)
    recipe = encode._varint(len(segments)) + encode._varint(plain) + segs
    return envelope_head(magic, restored_len, recipe) + zeros_stream(lib, plain) + (raw_stream(raw) if raw else b"")


def inline_env(lib, restored_len, segs, plain, magic=b"VORLDEFL"):
    """A "VORLDEFL" envelope of one inline segment (or, for "VORLGZIP", a
    member recipe) over `plain` zeros."""
    recipe = segs if magic == b"VORLGZIP" else encode._varint(1) + segs
    return envelope_head(magic, restored_len, recipe) + zeros_stream(lib, plain)


def long_leb128(v, n):
    """v as a LEB128 of n bytes, longer than it needs."""
    out = bytearray()
    for i in range(n):
        out.append((v & 0x7F) | (0x80 if i + 1 < n else 0))
        v >>= 7
    assert v == 0
    return bytes(out)


def records_env(units):
    """A records envelope of (raw length, payload, kind) units."""
    table = b"".join(encode._varint(r) + encode._varint(len(p)) + bytes([k]) for r, p, k in units)
    return b"VORLRECS" + encode._varint(len(units)) + table + b"".join(p for _, p, _ in units)


def with_restored_len(form, restored_len):
    """A deflate envelope with another restored length recorded."""
    _, pos = envelopes.leb128(form, 8, "restored length")
    return form[:8] + encode._varint(restored_len) + form[pos:]


def with_extra_stream(image):
    """A record image with one more (empty) stream after its last."""
    columns, pos = envelopes.leb128(image, 10, "columns")
    _, pos = envelopes.leb128(image, pos, "records")
    pos += 1 + columns
    count, after = envelopes.leb128(image, pos, "stream count")
    lengths_end = after
    for _ in range(count):
        _, lengths_end = envelopes.leb128(image, lengths_end, "stream length")
    return (image[:pos] + encode._varint(count + 1) + image[after:lengths_end] + encode._varint(0)
            + image[lengths_end:])


MiB = 1 << 20
SPAN = 256 * MiB  # the least of the writers' limit per stream


def limit_cases(lib):
    """(name, form, the length it records, what both readers make of it):
    bytes, restored alike; ("told", n), the length told and no restore
    compared (a container that no re-creator can make); ("told", n,
    "refused"), told but refused by every restore; ("told", n, "not made"),
    told, refused by the library's restore and not made here (it needs a
    re-creator); a string, refused from what the form records (the reason
    this reader gives)."""
    least = "least output"
    plain = "plain data"
    cases = []

    def add(name, restored_len, segments, want, magic=b"VORLDEF3"):
        cases.append((name, def3(lib, restored_len, segments, magic), restored_len, want))

    # Least-output rule: verbatim segments make exactly their bytes.
    add("verbatim segments, the recorded length", len(VERBATIM), [seg_verbatim(VERBATIM)], VERBATIM)
    add("verbatim segments, one byte more recorded", len(VERBATIM) + 1, [seg_verbatim(VERBATIM)], least)
    add("verbatim segments, one byte less recorded", len(VERBATIM) - 1, [seg_verbatim(VERBATIM)], least)
    add("a stored nested level of verbatim bytes, the recorded length", len(VERBATIM),
        [seg_nested(b"\x06", [seg_verbatim(VERBATIM)])], VERBATIM)
    add("a stored nested level of verbatim bytes, one byte more", len(VERBATIM) + 1,
        [seg_nested(b"\x06", [seg_verbatim(VERBATIM)])], least)
    add("byte planes of 6 bytes, 6 recorded", 6, [seg_plain(18, 2, 6)], bytes(6))
    add("byte planes of 6 bytes, 5 recorded", 5, [seg_plain(18, 2, 6)], least)
    add("byte planes of 6 bytes, 7 recorded: at least, not exactly", 7, [seg_plain(18, 2, 6)], ("told", 7, "refused"))
    # A foreign stream at its ratio: ceil(c / 32768) for zstd, ceil(c / 32)
    # for snappy, ceil(c / 1032) or 4 x the record for deflate.
    add("zstd of 32769 plain bytes, 2 recorded", 2, [seg_plain(15, 0, 32769)], ("told", 2))
    add("zstd of 32769 plain bytes, 1 recorded", 1, [seg_plain(15, 0, 32769)], least)
    add("nested zstd of 32769 verbatim bytes, 1 recorded", 1,
        [seg_nested(b"\x11\x00", [seg_verbatim(bytes(32769))])], least)
    add("snappy of 33 plain bytes, 2 recorded", 2, [seg_plain(13, 0, 33)], ("told", 2))
    add("snappy of 33 plain bytes, 1 recorded", 1, [seg_plain(13, 0, 33)], least)
    add("deflate of 1033 plain bytes, 1 recorded", 1, [seg_record_plain(1, 0, 1033)], least)
    add("reflate with a 3-byte record, 12 recorded", 12, [seg_record_plain(9, 3, 0)], ("told", 12))
    add("reflate with a 3-byte record, 11 recorded", 11, [seg_record_plain(9, 3, 0)], least)
    add("deflate, a 3-byte record and 2064 plain bytes: the larger bound, not the sum", 12,
        [seg_record_plain(1, 3, 2064)], ("told", 12))
    add("PNG of 2 IDAT chunks, 30 recorded (its record does not count)", 30, [seg_png(100, 0, 2)], ("told", 30))
    add("PNG of 2 IDAT chunks, 29 recorded", 29, [seg_png(100, 0, 2)], least)
    add("compact JPEG of 5 bytes, 22 recorded", 22, [seg_jpeg(None, 5)], ("told", 22))
    add("compact JPEG of 5 bytes, 21 recorded", 21, [seg_jpeg(None, 5)], least)
    add("deflated compact JPEG of 1016 bytes, 1 recorded", 1, [seg_jpeg(0, 1016)], least)
    add("a page model makes nothing at the least", 0, [seg_page(5)], ("told", 0))
    add("chunks of 1 MiB and 1 byte, 1017 recorded", 1017, [seg_chunked([MiB, 1], MiB + 1)], ("told", 1017))
    add("chunks of 1 MiB and 1 byte, 1016 recorded", 1016, [seg_chunked([MiB, 1], MiB + 1)], least)
    add("a chunk shorter than 1 MiB before the last", 1017, [seg_chunked([MiB - 1, 2], MiB + 1)], "before the last")
    add("chunks that share out one byte less than the stream", 1017, [seg_chunked([MiB, 0], MiB + 1)], "chunks of")
    cases.append(("VORLDEFL: deflate of 1033 plain bytes, 2 recorded", inline_env(lib, 2, b"\x01\x00" +
                  encode._varint(1033), 1033), 2, ("told", 2)))
    cases.append(("VORLDEFL: deflate of 1033 plain bytes, 1 recorded", inline_env(lib, 1, b"\x01\x00" +
                  encode._varint(1033), 1033), 1, least))
    member = encode._varint(1) + encode._varint(10) + bytes(10) + b"\x00" + encode._varint(0) + bytes(8) + b"\x00"
    png = b"\x02\x78\x9c\x00\x00" + bytes(4) + encode._varint(1) + encode._varint(1) + bytes(4)
    cases.append(("VORLDEFL: PNG of 1 IDAT chunk, 18 recorded", inline_env(lib, 18, png, 0), 18, ("told", 18)))
    cases.append(("VORLDEFL: PNG of 1 IDAT chunk, 17 recorded", inline_env(lib, 17, png, 0), 17, least))
    nested = encode._varint(1) + b"\x00" + encode._varint(2064) + bytes(2064)
    cases.append(("VORLDEFL: a deflated nested recipe makes nothing at the least",
                  inline_env(lib, 1, b"\x05\x00" + encode._varint(len(nested)) + nested + b"\x00", 0), 1, ("told", 1)))
    cases.append(("VORLGZIP: a member of a 10-byte header, 18 recorded", inline_env(lib, 18, member, 0, b"VORLGZIP"),
                  18, ("told", 18)))
    cases.append(("VORLGZIP: a member of a 10-byte header, 17 recorded", inline_env(lib, 17, member, 0, b"VORLGZIP"),
                  17, least))
    cases.append(("VORLGZIP: a tail alone, one byte more recorded", GZIP_TAIL[:8] + encode._varint(len(VERBATIM) + 1)
                  + GZIP_TAIL[9:], len(VERBATIM) + 1, least))
    text = lib.compress2(VERBATIM, 0, 1)
    verbatim = encode._varint(1) + b"\x00" + encode._varint(len(VERBATIM)) + VERBATIM
    cases.append(("an embedded VORLDEFL envelope recording one byte more than it makes",
                  text + envelope_head(b"VORLDEFL", len(VERBATIM) + 1, verbatim) + text, 3 * len(VERBATIM) + 1, least))

    # Plain-data rule: one re-created stream of the top level within
    # max(256 MiB, 200 x L), at most 8 GiB.
    add("zstd of 256 MiB plain bytes, 8192 recorded", 8192, [seg_plain(15, 0, SPAN)], ("told", 8192))
    add("zstd of 256 MiB + 1 plain bytes, 8193 recorded", 8193, [seg_plain(15, 0, SPAN + 1)], plain)
    add("zstd of 300,000,000 plain bytes, 1,500,000 recorded (200 x L)", 1500000,
        [seg_plain(15, 0, 300000000)], ("told", 1500000))
    add("zstd of 300,000,001 plain bytes, 1,500,000 recorded", 1500000, [seg_plain(15, 0, 300000001)], plain)
    add("a nested level's zstd of 256 MiB + 1 (the per-stream limit is the top level's)", 8193,
        [seg_nested(b"\x06", [seg_plain(15, 0, SPAN + 1)])], ("told", 8193))
    cases.append(("VORLDEFL: a deflated compact JPEG of 256 MiB, 2 recorded",
                  inline_env(lib, 2, b"\x04\x00" + encode._varint(SPAN), SPAN), 2, ("told", 2)))
    cases.append(("VORLDEFL: a deflated compact JPEG of 256 MiB + 1, 2 recorded",
                  inline_env(lib, 2, b"\x04\x00" + encode._varint(SPAN + 1), SPAN + 1), 2, plain))
    for p in (SPAN, SPAN + 1):
        recipe = encode._varint(1) + encode._varint(10) + bytes(10) + b"\x00" + encode._varint(p) + bytes(8) + b"\x00"
        restored_len = 18 + recipes.least_of(p, 1032)
        cases.append(("VORLGZIP: a member of %d plain bytes, %d recorded" % (p, restored_len),
                      inline_env(lib, restored_len, recipe, p, b"VORLGZIP"), restored_len,
                      ("told", restored_len) if p == SPAN else plain))
    # The whole plain data within 2 x (L + max(256 MiB, 200 x L)); raw bytes
    # and page models count.
    whole = 2 * (20000 + SPAN)
    streams = [seg_plain(15, 0, SPAN), seg_plain(15, 0, SPAN), seg_plain(15, 0, whole - 2 * SPAN)]
    add("three zstd streams of 2 x (L + 256 MiB) in all, 20000 recorded", 20000, streams, ("told", 20000))
    add("the same and one verbatim byte", 20000, streams + [seg_verbatim(b"x")], plain)
    # Page models count with the rest: for 0 recorded, 2 x 256 MiB in all.
    add("a page model of 512 MiB, 0 recorded", 0, [seg_page(2 * SPAN)], ("told", 0))
    add("a page model of 512 MiB + 1, 0 recorded", 0, [seg_page(2 * SPAN + 1)], plain)

    # A base is given only at the top and in the plain data of deflate
    # envelopes there: not to a records unit.
    reads_base = planes_envelope(2, b"", 19, 1)
    cases.append(("op 19 reading a base at the top", reads_base, 0, ("told", 0, "refused")))
    cases.append(("op 19 reading a base in a records unit", records_env([(0, reads_base, 0)]), 0, "base"))
    cases.append(("op 19 reading a base in a VORLDEF2 recipe", b"VORLDEF2" + reads_base[8:], 0, "base"))
    # LEB128 longer than it needs is read as its value: in a compact block
    # header, an envelope's head and its recipe.
    blocks = zeros_stream(lib, 1000)
    raw_len, after = envelopes.leb128(blocks, 2, "raw length", 5, 32)
    cases.append(("a compact header's raw length in 5 bytes", blocks[:2] + long_leb128(raw_len, 5) + blocks[after:],
                  1000, bytes(1000)))
    recipe = long_leb128(1, 3) + long_leb128(0, 10) + b"\x00" + long_leb128(len(VERBATIM), 4)
    cases.append(("a VORLDEF3 head and recipe of LEB128s longer than they need",
                  b"VORLDEF3" + long_leb128(len(VERBATIM), 10) + envelope_head(b"VORLDEF3", 0, recipe)[9:]
                  + raw_stream(VERBATIM), len(VERBATIM), VERBATIM))
    # Record images: at most 32 x L + 4 KiB + min(4 x L^2, 1 MiB), and
    # 128 MiB, told from the payload's headers.
    for raw_len, what in ((1, "a 1-byte unit"), (1024, "a 1 KiB unit"), (1 << 25, "a 32 MiB unit (128 MiB)")):
        bound = envelopes.image_limit(raw_len)
        large = bound > MiB
        cases.append(("a record image of %d bytes for %s" % (bound, what),
                      records_env([(raw_len, zeros_stream(lib, bound), 1)]), raw_len,
                      ("told", raw_len) if large else ("told", raw_len, "refused")))
        cases.append(("a record image of %d bytes for %s" % (bound + 1, what),
                      records_env([(raw_len, zeros_stream(lib, bound + 1), 1)]), raw_len, "image"))
    return cases


def csv_text():
    return b"".join(b"%d,item%d,%d.%02d,2026-12-%02d\n" % (i, i % 37, i * 7 % 1000, i % 100, i % 28 + 1)
                    for i in range(3000))


def writer_cases(lib):
    """Forms a writer makes, at the rules' edges: a gzip file's envelope as
    written (restored alike), then with the recorded length set to the least
    its recipe makes (told) and one below (refused); a records envelope as
    written, and with its image given a stream past the last."""
    cases = []
    path = next((p for p in ("/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2")
                 if os.path.isfile(p)), None)
    if path:
        with open(path, "rb") as f:
            gz = gzip.compress(f.read(), 1, mtime=0)
        form = lib.compress2(gz, 3, 1)
        if vorl_reader.envelope_magic(form) == b"VORLDEF3":
            _, recipe, _ = envelopes._envelope_head(envelopes.Walk(), form, "gzip", "VORLDEF3")
            least = recipes.segment_need(recipe).least
            name = "%s, gzip -1 (%d bytes), at the max level" % (path, len(gz))
            cases.append((name, form, len(gz), gz))
            cases.append((name + ", %d recorded (its least)" % least, with_restored_len(form, least), least,
                          ("told", least, "not made")))
            cases.append((name + ", %d recorded" % (least - 1), with_restored_len(form, least - 1), least - 1,
                          "least output"))
        else:
            print("note: %s, gzip -1, does not come out as a deflate envelope" % path)
    text = csv_text()
    form = lib.compress2(text, 0, 1, records=1)
    units = envelopes._records_table(form, "records") if form[:8] == b"VORLRECS" else []
    if len(units) == 1 and units[0][2]:
        image = vorl_reader.decode_stream(units[0][1])
        cases.append(("%d bytes of comma-separated lines with records, at the default level" % len(text), form,
                      len(text), text))
        cases.append(("the same, its image with an empty stream past the last",
                      records_env([(len(text), raw_stream(with_extra_stream(image)), 1)]), len(text),
                      ("told", len(text), "refused")))
    else:
        print("note: the comma-separated lines do not come out as one record image")
    return cases


def _reader_restores(name, form, base=None):
    """What this reader's restore makes of a form (with a base that opens as
    no container, vorl_decompress_with_base's reading): its bytes, None
    where a model is needed, or the refusal."""
    try:
        return envelopes.walk(form, base, name, base_is_form=base is not None).result
    except vorl_reader.FormatError as e:
        return e


def run_limits(failures, lib):
    if lib is None:
        print("note: the rules' edges need the library to make their blocks")
        return
    passed = 0
    cases = limit_cases(lib) + writer_cases(lib)
    for name, form, recorded, want in cases:
        try:
            told = envelopes.told_len(form, 0, name)
        except vorl_reader.FormatError as e:
            told = e
        query = lib.decompressed_len(form)
        if isinstance(want, str):
            if not isinstance(told, vorl_reader.FormatError) or want not in str(told):
                failures.add(name, "this reader tells %s; it must refuse it (%s)" % (told, want))
                continue
            mine = _reader_restores(name, form)
            if not isinstance(mine, vorl_reader.FormatError):
                failures.add(name, "this reader restores it; it must refuse it")
                continue
            rc = lib.decompress2(form)[0]
            room = lib.decompress_raw(form, recorded) if recorded <= MiB else -2
            if query != -1 or rc != -2 or room != -2:
                failures.add(name, "the library gives %d (query), %d and %d (restores); refused: -1, -2, -2"
                             % (query, rc, room))
                continue
            passed += 1
            reason = str(told)
            print("ok   refused %s: %s" % (name, reason[len(name) + 2:] if reason.startswith(name + ": ") else reason))
            continue
        length = len(want) if isinstance(want, bytes) else want[1]
        if told != length or query != length:
            failures.add(name, "this reader tells %s, the library %d; both must tell %d" % (told, query, length))
            continue
        if isinstance(want, bytes) or len(want) == 3:
            mine = _reader_restores(name, form)
            rc, theirs = lib.decompress2(form)
            if isinstance(want, bytes):
                # A container that needs a re-creator, or a record image's
                # text, is restored by the library alone; this reader
                # restores the block streams inside.
                if (mine is not None and mine != want) or isinstance(mine, Exception) or theirs != want:
                    failures.add(name, "restores to %s here and %s in the library" % (
                        _what(mine), _what(theirs) if rc == 0 else rc))
                    continue
            elif not (isinstance(mine, Exception) or (mine is None and want[2] == "not made")) or rc != -2:
                failures.add(name, "restores to %s here and %s in the library; both must refuse it" % (
                    _what(mine), _what(theirs) if rc == 0 else rc))
                continue
        passed += 1
        if isinstance(want, bytes):
            done = ", restored alike"
        elif len(want) == 2:
            done = ""
        else:
            done = {"refused": ", refused by every restore",
                    "not made": ", refused by the library's restore, not made here"}[want[2]]
        print("ok   %s: %d told%s" % (name, length, done))
    print("rules' edges: %d of %d cases agree with the library" % (passed, len(cases)))


def _what(x):
    if isinstance(x, Exception):
        return "a refusal (%s)" % x
    return "nothing (a model is needed)" if x is None else "%d bytes" % len(x)


# ---------------------------------------------------------------------------
# Forms made at run time


class Library:
    def __init__(self, path):
        lib = ctypes.CDLL(path)
        self.lib = lib
        u8p = ctypes.POINTER(ctypes.c_uint8)
        lib.vorl_compress2.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint32, ctypes.c_int,
                                       ctypes.c_int, ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]
        lib.vorl_compress2.restype = ctypes.c_int32
        lib.vorl_decompress.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t]
        lib.vorl_decompress.restype = ctypes.c_int64
        lib.vorl_decompress2.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(u8p),
                                         ctypes.POINTER(ctypes.c_size_t)]
        lib.vorl_decompress2.restype = ctypes.c_int32
        lib.vorl_decompressed_len.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
        lib.vorl_decompressed_len.restype = ctypes.c_int64
        lib.vorl_compress_with_base.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                                ctypes.c_int, ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]
        lib.vorl_compress_with_base.restype = ctypes.c_int32
        lib.vorl_decompress_with_base.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t,
                                                  ctypes.POINTER(u8p), ctypes.POINTER(ctypes.c_size_t)]
        lib.vorl_decompress_with_base.restype = ctypes.c_int32
        lib.vorl_free.argtypes = [u8p, ctypes.c_size_t]
        lib.vorl_free.restype = None
        lib.vorl_version.restype = ctypes.c_char_p
        self.u8p = u8p

    def version(self):
        return self.lib.vorl_version().decode()

    def _handed_out(self, what, call):
        """Calls an export that hands out a buffer; its bytes, the buffer freed."""
        out = self.u8p()
        out_len = ctypes.c_size_t()
        rc = call(ctypes.byref(out), ctypes.byref(out_len))
        if rc != 0:
            raise RuntimeError("%s returned %d" % (what, rc))
        try:
            return ctypes.string_at(out, out_len.value) if out_len.value else b""
        finally:
            self.lib.vorl_free(out, out_len.value)

    def compress2(self, data, level, threads, records=0):
        return self._handed_out("vorl_compress2 level %d threads %d" % (level, threads),
                                lambda o, n: self.lib.vorl_compress2(data, len(data), level, records, threads, o, n))

    def decompress2(self, form):
        """vorl_decompress2: (0, the bytes) or (its negative result, None)."""
        try:
            return 0, self._handed_out("vorl_decompress2",
                                       lambda o, n: self.lib.vorl_decompress2(form, len(form), o, n))
        except RuntimeError as e:
            return int(str(e).rsplit(" ", 1)[1]), None

    def compress_with_base(self, base, data, ultra):
        return self._handed_out("vorl_compress_with_base",
                                lambda o, n: self.lib.vorl_compress_with_base(base, len(base), data, len(data),
                                                                              ultra, o, n))

    def decompress_with_base(self, base, form):
        return self._handed_out("vorl_decompress_with_base",
                                lambda o, n: self.lib.vorl_decompress_with_base(base, len(base), form, len(form),
                                                                                o, n))

    def decompressed_len(self, form):
        return self.lib.vorl_decompressed_len(form, len(form))

    def decompress_raw(self, form, capacity):
        dst = ctypes.create_string_buffer(max(capacity, 1))
        return self.lib.vorl_decompress(form, len(form), dst, capacity)

    def decompress(self, form, length):
        dst = ctypes.create_string_buffer(max(length, 1))
        n = self.lib.vorl_decompress(form, len(form), dst, length)
        if n < 0:
            raise RuntimeError("vorl_decompress returned %d" % n)
        return dst.raw[:n]


# Inputs of the machine: (label, candidate paths, (first byte, bytes) to take
# or None for the whole file, times the piece is repeated, levels, threads).
# The first candidate that exists is used.
#  - Short files of several kinds, at every level with threads 1 and 0 (one
#    unit either way): text, C headers (the shortest gives coded blocks with
#    raw code sections), a program, and a gzip file (which gives raw blocks).
#  - A piece of the C library, long enough for several coded blocks that keep
#    tables from block to block.
#  - A program over one chunk of the default levels' parallel form (2 MiB),
#    so that threads 0 gives two units; levels 0 to 2 only, as coded blocks
#    are slow to restore in Python.
#  - The licence text repeated past one chunk of the max levels' parallel
#    form (8 MiB), for coded blocks in two units; threads 0 only.
def machine_inputs():
    cmake = shutil.which("cmake") or "/usr/bin/cmake"
    libc = ["/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6", "/lib64/libc.so.6"]
    both = (1, 0)
    return [
        ("licence text", ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2"], None, 1, LEVELS,
         both),
        ("C header", ["/usr/include/stdio.h", "/usr/include/unistd.h"], None, 1, LEVELS, both),
        ("short C header", ["/usr/include/alloca.h", "/usr/include/memory.h"], None, 1, LEVELS, both),
        ("program", ["/usr/bin/env", "/usr/bin/true", "/bin/env"], None, 1, LEVELS, both),
        ("compressed file", ["/usr/share/doc/libc6/NEWS.gz", "/usr/share/doc/libc6/changelog.Debian.gz"], None, 1,
         LEVELS, both),
        ("piece of the C library", libc, (393216, 600000), 1, (3, 6), both),
        ("long program", [cmake, "/usr/bin/ctest"], (0, (2 << 20) + 300000), 1, (0, 1, 2), (0,)),
        ("licence text repeated", ["/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2"], None,
         (8 << 20) // 30000 + 1, (3, 6), (0,)),
    ]


def check_made(lib, failures, form_name, data, form, verbose):
    """Restores one form made now; True when it agrees with the input and the
    library's restore."""
    t0 = time.time()
    out, blocks = restore(failures, form_name, form)
    if out is None:
        return False
    took = time.time() - t0
    theirs = lib.decompress(form, len(data))
    ok = compare(failures, form_name, out, data, blocks, "the input")
    ok = compare(failures, form_name, theirs, out, blocks, "the library's restore") and ok
    known = lib.decompressed_len(form)
    if known != len(out):
        failures.add(form_name, "vorl_decompressed_len says %d, this reader restored %d" % (known, len(out)))
        ok = False
    for b in blocks:
        mine = vorl_reader.crc32c(out[b.start:b.end])
        lib_crc = vorl_reader.crc32c(theirs[b.start:b.end])
        if not (mine == lib_crc == b.header.checksum):
            failures.add(form_name, "block %d: CRC-32C stored %08x, this reader's bytes %08x, the library's %08x"
                         % (b.index, b.header.checksum, mine, lib_crc))
            ok = False
    if ok:
        print("ok   %s: %d bytes, %s, %.2f s" % (form_name, len(form), summary(blocks), took))
        if verbose:
            for b in blocks:
                print("       " + b.describe())
    return ok


def run_made(lib, failures, verbose):
    made, skipped, missing = 0, [], []
    for label, candidates, piece, times, levels, thread_values in machine_inputs():
        path = next((p for p in candidates if os.path.isfile(p)), None)
        if path is None:
            missing.append(label)
            continue
        with open(path, "rb") as f:
            if piece:
                f.seek(piece[0])
                data = f.read(piece[1])
            else:
                data = f.read()
        data *= times
        source = "%s%s%s" % (path, "[%d:%d]" % (piece[0], piece[0] + len(data)) if piece else "",
                             " x%d" % times if times > 1 else "")
        seen = {}  # form -> the name of the first setting that made it
        for level in levels:
            for threads in thread_values:
                form_name = "%s (%d bytes) level %d (%s) threads %d" % (source, len(data), level, LEVEL_NAMES[level],
                                                                       threads)
                form = lib.compress2(data, level, threads)
                magic = vorl_reader.envelope_magic(form)
                if magic is not None:
                    # Its length is told all the same, as the query tells it.
                    try:
                        told = envelopes.told_len(form, 0, form_name)
                    except vorl_reader.FormatError as e:
                        told = e
                    if told is not None and told != len(data):
                        failures.add(form_name, "a %s envelope that tells %s" % (magic.decode(), told))
                    skipped.append("%s: %s, %s told" % (form_name, magic.decode(), told))
                    continue
                if form in seen:
                    print("ok   %s: the same %d bytes as %s" % (form_name, len(form), seen[form]))
                    made += 1
                    continue
                seen[form] = "level %d threads %d" % (level, threads)
                try:
                    if check_made(lib, failures, form_name, data, form, verbose):
                        made += 1
                except vorl_reader.NotBlockStream as e:
                    skipped.append("%s: %s" % (form_name, e))
    for s in skipped:
        print("note: skipped an envelope, %s" % s)
    for m in missing:
        print("note: no %s on this machine" % m)
    print("forms made now: %d block streams restored and compared; %d envelopes skipped" % (made, len(skipped)))
    return made


# Deltas made now: a text stored against another of the same family
# (vorl_compress_with_base, plain and ultra); the reader restores the base
# envelope with the base's region in front of each unit, and must agree with
# the input and with vorl_decompress_with_base.
DELTAS = [
    ("/usr/share/common-licenses/GPL-2", "/usr/share/common-licenses/LGPL-2.1"),
    ("/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/GPL-2"),
]


def run_deltas(lib, failures, verbose):
    made = 0
    for base_path, target_path in DELTAS:
        if not (os.path.isfile(base_path) and os.path.isfile(target_path)):
            print("note: no %s or %s on this machine" % (base_path, target_path))
            continue
        with open(base_path, "rb") as f:
            base = f.read()
        with open(target_path, "rb") as f:
            data = f.read()
        for ultra in (0, 1):
            name = "%s against %s, ultra %d" % (target_path, base_path, ultra)
            form = lib.compress_with_base(base, data, ultra)
            try:
                w = envelopes.walk(form, base, name)
            except vorl_reader.FormatError as e:
                failures.add(name, str(e))
                continue
            if w.result is None:
                print("note: %s: not a base envelope of block streams (%s)" % (name, "; ".join(w.notes)))
                continue
            if w.result != data:
                failures.add(name, "restores to other bytes than the input")
                continue
            if lib.decompress_with_base(base, form) != data:
                failures.add(name, "the library restores other bytes")
                continue
            made += 1
            print("ok   %s: %d bytes, %d unit streams (%d blocks)" % (name, len(form), len(w.streams),
                                                                     sum(x[1] for x in w.streams)))
    print("deltas made now: %d restored and compared" % made)


# ---------------------------------------------------------------------------
# The nesting rule, both ways: every form read is one level, each deflate
# envelope on the way and the form at the bottom (a block stream, or a base
# envelope with its unit streams), and 16 levels are read. 15 "VORLDEF3"
# envelopes of one segment (op 0, the whole plain data taken verbatim as the
# raw stream) around either bottom are read; 16 are refused, by both
# readers, with the base and without it, and by the length query.


def identity_envelope(inner, restored_len):
    """A "VORLDEF3" envelope whose recipe takes its plain data whole as its
    raw stream: the container is the plain data itself."""
    recipe = encode._varint(1) + encode._varint(0) + b"\x00" + encode._varint(restored_len)
    return envelope_head(b"VORLDEF3", restored_len, recipe) + inner


def run_nesting(lib, failures):
    with open(__file__, "rb") as f:
        text = f.read()[:3000]
    base = bytes(reversed(text))
    bottoms = [("a base envelope", lib.compress_with_base(base, text, 0)), ("blocks", lib.compress2(text, 3, 1))]
    if bottoms[0][1][:8] != b"VORLBASE":
        failures.add("nesting", "vorl_compress_with_base of text made no bare base envelope")
        return
    passed = 0
    for bottom, form in bottoms:
        for wraps in range(1, envelopes.MAX_DEPTH + 1):
            form = identity_envelope(form, len(text))
            if wraps < envelopes.MAX_DEPTH - 1:
                continue
            name = "%d deflate envelopes around %s" % (wraps, bottom)
            read = wraps < envelopes.MAX_DEPTH
            around_base = bottom == "a base envelope"
            # Restored with the base, and without it; the length query.
            mine_base = _reader_restores(name, form, base)
            try:
                theirs_base = lib.decompress_with_base(base, form)
            except RuntimeError as e:
                theirs_base = e
            mine = _reader_restores(name, form)
            rc, theirs = lib.decompress2(form)
            try:
                told = envelopes.told_len(form, 0, name)
            except vorl_reader.FormatError as e:
                told = e
            query = lib.decompressed_len(form)
            want_base = text if around_base and read else None
            want = text if read and not around_base else None
            want_told = len(text) if read else None
            if rc != 0:
                theirs = RuntimeError("vorl_decompress2 returned %d" % rc)
            got = [(mine_base, theirs_base, want_base, "with the base"), (mine, theirs, want, "without a base")]
            bad = []
            for m, t, w, how in got:
                if w is None and not (isinstance(m, Exception) and not isinstance(t, bytes)):
                    bad.append("%s: here %s, the library %s; both must refuse it" % (how, _what(m), _what(t)))
                elif w is not None and not (m == w and t == w):
                    bad.append("%s: here %s, the library %s; both must restore it" % (how, _what(m), _what(t)))
            if want_told is None and not (isinstance(told, Exception) and query == -1):
                bad.append("the query: here %s, the library %d; both must refuse it" % (told, query))
            elif want_told is not None and not (told == want_told and query == want_told):
                bad.append("the query: here %s, the library %d; both must tell %d" % (told, query, want_told))
            if bad:
                failures.add(name, "; ".join(bad))
                continue
            passed += 1
            print("ok   %s: %s" % (name, "told, restored with the base, refused without it" if want_base else
                                    "told, restored without a base, refused with one" if want else
                                    "refused by every call"))
    print("nesting: %d of 4 cases agree with the library" % passed)



def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--forms", required=True, help="tests/data/forms")
    ap.add_argument("--format-doc", help="FORMAT.md: also restore its worked examples")
    ap.add_argument("--lib", help="libvorl.so: also make forms now and compare with its restore")
    ap.add_argument("-v", "--verbose", action="store_true", help="list every block")
    args = ap.parse_args()
    start = time.time()
    failures = Failures()
    for n in (0, 1, 5, 9, 64, 1000):
        sample = bytes((i * 131 + n) & 0xFF for i in range(n))
        if vorl_reader.crc32c(sample) != vorl_reader.crc32c_bitwise(sample):
            failures.add("crc32c", "folded CRC-32C differs from the table's on %d bytes" % n)
    lib = None
    if args.lib:
        lib = Library(args.lib)
        print("library %s (%s)" % (args.lib, lib.version()))
    steps = [("frozen forms", lambda: run_frozen(args.forms, failures, args.verbose)),
             ("envelopes", lambda: run_envelopes(args.forms, failures, args.verbose)),
             ("damaged forms", lambda: run_damaged(args.forms, failures, lib)),
             ("versions 7 to 9", lambda: run_versions(args.forms, failures, lib)),
             ("embedded envelopes", lambda: run_embedded(args.forms, failures, lib)),
             ("byte planes", lambda: run_planes(failures, lib))]
    if args.format_doc:
        steps.insert(0, ("worked examples", lambda: run_examples(args.format_doc, failures)))
    if lib is not None:
        steps.append(("rules' edges", lambda: run_limits(failures, lib)))
        steps.append(("forms made now", lambda: run_made(lib, failures, args.verbose)))
        steps.append(("deltas made now", lambda: run_deltas(lib, failures, args.verbose)))
        steps.append(("nesting", lambda: run_nesting(lib, failures)))
    took = []
    for name, step in steps:
        t0 = time.time()
        step()
        took.append("%s %.1f s" % (name, time.time() - t0))
    print("met: " + ", ".join("%s %d" % kv for kv in sorted(vorl_reader.FEATURES.items())))
    print("%.1f s (%s)" % (time.time() - start, ", ".join(took)))
    if failures.items:
        print("%d failures:" % len(failures.items))
        for f in failures.items:
            print("  " + f)
        return 1
    print("all passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
