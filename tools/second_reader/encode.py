"""Writes coded blocks of versions 7, 8 and 9 from their sequences.

No writer makes version 7 (read only) or version 8 (only above 262144 raw
bytes), so no frozen form holds either. To check that the second reader and
the library read those versions alike, the test takes the coded blocks that
the library wrote (their literals and sequences, as the reader restored
them) and writes them again, by FORMAT.md, in each version: fresh Huffman and
tANS tables, every sub-stream area in the version's layout. Both readers must
restore the same bytes from them.

    encode_block(version, header, literals, sequences, modes[, reuse]) -> block bytes
    twice_with_kept_tables(form) -> a stream of its one coded block written
        twice, the second reusing the first's tables
"""

import heapq
import struct

import vorl_reader as vr


class BitWriter:
    """Bits written least significant first, as the reader reads them."""

    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, value, width):
        self.acc |= value << self.n
        self.n += width
        while self.n >= 8:
            self.out.append(self.acc & 0xFF)
            self.acc >>= 8
            self.n -= 8

    def data(self):
        return bytes(self.out) + (bytes([self.acc]) if self.n else b"")


# ---------------------------------------------------------------------------
# Codes


def _code_tables(version):
    """Per kind, a list of (base, extra bits) indexed by code."""
    ll = [vr._ll_code(version, c) for c in range(vr._ALPHABETS[version][0])]
    ml = [vr._ml_code(version, c) for c in range(vr._ALPHABETS[version][1])]
    return ll, ml


def _value_code(table, value, what):
    for c, (base, bits) in enumerate(table):
        if base <= value < base + (1 << bits):
            return c, value - base, bits
    raise ValueError("%s %d has no code" % (what, value))


def sequence_codes(version, sequences):
    """Each sequence as (ll code, ml code, offset code, extra fields)."""
    ll_table, ml_table = _code_tables(version)
    last = len(sequences) - 1
    out = []
    for i, (ll, ml, of_code, offset) in enumerate(sequences):
        llc, llx, llb = _value_code(ll_table, ll, "literal length")
        if i == last and ml == 0:
            out.append((llc, 0, 0, [(llx, llb)]))
            continue
        mlc, mlx, mlb = _value_code(ml_table, ml, "match length")
        extra = [(llx, llb), (mlx, mlb)]
        if offset is not None:
            c = offset.bit_length() + 2
            if c >= vr._ALPHABETS[version][2]:
                raise ValueError("offset %d has no code in version %d" % (offset, version))
            extra.append((offset - (1 << (c - 3)), c - 3))
        else:
            c = of_code
        out.append((llc, mlc, c, extra))
    return out


# ---------------------------------------------------------------------------
# Sub-stream areas


def _varint(value):
    out = bytearray()
    while True:
        b = value & 0x7F
        value >>= 7
        if value:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def area(version, streams):
    """The area holding these sub-streams (one in version 9 below 1025
    symbols, else eight)."""
    if version == 9:
        if len(streams) == 1:
            return streams[0]
        return b"".join(_varint(len(s)) for s in streams[:7]) + b"".join(streams)
    if version == 8:
        return b"".join(len(s).to_bytes(3, "little") for s in streams[:7]) + b"".join(streams) + bytes(8)
    return (b"".join(struct.pack("<I", len(s) + 8) for s in streams)
            + b"".join(s + bytes(8) for s in streams))


def ways(version, n):
    return 1 if version == 9 and n < 1025 else 8


# ---------------------------------------------------------------------------
# tANS


