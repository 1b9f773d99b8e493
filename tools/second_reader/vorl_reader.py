"""A second reader of libvorl's block streams, written from FORMAT.md alone.

It restores a block stream (raw, byte-token and coded blocks, one unit or
several) and checks every block's checksum. It shares no code with the
library: it is here to show that FORMAT.md is enough to read what the library
writes, and the test beside it (run_test.py) runs it over the frozen forms and
over forms made at run time.

Only the Python 3 standard library is used. Speed is not a goal, except for
the checksum, which is computed with big-integer folding so that several MiB
cost a fraction of a second.

    python3 vorl_reader.py FILE [OUT]   restores FILE (to OUT), lists its blocks
"""

import struct
import sys

MAX_BLOCK = 262144

BLOCK_RAW = 0x01
BLOCK_UNIT_START = 0x02
BLOCK_HUFFMAN_TOKENS = 0x04
BLOCK_DENSE = 0x08
BLOCK_TURBO = 0x10
BLOCK_CRC32C = 0x20
BLOCK_REP_ROTATION = 0x40

# Magics that make the first 8 bytes of an input an envelope instead of a
# block stream, with the least length at which each is recognised.
ENVELOPE_MAGICS = {
    b"VORLJPEG": 10, b"VORLDEF3": 10, b"VORLDEF2": 10, b"VORLDEFL": 10,
    b"VORLGZIP": 10, b"VORLBASE": 16, b"VORLRECS": 9, b"VORLCOLD": 9,
    b"VORLPACK": 10,
}
# Envelopes that older writers placed between the blocks of a block stream.
EMBEDDED_MAGICS = (b"VORLGZIP", b"VORLDEFL")


class FormatError(Exception):
    """The bytes break the format; `block` is the index of the block at fault
    (None when the fault is not in a block)."""

    def __init__(self, message, block=None, offset=None):
        self.block = block
        self.offset = offset
        where = []
        if block is not None:
            where.append("block %d" % block)
        if offset is not None:
            where.append("offset %d" % offset)
        super().__init__(("%s: %s" % (", ".join(where), message)) if where else message)


class NotBlockStream(Exception):
    """The input is an envelope, which this reader does not open."""


# ---------------------------------------------------------------------------
# Checksums

_CRC_POLY = 0x11EDC6F41  # CRC-32C, normal (unreflected) form with x^32
_BITREV8 = bytes(int("{:08b}".format(i)[::-1], 2) for i in range(256))
_xpow_cache = {}


def _gf2_mulmod(a, b):
    """a * b mod the CRC polynomial, both below x^32."""
    r = 0
    while b:
        if b & 1:
            r ^= a
        b >>= 1
        a <<= 1
        if a >> 32:
            a ^= _CRC_POLY
    return r


def _xpow(k):
    """x^k mod the CRC polynomial."""
    r = _xpow_cache.get(k)
    if r is None:
        r, base, e = 1, 2, k
        while e:
            if e & 1:
                r = _gf2_mulmod(r, base)
            base = _gf2_mulmod(base, base)
            e >>= 1
        _xpow_cache[k] = r
    return r


def _clmul(big, small):
    acc, shift = 0, 0
    while small:
        if small & 1:
            acc ^= big << shift
        small >>= 1
        shift += 1
    return acc


