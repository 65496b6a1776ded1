"""What AmneziaWG puts on the wire, read back from captured datagrams (capture.py).

    p = Params.from_conf(client_conf_text)
    for pre, init in handshakes(cap.udp(51820), p): ...  # what the client sent before each initiation
    for kind, d in messages(cap.udp(51820), p): ...      # "init", "response", "transport", ... or None

Message sizes on the wire: initiation 148+S1 (H1 at offset S1), response 92+S2 (H2 at S2),
cookie reply 64+S3 (H3 at S3), transport 32+S4+data (H4 at S4). Each header is a little-endian
uint32 drawn afresh from its range for every packet. Before every initiation the sender sends
I1..I5 (the set ones), then Jc junk datagrams of Jmin..Jmax bytes.
"""

import re
import socket
import struct
import time

WIREGUARD_TYPES = range(1, 5)
# Offset, header size key, header range key of each message type.
MESSAGES = (("init", 148, "S1", "H1"), ("response", 92, "S2", "H2"), ("cookie", 64, "S3", "H3"))
TRANSPORT_MIN = 32  # header, counter, index and the tag of an empty packet


def le32(data, at=0):
    return struct.unpack_from("<I", data, at)[0]


def parse_range(text):
    """(lo, hi) of an H value: "N" or "X-Y"."""
    lo, _, hi = str(text).replace(" ", "").partition("-")
    return int(lo), int(hi or lo)


def interface_values(text):
    """Key -> value of the [Interface] section of an awg-quick file."""
    out, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if line.startswith("["):
            section = line
        elif section == "[Interface]" and "=" in line and not line.startswith("#"):
            k, _, v = line.partition("=")
            out[k.strip()] = v.strip()
    return out


class Params:
    """The obfuscation of one end: jc, jmin, jmax, s1..s4 ints (0 when unset), h1..h4 (lo, hi)
    ranges ((1, 1) .. (4, 4) when unset, as the implementation takes them), i1..i5 templates
    (None when unset) and the tunnel mtu."""

    def __init__(self, values):
        for k in ("Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4"):
            setattr(self, k.lower(), int(values.get(k) or 0))
        for n in range(1, 5):
            setattr(self, "h%d" % n, parse_range(values.get("H%d" % n) or n))
        for n in range(1, 6):
            setattr(self, "i%d" % n, values.get("I%d" % n) or None)
        self.mtu = int(values.get("MTU") or 1420)

    @classmethod
    def from_conf(cls, text):
        return cls(interface_values(text))

    def headers(self):
        return [self.h1, self.h2, self.h3, self.h4]

    def signatures(self):
        """The set I templates, in the order they are sent."""
        return [t for t in (self.i1, self.i2, self.i3, self.i4, self.i5) if t]

    def __repr__(self):
        return "Params(%s)" % ", ".join("%s=%r" % kv for kv in sorted(vars(self).items()))


def in_range(value, rng):
    return rng[0] <= value <= rng[1]


def kind_of(payload, p):
    """"init", "response", "cookie" or "transport" when payload is that message under p (its size
    and the header at its offset), else None (signature packets, junk, anything else). A
    transport packet's data is padded to 16 bytes, or is a full packet of the tunnel MTU."""
    for kind, base, s, h in MESSAGES:
        pad = getattr(p, s.lower())
        if len(payload) == base + pad and in_range(le32(payload, pad), getattr(p, h.lower())):
            return kind
    data = len(payload) - TRANSPORT_MIN - p.s4
    if data >= 0 and (data % 16 == 0 or data == p.mtu) and in_range(le32(payload, p.s4), p.h4):
        return "transport"
    return None


def size_clashes(p):
    """The handshake messages of p as long as a transport packet can be (32+S4 and data padded to
    16, or a full one of the MTU). The receiver tells messages apart by their length first, then
    by the header at the offset of that length's padding: a transport packet of such a length whose
    bytes there fall in the handshake's range is taken for a handshake and lost."""
    out = []
    for kind, base, s, _ in MESSAGES:
        data = base + getattr(p, s.lower()) - TRANSPORT_MIN - p.s4
        if data >= 0 and (data % 16 == 0 or data == p.mtu):
            out.append("%s of %d bytes = transport of %d data bytes" % (kind, data + TRANSPORT_MIN + p.s4, data))
    return out


