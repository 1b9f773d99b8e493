"""The deflate envelopes' recipes, read from FORMAT.md ("Deflate envelopes").

A recipe says how a container is made again from plain data: each segment
makes the next stretch of the container from bytes of the recipe and of the
plain data. Most segments need a re-creator (the deflate engine, the
zlib-model re-encoder, zstd, snappy, the JPEG or Parquet page model), which
this reader does not carry; the others it makes itself: verbatim bytes,
tensor byte planes (ops 18 and 19) and nested levels of those. Every segment
is walked all the same, so that a recipe whose fields or streams do not add
up is refused.

Before any plain data is decoded, a recipe is walked for what it asks of the
plain data and the fewest bytes its segments make (the least-output and
plain-data rules); `check_fits` refuses a recipe that no writer makes for the
restored length the envelope records. The close walks the recipe the same
way, taking the bytes.

    segment_need(recipe), inline_need(recipe), gzip_need(recipe) -> Need
    check_fits(need, restored_len, where, kind)
    segment_recipe(recipe, plain_data, base=b"") -> Closed
    inline_recipe(recipe, plain_data)            -> Closed   ("VORLDEFL")
    gzip_members(recipe, plain_data)             -> Closed   ("VORLGZIP")

Need: .plain_data (the plain and raw streams' bytes together), .least,
.exact, .widest, .reads_base (see the class).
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

MiB, GiB = 1 << 20, 1 << 30
# A writer gives up an opening whose plain and raw streams pass 8 GiB.
PLAIN_DATA_LIMIT = 8 * GiB


def stream_cap(restored_len):
    """The most plain bytes one re-created stream of the top level may take:
    the writers' limit per stream, 200 x L, at least 256 MiB, at most 8 GiB."""
    return min(8 * GiB, max(256 * MiB, 200 * restored_len))


def plain_data_cap(restored_len):
    """The most plain data for a container of L bytes, the Parquet page
    models' headers and bodies counted in: twice L and what one opening of it
    decodes (200 x L, at least 256 MiB, at most 16 GiB)."""
    return 2 * (restored_len + min(16 * GiB, max(256 * MiB, 200 * restored_len)))


