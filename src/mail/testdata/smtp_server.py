"""A real SMTP server for the mail tests, on loopback only.

Usage: smtp_server.py OUTDIR CERT KEY USER PASSWORD

Starts three listeners on free loopback ports and prints one line
"READY starttls=P implicit=P plain=P" once all of them answer:
  starttls  offers STARTTLS and AUTH PLAIN only after it;
  implicit  speaks TLS from the first byte (as on port 465);
  plain     offers no TLS at all, AUTH PLAIN in the clear.
Every accepted message is saved as OUTDIR/<name>.eml: two X-Test- lines
with the envelope, then the data exactly as received (dot-unstuffed).

Some addresses make the server refuse a step, so that the client's error
paths meet a real server: a sender whose local part is "blocked", a
recipient whose local part is "nobody", a message containing a line
"REJECT-ME", and a sender "quit-fails" whose QUIT is answered with 421.
"""

import pathlib
import signal
import socket
import ssl
import sys
import threading
import time
import uuid

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


def local_part(address):
    return address.rsplit("@", 1)[0].lower()


class SaveHandler:
    def __init__(self, outdir):
        self.outdir = outdir

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if local_part(address) == "blocked":
            return "550 5.7.1 Sender blocked"
        session.quit_fails = local_part(address) == "quit-fails"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if local_part(address) == "nobody":
            return "550 5.1.1 No such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if b"\r\nREJECT-ME\r\n" in envelope.original_content:
            return "554 5.6.0 Message rejected"
        name = f"{time.time_ns()}-{uuid.uuid4().hex[:8]}"
        head = (f"X-Test-Mail-From: {envelope.mail_from}\r\n"
                f"X-Test-Rcpt-To: {', '.join(envelope.rcpt_tos)}\r\n")
        tmp = self.outdir / (name + ".tmp")
        tmp.write_bytes(head.encode() + envelope.original_content)
        tmp.rename(self.outdir / (name + ".eml"))
        return "250 Message accepted for delivery"

    async def handle_QUIT(self, server, session, envelope):
        if getattr(session, "quit_fails", False):
            return "421 4.4.2 Closing after an error"
        return "221 Bye"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(make, attempts=5):
    # A free port may be taken between the probe and the bind: try again.
    for attempt in range(attempts):
        port = free_port()
        ctl = make(port)
        try:
            ctl.start()
            return ctl, port
        except Exception:
            if attempt == attempts - 1:
                raise


def main():
    outdir, cert, key, user, password = sys.argv[1:6]
    outdir = pathlib.Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    handler = SaveHandler(outdir)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == user.encode()
              and auth_data.password == password.encode())
        return AuthResult(success=ok, handled=False)

    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(cert, key)
    common = dict(hostname="127.0.0.1", server_hostname="localhost",
                  authenticator=authenticator, auth_required=True,
                  auth_exclude_mechanism=["LOGIN"])

    listeners = {
        "starttls": lambda port: Controller(handler, port=port, tls_context=tls,
                                            require_starttls=True,
                                            auth_require_tls=True, **common),
        "implicit": lambda port: Controller(handler, port=port, ssl_context=tls,
                                            auth_require_tls=False, **common),
        "plain": lambda port: Controller(handler, port=port,
                                         auth_require_tls=False, **common),
    }
    started = {name: start(make) for name, make in listeners.items()}
    print("READY " + " ".join(f"{name}={port}" for name, (_, port) in started.items()),
          flush=True)

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    for ctl, _ in started.values():
        ctl.stop()


if __name__ == "__main__":
    main()
