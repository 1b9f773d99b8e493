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

import collections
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
    b"VORLJPEG": 10, b"VORLDEF3": 8, b"VORLDEF2": 8, b"VORLDEFL": 8,
    b"VORLGZIP": 8, b"VORLBASE": 16, b"VORLRECS": 9, b"VORLCOLD": 9,
    b"VORLPACK": 10,
}
# Envelopes that older writers placed between the blocks of a block stream.
EMBEDDED_MAGICS = (b"VORLGZIP", b"VORLDEFL")


# What the restores so far have met, by name (for the test's coverage line).
FEATURES = collections.Counter()

# When a list, every coded block restored appends (header, literals,
# sequences) to it, each sequence (literal length, match length, offset code,
# new offset or None); the test re-encodes blocks from them.
CAPTURE = None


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
    clear; a value with bits above the 32nd is refused."""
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
    if value >> 32:
        raise FormatError("compact varint with bits above the 32nd", block, pos - 1)
    return value, pos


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
            h.seq_count, h.lit_count = 0, 0  # absent; read as 0
        else:
            h.seq_count, p = _compact_varint(buf, p, end, block)
            h.lit_count, p = _compact_varint(buf, p, end, block)
        if p + 4 > end:
            raise FormatError("compact header cut short", block, pos)
        (h.checksum,) = struct.unpack_from("<I", buf, p)
        h.offsets_len = h.extras_len = 0
        h.header_len = p + 4 - pos
    else:
        raise FormatError("invalid magic (no block header begins 0x%02x)" % buf[pos], block, pos)

    # The plausibility rules of the header's version hold for every block,
    # raw ones included, whose count fields serve nothing else.
    if h.raw_len > MAX_BLOCK:
        raise FormatError("raw_len %d above %d" % (h.raw_len, MAX_BLOCK), block, pos)
    if h.version == 6:
        if (h.seq_count > h.raw_len or h.payload_len > h.raw_len or h.lit_count > h.raw_len
                or h.offsets_len > 2 * h.raw_len or h.extras_len > 3 * h.raw_len):
            raise FormatError("implausible version-6 header", block, pos)
    elif (h.seq_count > h.raw_len // 3 + 1 or h.lit_count > h.raw_len
            or h.payload_len > 2 * h.raw_len + 4096 or h.offsets_len or h.extras_len):
        raise FormatError("implausible coded header", block, pos)
    if h.flags & BLOCK_RAW:
        h.payload_size = h.raw_len
    elif h.version == 6:
        if h.flags & BLOCK_HUFFMAN_TOKENS:
            raise FormatError("huffman tokens flag on a version-6 block", block, pos)
        h.payload_size = h.payload_len + h.offsets_len + h.extras_len + h.lit_count
    else:
        h.payload_size = h.payload_len
    if pos + h.header_len + h.payload_size > end:
        raise FormatError("payload cut short (%d bytes past the end)"
                          % (pos + h.header_len + h.payload_size - end), block, pos)
    return h


# ---------------------------------------------------------------------------
# Payloads


# Byte-token kinds: (minimum match, base of extended match lengths).
_TOKEN_KINDS = {"dense": (5, 19), "turbo": (10, 24), "normal": (7, 21)}


def copy_match(out, offset, length, window_start, block, where):
    """Appends length bytes copied from offset bytes back, byte by byte in
    effect: a match longer than its offset repeats its last offset bytes."""
    if offset == 0 or offset > len(out) - window_start:
        raise FormatError("match offset %d outside the window of %d bytes" % (offset, len(out) - window_start),
                          block, where)
    if offset >= length:
        start = len(out) - offset
        out += out[start:start + length]
    else:
        FEATURES["match longer than its offset"] += 1
        period = bytes(out[len(out) - offset:])
        out += (period * (length // offset + 1))[:length]


def decode_tokens(h, payload, out, window_start, block):
    """A version-6 byte-token payload: appends raw_len bytes to out."""
    if h.seq_count != h.payload_len:
        raise FormatError("token count %d differs from the token section's length %d"
                          % (h.seq_count, h.payload_len), block, h.offset)
    kind = "dense" if h.flags & BLOCK_DENSE else "turbo" if h.flags & BLOCK_TURBO else "normal"
    minimum, base = _TOKEN_KINDS[kind]
    FEATURES["%s tokens" % kind] += 1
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
        FEATURES["token extension of 255 + u16"] += 1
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
            if t >> 7:
                FEATURES["token offset over 65535"] += 1
            op += 2
            copy_match(out, offset, length, window_start, block, h.offset)
    if len(out) - start != h.raw_len:
        raise FormatError("tokens restore %d bytes, raw_len is %d" % (len(out) - start, h.raw_len), block, h.offset)


# ---------------------------------------------------------------------------
# Coded payload (versions 7 to 9)

# Alphabet sizes by version: literal-length, match-length and offset codes.
_ALPHABETS = {7: (32, 32, 24), 8: (38, 54, 26), 9: (38, 54, 30)}

# Literal-length codes 16 to 37 of versions 8 and 9: (base, extra bits).
_LL_BASES = [16, 18, 20, 22, 24, 28, 32, 40, 48, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384, 32768,
             65536, 131072, 262144]
_LL_BITS = [1, 1, 1, 1, 2, 2, 3, 3, 4, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18]
# Match-length codes 32 to 53 of versions 8 and 9.
_ML_BASES = [35, 37, 39, 41, 43, 47, 51, 59, 67, 83, 99, 131, 259, 515, 1027, 2051, 4099, 8195, 16387, 32771,
             65539, 131075]
_ML_BITS = [1, 1, 1, 1, 2, 2, 3, 3, 4, 4, 5, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17]


def _ll_code(version, c):
    """(base, extra bits) of a literal-length code."""
    if c < 16:
        return c, 0
    if version == 7:
        return 1 << (c - 12), c - 12
    return _LL_BASES[c - 16], _LL_BITS[c - 16]


def _ml_code(version, c):
    """(base, extra bits) of a match-length code."""
    if version == 7:
        if c < 16:
            return c + 3, 0
        return (1 << (c - 12)) + 3, c - 12
    if c < 32:
        return c + 3, 0
    return _ML_BASES[c - 32], _ML_BITS[c - 32]


class _Bits:
    """A bit stream read least significant bit first. Bits past its end read
    as zeros; `overrun()` tells whether more bits were used than it holds."""

    __slots__ = ("buf", "pos", "limit")

    def __init__(self, data):
        self.buf = bytes(data) + bytes(16)
        self.limit = 8 * len(data)
        self.pos = 0

    def read(self, n):
        if n == 0:
            return 0
        p = self.pos
        i = p >> 3
        self.pos = p + n
        return (int.from_bytes(self.buf[i:i + 8], "little") >> (p & 7)) & ((1 << n) - 1)

    def overrun(self):
        return self.pos > self.limit


class _Refusal(Exception):
    """A coded block is refused; decode_coded adds the block's place."""


