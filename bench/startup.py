#!/usr/bin/env python3
"""Starts a server, polls URL until it answers 200 and prints "ms peak-KiB":
the milliseconds from launch to that answer and the peak resident memory
(VmHWM) summed over the server's processes, read once the answer came.

  startup.py URL COMMAND [ARG...]
"""
import os
import signal
import socket
import subprocess
import sys
import time
from urllib.parse import urlsplit


def answers_200(host, port, path):
    try:
        with socket.create_connection((host, port), timeout=1) as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
            return s.recv(64).startswith(b"HTTP/1.1 200")
    except OSError:
        return False


def tree(pid):
    pids = [pid]
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as f:
            pids += [p for c in f.read().split() for p in tree(int(c))]
    return pids


def peak_kib(pid):
    total = 0
    for p in tree(pid):
        with open(f"/proc/{p}/status") as f:
            total += next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
    return total


def main():
    url, command = urlsplit(sys.argv[1]), sys.argv[2:]
    start = time.monotonic()
    server = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not answers_200(url.hostname, url.port, url.path):
            if server.poll() is not None or time.monotonic() - start > 20:
                sys.exit("server did not come up")
            time.sleep(0.001)
        elapsed_ms = (time.monotonic() - start) * 1000
        print(f"{elapsed_ms:.1f} {peak_kib(server.pid)}")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(timeout=20)


main()
