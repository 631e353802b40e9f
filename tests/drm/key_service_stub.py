#!/usr/bin/python3
# Stand-ins for the Widevine, VCAS (VEI and CEI) and KeyOS key services of
# the DRM tests.
#
#   key_service_stub.py serve PORT LOG MODE_FILE [KEY_DIR]
#       An HTTP server on 127.0.0.1:PORT. Every request but /ping is appended
#       to LOG as one JSON line (method, path, headers, body) and its body
#       written to LOG.<n>. The word in MODE_FILE, read at each request,
#       picks the answer. Ends on SIGTERM or after 300 s. Paths and modes:
#         /wv             Widevine keys for the periods asked (any mode)
#         /CAB/keyfile    VCAS VEI key of position p with a location header;
#                         vei206: status 206, vei15: a 15-byte body
#         /key<n>         the VCAS key of position n (what players fetch)
#         /cei/v2.0/...   VCAS CEI CreateAsset (cei-empty: "{}"), CreateKey
#                         and GetKey replies
#         /keyos          KeyOS reply; keyos-unsigned, keyos-badsig,
#                         keyos-short (32-byte encrypted key), keyos-badmac
#         any, mode 500   status 500
#   key_service_stub.py keyos-reply MODE KEY_DIR
#       Prints a KeyOS reply (mode as for the server) to standard output.
#
# KEY_DIR holds partner.crt and server.key (PEM): the reply's document and
# MAC keys are encrypted to the partner, its signature made with the server
# key.
import base64
import copy
import hashlib
import hmac
import http.server
import json
import os
import signal
import socketserver
import struct
import sys
import threading
import urllib.parse

WIDEVINE = "edef8ba9-79d6-4ace-a3c8-27dcd51d21ed"
PLAYREADY = "9a04f079-9840-4286-ab92-e65be0885f95"
TRACK_TYPES = ["AUDIO", "SD", "HD"]
KEYOS_KID = "11223344-5566-7788-99aa-bbccddeeff00"
KEYOS_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")


def b64(data):
    return base64.b64encode(data).decode()


def pssh_box(system, data):
    body = struct.pack(">I", 0) + bytes.fromhex(system.replace("-", "")) + struct.pack(">I", len(data)) + data
    return struct.pack(">I", 8 + len(body)) + b"pssh" + body


# Widevine keys: byte (16 * track index + period) repeated; key id 0xa0 +
# track index, then the period in the next byte.
def widevine_key(track, period):
    return bytes([(16 * track + period) & 0xFF] * 16)


def widevine_kid(track, period):
    return bytes([0xA0 + track, period & 0xFF]) + bytes(14)


def widevine_reply(request_body, mode):
    envelope = json.loads(request_body)
    message = json.loads(base64.b64decode(envelope["request"]))
    first = message.get("first_crypto_period_index")
    count = message.get("crypto_period_count", 1)
    periods = [None] if first is None else list(range(first, first + count))
    tracks = []
    for period in periods:
        for index, name in enumerate(TRACK_TYPES):
            kid = widevine_kid(index, period or 0)
            track = {"type": name, "key_id": b64(kid), "key": b64(widevine_key(index, period or 0)),
                     "pssh": [{"drm_type": "WIDEVINE", "boxes": b64(pssh_box(WIDEVINE, kid))}]}
            if period is not None:
                track["crypto_period_index"] = period
            tracks.append(track)
    reply = {"status": "OK", "tracks": tracks}
    return json.dumps({"response": b64(json.dumps(reply).encode())}).encode()


def vcas_key(position):
    return bytes((position * 16 + i) & 0xFF for i in range(16))


def key_response(port, position):
    return json.dumps({"keyResponse": {"status": "OK", "statusMessage": "", "drmList": [
        {"drmName": "VERIMATRIX_ITV", "streamingProtocol": "HLS", "keyData": [
            {"drmData": {"keyUrl": "http://127.0.0.1:%d/key%d" % (port, position)},
             "assetKey": {"key": vcas_key(position).hex()}}]}]}}).encode()