def _compact_size(data, pos):
    value, shift = 0, 0
    for i in range(5):
        if pos >= len(data):
            raise _Refusal("size varint passes the end")
        b = data[pos]
        pos += 1
        if i == 4 and b & 0x80:
            raise _Refusal("size varint longer than 5 bytes")
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    if value >> 32:
        raise _Refusal("size varint with bits above the 32nd")
    return value, pos


def _substreams(version, area, n, what):
    """Splits a sub-stream area of n symbols into its sub-streams: a list of
    (coded bytes) whose symbol i lies in entry i mod len(list)."""
    if version == 9:
        if n < 1025:
            return [area]
        pos, sizes = 0, []
        for _ in range(7):
            size, pos = _compact_size(area, pos)
            sizes.append(size)
        streams = []
        for size in sizes:
            if pos + size > len(area):
                raise _Refusal("%s: sub-stream sizes pass the area's end" % what)
            streams.append(area[pos:pos + size])
            pos += size
        streams.append(area[pos:])
        return streams
    if version == 8:
        if len(area) < 29:
            raise _Refusal("%s: area of %d bytes, under 29" % (what, len(area)))
        sizes = [area[3 * j] | area[3 * j + 1] << 8 | area[3 * j + 2] << 16 for j in range(7)]
        pos, end, streams = 21, len(area) - 8, []
        for size in sizes:
            if pos + size > end:
                raise _Refusal("%s: sub-stream sizes reach into the padding" % what)
            streams.append(area[pos:pos + size])
            pos += size
        streams.append(area[pos:end])
        return streams
    # version 7: eight u32 sizes, each counting 8 padding bytes behind its coded bytes
    if len(area) < 32:
        raise _Refusal("%s: area of %d bytes, under 32" % (what, len(area)))
    sizes = struct.unpack_from("<8I", area, 0)
    pos, streams = 32, []
    for size in sizes:
        if size < 8:
            raise _Refusal("%s: sub-stream size %d below 8" % (what, size))
        if pos + size > len(area):
            raise _Refusal("%s: sub-stream sizes pass the area" % what)
        streams.append(area[pos:pos + size - 8])
        pos += size
    if pos != len(area):
        raise _Refusal("%s: sub-stream sizes do not fill the area" % what)
    return streams


