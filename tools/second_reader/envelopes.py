"""The envelopes' framing, as far as it holds block streams.

The second reader restores block streams; the envelopes (FORMAT.md, "What a
reader tries") wrap block streams around parts that are defined by models
(cold's context mixing, the JPEG coefficients, the re-creators' records, the
record columns), which this reader does not carry. This module walks an
envelope's framing, restores every block stream it holds with vorl_reader
(checking each block's checksum), and restores the whole where no model is
needed: a pack of objects, a base envelope when the base is given, a
container whose recipe needs no re-creator (recipes.py), and a block stream
with embedded envelopes between its blocks, stretch by stretch.

    walk(data, base=None, base_is_form=False) -> Walk: .result (bytes, or
    None when a model is needed), .streams (what each inner block stream
    was), .notes. Without a base, the dispatch's reading (vorl_decompress);
    with one, vorl_decompress_with_base's.

Nesting: every form read is one level, each envelope on the way and the form
at the bottom (a block stream, or a base envelope with its unit streams);
a form past the 16th level is refused. `depth` below counts the levels
above the form being read.
"""

import recipes
import vorl_reader
from vorl_reader import FormatError

MAX_DEPTH = 16


class Walk:
    def __init__(self, base=None, base_is_form=False):
        self.base = base
        # The caller knows that the base opens as no container, so that the
        # form a container delta of any kind was coded against is the base
        # itself (this reader opens no container).
        self.base_is_form = base_is_form
        self.streams = []  # (where, block count, restored length)
        self.notes = []
        self.plain = []  # (where, kind, plain data or None, length of its plain stream or None)
        self.containers = []  # (where, kind, recipes.Closed): each recipe closed
        self.stretches = []  # a stream with embedded envelopes: (what, restored bytes or None), in order


def leb128(buf, pos, where, max_bytes=10, bits=64):
    """LEB128: seven bits a byte, least significant group first; at most
    max_bytes bytes, and the value below 2^bits."""
    value, shift = 0, 0
    for i in range(max_bytes):
        if pos >= len(buf):
            raise FormatError("%s: LEB128 cut short" % where)
        b = buf[pos]
        pos += 1
        if i == 9:
            if b > 1:
                raise FormatError("%s: LEB128 tenth byte above 1" % where)
            value |= b << shift
            break
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            break
    else:
        raise FormatError("%s: LEB128 longer than %d bytes" % (where, max_bytes))
    if value >> bits:
        raise FormatError("%s: LEB128 value %d of more than %d bits" % (where, value, bits))
    return value, pos


def _block_stream(walk, data, where, history=b""):
    blocks = []
    out = vorl_reader.decode_stream(data, blocks, history=history)
    walk.streams.append((where, len(blocks), len(out)))
    return out


def restore_any(walk, data, where, depth=0):
    """Restores data by the dispatch of "What a reader tries"; returns the
    bytes, or None where a model is needed (the inner block streams are
    restored and checked all the same)."""
    if depth >= MAX_DEPTH:
        raise FormatError("%s: envelopes nested deeper than %d" % (where, MAX_DEPTH))
    magic = vorl_reader.envelope_magic(data)
    if magic is None:
        if _holds_embedded(data):
            return _embedded(walk, data, where, depth)
        return _block_stream(walk, data, where)
    name = magic.decode()
    if name == "VORLPACK":
        return _pack(walk, data, where, depth)
    if name == "VORLRECS":
        return _records(walk, data, where, depth)
    if name in ("VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"):
        return _deflate(walk, data, where, name, depth)
    if name == "VORLJPEG":
        return _jpeg(walk, data, where, depth)
    if name == "VORLBASE":
        raise FormatError("%s: a base envelope: decode with its base" % where)
    walk.notes.append("%s: %s: chunks of the context-mixing model, not read" % (where, name))
    return None


