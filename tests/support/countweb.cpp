// The logging, range-honouring web server and its control requests.
#include "countweb.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testkit {

// Control paths answer 200 at once: _log returns the log one line per request, _clear empties it,
// _cut/N/name and _norange/name arm a one-time effect for name. Any other path serves the file
// named by its last segment, honouring only a Range of the form bytes=N-, with 416 when N is at or
// past the end and 404 when the file cannot be read.
static const char* script = R"PY(
import os, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root = sys.argv[2]
log, cuts, deaf, lock = [], {}, set(), threading.Lock()

class handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head(self, status, length, extra=()):
        self.send_response(status)
        self.send_header("Content-Length", str(length))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()

    def control(self, body=b""):
        self.head(200, len(body))
        self.wfile.write(body)

    def do_GET(self):
        p = self.path.lstrip("/").split("/")
        if p[0] == "_log":
            with lock:
                return self.control("".join(l + "\n" for l in log).encode())
        if p[0] == "_clear":
            with lock:
                log.clear()
            return self.control()
        if p[0] == "_cut":
            with lock:
                cuts[p[2]] = int(p[1])
            return self.control()
        if p[0] == "_norange":
            with lock:
                deaf.add(p[1])
            return self.control()
        name, rng = p[-1], self.headers.get("Range", "")
        with lock:
            log.append((name + " " + rng).strip())
            cut = cuts.pop(name, None)
            if rng and name in deaf:
                deaf.discard(name)
                rng = ""
        try:
            with open(os.path.join(root, name), "rb") as f:
                data = f.read()
        except OSError:
            return self.head(404, 0)
        start, status, extra = 0, 200, []
        if rng.startswith("bytes=") and rng.endswith("-"):
            start = int(rng[6:-1])
            if start >= len(data):
                return self.head(416, 0, [("Content-Range", "bytes */%d" % len(data))])
            status = 206
            extra = [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))]
        body = data[start:]
        self.head(status, len(body), extra)
        if cut is not None:
            body = body[:cut]
            self.close_connection = True
        self.wfile.write(body)
        self.wfile.flush()

server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler)
server.daemon_threads = True
server.serve_forever()
)PY";

// A blocking TCP connect to loopback; the socket is closed and -1 returned when it fails.
static int connectto(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
    close(s);
    return -1;
}

countweb::countweb(const std::string& dir)
{
    // The port is chosen even without python, so url still works while ready reports false because
    // no child was started.
    tcpport = freetcpport();
    if (python().empty()) return;
    writefile(scratch.file("countweb.py"), script);
    // exec makes python replace the shell, so the pid of the child is the server's own; its output
    // is discarded.
    std::string cmd = "exec '" + python() + "' '" + scratch.file("countweb.py") + "' " + std::to_string(tcpport) +
                      " '" + dir + "' >/dev/null 2>&1";
    child.reset(new proc({"/bin/sh", "-c", cmd}, scratch.path(), {}, false));
}

// Looks every 10 ms for at most 1000 looks.
bool countweb::ready()
{
    // The loop stops at the first successful connection; waited makes every later call return the
    // first outcome without trying again.
    for (int i = 0; child && !waited && i < 1000 && !up; i++) {
        int s = connectto(tcpport);
        up = s >= 0;
        if (up) close(s);
        else std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waited = true;
    return up;
}

std::string countweb::url(const std::string& name) const
{
    return "http://127.0.0.1:" + std::to_string(tcpport) + "/" + name;
}

// One request on a connection of its own; the answer is read until the
// server closes it, each wait at most 5 s.
std::string countweb::get(const std::string& path)
{
    int s = connectto(tcpport);
    if (s < 0) return "";
    // Connection: close makes the server end the connection after its answer, which is what ends
    // the read loop.
    std::string req = "GET /" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    std::string got;
    if (send(s, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size())) {
        char buf[4096];
        for (;;) {
            pollfd p = {s, POLLIN, 0};
            // A silence of 5 s ends the read as if the server had closed.
            if (poll(&p, 1, 5000) <= 0) break;
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
    }
    close(s);
    // Everything after the first blank line is the body; a failed connect, a short send or an
    // answer without headers gives an empty string.
    size_t body = got.find("\r\n\r\n");
    return body == std::string::npos ? "" : got.substr(body + 4);
}

std::vector<std::string> countweb::requests()
{
    // Each log line is one request, split back out here.
    std::istringstream in(get("_log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void countweb::clear() { get("_clear"); }

// The answer body is empty and is not looked at; only the armed effect matters.
void countweb::cut(const std::string& name, size_t after) { get("_cut/" + std::to_string(after) + "/" + name); }

void countweb::norange(const std::string& name) { get("_norange/" + name); }

}