def handshakes(grams, p):
    """[(preamble, initiation)]: every outgoing initiation with the outgoing datagrams sent right
    before it, as many as p sends there (its signature packets, then Jc junk), whatever they are."""
    n = len(p.signatures()) + p.jc
    sent = [d for d in grams if d.outgoing]
    return [(sent[max(0, i - n):i], d) for i, d in enumerate(sent) if kind_of(d.payload, p) == "init"]


def messages(grams, p):
    """[(kind or None, datagram)] in capture order for every datagram outside the preambles of
    handshakes(): what is left unclassified there was sent where it does not belong."""
    skip = {id(d) for pre, _ in handshakes(grams, p) for d in pre}
    return [(kind_of(d.payload, p), d) for d in grams if id(d) not in skip]


def header(payload, p, kind):
    """The header value of a message of kind."""
    pad = {"init": p.s1, "response": p.s2, "cookie": p.s3, "transport": p.s4}[kind]
    return le32(payload, pad)


# ------------------------------------------------------------ signature templates

TAG = re.compile(r"<([a-z]+)(?:\s+([^>]*))?>")


def template_parts(template):
    """The pieces of an I template: [("b", bytes) | ("r"|"rc"|"rd"|"dz", n) | ("t", 4)], with
    the tags that add nothing left out and text outside tags ignored, as the implementation does."""
    parts = []
    for name, arg in TAG.findall(template):
        arg = (arg or "").split()
        if name == "b":
            hexdigits = arg[0][2:] if arg[0].lower().startswith("0x") else arg[0]
            parts.append(("b", bytes.fromhex(hexdigits)))
        elif name in ("r", "rc", "rd", "dz"):
            parts.append((name, int(arg[0])))
        elif name == "t":
            parts.append(("t", 4))
        elif name not in ("d", "ds"):
            raise ValueError("unknown tag <%s> in %r" % (name, template))
    return parts


def template_size(template):
    return sum(len(v) if k == "b" else v for k, v in template_parts(template))


def template_mismatches(template, payload, now=None):
    """What in payload differs from what template sends: [] when it matches byte for byte where
    the template is fixed, letters where it has <rc>, digits where <rd>, zeros where <dz>, and a
    Unix time within a minute of now where <t>."""
    want = template_size(template)
    if len(payload) != want:
        return ["%d bytes, the template sends %d" % (len(payload), want)]
    now = time.time() if now is None else now
    bad, at = [], 0
    for kind, v in template_parts(template):
        n = len(v) if kind == "b" else v
        got = payload[at:at + n]
        if kind == "b" and got != v:
            bad.append("bytes %d..%d are %s, not %s" % (at, at + n - 1, got.hex(), v.hex()))
        elif kind == "rc" and not got.isalpha():
            bad.append("bytes %d..%d are not letters: %r" % (at, at + n - 1, got))
        elif kind == "rd" and not got.isdigit():
            bad.append("bytes %d..%d are not digits: %r" % (at, at + n - 1, got))
        elif kind == "dz" and got.strip(b"\0"):
            bad.append("bytes %d..%d are not zero" % (at, at + n - 1))
        elif kind == "t" and abs(struct.unpack("!I", got)[0] - now) > 60:
            bad.append("time at %d is %d, not about %d" % (at, struct.unpack("!I", got)[0], now))
        at += n
    return bad


# ------------------------------------------------------------ the protocols the signatures imitate