def _split_symbols(n, ways):
    """How many of n symbols each of `ways` interleaved sub-streams holds."""
    return [len(range(j, n, ways)) for j in range(ways)]


class _TansTable:
    __slots__ = ("symbol", "nb", "base")

    def __init__(self, counts):
        occ = []
        for s, c in enumerate(counts):
            occ.extend([s] * c)
        at = [0] * 1024
        for m, s in enumerate(occ):
            at[(m * 643) & 1023] = s
        seen = list(counts)
        self.symbol, self.nb, self.base = at, [0] * 1024, [0] * 1024
        for p in range(1024):
            s = at[p]
            g = seen[s]
            seen[s] += 1
            nb = 10 - (g.bit_length() - 1)
            self.nb[p] = nb
            self.base[p] = (g << nb) - 1024


def _read_count_table(version, section, alphabet, what):
    """The count table at the start of a tANS section; returns (table, its length)."""
    if not section:
        raise _Refusal("%s: count table missing" % what)
    n = section[0]
    if not 1 <= n <= alphabet:
        raise _Refusal("%s: count table of %d symbols, alphabet %d" % (what, n, alphabet))
    counts = [0] * alphabet
    if version == 7:
        if 1 + 2 * n > len(section):
            raise _Refusal("%s: count table passes the section's end" % what)
        for s in range(n):
            counts[s] = section[1 + 2 * s] | section[2 + 2 * s] << 8
        used = 1 + 2 * n
    else:
        bits = _Bits(section[1:])
        for s in range(n):
            w = bits.read(4)
            if w > 11:
                raise _Refusal("%s: count width %d above 11" % (what, w))
            counts[s] = w if w < 2 else (1 << (w - 1)) + bits.read(w - 1)
            if bits.overrun():
                raise _Refusal("%s: count table passes the section's end" % what)
        used = 1 + (bits.pos + 7) // 8
    if sum(counts) != 1024:
        raise _Refusal("%s: counts add up to %d, not 1024" % (what, sum(counts)))
    return _TansTable(counts), used


def _tans_decode(version, area, n, table, what):
    out = [0] * n
    streams = _substreams(version, area, n, what)
    ways = len(streams)
    FEATURES["tANS area of %d sub-stream%s" % (ways, "s" if ways > 1 else "")] += 1
    sym, nbs, bases = table.symbol, table.nb, table.base
    for j, data in enumerate(streams):
        bits = _Bits(data)
        x = bits.read(10)
        for i in range(j, n, ways):
            out[i] = sym[x]
            x = bases[x] + bits.read(nbs[x])
        if bits.overrun():
            raise _Refusal("%s: sub-stream %d overrun" % (what, j))
    return out