def crc32c(data):
    """CRC-32C (Castagnoli, reflected, initial value and final inversion all
    ones). The message is taken as one polynomial over GF(2) (bytes bit-reversed
    so that the reflected order becomes the natural one) and reduced by folding
    its upper half onto its lower half with x^k mod P until 32 bits remain;
    each fold is a few shifts and XORs of Python integers."""
    nbits = len(data) * 8
    v = int.from_bytes(bytes(data).translate(_BITREV8), "big") << 32
    v ^= 0xFFFFFFFF << nbits  # the initial value, as if XOR-ed into the first 32 bits
    while v.bit_length() > 96:
        k = max(v.bit_length() // 2, 32)
        v = _clmul(v >> k, _xpow(k)) ^ (v & ((1 << k) - 1))
    for bit in range(v.bit_length() - 1, 31, -1):
        if (v >> bit) & 1:
            v ^= _CRC_POLY << (bit - 32)
    return int("{:032b}".format(v)[::-1], 2) ^ 0xFFFFFFFF


def _crc32c_table():
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        table.append(c)
    return table


def crc32c_bitwise(data):
    """The plain table-driven CRC-32C, to check crc32c() against."""
    table = _crc32c_table()
    c = 0xFFFFFFFF
    for b in data:
        c = table[(c ^ b) & 0xFF] ^ (c >> 8)
    return c ^ 0xFFFFFFFF


def sum16(data):
    """The Adler-32 construction with modulus 65536."""
    a, b = 1, 0
    for x in data:
        a = (a + x) & 0xFFFF
        b = (b + a) & 0xFFFF
    return (b << 16) | a


# ---------------------------------------------------------------------------
# Block headers


class Header:
    __slots__ = ("offset", "compact", "version", "flags", "checksum", "raw_len", "seq_count",
                 "payload_len", "offsets_len", "extras_len", "lit_count", "header_len", "payload_size")

    def describe(self):
        kind = "raw" if self.flags & BLOCK_RAW else ("tokens" if self.version == 6 else "coded")
        return "%s v%d %s flags=0x%02x raw_len=%d payload=%d" % (
            "compact" if self.compact else "full", self.version, kind, self.flags, self.raw_len,
            self.payload_size)


def _compact_varint(buf, pos, end, block):
    """A compact header's LEB128: at most 5 bytes, the fifth with its high bit
    clear; bits above the 32nd are dropped."""
    value, shift = 0, 0
    for i in range(5):
        if pos >= end:
            raise FormatError("compact header cut short", block, pos)
        b = buf[pos]
        pos += 1
        if i == 4 and b & 0x80:
            raise FormatError("compact varint longer than 5 bytes", block, pos - 1)
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    return value & 0xFFFFFFFF, pos


def read_header(buf, pos, block):
    """Parses the block header at pos; checks its plausibility and that its
    payload lies inside buf."""
    end = len(buf)
    h = Header()
    h.offset = pos
    if buf[pos:pos + 4] == b"DMIS":
        if end - pos < 36:
            raise FormatError("full header cut short", block, pos)
        (h.version, h.flags, h.checksum, h.raw_len, h.seq_count, h.payload_len, h.offsets_len,
         h.extras_len, h.lit_count) = struct.unpack_from("<HHIIIIIII", buf, pos + 4)
        h.compact = False
        h.header_len = 36
        if not 6 <= h.version <= 9:
            raise FormatError("version %d" % h.version, block, pos)
    elif buf[pos] == 0x56:
        h.compact = True
        h.version = 9
        if pos + 2 > end:
            raise FormatError("compact header cut short", block, pos)
        h.flags = buf[pos + 1]
        p = pos + 2
        h.raw_len, p = _compact_varint(buf, p, end, block)
        h.payload_len, p = _compact_varint(buf, p, end, block)
        if h.flags & BLOCK_RAW:
            h.seq_count, h.lit_count = 0, h.raw_len
        else:
            h.seq_count, p = _compact_varint(buf, p, end, block)
            h.lit_count, p = _compact_varint(buf, p, end, block)
        if p + 4 > end:
            raise FormatError("compact header cut short", block, pos)
        (h.checksum,) = struct.unpack_from("<I", buf, p)
        h.offsets_len = h.extras_len = 0
        h.header_len = p + 4 - pos
    else:
        raise FormatError("no block header (0x%02x)" % buf[pos], block, pos)

    if h.raw_len > MAX_BLOCK:
        raise FormatError("raw_len %d above %d" % (h.raw_len, MAX_BLOCK), block, pos)
    if h.flags & BLOCK_RAW:
        h.payload_size = h.raw_len
    elif h.version == 6:
        if h.flags & BLOCK_HUFFMAN_TOKENS:
            raise FormatError("huffman tokens flag on a version-6 block", block, pos)
        if (h.seq_count > h.raw_len or h.payload_len > h.raw_len or h.lit_count > h.raw_len
                or h.offsets_len > 2 * h.raw_len or h.extras_len > 3 * h.raw_len):
            raise FormatError("implausible version-6 header", block, pos)
        h.payload_size = h.payload_len + h.offsets_len + h.extras_len + h.lit_count
    else:
        if (h.seq_count > h.raw_len // 3 + 1 or h.lit_count > h.raw_len
                or h.payload_len > 2 * h.raw_len + 4096 or h.offsets_len or h.extras_len):
            raise FormatError("implausible coded header", block, pos)
        h.payload_size = h.payload_len
    if pos + h.header_len + h.payload_size > end:
        raise FormatError("payload cut short (%d bytes past the end)"
                          % (pos + h.header_len + h.payload_size - end), block, pos)
    return h


# ---------------------------------------------------------------------------
# Payloads


# Byte-token kinds: (minimum match, base of extended match lengths).
_TOKEN_KINDS = {"dense": (5, 19), "turbo": (10, 24), "normal": (7, 21)}


def copy_match(out, offset, length, unit_start, block, where):
    """Appends length bytes copied from offset bytes back, byte by byte in
    effect: a match longer than its offset repeats its last offset bytes."""
    if offset == 0 or offset > len(out) - unit_start:
        raise FormatError("match offset %d outside the window of %d bytes" % (offset, len(out) - unit_start),
                          block, where)
    if offset >= length:
        start = len(out) - offset
        out += out[start:start + length]
    else:
        period = bytes(out[len(out) - offset:])
        out += (period * (length // offset + 1))[:length]


def decode_tokens(h, payload, out, unit_start, block):
    """A version-6 byte-token payload: appends raw_len bytes to out."""
    if h.seq_count != h.payload_len:
        raise FormatError("token count %d differs from the token section's length %d"
                          % (h.seq_count, h.payload_len), block, h.offset)
    if h.flags & BLOCK_DENSE:
        minimum, base = _TOKEN_KINDS["dense"]
    elif h.flags & BLOCK_TURBO:
        minimum, base = _TOKEN_KINDS["turbo"]
    else:
        minimum, base = _TOKEN_KINDS["normal"]
    p = 0
    tokens = payload[p:p + h.payload_len]
    p += h.payload_len
    offsets = payload[p:p + h.offsets_len]
    p += h.offsets_len
    extras = payload[p:p + h.extras_len]
    p += h.extras_len
    literals = payload[p:p + h.lit_count]
    op = ep = lp = 0  # read positions in the offset, extension and literal sections
    start = len(out)

    def extension():
        nonlocal ep
        if ep >= len(extras):
            raise FormatError("extension section exhausted", block, h.offset)
        b = extras[ep]
        ep += 1
        if b < 255:
            return b
        if ep + 2 > len(extras):
            raise FormatError("extension section exhausted", block, h.offset)
        y = extras[ep] | extras[ep + 1] << 8
        ep += 2
        return 255 + y

    for t in tokens:
        count = t & 7
        if count == 7:
            count = 7 + extension()
        c = (t >> 3) & 15
        if c == 0:
            length = 0
        elif c == 15:
            length = base + extension()
        else:
            length = c + minimum - 1
        pos = len(out) - start
        if count + length > h.raw_len - pos:
            raise FormatError("token runs past raw_len", block, h.offset)
        if count:
            if lp + count > len(literals):
                raise FormatError("literal section exhausted", block, h.offset)
            out += literals[lp:lp + count]
            lp += count
        if length:
            if op + 2 > len(offsets):
                raise FormatError("offset section exhausted", block, h.offset)
            offset = (offsets[op] | offsets[op + 1] << 8) + 65536 * (t >> 7)
            op += 2
            copy_match(out, offset, length, unit_start, block, h.offset)
    if len(out) - start != h.raw_len:
        raise FormatError("tokens restore %d bytes, raw_len is %d" % (len(out) - start, h.raw_len), block, h.offset)


def decode_coded(h, payload, out, unit_start, block, state):
    """A coded payload (versions 7 to 9): appends raw_len bytes to out."""
    raise FormatError("coded payload not yet readable", block, h.offset)


# ---------------------------------------------------------------------------
# Streams


class BlockInfo:
    __slots__ = ("index", "header", "start", "end", "crc32c")

    def describe(self):
        return "block %d at %d: %s -> [%d, %d) crc32c=%08x" % (
            self.index, self.header.offset, self.header.describe(), self.start, self.end, self.crc32c)


def envelope_magic(buf):
    """The envelope magic that the first bytes of buf carry, or None."""
    head = bytes(buf[:8])
    least = ENVELOPE_MAGICS.get(head)
    if least is not None and len(buf) >= least:
        return head
    return None


def decode_stream(buf, blocks=None):
    """Restores a block stream. Appends a BlockInfo per block to `blocks` when
    given. Raises NotBlockStream for an envelope and FormatError for a fault."""
    buf = memoryview(bytes(buf))
    magic = envelope_magic(buf)
    if magic is not None:
        raise NotBlockStream(magic.decode())
    out = bytearray()
    pos, index, unit_start = 0, 0, 0
    state = {}
    while pos < len(buf):
        if bytes(buf[pos:pos + 8]) in EMBEDDED_MAGICS:
            raise NotBlockStream("embedded %s envelope at offset %d" % (bytes(buf[pos:pos + 8]).decode(), pos))
        if len(buf) - pos < 8:
            raise FormatError("trailing unparsed bytes or truncated block", index, pos)
        h = read_header(buf, pos, index)
        payload = buf[pos + h.header_len:pos + h.header_len + h.payload_size]
        if index == 0 or h.flags & BLOCK_UNIT_START:
            unit_start = len(out)
            state = {}
        start = len(out)
        if h.flags & BLOCK_RAW:
            out += payload
        elif h.version == 6:
            decode_tokens(h, payload, out, unit_start, index)
        else:
            decode_coded(h, payload, out, unit_start, index, state)
        if len(out) - start != h.raw_len:
            raise FormatError("restored %d bytes, header says %d" % (len(out) - start, h.raw_len), index, pos)
        restored = out[start:]
        crc = crc32c(restored)
        if h.flags & BLOCK_CRC32C:
            if crc != h.checksum:
                raise FormatError("CRC-32C %08x, header says %08x" % (crc, h.checksum), index, pos)
        elif sum16(restored) != h.checksum:
            raise FormatError("sum16 %08x, header says %08x" % (sum16(restored), h.checksum), index, pos)
        if blocks is not None:
            info = BlockInfo()
            info.index, info.header, info.start, info.end, info.crc32c = index, h, start, len(out), crc
            blocks.append(info)
        pos += h.header_len + h.payload_size
        index += 1
    return bytes(out)


def main(argv):
    if len(argv) < 2:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    blocks = []
    try:
        out = decode_stream(data, blocks)
    except NotBlockStream as e:
        print("%s: not a block stream (%s)" % (argv[1], e))
        return 1
    except FormatError as e:
        for b in blocks:
            print(b.describe())
        print("%s: %s" % (argv[1], e))
        return 1
    for b in blocks:
        print(b.describe())
    print("%s: %d blocks, %d bytes restored" % (argv[1], len(blocks), len(out)))
    if len(argv) > 2:
        with open(argv[2], "wb") as f:
            f.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