def normalise(symbols, alphabet):
    """Counts adding up to 1024, at least 1 for every symbol that occurs."""
    freq = [0] * alphabet
    for s in symbols:
        freq[s] += 1
    total = sum(freq) or 1
    if not symbols:
        freq[0] = total = 1
    counts = [max(1, f * 1024 // total) if f else 0 for f in freq]
    while sum(counts) != 1024:
        diff = 1024 - sum(counts)
        order = sorted((c, s) for s, c in enumerate(counts) if c > 1 or diff > 0)
        s = order[-1][1]
        counts[s] += diff if diff > 0 else max(diff, 1 - counts[s])
    return counts


def count_table(version, counts):
    n = max(s for s, c in enumerate(counts) if c) + 1
    if version == 7:
        return bytes([n]) + b"".join(struct.pack("<H", c) for c in counts[:n])
    w = BitWriter()
    for c in counts[:n]:
        width = c if c < 2 else c.bit_length()
        w.write(width, 4)
        if width >= 2:
            w.write(c - (1 << (width - 1)), width - 1)
    return bytes([n]) + w.data()


def tans_stream(table, counts, symbols):
    """One sub-stream: the decoder starts from its first 10 bits and, after
    each symbol, reads nb bits into the state. Written backwards from a final
    state of 0."""
    where = {}  # (symbol, g) -> table position
    for p in range(1024):
        s = table.symbol[p]
        g = (table.base[p] + 1024) >> table.nb[p]
        where[(s, g)] = p
    x = 0  # the state after the last symbol
    fields = []
    for s in reversed(symbols):
        c = counts[s]
        y = x + 1024
        nb = 0
        while (y >> nb) >= 2 * c:
            nb += 1
        p = where[(s, y >> nb)]
        fields.append((y & ((1 << nb) - 1), nb))
        x = p
    w = BitWriter()
    w.write(x, 10)
    for value, width in reversed(fields):
        w.write(value, width)
    return w.data()


def tans_section(version, symbols, alphabet, with_table=True):
    """Without its count table when the block reuses the kept one (which the
    same symbols' counts make again)."""
    counts = normalise(symbols, alphabet)
    table = vr._TansTable(counts)
    k = ways(version, len(symbols))
    streams = [tans_stream(table, counts, symbols[j::k]) for j in range(k)]
    return (count_table(version, counts) if with_table else b"") + area(version, streams)


# ---------------------------------------------------------------------------
# Huffman


def code_lengths(data):
    """Huffman code lengths of the bytes, at most 11 (frequencies are halved
    until they fit)."""
    freq = [0] * 256
    for b in data:
        freq[b] += 1
    while True:
        heap = [(f, [s]) for s, f in enumerate(freq) if f]
        lengths = [0] * 256
        if len(heap) == 1:
            lengths[heap[0][1][0]] = 1
            return lengths
        heapq.heapify(heap)
        while len(heap) > 1:
            fa, a = heapq.heappop(heap)
            fb, b = heapq.heappop(heap)
            for s in a + b:
                lengths[s] += 1
            heapq.heappush(heap, (fa + fb, a + b))
        if max(lengths) <= 11:
            return lengths
        freq = [(f + 1) // 2 if f else 0 for f in freq]


def length_table(version, lengths):
    if version == 7:
        return bytes(lengths[2 * k] | lengths[2 * k + 1] << 4 for k in range(128))
    nibbles, i = [], 0
    while i < 256:
        if lengths[i]:
            nibbles.append(lengths[i])
            i += 1
        else:
            run = 1
            while i + run < 256 and lengths[i + run] == 0 and run < 16:
                run += 1
            nibbles += [0, run - 1]
            i += run
    if len(nibbles) % 2:
        nibbles.append(0)
    return bytes(nibbles[k] | nibbles[k + 1] << 4 for k in range(0, len(nibbles), 2))


def huffman_section(version, literals, with_table=True):
    lengths = code_lengths(literals)
    count = [0] * 12
    for n in lengths:
        count[n] += 1
    count[0] = 0
    code, nxt = 0, [0] * 12
    for n in range(1, 12):
        nxt[n] = code
        code = (code + count[n]) << 1
    codes = [0] * 256
    for v in range(256):
        if lengths[v]:
            codes[v] = nxt[lengths[v]]
            nxt[lengths[v]] += 1
    # A code goes most significant bit first into the LSB-first stream: its
    # bits reversed, written as one field.
    reversed_codes = [int("{:0{}b}".format(codes[v], lengths[v])[::-1], 2) if lengths[v] else 0
                      for v in range(256)]
    k = ways(version, len(literals))
    streams = []
    for j in range(k):
        w = BitWriter()
        for b in literals[j::k]:
            w.write(reversed_codes[b], lengths[b])
        streams.append(w.data())
    return (length_table(version, lengths) if with_table else b"") + area(version, streams)


# ---------------------------------------------------------------------------
# Blocks


def encode_block(version, h, literals, sequences, modes, reuse=0):
    """A coded block of `version` restoring the same bytes as header h with
    these literals and sequences: the full header for versions 7 and 8, the
    compact one for 9. modes: bit 0 Huffman literals, bits 1 to 3 tANS codes.
    reuse: bit 0 the kept Huffman table, bit 1 the kept tANS tables, which
    must be those that the same literals and sequences wrote in the block
    before."""
    coded = sequence_codes(version, sequences)
    alphabets = vr._ALPHABETS[version]
    sections = [huffman_section(version, literals, not reuse & 1) if modes & 1 else literals]
    for k in range(3):
        symbols = [c[k] for c in coded]
        sections.append(tans_section(version, symbols, alphabets[k], not reuse & 2) if modes & (2 << k)
                        else bytes(symbols))
    k = ways(version, len(coded))
    streams = []
    for j in range(k):
        w = BitWriter()
        for c in coded[j::k]:
            for value, width in c[3]:
                w.write(value, width)
        streams.append(w.data())
    sections.append(area(version, streams))
    n_seq, n_lit = len(sequences), len(literals)
    if version == 9:
        sub = bytes([modes | reuse << 4]) + b"".join(_varint(len(s)) for s in sections[:4])
        body = sub + b"".join(sections)
        return (bytes([0x56, h.flags & 0xFF]) + _varint(h.raw_len) + _varint(len(body)) + _varint(n_seq)
                + _varint(n_lit) + struct.pack("<I", h.checksum) + body)
    sub = bytes([modes, reuse]) + struct.pack("<I", 0) + struct.pack("<5I", *(len(s) for s in sections))
    body = sub + b"".join(sections)
    return (b"DMIS" + struct.pack("<HHIIIIIII", version, h.flags, h.checksum, h.raw_len, n_seq, len(body), 0, 0,
                                  n_lit) + body)


def reencode_stream(form, version, modes):
    """The block stream `form` with every coded block written again in
    `version` (raw and byte-token blocks as they are)."""
    captured = []
    vr.CAPTURE = captured
    try:
        vr.decode_stream(form)
    finally:
        vr.CAPTURE = None
    out, pos, buf = [], 0, memoryview(form)
    coded = iter(captured)
    while pos < len(buf):
        h = vr.read_header(buf, pos, 0)
        end = pos + h.header_len + h.payload_size
        if h.flags & vr.BLOCK_RAW or h.version == 6:
            out.append(bytes(buf[pos:end]))
        else:
            _, literals, sequences = next(coded)
            out.append(encode_block(version, h, literals, sequences, modes))
        pos = end
    return b"".join(out)


def twice_with_kept_tables(form):
    """A stream whose one coded block (version 9, every section entropy
    coded) is followed by the same block again, not a unit start, which
    reuses the first block's four tables and carries none. The second block
    copies only from its own bytes, as the first does, so the kept tables
    are all that it takes from the block before."""
    captured = []
    vr.CAPTURE = captured
    try:
        vr.decode_stream(form)
    finally:
        vr.CAPTURE = None
    if len(captured) != 1:
        raise ValueError("a stream of one coded block is wanted, not %d" % len(captured))
    h, literals, sequences = captured[0]
    first = encode_block(9, h, literals, sequences, 15)
    h.flags &= ~vr.BLOCK_UNIT_START
    return first + encode_block(9, h, literals, sequences, 15, reuse=3)
