#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/."""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def put(target, name, data):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def pad(b):
    return b + b"\0" * (-len(b) % 4)


def attr(id_, payload):
    """A compact attribute: big-endian id (8 bits) and length (24 bits)."""
    return pad(struct.pack(">I", (id_ << 24) | (4 + len(payload))) + payload)


def named(type_, name, value):
    n = name.encode()
    return attr(type_, pad(struct.pack(">H", len(n)) + n + b"\0") + value)


STRING, TABLE, ARRAY, INT32, INT8, INT64 = 3, 2, 1, 5, 7, 4


def string(name, s):
    return named(STRING, name, s.encode() + b"\0")


def u32(name, v):
    return named(INT32, name, struct.pack(">I", v))


def frame(type_, seq, peer, attrs):
    return struct.pack(">BBHI", 1, type_, seq, peer) + attr(0, b"".join(attrs))


# Frame attribute ids and frame types.
A_STATUS, A_OBJPATH, A_OBJID, A_METHOD, A_DATA, A_SIG, A_OBJTYPE = 1, 2, 3, 4, 5, 6, 7
HELLO, STATUS, DATA, ADD, LOOKUP, INVOKE = 0, 1, 2, 3, 4, 5

# SMS command texts.
for i, text in enumerate([
        "do 1", "DO 0", "do 1 30", "do 0 4294967", "do 1 4294968", "get dio status",
        " get dio status", "\tdo 1\r\n", "do -1", "do 1 -5", "do 1x abc", "set 1",
        "do 1 30 more words", "", "do", "x" * 300]):
    put("command_fuzz", "seed%02d" % i, text)

# Option vectors: a mode byte (bit 0: the full table; bit 1: halt at the
# first operand), then the arguments separated by zero bytes.
for i, (mode, argv) in enumerate([
        (0, ["-p", "/etc/x"]), (0, ["--path=/etc/x", "op"]), (0, ["-h"]), (0, ["--help"]),
        (0, ["--no-help"]), (0, ["-p"]), (0, ["-hp", "x"]), (0, ["--", "-p", "x"]),
        (1, ["-vvq", "--no-verbose", "-b", "--no-bits", "-n", "0x10", "-f1.5", "-sx"]),
        (1, ["--number=2147483648", "--float=1e99"]), (1, ["--str=a", "--string", "b"]),
        (1, ["-i", "-x"]), (1, ["--reject=1"]), (1, ["-u"]), (3, ["op", "-v"]),
        (1, ["-", "--", "--no-quiet"]), (1, ["--bit=1", "--verbose=2"]), (1, ["---"]),
        (1, ["-n"]), (128, [])]):
    put("options_fuzz", "seed%02d" % i, bytes([mode]) + b"\0".join(a.encode() for a in argv))

# Named-attribute payloads.
sms = string("msg", "do 1") + string("number", "+4912345")
put("blobmsg_fuzz", "sms", sms)
put("blobmsg_fuzz", "sms_only_msg", string("msg", "get dio status"))
put("blobmsg_fuzz", "sms_int_number", string("msg", "do 1") + u32("number", 5))
put("blobmsg_fuzz", "every_type",
    string("s", "x") + u32("i", 7) + named(INT8, "b", b"\1") +
    named(INT64, "l", b"\0" * 8) + named(TABLE, "t", u32("a", 1) + string("b", "c")) +
    named(ARRAY, "a", u32("", 1) + u32("", 2)))
nest = u32("x", 1)
for _ in range(34):
    nest = named(TABLE, "t", nest)
put("blobmsg_fuzz", "deep", nest)
put("blobmsg_fuzz", "empty", b"")

# Frames of every kind a client or the broker sends.
sig = named(TABLE, "ubus_dio_method", u32("msg", STRING) + u32("number", STRING))
put("frame_fuzz", "hello", frame(HELLO, 0, 0x1234, []))
put("frame_fuzz", "add_object",
    frame(ADD, 1, 0, [attr(A_OBJPATH, b"ubus_dio_obj\0"), attr(A_OBJTYPE, b"ubus_dio_obj\0"),
                      attr(A_SIG, sig)]))
put("frame_fuzz", "lookup", frame(LOOKUP, 2, 0, [attr(A_OBJPATH, b"gpio\0")]))
put("frame_fuzz", "invoke",
    frame(INVOKE, 3, 7, [attr(A_OBJID, struct.pack(">I", 7)), attr(A_METHOD, b"ubus_dio_method\0"),
                         attr(A_DATA, sms)]))
put("frame_fuzz", "reply",
    frame(DATA, 3, 9, [attr(A_DATA, string("status", "Request is being processed!"))]) +
    frame(STATUS, 3, 9, [attr(A_STATUS, struct.pack(">I", 0))]))
put("frame_fuzz", "half", frame(INVOKE, 3, 7, [attr(A_METHOD, b"status\0")])[:13])

# Recipient lists, a zero byte, then the reply text.
for i, (rcpt, text) in enumerate([
        ("+4912345", "DO Value 1 Set Successfully"), ("1, 2,  3", "DIO STATUS DO: 0, DI: 1"),
        ("a,,b, ,", "x"), ("", "nobody"), ("1\nTo: 2", "header injection"),
        ("9 ", "trailing space\n"), ("1," * 600, "long list"), ("1", "")]):
    put("spool_fuzz", "seed%02d" % i, rcpt.encode() + b"\0" + text.encode())

# Received SMS files, as smsd writes them with its different settings.
HEAD = ("From: 4917000001\nFrom_TOA: 91 international, ISDN/telephone\nSent: 26-12-21 13:00:00\n"
        "Received: 26-12-12 20:11:59\nSubject: GSM1\nModem: GSM1\nIMSI: \nIMEI: \nReport: no\n")
for name, alphabet, length, body in [
        ("iso", "ISO", "4", b"do 1"), ("pin", "ISO", "14", b"4711 get dio status"),
        ("gsm_latin", "GSM", "6", b"\xc4\xf6\xdf \xa4\xbd"),
        ("utf8", "UTF-8", "16", "Grüße \"x\" \\ ok".encode()),
        ("ucs2_raw", "UCS2", "14", "Grüße \"x\" \\ ok".encode("utf-16-be")),
        ("ucs2_pair", "UCS2", "3", "😀!".encode("utf-16-be")),
        ("ucs2_no_length", "UCS2", None, "hi".encode("utf-16-be")),
        ("binary", "binary", "2", b"\x01\x02"), ("no_alphabet", None, None, b"\xe9")]:
    head = HEAD + ("Alphabet: %s\n" % alphabet if alphabet else "") + \
        ("Length: %s\n" % length if length else "")
    put("smsfile_fuzz", name, head.encode() + b"\n" + body)
put("smsfile_fuzz", "no_body", b"From: 4917000001\nAlphabet: ISO\n")

# Configuration files in the router's syntax.
for name, text in [
        ("default", "config sms 'sms'\n"),
        ("full", "# who may switch\npackage textgate\n\nconfig sms 'sms'\n"
                 "\tlist allow_number '+4917000001'\n\tlist allow_number \"004917000002\" # office\n"
                 "\toption allow_number 4917000003\n\toption pin '4711'\n"),
        ("quoting", "config sms\n\toption pin 12'34'\"5\\6\"\n\tlist allow_number '0171 234'\n"),
        ("other_section", "config other\n\tlist allow_number '1'\nconfig sms\n\toption pin ''\n"),
        ("broken", "config sms\n\toption pin '4711\n")]:
    put("hookconf_fuzz", name, text)