class _HuffmanTable:
    """Canonical codes of up to 11 bits, looked up by the next 11 bits of the
    sub-stream (read least significant bit first, so the code's first bit,
    its most significant, is the lowest bit of the index)."""

    __slots__ = ("lookup",)

    def __init__(self, lengths):
        count = [0] * 12
        for length in lengths:
            count[length] += 1
        code, nxt = 0, [0] * 12
        for length in range(1, 12):
            nxt[length] = code
            code = (code + count[length]) << 1
        # Bits that begin no code decode as the byte 0 and use no bits.
        lookup = [(0, 0)] * 2048
        for value, length in enumerate(lengths):
            if not length:
                continue
            c = nxt[length]
            nxt[length] += 1
            rev = int("{:0{}b}".format(c, length)[::-1], 2)
            for hi in range(1 << (11 - length)):
                lookup[rev | (hi << length)] = (value, length)
        self.lookup = lookup


def _read_length_table(version, section, what):
    """The Huffman length table at the start of the literal section; returns
    (table, its length)."""
    lengths = []
    if version == 7:
        if len(section) < 128:
            raise _Refusal("%s: length table passes the section's end" % what)
        for k in range(128):
            lengths += [section[k] & 15, section[k] >> 4]
        used = 128
    else:
        j = 0

        def nibble():
            nonlocal j
            if j // 2 >= len(section):
                raise _Refusal("%s: length table passes the section's end" % what)
            b = section[j // 2]
            v = b & 15 if j % 2 == 0 else b >> 4
            j += 1
            return v

        while len(lengths) < 256:
            v = nibble()
            if v:
                lengths.append(v)
            else:
                run = nibble() + 1
                if len(lengths) + run > 256:
                    raise _Refusal("%s: a run of zero lengths passes value 255" % what)
                lengths += [0] * run
        used = (j + 1) // 2
    if max(lengths) > 11:
        raise _Refusal("%s: code length %d above 11" % (what, max(lengths)))
    if sum(1 << (11 - n) for n in lengths if n) > 2048:
        raise _Refusal("%s: code lengths overfill the code space" % what)
    return _HuffmanTable(lengths), used


def _huffman_decode(version, area, n, table, what):
    out = bytearray(n)
    streams = _substreams(version, area, n, what)
    ways = len(streams)
    FEATURES["Huffman area of %d sub-stream%s" % (ways, "s" if ways > 1 else "")] += 1
    lookup = table.lookup
    for j, data in enumerate(streams):
        bits = _Bits(data)
        for i in range(j, n, ways):
            value, length = lookup[bits.read(11)]
            bits.pos -= 11 - length
            out[i] = value
        if bits.overrun():
            raise _Refusal("%s: sub-stream %d overrun" % (what, j))
    return out


def _sub_header(h, payload):
    """The sub-header: (modes, reuse, [five sections])."""
    if h.version in (7, 8):
        if len(payload) < 26:
            raise _Refusal("payload of %d bytes, under the 26-byte sub-header" % len(payload))
        modes, reuse, dictionary = payload[0] & 15, payload[1] & 3, struct.unpack_from("<I", payload, 2)[0]
        sizes = list(struct.unpack_from("<5I", payload, 6))
        if 26 + sum(sizes) != len(payload):
            raise _Refusal("section sizes do not fill the payload")
        pos = 26
    else:
        if not payload:
            raise _Refusal("empty payload")
        flags = payload[0]
        modes, reuse = flags & 15, (flags >> 4) & 3
        pos = 1
        dictionary = 0
        if flags & 0x80:
            if pos + 4 > len(payload):
                raise _Refusal("sub-header passes the payload")
            dictionary = struct.unpack_from("<I", payload, pos)[0]
            pos += 4
        sizes = []
        for _ in range(4):
            size, pos = _compact_size(payload, pos)
            sizes.append(size)
        if pos + sum(sizes) > len(payload):
            raise _Refusal("section sizes pass payload_len")
        sizes.append(len(payload) - pos - sum(sizes))
    if dictionary:
        raise _Refusal("dictionary id %d" % dictionary)
    sections = []
    for size in sizes:
        sections.append(payload[pos:pos + size])
        pos += size
    return modes, reuse, sections


_CODE_NAMES = ("literal-length codes", "match-length codes", "offset codes")


def decode_coded(h, payload, out, window_start, block, state):
    """A coded payload (versions 7 to 9): appends raw_len bytes to out.
    `state` holds the kept tables of the unit ("ll", "ml", "of", "huff")."""
    try:
        _decode_coded(h, payload, out, window_start, block, state)
    except _Refusal as e:
        raise FormatError(str(e), block, h.offset)


def _decode_coded(h, payload, out, window_start, block, state):
    version = h.version
    n_seq, n_lit = h.seq_count, h.lit_count
    if n_seq > 87382:
        raise _Refusal("seq_count %d above 87382" % n_seq)
    modes, reuse, sections = _sub_header(h, payload)
    if reuse & 1 and not modes & 1:
        raise _Refusal("reuse of the Huffman table with raw literals")
    if reuse & 2 and modes & 14 != 14:
        raise _Refusal("reuse of the tANS tables without all three code sections tANS coded")
    alphabets = _ALPHABETS[version]

    # Sections 1 to 3: the codes.
    codes = []
    for k in range(3):
        section, alphabet, what = sections[k + 1], alphabets[k], _CODE_NAMES[k]
        slot = ("ll", "ml", "of")[k]
        if modes & (2 << k):
            if reuse & 2:
                table = state.get(slot)
                if table is None:
                    raise _Refusal("%s: reuse of a tANS table not held" % what)
                FEATURES["kept tANS table"] += 1
                used = 0
            else:
                table, used = _read_count_table(version, section, alphabet, what)
                state[slot] = table
            codes.append(_tans_decode(version, section[used:], n_seq, table, what))
        else:
            if len(section) != n_seq:
                raise _Refusal("%s: raw section of %d bytes for %d sequences" % (what, len(section), n_seq))
            if any(c >= alphabet for c in section):
                raise _Refusal("%s: raw code at or above %d" % (what, alphabet))
            FEATURES["raw %s" % what] += 1
            codes.append(list(section))
    if modes & 14 != 14:
        for slot in ("ll", "ml", "of"):
            state.pop(slot, None)
    ll_codes, ml_codes, of_codes = codes

    # Section 4: the extra bits, and with them the lengths and offsets.
    last = n_seq - 1
    literal_lengths, match_lengths, offset_values = [0] * n_seq, [0] * n_seq, [0] * n_seq
    streams = _substreams(version, sections[4], n_seq, "extra bits")
    ways = len(streams)
    for j, data in enumerate(streams):
        bits = _Bits(data)
        for i in range(j, n_seq, ways):
            ll_base, ll_bits = _ll_code(version, ll_codes[i])
            if i == last and ml_codes[i] == 0:
                FEATURES["literal-only last sequence"] += 1
                literal_lengths[i] = ll_base + bits.read(ll_bits)
                match_lengths[i] = 0
                offset_values[i] = None
                continue
            ml_base, ml_bits = _ml_code(version, ml_codes[i])
            c = of_codes[i]
            of_bits = c - 3 if c >= 3 else 0
            if ll_bits + ml_bits + of_bits > 57:
                raise _Refusal("sequence %d: a group of %d extra bits" % (i, ll_bits + ml_bits + of_bits))
            literal_lengths[i] = ll_base + bits.read(ll_bits)
            match_lengths[i] = ml_base + bits.read(ml_bits)
            offset_values[i] = (1 << (c - 3)) + bits.read(of_bits) if c >= 3 else None
        if bits.overrun():
            raise _Refusal("extra bits: sub-stream %d overrun" % j)

    if sum(literal_lengths) != n_lit:
        raise _Refusal("literal lengths add up to %d, lit_count is %d" % (sum(literal_lengths), n_lit))
    if n_lit + sum(match_lengths) != h.raw_len:
        raise _Refusal("sequences restore %d bytes, raw_len is %d" % (n_lit + sum(match_lengths), h.raw_len))

    # Section 0: the literals.
    section = sections[0]
    if modes & 1:
        if reuse & 1:
            table = state.get("huff")
            if table is None:
                raise _Refusal("literals: reuse of a Huffman table not held")
            FEATURES["kept Huffman table"] += 1
            used = 0
        else:
            table, used = _read_length_table(version, section, "literals")
            state["huff"] = table
        literals = _huffman_decode(version, section[used:], n_lit, table, "literals")
    else:
        if len(section) != n_lit:
            raise _Refusal("literals: raw section of %d bytes for %d literals" % (len(section), n_lit))
        FEATURES["raw literals"] += 1
        literals = bytes(section)
    if CAPTURE is not None:
        CAPTURE.append((h, bytes(literals), list(zip(literal_lengths, match_lengths, of_codes, offset_values))))

    # The sequences.
    rotation = bool(h.flags & BLOCK_REP_ROTATION)
    rep1, rep2, rep3 = 1, 4, 8
    lp = 0
    for i in range(n_seq):
        ll = literal_lengths[i]
        if ll:
            out += literals[lp:lp + ll]
            lp += ll
        ml = match_lengths[i]
        if ml == 0:
            continue
        offset = offset_values[i]
        if offset is not None:
            rep1, rep2, rep3 = offset, rep1, rep2
        else:
            k = of_codes[i]
            if rotation and ll == 0:
                k = (k + 1) % 3
                FEATURES["rotated repeat code %d" % of_codes[i]] += 1
            else:
                FEATURES["repeat code %d" % k] += 1
            if k == 0:
                offset = rep1
            elif k == 1:
                offset = rep2
                rep1, rep2 = rep2, rep1
            else:
                offset = rep3
                rep1, rep2, rep3 = rep3, rep1, rep2
        try:
            copy_match(out, offset, ml, window_start, block, h.offset)
        except FormatError as e:
            raise _Refusal("sequence %d: %s" % (i, str(e).split(": ", 1)[-1]))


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


def decode_stream(buf, blocks=None, history=b""):
    """Restores a block stream. Appends a BlockInfo per block to `blocks` when
    given (their places count from the start of the restored bytes).

    `history` (a base envelope's region) lies in front of the stream: coded
    blocks of the first unit, not byte-token ones, may copy from it; a later
    unit starts afresh, with neither the earlier units nor the history in its
    window. Raises NotBlockStream for an envelope and FormatError for a
    fault."""
    buf = memoryview(bytes(buf))
    magic = envelope_magic(buf)
    if magic is not None:
        raise NotBlockStream(magic.decode())
    out = bytearray(history)
    pos, index = 0, 0
    token_window = coded_window = 0  # where the windows of the two payload kinds start in out
    if history:
        token_window = len(history)
    state = {}
    while pos < len(buf):
        if bytes(buf[pos:pos + 8]) in EMBEDDED_MAGICS:
            raise NotBlockStream("embedded %s envelope at offset %d" % (bytes(buf[pos:pos + 8]).decode(), pos))
        if len(buf) - pos < 8:
            raise FormatError("trailing unparsed bytes or truncated block", index, pos)
        h = read_header(buf, pos, index)
        payload = buf[pos + h.header_len:pos + h.header_len + h.payload_size]
        if index == 0 or h.flags & BLOCK_UNIT_START:
            state = {}  # the kept tables
            if index:
                FEATURES["unit after the first"] += 1
                token_window = coded_window = len(out)
        start = len(out)
        FEATURES["%s block" % h.describe().split(" flags")[0]] += 1
        if h.flags & BLOCK_RAW:
            out += payload
        elif h.version == 6:
            decode_tokens(h, payload, out, token_window, index)
        else:
            decode_coded(h, payload, out, coded_window, index, state)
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
            info.index, info.header, info.crc32c = index, h, crc
            info.start, info.end = start - len(history), len(out) - len(history)
            blocks.append(info)
        pos += h.header_len + h.payload_size
        index += 1
    return bytes(out[len(history):])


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
