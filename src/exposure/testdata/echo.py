# A public-address echo service on loopback: answers the caller's address,
# or the status and body that the query asks for.
import http.server
import sys
import urllib.parse


class Echo(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        query = urllib.parse.parse_qs(urllib.parse.urlparse(self.path).query, keep_blank_values=True)
        status = int(query.get("status", ["200"])[0])
        body = query.get("body", [self.client_address[0] + "\n"])[0].encode()
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Echo).serve_forever()
