"""The deflate envelopes' recipes, read from FORMAT.md ("Deflate envelopes").

A recipe says how a container is made again from plain data: each segment
makes the next stretch of the container from bytes of the recipe and of the
plain data. Most segments need a re-creator (the deflate engine, the
zlib-model re-encoder, zstd, snappy, the JPEG or Parquet page model), which
this reader does not carry; the others it makes itself: verbatim bytes,
tensor byte planes (ops 18 and 19) and nested levels of those. Every segment
is walked all the same, so that a recipe whose fields or streams do not add
up is refused.

    segment_recipe(recipe, plain_data, base=b"") -> Closed
    inline_recipe(recipe, plain_data)            -> Closed   ("VORLDEFL")
    gzip_members(recipe, plain_data)             -> Closed   ("VORLGZIP")
    inline_plain_len(recipe), gzip_plain_len(recipe)  the plain data they take

Closed: .made (bytes, or None when a segment needs a re-creator), .ops (a
Counter of the ops met), .needs (the ops that need a re-creator), .widths
(the element widths of the byte planes met).
"""

import collections

from vorl_reader import FormatError

MAX_NESTING = 16

OP_NAMES = {
    0: "OP_VERBATIM", 1: "OP_DEFLATE", 2: "OP_PNG_DEFLATE", 3: "OP_JPEG", 4: "OP_JPEG_DEFLATE",
    5: "OP_NESTED_DEFLATE", 6: "OP_NESTED", 7: "OP_CHUNKED", 8: "OP_NESTED_CHUNKED", 9: "OP_REFLATE",
    10: "OP_NESTED_REFLATE", 11: "OP_PNG_REFLATE", 12: "OP_JPEG_REFLATE", 13: "OP_SNAPPY",
    14: "OP_PAGE_SNAPPY", 15: "OP_ZSTD", 16: "OP_PAGE_ZSTD", 17: "OP_NESTED_ZSTD", 18: "OP_PLANES",
    19: "OP_PLANES_XOR_BASE",
}


class Closed:
    def __init__(self):
        self.made = bytearray()
        self.ops = collections.Counter()
        self.needs = collections.Counter()
        self.widths = collections.Counter()  # element widths of the byte planes met

    def add(self, made):
        if self.made is not None:
            if made is None:
                self.made = None
            else:
                self.made += made

    def needs_model(self, op):
        self.needs[OP_NAMES[op]] += 1
        self.made = None


class _Cursor:
    """Reads fields from one stretch of bytes; `take` refuses past its end."""

    def __init__(self, data, what):
        self.data = bytes(data)
        self.pos = 0
        self.what = what

    def left(self):
        return len(self.data) - self.pos

    def take(self, n):
        if n > self.left():
            raise FormatError("%s: %d bytes wanted, %d left" % (self.what, n, self.left()))
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def byte(self):
        return self.take(1)[0]

    def leb128(self):
        value, shift = 0, 0
        for i in range(10):
            b = self.byte()
            if i == 9:
                if b > 1:
                    raise FormatError("%s: LEB128 tenth byte above 1" % self.what)
                return value | b << shift
            value |= (b & 0x7F) << shift
            shift += 7
            if not b & 0x80:
                return value
        return value

    def end(self):
        if self.left():
            raise FormatError("%s: %d bytes left over" % (self.what, self.left()))


def join_planes(planes, width):
    """Byte planes back into elements: plane k holds byte k of every element,
    so element e is planes[k * n + e] for k = 0 .. width - 1."""
    if width == 0:
        raise FormatError("byte planes of width 0")
    if len(planes) % width:
        raise FormatError("%d bytes of byte planes are no whole number of elements of width %d"
                          % (len(planes), width))
    n = len(planes) // width
    out = bytearray(len(planes))
    for k in range(width):
        out[k::width] = planes[k * n:(k + 1) * n]
    return bytes(out)


# ---------------------------------------------------------------------------
# Segment recipe (kinds 0 and 1)