def _pack(walk, data, where, depth):
    pos = 8
    n, pos = leb128(data, pos, where + " count", 5, 32)
    length, pos = leb128(data, pos, where + " length stream length", 5, 32)
    if pos + length > len(data):
        raise FormatError("%s: length stream passes the end" % where)
    stream = data[pos:pos + length]
    magic = vorl_reader.envelope_magic(stream)
    if magic not in (None, b"VORLDEF3", b"VORLDEF2", b"VORLDEFL", b"VORLGZIP"):
        raise FormatError("%s: a length stream in a form the max level never writes (%s)" % (where, magic.decode()))
    lengths_raw = restore_any(walk, stream, where + " length stream", depth + 1)
    pos += length
    lengths, p, previous = [], 0, 0
    for i in range(n):
        z, p = leb128(lengths_raw, p, where + " object length %d" % i)
        previous += (z >> 1) ^ -(z & 1)  # zigzag
        if previous < 0:
            raise FormatError("%s: object %d has a negative length" % (where, i))
        lengths.append(previous)
    if p != len(lengths_raw):
        raise FormatError("%s: bytes after the %d object lengths" % (where, n))
    joined = restore_any(walk, data[pos:], where + " payload", depth + 1)
    if joined is not None and len(joined) != sum(lengths):
        raise FormatError("%s: payload restores %d bytes, the lengths add up to %d"
                          % (where, len(joined), sum(lengths)))
    walk.notes.append("%s: %d objects of %s bytes" % (where, n, ", ".join(str(x) for x in lengths)))
    walk.pack_lengths = lengths
    return joined


# The streams a record image's mode leads with, and those each column type
# takes.
_IMAGE_LEADING = {1: 2, 2: 1, 3: 3, 4: 4}
_COLUMN_STREAMS = {0: 1, 1: 1, 2: 3, 3: 3, 4: 2, 5: 3}


def _image_streams(image, where):
    """Refuses a record image with a stream past the mode's and the
    columns' own (fewer are left to the column decoders)."""
    mode = image[8] if len(image) > 8 else 0
    pos = 10
    columns, pos = leb128(image, pos, where + " image columns")
    _, pos = leb128(image, pos, where + " image records")
    types = image[pos + 1:pos + 1 + columns]
    if mode not in _IMAGE_LEADING or len(types) != columns or any(t not in _COLUMN_STREAMS for t in types):
        return
    count, _ = leb128(image, pos + 1 + columns, where + " image stream count")
    if count > _IMAGE_LEADING[mode] + sum(_COLUMN_STREAMS[t] for t in types):
        raise FormatError("%s: a stream past the last" % where)


def _records_table(data, where):
    """A records envelope's units: (raw length, payload, kind) each."""
    pos = 8
    count, pos = leb128(data, pos, where + " count", 5, 32)
    table = []
    for i in range(count):
        raw_len, pos = leb128(data, pos, where + " unit %d raw length" % i)
        if raw_len > 33554432:
            raise FormatError("%s: unit %d raw length %d" % (where, i, raw_len))
        payload_len, pos = leb128(data, pos, where + " unit %d payload length" % i)
        if pos >= len(data):
            raise FormatError("%s: unit table cut short" % where)
        table.append((raw_len, payload_len, data[pos]))
        pos += 1
    units = []
    for i, (raw_len, payload_len, kind) in enumerate(table):
        if pos + payload_len > len(data):
            raise FormatError("%s: unit %d passes the end" % (where, i))
        units.append((raw_len, data[pos:pos + payload_len], kind))
        pos += payload_len
    if pos != len(data):
        raise FormatError("%s: %d bytes after the last unit" % (where, len(data) - pos))
    return units


def image_limit(raw_len):
    """The longest record image a writer makes for a unit of raw_len bytes."""
    return min(32 * raw_len + 4096 + min(4 * raw_len * raw_len, 1048576), 134217728)


def _unit_told(data, raw_len, kind, where, depth):
    """A unit's payload length as its headers tell it, held to its table
    entry: a plain unit's raw length, a record image's limit."""
    told = told_len(data, depth, where, base_ok=False)
    if told is not None and (told > image_limit(raw_len) if kind else told != raw_len):
        raise FormatError("%s: %s of %d bytes for %d bytes of text" % (
            where, "an image" if kind else "a payload", told, raw_len))
    return told


