#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target below OUT/<target>/: a few small valid inputs
per parser, and the hostile inputs that once broke them as regression cases ("regression-*")."""
import base64
import lzma
import os
import struct
import sys
import zlib


def raw_zip(entries):
    """A ZIP archive written byte by byte, so names may hold any byte (a NUL included).
    entries: (name bytes, data bytes, unix mode, local extra bytes)."""
    local, central = b"", b""
    for name, data, mode, extra in entries:
        crc = zlib.crc32(data) & 0xFFFFFFFF
        offset = len(local)
        local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data), len(name),
                             len(extra)) + name + extra + data
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 3 << 8 | 20, 20, 0, 0, 0, 0, crc, len(data),
                               len(data), len(name), 0, 0, 0, 0, mode << 16, offset) + name
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(central), len(local), 0)
    return local + central + end


FILE, FOLDER, LINK = 0o100644, 0o040755, 0o120777


def lzma2_entry(name, text):
    # One property byte (16: a 1 MiB dictionary), then a raw LZMA2 stream; the local extra
    # field holds the decoded size as decimal text.
    packed = lzma.compress(text, format=lzma.FORMAT_RAW, filters=[{"id": lzma.FILTER_LZMA2, "dict_size": 1 << 20}])
    return (name, bytes([16]) + packed, FILE, str(len(text)).encode())


def zip_seeds():
    return {
        "tree": raw_zip([(b"dir/", b"", FOLDER, b""), (b"dir/a.txt", b"hello", FILE, b""),
                         (b"dir/link", b"a.txt", LINK, b""), (b"__MACOSX/dir/._a.txt", b"\0\5\x16\7" + b"\0" * 22,
                                                              FILE, b"")]),
        "lzma2": raw_zip([lzma2_entry(b"packed.txt", b"lzma two " * 20)]),
        "regression-nul-name": raw_zip([(b"f.txt", b"f", FILE, b""), (b"..\0x/evil.txt", b"x", FILE, b"")]),
        "regression-nul-folder": raw_zip([(b"..\0x/", b"", FOLDER, b"")]),
        "regression-nul-link-name": raw_zip([(b"..\0x/evil.txt", b"f.txt", LINK, b"")]),
        "regression-nul-resource-fork": raw_zip([(b"__MACOSX/..\0x/._evil.txt", b"x", FILE, b"")]),
        "regression-nul-link-target": raw_zip([(b"up", b"..\0", LINK, b""), (b"up/evil.txt", b"x", FILE, b"")]),
        "regression-chained-links": raw_zip([(b"x", b".", LINK, b""), (b"y", b"x/..", LINK, b"")]),
        "regression-empty-name-after-file": raw_zip([(b"f.txt", b"f", FILE, b""), (b"", b"x", FILE, b"")]),
    }


def validation_document(segment_size, last_size, count, segments, algorithm="TYPE1"):
    body = "".join('<segment segmentNumber="%s">%s</segment>' % s for s in segments)
    return ("<validationInfo><segmentSize>%s</segmentSize><version>1.0</version><algorithm>%s</algorithm>"
            "<segmentCount>%s</segmentCount><lastSegmentSize>%s</lastSegmentSize><segments>%s</segments>"
            "</validationInfo>" % (segment_size, algorithm, count, last_size, body)).encode()


def validation_seeds():
    import hashlib
    md5 = lambda b: hashlib.md5(b).hexdigest()
    ok = validation_document(4, 2, 3, [("1", md5(b"aaaa")), ("2", md5(b"aaaa")), ("3", md5(b"aa"))])
    asset = ("<asset><asset_type>ZIP</asset_type><validation_data_string>" +
             ok.decode().replace("<", "&lt;").replace(">", "&gt;") +
             "</validation_data_string><asset_rel_path>a.zip</asset_rel_path><sequence_no>1</sequence_no>"
             "<asset_size>10</asset_size><actions><action><name>extract</name><sequence_no>1</sequence_no>"
             "</action></actions></asset>").encode()
    return {
        "document": ok,
        "sha256": validation_document(8, 8, 1, [("1", hashlib.sha256(b"a" * 8).hexdigest())], "TYPE2"),
        "asset": asset,
        "regression-segment-size-minus-one": validation_document(-1, 10, 1, [("1", md5(b"a" * 10))]),
        "regression-segment-size-max": validation_document(4294967295, 10, 1, [("1", md5(b"a" * 10))]),
        "regression-segment-number-min": validation_document(4, 2, 1, [("-2147483648", md5(b"aa"))]),
    }


def xml_seeds():
    return {
        "asset": b"<asset><asset_size>10</asset_size><validation_urls><type2>u</type2></validation_urls></asset>",
        "attributes": b'<?xml version="1.0"?><a x="1" y="&amp;"><b>t</b><!-- c --><c/></a>',
        "entities": b'<!DOCTYPE a [<!ENTITY e "ee"><!ENTITY f "&e;&e;&e;">]><a>&f;</a>',
        "deep": b"<a>" * 300 + b"</a>" * 300,
        "namespaces": b'<r xmlns:p="urn:x"><p:s p:t="1">v</p:s></r>',
    }


def image_with_plist(plist):
    # A directory-backed image's data, the property list, then the 512-byte "koly" trailer that
    # locates it (offset at byte 216, length at 224, big-endian).
    data = b"\0" * 64
    trailer = bytearray(512)
    trailer[0:4] = b"koly"
    trailer[216:224] = struct.pack(">Q", len(data))
    trailer[224:232] = struct.pack(">Q", len(plist))
    return data + plist + bytes(trailer)


def plist_of(json_bytes):
    return (b'<?xml version="1.0"?><plist version="1.0"><dict><key>ProductDetails</key><string>' +
            base64.b64encode(json_bytes) + b"</string></dict></plist>")


def disk_image_seeds():
    params = b'{"sapCode":"KQRT","contextParams":{"campaign":"spring","count":5,"nested":{"a":"b"}}}'
    bad = bytearray(image_with_plist(plist_of(params)))
    bad[-512 + 224:-512 + 232] = struct.pack(">Q", 1 << 62)
    return {
        "params": image_with_plist(plist_of(params)),
        "trailer-outside": bytes(bad),
        "regression-deep-json": image_with_plist(plist_of(b'{"contextParams":' + b"[" * 5000)),
    }


def json_seeds():
    return {
        "object": b'{"sapCode":"KQRT","SAPCODE":"x","list":[1,2.5,"t",true,null,{"A":1}]}',
        "comments": b'// note\n{"a": /* c */ 1}',
        "unicode": b'{"k\\u00e9y":"v\\ud83d\\ude00","n":-1e400}',
        "regression-deep-array": b"[" * 5000,
        "regression-deep-object": b'{"a":' * 5000,
    }


def command_line_seeds():
    return {
        "options": b"--pipename=abc\0--environment=stage\0--silent\0--sourcePath=/Volumes/x",
        "malformed": b"-x\0--\0--=v\0--a=b=c\0plain",
    }


def quenor(entries, headers):
    text = b"Orvix_Download_001"
    for value in entries:
        text += b"%20d\n" % value
    text += b"<headers>" + b"".join(b"@START@%s{|}%s@END@" % (k, v) for k, v in headers) + b"</headers>"
    return text


def resume_meta_seeds():
    headers = [(b"DOWNLOAD_START_ADDRESS", b"0"), (b"ETAG", b'"etag"'), (b"FILE_SIZE", b"1000"),
               (b"NO_Of_BYTES_TO_DOWNLOAD", b"1000"), (b"SEGMENT_SIZE", b"100"),
               (b"SERVER_PATH", b"http://127.0.0.1/file.bin")]
    huge = [(k, b"18446744073709551626" if k in (b"FILE_SIZE", b"SEGMENT_SIZE") else v) for k, v in headers]
    return {
        "resume": quenor([100] * 10, headers),
        "foreign": b"Orvix_Download_001\n  x\n<headers></headers>",
        "regression-wrapping-numbers": quenor([18446744073709551615], huge),
    }


def engine_head_seeds():
    return {
        "ok": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nETag: \"e\"\r\nAccept-Ranges: bytes\r\n\r\nhello",
        "range": b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-1/10\r\nContent-Length: 2\r\n\r\nhe",
        "redirect": b"HTTP/1.1 302 Found\r\nLocation: http://elsewhere.invalid/f\r\nContent-Length: 0\r\n\r\n",
        "chunked": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
        "regression-content-length-wraps": b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551626\r\n\r\n",
        # These two, one after the other, once made the library read state of the first answer
        # that it had freed (the test AMalformedAnswerLeavesNothingBehindForTheNextExchange).
        "regression-a-no-location": b"HTTP/1.1 302 Foucation: http://elsewhe~re.invalid/f\r\n"
                                    b"Content-Lengtntent-Leh: 0\r\n\r\n",
        "regression-b-folded-first": b"HTTP/1.1 200 OK\r\n Conten: t-Length: 5\r\nETag; \0\0\0\0\n"
                                     b"Accept-Ranges. byte\xff\xfb\xffs\r\n\r\nhello",
    }


def packet(kind, payload):
    body = payload + b"\0"
    return struct.pack("<iii", kind, 0xFFFF, len(body)) + body


def comm_bridge_seeds():
    return {
        # The first byte is the packet type; an even one arrives whole.
        "two-packets": packet(6, b"record") + packet(8, b"progress"),
        "largest-length": struct.pack("<iii", 6, 0xFFFF, 409600) + b"x" * 100,
        "bad-length": struct.pack("<iii", 6, 0xFFFF, -1),
        # An odd type sends the input in pieces of (type >> 1) + 1 bytes.
        "regression-header-in-pieces": packet(7, b"split"),
    }


def workflow_image(state, detail=b""):
    image = bytearray(264)
    struct.pack_into("<iiiiB", image, 0, state, 0, 0, 0, 1)
    image[17:22] = b"P1234"
    return bytes(image) + detail


def workflow_record_seeds():
    return {
        "record": base64.b64encode(workflow_image(0x0100, b"detail text")),
        "progress": base64.b64encode(struct.pack("<iii", 5, 9, 42)),
        "raw-image": workflow_image(0x7FFF0000),
        "unknown-state": base64.b64encode(workflow_image(-1)),
    }


SEEDS = {
    "zip_extract": zip_seeds, "validation": validation_seeds, "xml": xml_seeds, "disk_image": disk_image_seeds,
    "json": json_seeds, "command_line": command_line_seeds, "resume_meta": resume_meta_seeds,
    "engine_head": engine_head_seeds, "comm_bridge": comm_bridge_seeds, "workflow_record": workflow_record_seeds,
}


# ---- The telemetry SDK's parsers ----

TELVOR_EVENT_QUEUE = 0x24792BC719CA965D
TELVOR_MULTIPART_QUEUE = 0x100000000000965D


def telvor_queue_file(magic, records, spare=16):
    """A queue file as the SDK writes it: magic, active slot 0, two 64-byte header slots (the
    second unused), then the data area of length-prefixed records, all pushed into a fresh ring."""
    data = b"".join(struct.pack("<I", len(r)) + r for r in records)
    capacity = len(data) + spare
    header = struct.pack("<8Q", len(records), len(records), 0, 0, len(data), capacity, capacity, capacity)
    return struct.pack("<Q", magic) + b"\0" * 8 + header + b"\0" * 64 + data + b"\0" * spare


def telvor_json_seeds():
    return {
        "object": b'{"event":{"type":"click","guid":"g"},"list":[1,-2,3.5,1e300,18446744073709551616],"n":null}',
        "escapes": b'{"a\\u00e9":"\\"q\\" \\n \\ud83d\\ude00","t":true,"f":false}',
        "array-root": b'[1,{"a":[]},"x"]',
        "scalar": b'"text"',
        "broken": b'{"a":',
        "empty": b"",
        # Once read as infinity, which the merge could not write back.
        "beyond-double": b'{"list":[1844674407e300,18446744079709551616]}',
    }


def telvor_event_seeds():
    ok = (b'{"event.workflow":"W","event.category":"DESKTOP","event.subcategory":"Sign In","event.type":"click",'
          b'"event.subtype":"start"}')
    return {
        "valid": ok,
        "defaults": b'{"event.workflow":"W"}',
        "bad-pattern": ok.replace(b'"click"', b'"Click"'),
        "wrong-type": b'{"event.category":5,"event.type":["a"]}',
        "not-object": b'["event.type"]',
    }


def telvor_config_seeds():
    return {
        "ingest": (b'{"setup":{"ingest":{"project":"p","environment":"prod","sourceType":"host",'
                   b'"sourceCategory":"desktop","consent":"TRUE"}},"reserved":{"validation":{"flag":true,"rules":'
                   b'{"event.type":{"required":true,"pattern":"^[a-z]+$","default":"unknown"}}},'
                   b'"security":{"encryptionEnabled":false},"event":{"batchSize":10,"standardKeyPrefixes":["x."],'
                   b'"submitParams":{"batch":false,"validate":"true"}},"heartbeat":{"enabled":true,"interval":5},'
                   b'"config":{"urn":"u","ttl":1}}}'),
        "bad-pattern": b'{"reserved":{"validation":{"rules":{"a":{"pattern":"((("}}}}}',
        "session": (b'{"reserved":{"network":{"pollInterval":1},"log":{"prefix":"p","level":"TRACE"},'
                    b'"error":{"retryInterval":[1,2,-3,"x"]},"identity":{"endpoint":{"prod":{"urn":"h","ttl":1}},'
                    b'"accountTypeAllowList":["type1"]}}}'),
        "wrong-types": b'{"setup":[],"reserved":{"event":{"batchSize":"50","batchInterval":-1}}}',
    }


def telvor_queue_file_seeds():
    records = [b"first", b"", b"x" * 300]
    return {
        "event-queue": b"\0" + telvor_queue_file(TELVOR_EVENT_QUEUE, records),
        "multipart-queue": b"\1" + telvor_queue_file(TELVOR_MULTIPART_QUEUE, records),
        "limited-pop": b"\x32" + telvor_queue_file(TELVOR_EVENT_QUEUE, records),
        "other-type": b"\1" + telvor_queue_file(TELVOR_EVENT_QUEUE, records),
        "short": b"\0" + struct.pack("<Q", TELVOR_EVENT_QUEUE),
    }


def telvor_mp_record(kind, payload, guid=bytes(range(16)), flags=1):
    return struct.pack("<IHHq", 28, kind, flags, 1700000000000) + guid + payload


def telvor_multipart_seeds():
    begin, end, params, part = 0, 1, 2, 3
    event = [
        telvor_mp_record(begin, b""),
        telvor_mp_record(params, b'{"submit_param.batch":false,"submit_param.auth":true,"submit_param.validate":"true"}'),
        telvor_mp_record(part, b'{"event":{"type":"click"}}', flags=3),
        telvor_mp_record(part, b'{"event":{"subtype":"start"},"list":[1]}'),
        telvor_mp_record(end, b""),
    ]
    shard = telvor_queue_file(TELVOR_MULTIPART_QUEUE, event)
    return {
        # Mode bit 1: encryption on; bit 2: the target encrypts each payload before handing it over.
        "plain": b"\0" + shard,
        "encrypted": b"\3" + shard,
        "ciphertext": b"\1" + shard,
        "open-event": b"\0" + telvor_queue_file(TELVOR_MULTIPART_QUEUE, event[:3]),
        "short-record": b"\0" + telvor_queue_file(TELVOR_MULTIPART_QUEUE, [b"tiny"] + event),
    }


def telvor_identity_seeds():
    return {
        "profile": (b'{"account_type":"type1","preferred_languages":["en-US","fr"],"serviceAccounts":'
                    b'[{"serviceCode":"c","serviceLevel":"l"},5],"userId":"u","name":"n","mrktPerm":"p",'
                    b'"mrktPermEmail":"e","email":"a@b.example"}'),
        "tracking-flag": b'{"tracking_flag":"OPT-OUT"}',
        "wrong-types": b'{"tracking_flag":1,"preferred_languages":"en","serviceAccounts":{}}',
    }


SEEDS.update({
    "telvor_json": telvor_json_seeds, "telvor_event": telvor_event_seeds, "telvor_config": telvor_config_seeds,
    "telvor_queue_file": telvor_queue_file_seeds, "telvor_multipart": telvor_multipart_seeds,
    "telvor_identity": telvor_identity_seeds,
})


# The sign-in SDK's parsers of outside input.

def jwt(claims):
    part = lambda b: base64.urlsafe_b64encode(b).rstrip(b"=")
    return part(b'{"alg":"RS256"}') + b"." + part(claims) + b"." + part(b"signature")


DEVICE_TOKEN = jwt(b'{"device_id":"dev-1","user_id":"u@OrvixID","id":"id-1","client_id":"client"}')


def zyn_token_seeds():
    return {
        "token-answer": b'{"access_token":"AT","device_token":"' + DEVICE_TOKEN + b'","expires_in":86400000,'
                        b'"token_type":"bearer","email":"e@example.com","userId":"u","dt_format":"X","pba":"p"}',
        "device-token": DEVICE_TOKEN,
        "error-answer": b'{"error":"access_denied","error_description":"no"}',
        "jump-answer": b'{"jump":"https://127.0.0.1/jump?x=1"}',
    }


def zyn_workflow_seeds():
    return {
        "descriptor": b'{"type":"EMBEDDED","id":"w1","instanceId":"i1","version":"1","entryUrl":"https://127.0.0.1/e",'
                      b'"interceptUrl":"https://127.0.0.1/i","onAbort":"ABORT","chainedWorkflow":true,'
                      b'"initialAuth":"{\\"clientId\\":\\"c\\",\\"scope\\":\\"s\\"}",'
                      b'"minDimensions":{"width":400,"height":300},"initialDimensions":{"width":800,"height":600},'
                      b'"postAuthWorkflow":{"entryUrl":"https://127.0.0.1/post","onAbort":"CONTINUE"}}',
        "answer": b'{"type":"spinner","version":"1","id":"w1","instanceId":"i1","entryUrl":"e","interceptUrl":"u",'
                  b'"chainedWorkflow":false}',
        "error-answer": b'{"error":"cancelled","id":"w1"}',
    }


FLAG_DOCUMENT = (b'{"ttl":3600,"etag":"e1","clients":{"ZynBaseFeatureClient":{"releases":[{"features":["Lib",'
                 b'"CustomizationClientIDs"],"meta":[{"k":"CustomizationClientIDs","v":"YSxi"}]}]},'
                 b'"Zyn_1_40":{"releases":[{"features":["Other"]}]}}}')


def zyn_feature_flags_seeds():
    return {"document": FLAG_DOCUMENT, "no-clients": b'{"ttl":5}', "clients-not-object": b'{"clients":[1]}'}


def zyn_flag_file_seeds():
    # First byte odd: the rest is encrypted with the flag-file key by the target.
    return {"sealed-document": b"\x01" + FLAG_DOCUMENT, "raw-base64": b"\x00QUJDREVGR0hJSktMTU5PUA==",
            "raw-text": b"\x00not a flag file"}


def zyn_principal_seeds():
    return {
        "stored": b'{"creationTimestamp":1700000000000,"creatorId":"app","deviceToken":"' + DEVICE_TOKEN +
                  b'","identifierForKeyrixInteraction":"aWQ=","modificationTimestamp":1700000000001}',
        "wrong-types": b'{"creatorId":true,"deviceToken":-3,"identifierForKeyrixInteraction":1.5}',
    }


def zyn_plist_seeds():
    return {
        "preferences": b'<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>'
                       b"<key>s</key><string>Yes</string><key>i</key><integer>-42</integer><key>r</key><real>2.5</real>"
                       b"<key>t</key><true/><key>d</key><date>2026-01-02T03:04:05Z</date><key>b</key><data>AAEC</data>"
                       b"<key>a</key><array><string>x</string><dict><key>n</key><false/></dict></array></dict></plist>",
        "not-a-dictionary": b'<?xml version="1.0"?><plist version="1.0"><array/></plist>',
    }


def zyn_tool_output_seeds():
    sep = b"@KeyChainSeparator@"
    return {
        "status-only": b"0\n",
        "value": b"0" + sep + b"secret value" + sep,
        "pairs": b"0" + sep + b"\n" + b"value" + sep + b"name" + sep + b"v1" + sep + sep + b"n2" + sep + b"v2" + sep + b"tail",
        "failure": b"-25300" + sep + b"\n",
    }


def zyn_encodings_seeds():
    return {
        "result-url": b"https://127.0.0.1/intercept?code=abc&device_token=dt&state=s#frag",
        "error-url": b"https://127.0.0.1/intercept?error=access_denied",
        "query": b"a=1&b=x%20y&c&=v&d=%zz",
        "base64": b"SGVsbG8sIHdvcmxkIQ==",
    }


def zyn_file_store_seeds():
    # First byte odd: the item text and (after a NUL) its companion are encrypted by the target.
    return {"sealed-item": b"\x01value\0a+b=x%26y&n=v", "sealed-no-companion": b"\x01value",
            "raw-item": b"\x00QUJDREVGR0hJSktMTU5PUA==\0bm90", "raw-plain": b"\x00abc"}


SEEDS.update({
    "zyn_token": zyn_token_seeds, "zyn_workflow": zyn_workflow_seeds, "zyn_feature_flags": zyn_feature_flags_seeds,
    "zyn_flag_file": zyn_flag_file_seeds, "zyn_principal": zyn_principal_seeds, "zyn_plist": zyn_plist_seeds,
    "zyn_tool_output": zyn_tool_output_seeds, "zyn_encodings": zyn_encodings_seeds,
    "zyn_file_store": zyn_file_store_seeds,
})


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_corpus.py OUT")
    for target, make in SEEDS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for name, data in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
