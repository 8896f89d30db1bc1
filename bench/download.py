#!/usr/bin/env python3
"""Segmented download speed of Pollwick's downloader against aria2c -x5 and curl on one loopback server.

The server (started by this script on 127.0.0.1) serves one generated file with an ETag and a
Last-Modified, as file servers do, honours byte ranges (and If-Range), keeps connections alive and
limits each connection to --rate bytes per second, so five connections together can reach five times
that. Each downloader fetches the same file --runs times; the table shows the
medians: wall time, MiB/s, the share of the five-connection limit, CPU seconds (user + system of the
downloader's process), the connections it opened, and whether every copy had the file's SHA-256.
"At the server" is the rate from the start of the first answer to the end of the last one, without the
downloader's own start-up and its work after the last byte. "Sent" is the most body bytes the server
handed to the connections in one run, as a multiple of the file: bytes fetched twice show above 1.

Pollwick's downloader runs through bench's pollwick_download_runner, the bench build's (bench/README.md,
"Build") unless --runner names another:

    bench/download.py [--runner PATH] [--size-mib 40] [--rate-mib 4] [--delay-ms 50] [--nginx] [--busy-disk]

With --delay-ms the downloaders reach the server through a delaying proxy on 127.0.0.1 that adds that
many milliseconds to each round trip: half of it to each direction, and a whole one before a new
connection's first bytes (its handshake), as a distant server would. With --nginx the file comes from an
nginx started for the run (limit_rate per connection, its own ETag and Last-Modified) instead of the
script's server; its access log gives the connections, the bytes sent and the answers' times. With
--busy-disk another program writes 64 MiB files with conv=fsync in a loop beside the downloads, in the
folder the downloads write to, as a backup or a package install does. The downloaders take turns run by
run, so that a change of the machine's load meets all of them alike.
"""

import argparse
import collections
import contextlib
import hashlib
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from bench_build import built, runnable

MIB = 1024 * 1024
# Per run: connections accepted, when the first answer began and the last one ended, and the body bytes the
# connections took (what the server spent on the download).
CONNECTIONS = {"count": 0, "first": None, "last": None, "sent": 0}
CONNECTIONS_LOCK = threading.Lock()


class ThrottledHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    data = b""
    rate = 4 * MIB
    chunk = 16384

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        with CONNECTIONS_LOCK:
            CONNECTIONS["count"] += 1

    # The file's validators, as file servers send them; a download in parts needs a strong one.
    etag = '"bench"'
    last_modified = "Mon, 01 Jan 2024 10:00:00 GMT"

    def do_GET(self):
        size = len(self.data)
        start, end, status = 0, size - 1, 200
        wanted = self.headers.get("Range", "")
        if_range = self.headers.get("If-Range")
        if if_range and if_range not in (self.etag, self.last_modified):
            wanted = ""  # another version than the client has: the whole file
        if wanted.startswith("bytes="):
            first, _, last = wanted[6:].partition("-")
            start = int(first)
            end = min(int(last), size - 1) if last else size - 1
            status = 206
        if start >= size:
            self.send_response(416)
            self.send_header("Content-Range", "bytes */%d" % size)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(status)
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Content-Length", str(end - start + 1))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("ETag", self.etag)
        self.send_header("Last-Modified", self.last_modified)
        self.end_headers()
        self.send_paced(start, end + 1)

    def send_paced(self, start, stop):
        # Each chunk leaves no earlier than the rate allows since the answer began.
        began = time.monotonic()
        with CONNECTIONS_LOCK:
            if CONNECTIONS["first"] is None:
                CONNECTIONS["first"] = began
        sent = 0
        view = memoryview(self.data)
        try:
            while start + sent < stop:
                step = min(self.chunk, stop - start - sent)
                piece = view[start + sent:start + sent + step]
                while piece:
                    n = self.connection.send(piece)
                    piece = piece[n:]
                    with CONNECTIONS_LOCK:
                        CONNECTIONS["sent"] += n
                sent += step
                if start + sent >= stop:
                    with CONNECTIONS_LOCK:
                        CONNECTIONS["last"] = max(CONNECTIONS["last"] or 0, time.monotonic())
                delay = began + sent / self.rate - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # downloaders that stop a transfer early hang up


