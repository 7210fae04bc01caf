// The test web servers, the script of the fault server and the one
// certificate of the TLS server.
#include "webserver.h"
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace testkit {

// Runs as "script PORT ROOT [PEMFILE]"; the first path segment picks the behaviour. pattern(start,
// n) gives bytes (start + i) % 251, which matches patternbytes, so bodies sent in 64 KiB writes
// continue one sequence.
static const char* faultscript = R"PY(
import os, sys, time, threading
from urllib.parse import unquote
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

root = sys.argv[2]

cycle = bytes(range(251))

def pattern(start, n):
    off = start % 251
    return (cycle * ((off + n) // 251 + 1))[off:off + n]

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

    def send_data(self, n, announced=None):
        self.head(200, n if announced is None else announced)
        done = 0
        while done < n:
            k = min(65536, n - done)
            self.wfile.write(pattern(done, k))
            done += k
        self.wfile.flush()

    def redirect(self, to):
        self.head(302, 0, [("Location", to)])

    def do_GET(self):
        p = self.path.split("/")[1:]
        if p[0] == "data":
            self.send_data(int(p[1]))
        elif p[0] == "missing":
            body = b"<html>not here</html>"
            self.head(404, len(body))
            self.wfile.write(body)
        elif p[0] == "redirect":
            self.redirect("/data/" + p[1])
        elif p[0] == "loop":
            self.redirect("/loop")
        elif p[0] == "tofile":
            self.redirect("file://" + os.path.join(root, "secret.txt"))
        elif p[0] == "todict":
            # This very server would answer it, with an error page as data.
            self.redirect("dict://127.0.0.1:" + sys.argv[1] + "/d:x")
        elif p[0] == "cut":
            self.send_data(int(p[1]), 2 * int(p[1]))
            self.close_connection = True
        elif p[0] in ("stall", "silent"):
            if p[0] == "stall":
                self.send_data(int(p[1]), 2 * int(p[1]))
            time.sleep(3600)
        elif p[0] == "empty":
            self.head(200, 0)
        elif p[0] == "status":
            # The standard phrase, the one given (URL-encoded), or none at all.
            body = b"<html>status page</html>"
            self.send_response(int(p[1]), unquote(p[2]) if len(p) > 2 else None)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif p[0] == "slow":
            k, n, ms = int(p[1]), int(p[2]), int(p[3])
            self.head(200, k * n)
            for i in range(k):
                self.wfile.write(pattern(i * n, n))
                self.wfile.flush()
                time.sleep(ms / 1000.0)
        else:
            try:
                with open(os.path.join(root, p[-1]), "rb") as f:
                    body = f.read()
            except OSError:
                self.head(404, 0)
                return
            self.head(200, len(body))
            self.wfile.write(body)

server = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), handler)
server.daemon_threads = True
if len(sys.argv) > 3:
    import ssl
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
)PY";