def _records(walk, data, where, depth):
    out, whole = bytearray(), True
    for i, (raw_len, payload, kind) in enumerate(_records_table(data, where)):
        unit_where = "%s unit %d (%s)" % (where, i, "plain" if kind == 0 else "record image")
        # An image longer than the unit allows is refused before it is
        # restored.
        _unit_told(payload, raw_len, kind, unit_where, depth + 1)
        restored = restore_any(walk, payload, unit_where, depth + 1)
        if restored is None:
            whole = False
        elif kind == 0:
            if len(restored) != raw_len:
                raise FormatError("%s restores %d bytes, not %d" % (unit_where, len(restored), raw_len))
            out += restored
        else:
            if restored[:8] != b"VOVURAR1":
                raise FormatError("%s does not restore to a record image" % unit_where)
            if len(restored) > image_limit(raw_len):
                raise FormatError("%s: an image of %d bytes for %d bytes of text"
                                  % (unit_where, len(restored), raw_len))
            _image_streams(restored, unit_where)
            walk.notes.append("%s: a record image of %d bytes for %d bytes of text (columns not read)"
                              % (unit_where, len(restored), raw_len))
            whole = False
    return bytes(out) if whole else None


def _envelope_head(walk, data, where, name):
    """A deflate envelope's header: (restored length, recipe, where its
    payload begins). A stored recipe is a plain block stream, except for
    "VORLGZIP", whose recipe is stored as it stands."""
    pos = 8
    restored_len, pos = leb128(data, pos, where + " restored length")
    recipe_len, pos = leb128(data, pos, where + " recipe length")
    if pos + recipe_len > len(data):
        raise FormatError("%s: recipe passes the end" % where)
    recipe = bytes(data[pos:pos + recipe_len])
    pos += recipe_len
    if name != "VORLGZIP":
        recipe = _block_stream(walk, recipe, where + " recipe")
    return restored_len, recipe, pos


def _close(walk, where, name, recipe, plain, restored_len, base=b""):
    """Closes a recipe over its plain data; the container, or None where a
    segment needs a re-creator."""
    if name in ("VORLDEF3", "VORLDEF2"):
        closed = recipes.segment_recipe(recipe, plain, base)
    elif name == "VORLDEFL":
        closed = recipes.inline_recipe(recipe, plain)
    else:
        closed = recipes.gzip_members(recipe, plain)
    walk.containers.append((where, name, closed))
    ops = ", ".join("%s %d" % kv for kv in sorted(closed.ops.items()))
    if closed.made is None:
        walk.notes.append("%s: a container of %d bytes (%s); not rebuilt: %s need a re-creator"
                          % (where, restored_len, ops, ", ".join(sorted(closed.needs))))
        return None
    if len(closed.made) != restored_len:
        raise FormatError("%s: the recipe makes %d bytes, the envelope records %d"
                          % (where, len(closed.made), restored_len))
    walk.notes.append("%s: a container of %d bytes rebuilt (%s)" % (where, restored_len, ops))
    return closed.made


def recipe_need(name, recipe, restored_len, where):
    """Walks a recipe before any of its plain data is decoded and refuses
    what no writer makes for restored_len (recipes.check_fits)."""
    if name in ("VORLDEF3", "VORLDEF2"):
        need = recipes.segment_need(recipe)
    elif name == "VORLDEFL":
        need = recipes.inline_need(recipe)
    else:
        need = recipes.gzip_need(recipe)
    recipes.check_fits(need, restored_len, where, name)
    return need