class DelayingProxy:
    """Forwards 127.0.0.1 connections to the server, each direction half a round trip late."""

    def __init__(self, upstream, delay_s):
        self.upstream = upstream
        self.half = delay_s / 2
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(64)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept_loop, daemon=True).start()

    def accept_loop(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(self.upstream)
            for s in (client, server):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # The handshake of a distant server costs one round trip before the request can go out.
            self.pipe(client, server, first_extra=2 * self.half)
            self.pipe(server, client, first_extra=0.0)

    def pipe(self, source, sink, first_extra):
        line = collections.deque()
        ready = threading.Condition()

        def read():
            extra = first_extra
            while True:
                try:
                    data = source.recv(1 << 16)
                except OSError:
                    data = b""
                with ready:
                    line.append((time.monotonic() + self.half + extra, data))
                    ready.notify()
                extra = 0.0
                if not data:
                    return

        def write():
            while True:
                with ready:
                    while not line:
                        ready.wait()
                    due, data = line.popleft()
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                try:
                    if not data:
                        sink.shutdown(socket.SHUT_WR)
                        return
                    sink.sendall(data)
                except OSError:
                    source.close()
                    return

        threading.Thread(target=read, daemon=True).start()
        threading.Thread(target=write, daemon=True).start()


class Nginx:
    """An nginx serving data as bench.bin on 127.0.0.1, each connection limited to rate bytes a second."""

    def __init__(self, data, rate):
        self.folder = tempfile.mkdtemp(prefix="bench-nginx-")
        os.makedirs(os.path.join(self.folder, "www"))
        with open(os.path.join(self.folder, "www", "bench.bin"), "wb") as f:
            f.write(data)
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.log = os.path.join(self.folder, "access.log")
        conf = os.path.join(self.folder, "nginx.conf")
        temp = os.path.join(self.folder, "temp")
        with open(conf, "w") as f:
            f.write("""user %(user)s;
worker_processes 2;
pid %(dir)s/nginx.pid;
error_log %(dir)s/error.log;
events { worker_connections 256; }
http {
    log_format bench '$connection $body_bytes_sent $msec $request_time';
    access_log %(log)s bench;
    client_body_temp_path %(temp)s; proxy_temp_path %(temp)s; fastcgi_temp_path %(temp)s;
    uwsgi_temp_path %(temp)s; scgi_temp_path %(temp)s;
    sendfile on;
    keepalive_timeout 30;
    server {
        listen 127.0.0.1:%(port)d;
        root %(dir)s/www;
        location / { limit_rate %(rate)d; }
    }
}
""" % {"user": "root" if os.geteuid() == 0 else os.environ.get("USER", "nobody"), "dir": self.folder,
       "log": self.log, "temp": temp, "port": self.port, "rate": int(rate)})
        self.process = subprocess.Popen(["nginx", "-p", self.folder, "-c", conf, "-g", "daemon off;"])
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError), socket.create_connection(("127.0.0.1", self.port), timeout=1):
                break
            time.sleep(0.05)
        self.offset = 0

    def start_run(self):
        self.offset = os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def run_figures(self):
        """(connections, body bytes sent, first answer's start, last answer's end) of the run's answers."""
        time.sleep(0.3)  # nginx logs an answer as it ends
        with open(self.log) as f:
            f.seek(self.offset)
            lines = [line.split() for line in f if line.strip()]
        ends = [float(l[2]) for l in lines]
        starts = [float(l[2]) - float(l[3]) for l in lines]
        return (len({l[0] for l in lines}), sum(int(l[1]) for l in lines), min(starts, default=0.0),
                max(ends, default=0.0))

    def stop(self):
        self.process.terminate()
        self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class BusyDisk:
    """Another program writing 64 MiB files with conv=fsync in a loop, in folder."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "busy-disk.bin")
        self.process = subprocess.Popen(
            ["sh", "-c", 'while :; do dd if=/dev/zero of="$1" bs=1M count=64 conv=fsync 2>/dev/null; done',
             "busy-disk", self.path])

    def stop(self):
        self.process.terminate()
        self.process.wait()
        with contextlib.suppress(OSError):
            os.remove(self.path)


def run_measured(argv, cwd):
    """Runs argv to its end; (wall seconds, CPU seconds, exit code, stdout)."""
    began = time.monotonic()
    process = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # The downloaders print a line at most, so the pipes cannot fill up before the end.
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.monotonic() - began
    out = process.stdout.read()
    err = process.stderr.read()
    process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode != 0:
        sys.stderr.write(err.decode(errors="replace"))
    return wall, usage.ru_utime + usage.ru_stime, process.returncode, out.decode().strip()


def downloaders(runner, url, with_curl, earlier=None):
    """Name -> function(work folder) giving (argv, path of the downloaded file after the run)."""
    tools = {"Pollwick (5 threads)": lambda d: ([runner, url, "bench.bin", d], None)}
    if earlier:
        tools["Pollwick, earlier build"] = lambda d: ([earlier, url, "bench.bin", d], None)
    if shutil.which("aria2c"):
        tools["aria2c -x5 -s5 -k1M"] = lambda d: (["aria2c", "-x5", "-s5", "-k1M", "-q", "--allow-overwrite=true",
                                          "--file-allocation=none", "--auto-file-renaming=false",
                                          "-d", d, "-o", "bench.bin", url], os.path.join(d, "bench.bin"))
    if with_curl and shutil.which("curl"):
        tools["curl"] = lambda d: (["curl", "-s", "-f", "-o", os.path.join(d, "bench.bin"), url],
                                   os.path.join(d, "bench.bin"))
    return tools


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runner", default=built("bench/pollwick_download_runner"),
                        help="path of pollwick_download_runner (default: %(default)s)")
    parser.add_argument("--size-mib", type=int, default=40)
    parser.add_argument("--rate-mib", type=float, default=4.0, help="limit of each connection, MiB/s")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--delay-ms", type=float, default=0.0,
                        help="added to each round trip by a delaying proxy on 127.0.0.1")
    parser.add_argument("--nginx", action="store_true", help="serve the file with nginx instead")
    parser.add_argument("--busy-disk", action="store_true",
                        help="another program writes 64 MiB files with conv=fsync in a loop meanwhile")
    parser.add_argument("--without-curl", action="store_true", help="aria2c only beside Pollwick")
    parser.add_argument("--earlier-runner", help="a pollwick_download_runner of another build, run in turn too")
    args = parser.parse_args()
    args.runner = runnable(args.runner, "--runner")  # absolute: the downloaders run in their own folders

    data = os.urandom(args.size_mib * MIB)
    expected = hashlib.sha256(data).hexdigest()
    ThrottledHandler.data = data
    ThrottledHandler.rate = args.rate_mib * MIB
    server = Server(("127.0.0.1", 0), ThrottledHandler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]
    nginx = Nginx(data, args.rate_mib * MIB) if args.nginx else None
    if nginx:
        port = nginx.port
    if args.delay_ms > 0:
        port = DelayingProxy(("127.0.0.1", port), args.delay_ms / 1000.0).port
    url = "http://127.0.0.1:%d/bench.bin" % port
    limit = 5 * args.rate_mib

    tools = downloaders(args.runner, url, not args.without_curl,
                        runnable(args.earlier_runner, "--earlier-runner") if args.earlier_runner else None)
    figures = {name: collections.defaultdict(list) for name in tools}
    good = {name: True for name in tools}
    work_root = tempfile.mkdtemp(prefix="bench-download-")
    busy = BusyDisk(work_root) if args.busy_disk else None
    try:
        for _ in range(args.runs):
            for name, make in tools.items():
                with tempfile.TemporaryDirectory(dir=work_root) as work:
                    argv, path = make(work)
                    with CONNECTIONS_LOCK:
                        CONNECTIONS.update(count=0, first=None, last=None, sent=0)
                    if nginx:
                        nginx.start_run()
                    wall, cpu, code, out = run_measured(argv, work)
                    if nginx:
                        conns, sent, first, last = nginx.run_figures()
                    else:
                        time.sleep(0.3)  # lets the server's threads note the end of answers the client already has
                        with CONNECTIONS_LOCK:
                            conns, sent = CONNECTIONS["count"], CONNECTIONS["sent"]
                            first, last = CONNECTIONS["first"], CONNECTIONS["last"]
                    f = figures[name]
                    f["conns"].append(conns)
                    f["sents"].append(sent / len(data))
                    f["transfers"].append(last - first)
                    path = path or out
                    good[name] = good[name] and code == 0 and os.path.isfile(path) and sha256(path) == expected
                    f["walls"].append(wall)
                    f["cpus"].append(cpu)
    finally:
        if busy:
            busy.stop()
        if nginx:
            nginx.stop()
        shutil.rmtree(work_root, ignore_errors=True)

    rows = []
    for name, f in figures.items():
        wall = statistics.median(f["walls"])
        speed = args.size_mib / wall
        transfer = args.size_mib / statistics.median(f["transfers"])
        rows.append((name, wall, speed, 100.0 * speed / limit, transfer, 100.0 * transfer / limit,
                     statistics.median(f["cpus"]), int(statistics.median(f["conns"])), max(f["sents"]),
                     "yes" if good[name] else "NO"))
        print("%s: times %s, sent %s" % (name, " ".join("%.2f" % w for w in f["walls"]),
                                         " ".join("%.3f" % x for x in f["sents"])), file=sys.stderr)

    print("%d MiB file from %s, %.1f MiB/s per connection (five connections: %.1f MiB/s), %g ms added to each "
          "round trip, %s disk, median of %d runs\n"
          % (args.size_mib, "nginx" if nginx else "the script's server", args.rate_mib, limit, args.delay_ms,
             "busy" if busy else "quiet", args.runs))
    print("| downloader | time (s) | MiB/s | of the limit | MiB/s at the server | of the limit | CPU (s) "
          "| connections | sent (most) | SHA-256 ok |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    for name, wall, speed, share, transfer, tshare, cpu, conn, sent, good in rows:
        print("| %s | %.2f | %.1f | %.1f %% | %.1f | %.1f %% | %.2f | %d | %.3fx | %s |"
              % (name, wall, speed, share, transfer, tshare, cpu, conn, sent, good))
    server.shutdown()


if __name__ == "__main__":
    main()