def least_of(content, ratio):
    """The fewest bytes of a stream whose every byte stands for at most
    `ratio` bytes of content."""
    return -(-content // ratio)


class Need:
    """What a recipe asks before its plain data is decoded.

    plain_data  the plain and raw streams' bytes that the top level takes
    least       the fewest bytes its segments can make
    exact       the segments make exactly `least` (verbatim bytes and stored
                nested levels of them only)
    widest      the most plain bytes one re-created stream of the top level
                takes
    reads_base  a segment of the top level reads the base
    """

    def __init__(self):
        self.plain_data = self.least = self.widest = 0
        self.exact = True
        self.reads_base = False


def check_fits(need, restored_len, where, kind="VORLDEF3"):
    """Refuses a recipe that no writer makes for a container of restored_len
    bytes: the least-output rule, the plain-data rule, and op 19 reading a
    base in any kind but "VORLDEF3"."""
    if need.exact and need.least != restored_len:
        raise FormatError("%s: least output: verbatim segments make exactly %d bytes, the envelope records %d"
                          % (where, need.least, restored_len))
    if need.least > restored_len:
        raise FormatError("%s: least output: the segments make at least %d bytes, the envelope records %d"
                          % (where, need.least, restored_len))
    if need.plain_data > PLAIN_DATA_LIMIT:
        raise FormatError("%s: plain data: %d bytes, past 8 GiB" % (where, need.plain_data))
    if need.widest > stream_cap(restored_len):
        raise FormatError("%s: plain data: a re-created stream of %d plain bytes, past %d for %d restored"
                          % (where, need.widest, stream_cap(restored_len), restored_len))
    if need.plain_data > plain_data_cap(restored_len):
        raise FormatError("%s: plain data: %d bytes, past %d for %d restored"
                          % (where, need.plain_data, plain_data_cap(restored_len), restored_len))
    if need.reads_base and kind != "VORLDEF3":
        raise FormatError("%s: op 19 reads a base in a %s recipe" % (where, kind))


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


class _Tally:
    """Stands for a plain or raw stream in the walk before the plain data is
    decoded: counts what the segments take, and refuses past `length` when
    the stream's length is declared (the top level's plain length P, a nested
    level's two lengths)."""

    def __init__(self, what, length=None):
        self.what = what
        self.length = length
        self.taken = 0

    def take(self, n):
        if self.length is not None and n > self.length - self.taken:
            raise FormatError("%s: %d bytes wanted, %d left" % (self.what, n, self.length - self.taken))
        self.taken += n
        return None

    def end(self):
        if self.length is not None and self.taken != self.length:
            raise FormatError("%s: %d bytes left over" % (self.what, self.length - self.taken))


def _part(stream, n, what):
    """The next n bytes of a stream as a stream of their own: bytes taken, or
    a tally of n bytes in the walk before decoding."""
    taken = stream.take(n)
    return _Tally(what, n) if taken is None else _Cursor(taken, what)


# ---------------------------------------------------------------------------
# Segment recipe (kinds 0 and 1)

# Each op's layout of fields and payloads, and the coder that makes its
# bytes (None: the bytes as they stand).
RAW, RECORD_PLAIN, PNG, RECORD_JPEG, RECORD_NESTED, NESTED, CHUNKS_PLAIN, CHUNKS_NESTED, PLAIN, PAGE, PLAIN_BASE = \
    range(11)
_SHAPES = {
    0: (RAW, None), 1: (RECORD_PLAIN, "deflate"), 2: (PNG, "deflate"), 3: (RAW, "jpeg"),
    4: (RECORD_JPEG, "deflate"), 5: (RECORD_NESTED, "deflate"), 6: (NESTED, None), 7: (CHUNKS_PLAIN, "deflate"),
    8: (CHUNKS_NESTED, "deflate"), 9: (RECORD_PLAIN, "deflate"), 10: (RECORD_NESTED, "deflate"),
    11: (PNG, "deflate"), 12: (RECORD_JPEG, "deflate"), 13: (PLAIN, "snappy"), 14: (PAGE, "snappy"),
    15: (PLAIN, "zstd"), 16: (PAGE, "zstd"), 17: (NESTED, "zstd"), 18: (PLAIN, "planes"),
    19: (PLAIN_BASE, "planes"),
}
# The most content one byte of a foreign stream stands for: a deflate
# length-258 match in two bits, a zstd frame 32768, a snappy block 32.
_RATIOS = {"deflate": 1032, "zstd": 32768, "snappy": 32}
# The re-created streams whose plain bytes the top level holds to the writers'
# limit per stream.
_STREAM_OPS = (1, 2, 7, 9, 11, 13, 15)
# A compact JPEG form restores to at least its length + 17; a deflate stream
# is at least 4 times its record.
JPEG_LEAST = 17
RECORD_RATIO = 4
CHUNK_LEAST_PLAIN = MiB
SNAPPY_SETTINGS = 5
ZSTD_BUILDS = 18


class _Level:
    """One level of a segment recipe: its segment stream, its plain and raw
    streams (bytes, or tallies in the walk before decoding), and the base
    that ops 19 read (empty below the top)."""

    def __init__(self, segs, plain, raw, base, depth, what):
        self.segs = _Cursor(segs, what + " segments")
        self.plain = plain
        self.raw = raw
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
        what = "%s, level %d" % (self.what, self.depth + 1)
        plain = _part(self.plain, self.segs.leb128(), what + " plain stream")
        raw = _part(self.raw, self.segs.leb128(), what + " raw stream")
        return count, _Level(segs, plain, raw, b"", self.depth + 1, what)

    def chunk_table(self):
        """The chunk table: (the chunk records' length, the chunks' plain
        bytes). Every chunk but the last takes at least 1 MiB."""
        count = self.segs.leb128()
        if count > self.segs.left() // 3:  # each entry takes at least three bytes
            raise FormatError("%s: a table of %d chunks in %d bytes" % (self.what, count, self.segs.left()))
        records = plain = 0
        last = None
        for _ in range(count):
            if last is not None and last < CHUNK_LEAST_PLAIN:
                raise FormatError("%s: a chunk of %d plain bytes before the last" % (self.what, last))
            last = self.segs.leb128()
            plain += last
            record = self.segs.leb128()
            self.raw.take(record)
            records += record
            self.segs.byte()  # the bit at which its first deflate block starts
        return records, plain


def _setting(level, op, v):
    """The byte field of ops 13 to 19: a snappy setting row, a zstd build
    byte or an element width."""
    coder = _SHAPES[op][1]
    if (coder == "snappy" and v >= SNAPPY_SETTINGS) or (coder == "zstd" and v & 0x7F >= ZSTD_BUILDS) or \
            (coder == "planes" and v == 0):
        raise FormatError("%s: op %d with field %d, which names nothing" % (level.what, op, v))
    return v


def _segments(level, count, need, closed=None):
    """Walks `count` segments of a level: what they take and make at the
    least goes to `need`; with `closed`, the level's streams hold bytes and
    the segments that need no re-creator make theirs."""
    s = level.segs
    for _ in range(count):
        op = s.byte()
        if op > 19:
            raise FormatError("%s: op %d" % (level.what, op))
        layout, coder = _SHAPES[op]
        v = _setting(level, op, s.byte()) if op >= 13 else None
        content = records = idat = 0
        taken = planes = None
        inner = inner_need = None
        if layout == RAW:
            content = s.leb128()
            taken = level.raw.take(content)
            if coder == "jpeg":
                content += JPEG_LEAST
        elif layout == RECORD_PLAIN:
            records = s.leb128()
            level.raw.take(records)
            content = s.leb128()
            level.plain.take(content)
        elif layout == PNG:
            s.take(2)  # zlib header
            records = s.leb128()
            level.raw.take(records)
            content = s.leb128()
            level.plain.take(content)
            s.take(4)  # Adler-32
            idat = s.leb128()
            for _ in range(idat):
                s.leb128()  # IDAT data length
                s.take(4)  # its CRC
        elif layout == RECORD_JPEG:
            records, jpeg = s.leb128(), s.leb128()
            level.raw.take(records)
            level.raw.take(jpeg)
            content = jpeg + JPEG_LEAST
        elif layout in (RECORD_NESTED, CHUNKS_NESTED, NESTED):
            if layout == RECORD_NESTED:
                records = s.leb128()
                level.raw.take(records)
            elif layout == CHUNKS_NESTED:
                records, _ = level.chunk_table()
            inner_count, inner_level = level.nested()
            inner_need, inner = Need(), (Closed() if closed is not None else None)
            _segments(inner_level, inner_count, inner_need, inner)
            content = inner_need.least
        elif layout == CHUNKS_PLAIN:
            records, chunk_plain = level.chunk_table()
            content = s.leb128()
            level.plain.take(content)
            if chunk_plain != content:
                raise FormatError("%s: chunks of %d plain bytes in a stream of %d" % (level.what, chunk_plain,
                                                                                      content))
        elif layout == PLAIN:
            content = s.leb128()
            planes = level.plain.take(content)
        elif layout == PAGE:
            header, body = s.leb128(), s.leb128()
            level.raw.take(header)
            level.plain.take(body)
        elif layout == PLAIN_BASE:
            content, off = s.leb128(), s.leb128()
            planes = level.plain.take(content)
            if (off, content) != (0, 0):
                if level.depth:
                    raise FormatError("%s: op 19 reads a base in a nested level" % level.what)
                need.reads_base = True
        if coder == "planes" and content % v:
            raise FormatError("%s: %d bytes of byte planes are no whole number of elements of width %d"
                              % (level.what, content, v))

        # What the segment makes at the least.
        if level.depth == 0 and op in _STREAM_OPS:
            need.widest = max(need.widest, content)
        if layout == PNG:
            need.least += least_of(content, 1032) + 6 + 12 * idat  # the zlib and IDAT framing
        elif layout != PAGE:  # a page model tells nothing of the page's length
            least = least_of(content, _RATIOS[coder]) if coder in _RATIOS else content
            need.least += max(least, RECORD_RATIO * records) if coder == "deflate" else least
        if not (op == 0 or (op == 6 and inner_need.exact)):
            need.exact = False

        if closed is None:
            continue
        closed.ops[OP_NAMES[op]] += 1
        if op == 0:
            closed.add(taken)
        elif op in (18, 19):
            closed.widths[v] += 1
            joined = join_planes(planes, v)
            if op == 19:
                if off + len(planes) > len(level.base):
                    raise FormatError("%s: op 19 reads base bytes [%d, %d) of %d"
                                      % (level.what, off, off + len(planes), len(level.base)))
                joined = bytes(a ^ b for a, b in zip(joined, level.base[off:off + len(joined)]))
            closed.add(joined)
        elif op == 6:
            _merge(closed, inner)
        else:
            if inner is not None:
                _merge(closed, inner, made=False)
            closed.needs_model(op)
    s.end()
    level.plain.end()
    level.raw.end()


def _merge(closed, inner, made=True):
    closed.ops.update(inner.ops)
    closed.needs.update(inner.needs)
    closed.widths.update(inner.widths)
    closed.add(inner.made if made else None)


def _segment_walk(recipe, plain_data=None, base=b""):
    head = _Cursor(recipe, "segment recipe")
    count = head.leb128()
    plain_len = head.leb128()
    need, closed = Need(), None
    if plain_data is None:
        plain, raw = _Tally("segment recipe plain stream", plain_len), _Tally("segment recipe raw stream")
    else:
        if plain_len > len(plain_data):
            raise FormatError("segment recipe: a plain stream of %d bytes in %d bytes of plain data"
                              % (plain_len, len(plain_data)))
        plain = _Cursor(plain_data[:plain_len], "segment recipe plain stream")
        raw = _Cursor(plain_data[plain_len:], "segment recipe raw stream")
        closed = Closed()
    level = _Level(recipe[head.pos:], plain, raw, base, 0, "segment recipe")
    _segments(level, count, need, closed)
    need.plain_data = plain_len + (raw.taken if plain_data is None else raw.pos)
    return need, closed


def segment_need(recipe):
    """Walks a "VORLDEF3" or "VORLDEF2" recipe before its plain data is
    decoded."""
    return _segment_walk(recipe)[0]


def segment_recipe(recipe, plain_data, base=b""):
    """Closes a "VORLDEF3" or "VORLDEF2" recipe over its plain data (plain
    stream, then raw stream)."""
    closed = _segment_walk(recipe, plain_data, base)[1]
    if closed.made is not None:
        closed.made = bytes(closed.made)
    return closed


# ---------------------------------------------------------------------------
# Inline recipe (kind 2, "VORLDEFL") and gzip member recipe (kind 3,
# "VORLGZIP"): every field lies in the recipe; the plain data is only the
# containers' decoded contents.


def _inline(s, plain, depth, need, closed=None):
    """Walks one inline level (its count and segments) as _segments walks a
    segment level: the plain stream holds bytes with `closed`, else it is a
    tally. Deflate streams count ceil(p / 1032), the PNG framing 6 + 12 a
    chunk; JPEGs and deflated nested recipes count as nothing."""
    for _ in range(s.leb128()):
        op = s.byte()
        if op > 6:
            raise FormatError("inline recipe: op %d" % op)
        if closed is not None:
            closed.ops[OP_NAMES[op]] += 1
        if op != 0 and op != 6:
            need.exact = False
        if op == 0:
            taken = s.take(s.leb128())
            need.least += len(taken)
            if closed is not None:
                closed.add(taken)
            continue
        if op == 6 or op == 5:
            if op == 5:
                s.take(s.leb128())  # record
            if depth + 1 > MAX_NESTING:
                raise FormatError("inline recipe: nested deeper than %d" % MAX_NESTING)
            nested = _Cursor(s.take(s.leb128()), "nested inline recipe")
            inner_plain = _part(plain, s.leb128(), "nested inline recipe's plain data")
            inner_need, inner = Need(), (Closed() if closed is not None else None)
            _inline(nested, inner_plain, depth + 1, inner_need, inner)
            nested.end()
            inner_plain.end()
            if op == 6:
                need.least += inner_need.least
                need.exact = need.exact and inner_need.exact
            if closed is not None:
                _merge(closed, inner, made=op == 6)
            if op == 6:
                continue
        elif op in (1, 2):
            if op == 2:
                s.take(2)  # zlib header
            s.take(s.leb128())  # record
            p = s.leb128()
            plain.take(p)
            need.least += least_of(p, 1032)
            if op == 2:
                s.take(4)  # Adler-32
                k = s.leb128()
                if k < 1:
                    raise FormatError("inline recipe: a PNG segment without IDAT chunks")
                for _ in range(k):
                    s.leb128()
                    s.take(4)
                need.least += 6 + 12 * k
            if depth == 0:
                need.widest = max(need.widest, p)
        elif op == 3:
            s.take(s.leb128())
        elif op == 4:
            s.take(s.leb128())  # record
            j = s.leb128()
            plain.take(j)
            if depth == 0:
                need.widest = max(need.widest, j)
        if closed is not None:
            closed.needs_model(op)


def _inline_walk(recipe, plain_data=None):
    s = _Cursor(recipe, "inline recipe")
    need, closed = Need(), None
    if plain_data is None:
        plain = _Tally("inline recipe's plain data")
    else:
        plain, closed = _Cursor(plain_data, "inline recipe's plain data"), Closed()
    _inline(s, plain, 0, need, closed)
    s.end()
    plain.end()
    need.plain_data = plain.taken if plain_data is None else plain.pos
    return need, closed


def inline_need(recipe):
    """Walks a "VORLDEFL" recipe before its plain data is decoded."""
    return _inline_walk(recipe)[0]


def inline_recipe(recipe, plain_data):
    closed = _inline_walk(recipe, plain_data)[1]
    if closed.made is not None:
        closed.made = bytes(closed.made)
    return closed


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


def gzip_need(recipe):
    """Walks a "VORLGZIP" recipe: each member makes its header, at least
    ceil(p / 1032) bytes of deflate stream and its 8-byte trailer; the tail
    follows."""
    members, tail = _gzip_walk(recipe)
    need = Need()
    need.plain_data = sum(p for _, p, _ in members)
    need.least = sum(len(h) + least_of(p, 1032) + 8 for h, p, _ in members) + len(tail)
    need.exact = not members
    need.widest = max((p for _, p, _ in members), default=0)
    return need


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