def quic_initial_problems(data):
    """How data is not the first datagram of a QUIC version 1 connection (RFC 9000 17.2, 17.2.2):
    a long header with the fixed bit, type Initial (the low four bits are under header
    protection), version 1, connection IDs of at most 20 bytes, a token length and a Length
    that covers the rest of the datagram, padded to at least 1200 bytes (14.1)."""
    bad = []
    if len(data) < 1200:
        bad.append("%d bytes, an Initial is padded to 1200" % len(data))
    if len(data) < 7:
        return bad + ["too short for a long header"]
    if not 0xC0 <= data[0] <= 0xCF:
        bad.append("first byte 0x%02x is no Initial long header (0xc0..0xcf)" % data[0])
    if data[1:5] != b"\0\0\0\1":
        bad.append("version %s, not 1" % data[1:5].hex())
    at = 5
    for what in ("destination", "source"):
        n = data[at]
        if n > 20:
            bad.append("%s connection ID of %d bytes" % (what, n))
        at += 1 + n
    for what in ("token length", "length"):
        if at >= len(data):
            return bad + ["ends before the %s" % what]
        value, at = quic_varint(data, at)
        if what == "token length":
            at += value
        elif at + value != len(data):
            bad.append("Length %d, but %d bytes follow it" % (value, len(data) - at))
    return bad


def quic_varint(data, at):
    """(value, next offset) of the variable-length integer at data[at] (RFC 9000 16)."""
    n = 1 << (data[at] >> 6)
    value = data[at] & 0x3F
    for b in data[at + 1:at + n]:
        value = value << 8 | b
    return value, at + n


def dns_query_problems(data):
    """How data is not a standard DNS query (RFC 1035 4.1): a header with QR 0, opcode 0, one
    question and no answer or authority records, then a question of labels of at most 63 bytes
    ending in the root, a type and a class, and after it nothing or an EDNS OPT record (RFC 6891)."""
    if len(data) < 12 + 5:
        return ["%d bytes, too short for a header and a question" % len(data)]
    flags, qd, an, ns, ar = struct.unpack("!HHHHH", data[2:12])
    bad = []
    if flags & 0x8000 or flags & 0x7800:
        bad.append("flags 0x%04x: not a standard query" % flags)
    if (qd, an, ns) != (1, 0, 0) or ar > 1:
        bad.append("counts %s, not one question and at most an OPT record" % ((qd, an, ns, ar),))
    at, labels = 12, []
    while at < len(data) and data[at]:
        n = data[at]
        if n > 63:
            return bad + ["label of %d bytes at %d" % (n, at)]
        labels.append(data[at + 1:at + 1 + n])
        at += 1 + n
    end = at + 5
    if ar == 1 and data[end:end + 3] == b"\0\0\x29" and len(data) >= end + 11:
        end += 11 + struct.unpack("!H", data[end + 9:end + 11])[0]
    if end != len(data):
        bad.append("the query ends at %d of %d bytes" % (end, len(data)))
    if not labels or not all(re.fullmatch(rb"[A-Za-z0-9-]+", label) for label in labels):
        bad.append("name %r is no host name" % b".".join(labels))
    return bad


def stun_binding_problems(data):
    """How data is not a STUN Binding Request (RFC 5389 6): type 0x0001, a length that counts
    the attributes after the 20-byte header and is a multiple of 4, the magic cookie 0x2112A442
    and a 96-bit transaction ID."""
    if len(data) < 20:
        return ["%d bytes, shorter than the STUN header" % len(data)]
    kind, length, cookie = struct.unpack("!HHI", data[:8])
    bad = []
    if kind != 0x0001:
        bad.append("message type 0x%04x, not a Binding Request" % kind)
    if length != len(data) - 20 or length % 4:
        bad.append("length %d for %d bytes of attributes" % (length, len(data) - 20))
    if cookie != 0x2112A442:
        bad.append("magic cookie 0x%08x" % cookie)
    return bad


PRESET_PROBLEMS = {"quic": quic_initial_problems, "dns": dns_query_problems, "stun": stun_binding_problems}


# ------------------------------------------------------------ frames capture.py does not parse

def ip_fragments(cap):
    """The IPv4 frames of cap that are fragments (more fragments set, or an offset): a datagram
    too big for the link."""
    out = []
    for _, outgoing, frame in list(cap.frames):
        if len(frame) >= 34 and struct.unpack("!H", frame[12:14])[0] == 0x0800:
            if struct.unpack("!H", frame[20:22])[0] & 0x3FFF:
                out.append((outgoing, socket.inet_ntoa(frame[26:30]), len(frame) - 14))
    return out