def _deflate_head(walk, data, where, name, depth, base_ok=True):
    """A deflate envelope read before any of its plain data is decoded: its
    head, its recipe walked and held to the rules, and its plain data's told
    length, which must be what the recipe takes. (restored length, recipe,
    where the payload begins)."""
    restored_len, recipe, pos = _envelope_head(walk, data, where, name)
    need = recipe_need(name, recipe, restored_len, where)
    if need.reads_base and not base_ok:
        raise FormatError("%s: op 19 reads a base where none is given" % where)
    told = told_len(data[pos:], depth + 1, where + " plain data", base_ok)
    if told is not None and told != need.plain_data:
        raise FormatError("%s: plain data of %d bytes, the recipe takes %d" % (where, told, need.plain_data))
    return restored_len, recipe, pos, need


def _deflate(walk, data, where, name, depth):
    restored_len, recipe, pos, need = _deflate_head(walk, data, where, name, depth)
    payload = data[pos:]
    plain = restore_any(walk, payload, where + " plain data", depth + 1)
    plain_len = need.plain_data
    if name in ("VORLDEF3", "VORLDEF2"):
        _, p = leb128(recipe, 0, where + " segment count")
        plain_len, p = leb128(recipe, p, where + " plain length")
    walk.plain.append((where, name, plain, plain_len))
    if plain is None:
        walk.notes.append("%s: a container of %d bytes; its plain data needs a model" % (where, restored_len))
        return None
    return _close(walk, where, name, recipe, plain, restored_len)


# ---------------------------------------------------------------------------
# A block stream with embedded envelopes: "VORLGZIP" or "VORLDEFL" envelopes
# (header and stored recipe only) at block boundaries, each followed by the
# blocks of its plain data. Every stretch of blocks (before, between and
# after the envelopes, and each envelope's own plain blocks) is restored as a
# block stream of its own: its window and its kept tables start afresh.


def _at_embedded(data, pos):
    return len(data) - pos >= 8 and bytes(data[pos:pos + 8]) in vorl_reader.EMBEDDED_MAGICS


def _holds_embedded(data):
    """Whether the block headers from the start run up to an embedded
    envelope's magic."""
    pos, index = 0, 0
    while len(data) - pos >= 8:
        if _at_embedded(data, pos):
            return True
        try:
            h = vorl_reader.read_header(data, pos, index)
        except FormatError:
            return False
        pos += h.header_len + h.payload_size
        index += 1
    return False


def _blocks_up_to(data, pos, plain_len, where):
    """The end of the blocks from pos whose raw lengths add up to exactly
    plain_len."""
    total, index = 0, 0
    while total < plain_len:
        h = vorl_reader.read_header(data, pos, index)
        total += h.raw_len
        pos += h.header_len + h.payload_size
        index += 1
    if total != plain_len:
        raise FormatError("%s: its plain blocks restore %d bytes, the recipe takes %d" % (where, total, plain_len))
    return pos


def _embedded_pieces(walk, data, where):
    """The pieces of a block stream with embedded envelopes, found from the
    block headers and the envelopes' heads and recipes alone: ("blocks",
    start, end) for each stretch of blocks around the envelopes, and
    ("envelope", where, name, restored length, recipe, start, end) for each
    envelope, its plain blocks lying in [start, end). Each recipe is walked
    and held to the rules (recipe_need) before its blocks are measured."""
    pending = pos = index = 0
    while pos < len(data):
        if _at_embedded(data, pos):
            if pending < pos:
                yield ("blocks", pending, pos)
            name = bytes(data[pos:pos + 8]).decode()
            env_where = "%s embedded %s at %d" % (where, name, pos)
            restored_len, recipe, rest = _envelope_head(walk, data[pos:], env_where, name)
            need = recipe_need(name, recipe, restored_len, env_where)
            start = pos + rest
            end = _blocks_up_to(data, start, need.plain_data, env_where)
            yield ("envelope", env_where, name, restored_len, recipe, start, end)
            pending = pos = end
            continue
        if len(data) - pos < 8:
            break  # the stretch's own reading refuses the trailing bytes
        h = vorl_reader.read_header(data, pos, index)
        pos += h.header_len + h.payload_size
        index += 1
    if pending < len(data):
        yield ("blocks", pending, len(data))


