# An app directory on loopback: verifies "X-Signature" over the exact body
# bytes with the key the body names, appends what arrived to
# <folder>/received.jsonl, and answers 403 with the text of <folder>/refuse
# while that file exists.
import base64
import http.server
import json
import os
import sys

from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

folder = sys.argv[1]


class Directory(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        try:
            key = Ed25519PublicKey.from_public_bytes(base64.b64decode(json.loads(body)["pub"]))
            key.verify(base64.b64decode(self.headers["X-Signature"]), body)
            verified = True
        except (InvalidSignature, ValueError, KeyError):
            verified = False
        with open(os.path.join(folder, "received.jsonl"), "a") as log:
            log.write(json.dumps({"path": self.path, "verified": verified, "body": body.decode(),
                                  "content_type": self.headers["Content-Type"]}) + "\n")
        status, text = (200, b"stored") if verified else (401, b"bad signature")
        refuse = os.path.join(folder, "refuse")
        if os.path.exists(refuse):
            status, text = 403, open(refuse, "rb").read()
        self.send_response(status)
        self.send_header("Content-Length", str(len(text)))
        self.end_headers()
        self.wfile.write(text)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Directory).serve_forever()