static bool accepts(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A connect to a closed loopback port is refused at once, so each look is quick; success means
    // something listens.
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// The TLS server's key and self-signed certificate in one file. Making an
// RSA key takes up to a second or so, so it is made once per build folder
// and reused; it is written under a name of its own and renamed into place,
// so a binary running at the same time never reads half of it. It is valid
// for ten years: the one fault a client may find with it is that nobody
// trusts its issuer, not that it has expired.
static const std::string pempath = std::string(QS_BUILD_DIR) + "/testserver.pem";

static std::string selfsignedpem()
{
    // An existing file is reused, whichever binary made it.
    if (exists(pempath)) return pempath;
    // The temporary names carry the pid, so two binaries making the certificate at once write
    // separate files.
    const std::string part = pempath + "." + std::to_string(getpid()), key = part + ".key", crt = part + ".crt";
    // The && makes cat run only when openssl succeeded, and the joined file is written under the
    // temporary name first.
    std::string make = "openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=127.0.0.1 -keyout '" + key +
                       "' -out '" + crt + "' >/dev/null 2>&1 && cat '" + key + "' '" + crt + "' > '" + part + "'";
    // rename within one folder is atomic, so readers see either no file or a whole one. If two
    // binaries race, one complete file replaces another.
    bool made = system(make.c_str()) == 0 && rename(part.c_str(), pempath.c_str()) == 0;
    // After a successful rename the joined file is already gone and its unlink simply fails.
    for (const std::string& f : {part, key, crt}) unlink(f.c_str());
    return made ? pempath : "";
}

std::string webserver::cannotrun(kind k)
{
    // Every kind needs python3, the file server included.
    if (python().empty()) return "python3 is not installed";
    // An existing certificate file makes openssl unnecessary.
    if (k == selfsigned && !exists(pempath) && !havetool("openssl")) return "openssl is not installed";
    return "";
}

webserver::webserver(kind k, const std::string& dir)
{
    // The port is picked before the server binds it, so another process can take it in between;
    // ready() then reports false.
    tcpport = freetcpport();
    std::string port = std::to_string(tcpport);
    // exec makes the shell replace itself with python3, so the pid that proc kills is the server's
    // own.
    std::string cmd = "exec '" + python() + "' ";
    if (k == files) {
        cmd += "-m http.server " + port + " --bind 127.0.0.1 --directory '" + dir + "'";
    } else {
        // The script lives in the server's scratch folder, which is removed with the webserver.
        writefile(scratch.file("faultserver.py"), faultscript);
        cmd += "'" + scratch.file("faultserver.py") + "' " + port + " '" + dir + "'";
    }
    // The TLS kind runs the same fault script, with the certificate file as its third argument.
    if (k == selfsigned) {
        std::string pem = selfsignedpem();
        // Without a certificate no child is started, and ready() then returns false at once.
        if (pem.empty()) return;
        cmd += " '" + pem + "'";
        scheme = "https";
    }
    // The servers' request logs would fill the unread pipe.
    child.reset(new proc({"/bin/sh", "-c", cmd + " >/dev/null 2>&1"}, scratch.path(), {}, false));
}

// Looks every 10 ms, a small part of the time python3 takes to start, for
// at most 1000 looks.
bool webserver::ready()
{
    // The loop ends when the port accepts, after 1000 looks (about 10 s plus connect time), or at
    // once without a child. waited makes every later call return the first answer without looking
    // again.
    for (int i = 0; child && !waited && i < 1000 && !up; i++) {
        up = accepts(tcpport);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waited = true;
    return up;
}

std::string webserver::url(const std::string& path) const
{
    return scheme + "://127.0.0.1:" + std::to_string(tcpport) + "/" + path;
}

webshare* webshare::add(void (*fill)(const tmpdir& served))
{
    // gtest owns registered environments and calls TearDown after the binary's last test.
    webshare* share = new webshare(fill);
    ::testing::AddGlobalTestEnvironment(share);
    return share;
}

const tmpdir& webshare::servedfolder()
{
    // Making the folder on first need means fill runs once, before any server is given the
    // folder's path.
    if (!served) {
        served.reset(new tmpdir);
        if (fill) fill(*served);
    }
    return *served;
}

webserver& webshare::get(webserver::kind k)
{
    // running is indexed by the enum value: files 0, faults 1, selfsigned 2.
    if (!running[k]) running[k].reset(new webserver(k, servedfolder().path()));
    return *running[k];
}

std::string webshare::folder(const std::string& name)
{
    std::string path = servedfolder().file(name);
    // Removing first makes the folder empty even when an earlier call in the same binary made it.
    removeall(path);
    return mkdir(path.c_str(), 0755) == 0 ? path : "";
}

void webshare::TearDown()
{
    // Servers are destroyed, and their children killed, before the folder they serve is removed.
    for (auto& s : running) s.reset();
    served.reset();
}

std::string patternbytes(size_t n)
{
    std::string s(n, '\0');
    // Same bytes as the script's pattern(0, n).
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
    return s;
}

}