def _embedded(walk, data, where, depth):
    out, whole = bytearray(), True
    for piece in _embedded_pieces(walk, data, where):
        if piece[0] == "blocks":
            what = "%s blocks [%d, %d)" % (where, piece[1], piece[2])
            restored = _block_stream(walk, data[piece[1]:piece[2]], what)
            walk.stretches.append((what, restored))
            out += restored
            continue
        _, env_where, name, restored_len, recipe, start, end = piece
        plain = _block_stream(walk, data[start:end], env_where + " plain data")
        walk.plain.append((env_where, name, plain, len(plain)))
        made = _close(walk, env_where, name, recipe, plain, restored_len)
        walk.stretches.append((env_where, made))
        if made is None:
            whole = False
        else:
            out += made
    return bytes(out) if whole else None


# ---------------------------------------------------------------------------
# The length a form tells before any of its data is decoded, as the length
# query reads it: the block headers' raw lengths, an envelope's recorded
# length with its recipe walked and held to the rules and its plain data's
# told length matching what the recipe takes, a records envelope's raw
# lengths with each payload held to its unit.


def _stream_told(data, where):
    total = pos = index = 0
    while pos < len(data):
        if len(data) - pos < 8:
            raise FormatError("%s: trailing unparsed bytes or truncated block" % where, index, pos)
        h = vorl_reader.read_header(data, pos, index)
        total += h.raw_len
        pos += h.header_len + h.payload_size
        index += 1
    return total


def told_len(data, depth=0, where="form", base_ok=True):
    """The length a form restores to, told from what it records; refuses
    (FormatError) what every restore refuses from that alone. None where
    this reader does not tell it (a pack, a base envelope). `base_ok`: a
    base may be given here (at the top and in the plain data of deflate
    envelopes there), so a base envelope, or a recipe reading a base, may
    stand here."""
    if depth >= MAX_DEPTH:
        raise FormatError("%s: envelopes nested deeper than %d" % (where, MAX_DEPTH))
    magic = vorl_reader.envelope_magic(data)
    if magic is None:
        if not _holds_embedded(data):
            return _stream_told(data, where)
        total = 0
        for piece in _embedded_pieces(Walk(), data, where):
            total += _stream_told(data[piece[1]:piece[2]], where) if piece[0] == "blocks" else piece[3]
        return total
    name = magic.decode()
    if name == "VORLJPEG":
        return leb128(data, 8, where + " JPEG length")[0]
    if name in ("VORLDEF3", "VORLDEF2", "VORLDEFL", "VORLGZIP"):
        return _deflate_head(Walk(), data, where, name, depth, base_ok)[0]
    if name == "VORLRECS":
        units = _records_table(data, where)
        for i, (raw_len, payload, kind) in enumerate(units):
            _unit_told(payload, raw_len, kind, "%s unit %d" % (where, i), depth + 1)
        return sum(raw_len for raw_len, _, _ in units)
    if name == "VORLCOLD":
        pos = 8
        count, pos = leb128(data, pos, where + " count", 5, 32)
        total = coded = 0
        for i in range(count):
            raw_len, pos = leb128(data, pos, "%s chunk %d raw length" % (where, i))
            if raw_len > 33554432:
                raise FormatError("%s: chunk %d raw length %d" % (where, i, raw_len))
            chunk, pos = leb128(data, pos, "%s chunk %d coded length" % (where, i))
            total, coded, pos = total + raw_len, coded + chunk, pos + 4  # the chunk's sum16
        if pos + coded != len(data):
            raise FormatError("%s: the chunks do not end where the input ends" % where)
        return total
    if name == "VORLBASE" and not base_ok:
        raise FormatError("%s: a base envelope where no base is given" % where)
    return None