def keyos_reply(mode, key_dir):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, padding, serialization
    from cryptography.hazmat.primitives.asymmetric import padding as rsa_padding
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    from lxml import etree

    partner = x509.load_pem_x509_certificate(open(os.path.join(key_dir, "partner.crt"), "rb").read())
    server_key = serialization.load_pem_private_key(open(os.path.join(key_dir, "server.key"), "rb").read(), None)
    oaep = rsa_padding.OAEP(mgf=rsa_padding.MGF1(hashes.SHA1()), algorithm=hashes.SHA1(), label=None)
    document_key = os.urandom(32)
    mac_key = os.urandom(64)
    iv = os.urandom(16)
    padder = padding.PKCS7(128).padder()
    clear = padder.update(KEYOS_KEY) + padder.finalize()
    encryptor = Cipher(algorithms.AES(document_key), modes.CBC(iv)).encryptor()
    encrypted = iv + encryptor.update(clear) + encryptor.finalize()
    if mode == "keyos-short":
        encrypted = encrypted[16:]
    value_mac = hmac.new(mac_key, encrypted, hashlib.sha512).digest()
    if mode == "keyos-badmac":
        value_mac = hmac.new(mac_key, encrypted + b"x", hashlib.sha512).digest()
    partner_key = partner.public_key()
    cpix = "urn:dashif:org:cpix"
    pskc = "urn:ietf:params:xml:ns:keyprov:pskc"
    xenc = "http://www.w3.org/2001/04/xmlenc#"
    ds = "http://www.w3.org/2000/09/xmldsig#"
    system = pssh_box(WIDEVINE, bytes.fromhex(KEYOS_KID.replace("-", "")))
    text = (
        '<cpix:CPIX xmlns:cpix="%s" xmlns:pskc="%s" xmlns:xenc="%s" name="reply">'
        '<cpix:DeliveryDataList><cpix:DeliveryData>'
        '<cpix:DocumentKey Algorithm="http://www.w3.org/2001/04/xmlenc#aes256-cbc"><pskc:Data><pskc:Secret>'
        '<pskc:EncryptedValue><xenc:CipherData><xenc:CipherValue>%s</xenc:CipherValue></xenc:CipherData>'
        '</pskc:EncryptedValue></pskc:Secret></pskc:Data></cpix:DocumentKey>'
        '<cpix:MACMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#hmac-sha512"><pskc:MACKey>'
        '<xenc:CipherData><xenc:CipherValue>%s</xenc:CipherValue></xenc:CipherData></pskc:MACKey>'
        '</cpix:MACMethod></cpix:DeliveryData></cpix:DeliveryDataList>'
        '<cpix:ContentKeyList><cpix:ContentKey kid="%s"><pskc:Data><pskc:Secret><pskc:EncryptedValue>'
        '<xenc:CipherData><xenc:CipherValue>%s</xenc:CipherValue></xenc:CipherData></pskc:EncryptedValue>'
        '<pskc:ValueMac>%s</pskc:ValueMac></pskc:Secret></pskc:Data></cpix:ContentKey></cpix:ContentKeyList>'
        '<cpix:DRMSystemList><cpix:DRMSystem kid="%s" systemId="%s"><cpix:PSSH>%s</cpix:PSSH></cpix:DRMSystem>'
        '</cpix:DRMSystemList></cpix:CPIX>' % (
            cpix, pskc, xenc, b64(partner_key.encrypt(document_key, oaep)), b64(partner_key.encrypt(mac_key, oaep)),
            KEYOS_KID, b64(encrypted), b64(value_mac), KEYOS_KID, WIDEVINE, b64(system)))
    root = etree.fromstring(text.encode())
    if mode != "keyos-unsigned":
        digest = b64(hashlib.sha512(etree.tostring(root, method="c14n")).digest())
        signature = etree.SubElement(root, "{%s}Signature" % ds, nsmap={None: ds})
        signed_info = etree.SubElement(signature, "{%s}SignedInfo" % ds)
        etree.SubElement(signed_info, "{%s}CanonicalizationMethod" % ds,
                         Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315")
        etree.SubElement(signed_info, "{%s}SignatureMethod" % ds,
                         Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256")
        reference = etree.SubElement(signed_info, "{%s}Reference" % ds, URI="")
        transforms = etree.SubElement(reference, "{%s}Transforms" % ds)
        etree.SubElement(transforms, "{%s}Transform" % ds,
                         Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature")
        etree.SubElement(reference, "{%s}DigestMethod" % ds, Algorithm="http://www.w3.org/2001/04/xmlenc#sha512")
        etree.SubElement(reference, "{%s}DigestValue" % ds).text = digest
        # Canonicalised as the root of a tree of its own that declares every
        # namespace in scope: lxml's canonical form of a subtree in place
        # writes xmlns="" on the children of a default-namespace element.
        nsmap = dict(root.nsmap)
        nsmap[None] = ds
        alone = etree.Element("{%s}SignedInfo" % ds, nsmap=nsmap)
        for child in signed_info:
            alone.append(copy.deepcopy(child))
        value = server_key.sign(etree.tostring(alone, method="c14n"), rsa_padding.PKCS1v15(), hashes.SHA256())
        if mode == "keyos-badsig":
            value = bytes([value[0] ^ 1]) + value[1:]
        etree.SubElement(signature, "{%s}SignatureValue" % ds).text = b64(value)
    return etree.tostring(root, xml_declaration=True, encoding="UTF-8")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    lock = threading.Lock()
    count = 0

    def send(self, status, body, content_type="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        if self.path == "/ping":
            self.send(200, b"")
            return
        with Handler.lock:
            Handler.count += 1
            with open("%s.%d" % (LOG, Handler.count), "wb") as raw:
                raw.write(body)
            with open(LOG, "a") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": {k.lower(): v for k, v in self.headers.items()},
                                      "body": body.decode("utf-8", "replace")}) + "\n")
        mode = open(MODE).read().strip()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if mode == "500":
            self.send(500, b"")
        elif url.path == "/wv":
            self.send(200, widevine_reply(body, mode))
        elif url.path == "/keyos":
            self.send(200, keyos_reply(mode, KEY_DIR), "application/xml")
        elif url.path.startswith("/key") and url.path[4:].isdigit():
            # Fetched by the players of the browser tests from their page's
            # origin.
            self.send(200, vcas_key(int(url.path[4:])), "application/octet-stream",
                      [("Access-Control-Allow-Origin", "*")])
        elif url.path == "/CAB/keyfile":
            position = int(query["p"][0])
            data = vcas_key(position)
            if mode == "vei15":
                data = data[:15]
            location = "http://127.0.0.1:%d/key%d" % (PORT, position)
            self.send(206 if mode == "vei206" else 200, data, "application/octet-stream",
                      [("location", location)])
        elif url.path == "/cei/v2.0/assets":
            self.send(200, b"{}" if mode == "cei-empty" else b'{"createAssetResponse":{"status":"OK"}}')
        elif url.path.startswith("/cei/v2.0/assets/") and url.path.endswith("/keys"):
            position = json.loads(body)["createKeyRequest"]["position"] if body else int(query["position"][0])
            self.send(200, key_response(PORT, position))
        else:
            self.send(404, b"")

    do_GET = answer
    do_POST = answer

    def log_message(self, *args):
        pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    global PORT, LOG, MODE, KEY_DIR
    if sys.argv[1] == "keyos-reply":
        sys.stdout.buffer.write(keyos_reply(sys.argv[2], sys.argv[3]))
        return
    PORT = int(sys.argv[2])
    LOG = sys.argv[3]
    MODE = sys.argv[4]
    KEY_DIR = sys.argv[5] if len(sys.argv) > 5 else ""
    server = Server(("127.0.0.1", PORT), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    timer = threading.Timer(300, server.shutdown)
    timer.daemon = True
    timer.start()
    server.serve_forever()


if __name__ == "__main__":
    main()
