"""Runs work(k) for k in 0..7 in eight processes started at one moment and
prints how many of `count` items a second they got through."""
import multiprocessing
import time

WORKERS = 8


def rate(work, count):
    ready = multiprocessing.Event()

    def run(k):
        ready.wait()
        work(k)

    procs = [multiprocessing.Process(target=run, args=(k,)) for k in range(WORKERS)]
    for p in procs:
        p.start()
    time.sleep(0.3)
    start = time.monotonic()
    ready.set()
    for p in procs:
        p.join()
    if any(p.exitcode for p in procs):
        raise SystemExit("a worker failed")
    print(count / (time.monotonic() - start))