def _jpeg(walk, data, where, depth):
    pos = 8
    jpeg_len, pos = leb128(data, pos, where + " JPEG length")
    if data[pos:pos + 4] != b"VJPG":
        walk.notes.append("%s: not a compact JPEG form" % where)
        return None
    pos += 4
    kind = data[pos]
    pos += 1
    blob_len, pos = leb128(data, pos, where + " blob length")
    blob = data[pos:pos + blob_len]
    if len(blob) != blob_len:
        raise FormatError("%s: blob passes the end" % where)
    if kind == 1:
        blob = restore_any(walk, blob, where + " blob", depth + 1)
    if blob is not None and blob[:2] != b"\xff\xd8":
        raise FormatError("%s: the blob is no JPEG" % where)
    walk.notes.append("%s: a JPEG of %d bytes, %s blob of %d bytes; coefficients not read"
                      % (where, jpeg_len, "compressed" if kind == 1 else "stored", len(blob or b"")))
    return None


def _base(walk, data, where):
    base = walk.base
    if len(data) < 16:
        raise FormatError("%s: cut short" % where)
    checksum = int.from_bytes(data[8:12], "little")
    base_len = int.from_bytes(data[12:16], "little")
    if checksum != vorl_reader.sum16(base) or base_len != len(base) & 0xFFFFFFFF:
        raise FormatError("%s: not this base" % where)
    pos = 16
    count, pos = leb128(data, pos, where + " count")
    units = []
    for i in range(count):
        fields = []
        for field in ("region offset", "region length", "raw length", "payload length"):
            value, pos = leb128(data, pos, "%s unit %d %s" % (where, i, field))
            fields.append(value)
        units.append(fields)
    out = bytearray()
    for i, (offset, length, raw_len, payload_len) in enumerate(units):
        if length > 100663296 or raw_len > 33554432:
            raise FormatError("%s unit %d: region or length out of bounds" % (where, i))
        # An empty region may lie anywhere up to the base's end; any other
        # ends at least 64 bytes before it.
        if (offset > len(base)) if length == 0 else (offset + length > len(base) - 64):
            raise FormatError("%s unit %d: region [%d, %d) of a base of %d bytes"
                              % (where, i, offset, offset + length, len(base)))
        if pos + payload_len > len(data):
            raise FormatError("%s unit %d passes the end" % (where, i))
        unit = _block_stream(walk, data[pos:pos + payload_len], "%s unit %d" % (where, i),
                             history=base[offset:offset + length])
        pos += payload_len
        if len(unit) != raw_len:
            raise FormatError("%s unit %d restores %d bytes, not %d" % (where, i, len(unit), raw_len))
        out += unit
    if pos != len(data):
        raise FormatError("%s: bytes after the last unit" % where)
    return bytes(out)


def restore_with_base(walk, data, where, depth=0):
    """What vorl_decompress_with_base reads, and nothing else: a base
    envelope against walk.base, or a deflate envelope of any kind whose
    payload is read again by this rule against the base's form for its kind,
    one level deeper, and whose recipe is then closed with the base
    available to op 19 ("VORLDEF3" only)."""
    if depth >= MAX_DEPTH:
        raise FormatError("%s: envelopes nested deeper than %d" % (where, MAX_DEPTH))
    magic = vorl_reader.envelope_magic(data)
    if magic == b"VORLBASE":
        return _base(walk, data, where)
    if magic not in (b"VORLDEF3", b"VORLDEF2", b"VORLDEFL", b"VORLGZIP"):
        raise FormatError("%s: not a base envelope" % where)
    name = magic.decode()
    restored_len, recipe, pos, _ = _deflate_head(walk, data, where, name, depth)
    if not walk.base_is_form:
        # The base's form for the kind: the base opened, which only the
        # re-creators make.
        walk.notes.append("%s: a container delta; the base's opened form is not made here" % where)
        return None
    plain = restore_with_base(walk, data[pos:], where + " plain data", depth + 1)
    if plain is None:
        return None
    return _close(walk, where, name, recipe, plain, restored_len, walk.base if name == "VORLDEF3" else b"")


def walk(data, base=None, where="form", base_is_form=False):
    w = Walk(base, base_is_form)
    w.result = restore_any(w, data, where) if base is None else restore_with_base(w, data, where)
    return w