class _Level:
    """One level of a segment recipe: its segment stream and its plain and
    raw streams, and the base that ops 19 read (empty below the top)."""

    def __init__(self, segs, plain, raw, base, depth, what):
        self.segs = _Cursor(segs, what + " segments")
        self.plain = _Cursor(plain, what + " plain stream")
        self.raw = _Cursor(raw, what + " raw stream")
        self.base = base
        self.depth = depth
        self.what = what

    def nested(self):
        """A nested level's header, with its streams taken from this level's
        streams as the header is read."""
        if self.depth + 1 > MAX_NESTING:
            raise FormatError("%s: recipe levels nested deeper than %d" % (self.what, MAX_NESTING))
        count = self.segs.leb128()
        segs = self.segs.take(self.segs.leb128())
        plain = self.plain.take(self.segs.leb128())
        raw = self.raw.take(self.segs.leb128())
        return count, _Level(segs, plain, raw, b"", self.depth + 1, "%s, level %d" % (self.what, self.depth + 1))

    def chunk_table(self):
        for _ in range(self.segs.leb128()):
            self.segs.leb128()  # the chunk's plain length
            self.raw.take(self.segs.leb128())  # its record
            self.segs.byte()  # the bit at which its first deflate block starts


def _segments(level, count, closed):
    for _ in range(count):
        op = level.segs.byte()
        if op > 19:
            raise FormatError("%s: op %d" % (level.what, op))
        closed.ops[OP_NAMES[op]] += 1
        s, p, r = level.segs, level.plain, level.raw
        if op == 0:
            closed.add(r.take(s.leb128()))
            continue
        if op == 18:
            width = s.byte()
            closed.widths[width] += 1
            closed.add(join_planes(p.take(s.leb128()), width))
            continue
        if op == 19:
            width = s.byte()
            closed.widths[width] += 1
            planes = p.take(s.leb128())
            off = s.leb128()
            if off + len(planes) > len(level.base):
                raise FormatError("%s: op 19 reads base bytes [%d, %d) of %d" % (level.what, off, off + len(planes),
                                                                              len(level.base)))
            joined = join_planes(planes, width)
            closed.add(bytes(a ^ b for a, b in zip(joined, level.base[off:off + len(joined)])))
            continue
        if op == 6:
            inner_count, inner = level.nested()
            inner_closed = Closed()
            _segments(inner, inner_count, inner_closed)
            _merge(closed, inner_closed)
            continue
        # The rest need a re-creator: their fields are walked, their streams
        # taken.
        if op in (1, 9):
            r.take(s.leb128())
            p.take(s.leb128())
        elif op in (2, 11):
            s.take(2)  # zlib header
            r.take(s.leb128())
            p.take(s.leb128())
            s.take(4)  # Adler-32
            for _ in range(s.leb128()):
                s.leb128()  # IDAT data length
                s.take(4)  # its CRC
        elif op == 3:
            r.take(s.leb128())
        elif op in (4, 12):
            record_len, jpeg_len = s.leb128(), s.leb128()
            r.take(record_len)
            r.take(jpeg_len)
        elif op in (5, 10):
            r.take(s.leb128())
            _nested_walked(level, closed)
        elif op == 7:
            level.chunk_table()
            p.take(s.leb128())
        elif op == 8:
            level.chunk_table()
            _nested_walked(level, closed)
        elif op == 13:
            s.byte()
            p.take(s.leb128())
        elif op in (14, 16):
            s.byte()
            header_len, body_len = s.leb128(), s.leb128()
            r.take(header_len)
            p.take(body_len)
        elif op == 15:
            s.byte()
            p.take(s.leb128())
        elif op == 17:
            s.byte()
            _nested_walked(level, closed)
        closed.needs_model(op)
    level.segs.end()
    level.plain.end()
    level.raw.end()


def _nested_walked(level, closed):
    inner_count, inner = level.nested()
    inner_closed = Closed()
    _segments(inner, inner_count, inner_closed)
    _merge(closed, inner_closed, made=False)


def _merge(closed, inner, made=True):
    closed.ops.update(inner.ops)
    closed.needs.update(inner.needs)
    closed.widths.update(inner.widths)
    closed.add(inner.made if made else None)


def segment_recipe(recipe, plain_data, base=b""):
    """Closes a "VORLDEF3" or "VORLDEF2" recipe over its plain data (plain
    stream, then raw stream)."""
    head = _Cursor(recipe, "segment recipe")
    count = head.leb128()
    plain_len = head.leb128()
    if plain_len > len(plain_data):
        raise FormatError("segment recipe: a plain stream of %d bytes in %d bytes of plain data"
                          % (plain_len, len(plain_data)))
    level = _Level(recipe[head.pos:], plain_data[:plain_len], plain_data[plain_len:], base, 0, "segment recipe")
    closed = Closed()
    _segments(level, count, closed)
    if closed.made is not None:
        closed.made = bytes(closed.made)
    return closed


# ---------------------------------------------------------------------------
# Inline recipe (kind 2, "VORLDEFL") and gzip member recipe (kind 3,
# "VORLGZIP"): every field lies in the recipe; the plain data is only the
# containers' decoded contents.


def _inline(s, plain, depth, closed, count=None):
    if count is None:
        count = s.leb128()
    for _ in range(count):
        op = s.byte()
        if op > 6:
            raise FormatError("inline recipe: op %d" % op)
        closed.ops[OP_NAMES[op]] += 1
        if op == 0:
            closed.add(s.take(s.leb128()))
            continue
        if op == 6 or op == 5:
            if op == 5:
                s.take(s.leb128())  # record
            if depth + 1 > MAX_NESTING:
                raise FormatError("inline recipe: nested deeper than %d" % MAX_NESTING)
            nested = _Cursor(s.take(s.leb128()), "nested inline recipe")
            inner_plain = _Cursor(plain.take(s.leb128()), "nested inline recipe's plain data")
            inner = Closed()
            _inline(nested, inner_plain, depth + 1, inner)
            nested.end()
            inner_plain.end()
            _merge(closed, inner, made=op == 6)
            if op == 6:
                continue
        elif op == 1:
            s.take(s.leb128())
            plain.take(s.leb128())
        elif op == 2:
            s.take(2)
            s.take(s.leb128())
            plain.take(s.leb128())
            s.take(4)
            k = s.leb128()
            if k < 1:
                raise FormatError("inline recipe: a PNG segment without IDAT chunks")
            for _ in range(k):
                s.leb128()
                s.take(4)
        elif op == 3:
            s.take(s.leb128())
        elif op == 4:
            s.take(s.leb128())
            plain.take(s.leb128())
        closed.needs_model(op)


def inline_recipe(recipe, plain_data):
    s, plain = _Cursor(recipe, "inline recipe"), _Cursor(plain_data, "inline recipe's plain data")
    closed = Closed()
    _inline(s, plain, 0, closed)
    s.end()
    plain.end()
    if closed.made is not None:
        closed.made = bytes(closed.made)
    return closed


def inline_plain_len(recipe):
    """The plain data an inline recipe takes (the p of ops 1, 2, 5 and 6 and
    the j of op 4 at its top level), read from its fields alone."""
    s = _Cursor(recipe, "inline recipe")
    total = 0
    for _ in range(s.leb128()):
        op = s.byte()
        if op == 0 or op == 3:
            s.take(s.leb128())
        elif op == 1:
            s.take(s.leb128())
            total += s.leb128()
        elif op == 2:
            s.take(2)
            s.take(s.leb128())
            total += s.leb128()
            s.take(4)
            for _ in range(s.leb128()):
                s.leb128()
                s.take(4)
        elif op == 4:
            s.take(s.leb128())
            total += s.leb128()
        elif op in (5, 6):
            if op == 5:
                s.take(s.leb128())
            s.take(s.leb128())
            total += s.leb128()
        else:
            raise FormatError("inline recipe: op %d" % op)
    s.end()
    return total


def _gzip_walk(recipe):
    s = _Cursor(recipe, "gzip member recipe")
    members = []
    for _ in range(s.leb128()):
        header = s.take(s.leb128())
        s.take(s.leb128())  # record
        p = s.leb128()
        members.append((header, p, s.take(8)))
    tail = s.take(s.leb128())
    s.end()
    return members, tail


def gzip_plain_len(recipe):
    members, _ = _gzip_walk(recipe)
    return sum(p for _, p, _ in members)


def gzip_members(recipe, plain_data):
    members, tail = _gzip_walk(recipe)
    closed = Closed()
    if sum(p for _, p, _ in members) != len(plain_data):
        raise FormatError("gzip member recipe: members of %d plain bytes for %d"
                          % (sum(p for _, p, _ in members), len(plain_data)))
    for _ in members:
        closed.ops["gzip member"] += 1
        closed.needs["gzip member"] += 1
        closed.made = None
    closed.add(tail)
    if closed.made is not None:
        closed.made = bytes(closed.made)
    return closed
