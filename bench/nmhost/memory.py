#!/usr/bin/env python3
"""Peak memory of the native host (the page's own process, as the browser's relay starts it)
for one large request or reply, against its size.

Each case runs a fresh nmhost with a private machine root (the helper registered in it,
scripted dialogs), writes its frames and, once the last is answered, reads the peak resident
size the kernel kept for the process (VmHWM), then ends its input:
  idle            CreatePluginDisp only: what the host and helper take anyway
  objects         a 63 MiB frame whose argument list is "{}," repeated (refused)
  array           a 63 MiB frame with one argument, an array of short texts (refused)
  text            a 63 MiB frame with one text argument, to a method the helper lacks
  save            SaveDraft of a DRAFT_MIB draft (file dialog scripted)
  load            LoadProposal of that draft: the reply path (the reply is split into parts)
Goals (peak over idle): a refused frame at most 1.1 times its size (nothing is built for it);
a call that reaches the helper at most 8 times the frame or the reply (the helper's own work on
the draft included).

  bench/nmhost/memory.py [BUILD_DIR]      (default build/release; DRAFT_MIB=48)
"""
import base64
import json
import os
import re
import struct
import subprocess
import sys
import tempfile

top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(top, "build", "release"))
draft_mib = int(os.environ.get("DRAFT_MIB", "48"))
MIB = 1024 * 1024
PAGE = "http://127.0.0.1:8080/proposal.html"
CALLER = "chrome-extension://dhjnhmigjnfgolgfmmipmidkcnjmfifd/"

work = tempfile.mkdtemp(prefix="nmhost-memory-")
env = dict(os.environ, BIDHAVEN_ROOT=os.path.join(work, "root"), HOME=os.path.join(work, "root", "home"),
           BIDHAVEN_UI="scripted", BIDHAVEN_UI_SCRIPT=os.path.join(work, "dialogs.jsonl"),
           BIDHAVEN_UI_TRANSCRIPT=os.path.join(work, "transcript.jsonl"), BIDHAVEN_NMHOST_PAGE_PROCESS="1",
           ASAN_OPTIONS="detect_leaks=0")
os.makedirs(env["HOME"])
subprocess.run([os.path.join(build, "bin", "bhhelperreg"), "register", "--user",
                os.path.join(build, "lib", "libKel.Bidhaven.WebPagePlugin.so")], env=env, check=True,
               stdout=subprocess.DEVNULL)


def frame(payload):
    return struct.pack("=I", len(payload)) + payload


def call(id, method, args):
    return json.dumps({"id": id, "type": "call", "url": PAGE, "method": method, "args": args}).encode()


def run(frames, dialogs=()):
    """Peak RSS (bytes) of one host serving `frames`, and its replies (the last reply's size)."""
    with open(env["BIDHAVEN_UI_SCRIPT"], "w") as f:
        for d in dialogs:
            f.write(json.dumps(d) + "\n")
    host = subprocess.Popen([os.path.join(build, "bin", "nmhost"), CALLER], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    # Written from a thread of its own: the host answers while the input is still coming. The
    # input ends once the last request is answered (the end of input drops calls not started).
    import threading

    def feed():
        for fr in frames:
            host.stdin.write(frame(fr))
        host.stdin.flush()
    writer = threading.Thread(target=feed)
    writer.start()
    last_id = int(re.match(rb'\{"id":\s*(\d+)', frames[-1]).group(1))
    replies = []
    while True:
        head = host.stdout.read(4)
        if len(head) < 4:
            break
        n = struct.unpack("=I", head)[0]
        replies.append(host.stdout.read(n))
        if replies[-1].startswith(b'{"id":%d,' % last_id) and not host.stdin.closed:
            writer.join()
            # The process's own high-water mark (wait4's ru_maxrss would also count this
            # script's, which the child had before it started the host).
            with open(f"/proc/{host.pid}/status") as status:
                peak = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmHWM:"))
            host.stdin.close()
    writer.join()
    host.wait()
    return peak, replies


create = call(1, "CreatePluginDisp", ["Kel.BidhavenHelper", "page"])
size = 63 * MIB
head = b'{"id":2,"type":"call","url":"' + PAGE.encode() + b'","method":"SaveDraft","args":['
objects = head + b"{}," * ((size - len(head)) // 3) + b"{}]}"
array = head + b"[" + b'"a",' * ((size - len(head)) // 4) + b'"a"]]}'
text = head.replace(b"SaveDraft", b"NoSuchMethod") + b'"' + b"x" * (size - len(head) - 4) + b'"]}'

# A draft of random text (it does not deflate enough to travel packed: the longest reply path).
comment = base64.b64encode(os.urandom(draft_mib * MIB * 3 // 4)).decode()
draft = json.dumps({"Comment": comment, "Attachments": []})
draft_file = os.path.join(work, "draft")
save = call(2, "SaveDraft", [draft])

idle, _ = run([create])
results = []
for name, frames, dialogs, measure in [
        ("objects", [create, objects], [], len(objects)),
        ("array", [create, array], [], len(array)),
        ("text", [create, text], [], len(text)),
        ("save", [create, save], [{"dialog": "file-save", "answer": draft_file}], len(save)),
        ("load", [create, call(2, "LoadProposal", [])], [{"dialog": "file-open", "answer": draft_file + ".tender"}],
         None)]:
    peak, replies = run(frames, dialogs)
    if measure is None:
        # The reply as the host wrote it: its parts and the reply itself.
        measure = sum(len(r) for r in replies[1:])
        last = json.loads(replies[-1])
        ok = last.get("type") == "result"
    else:
        last = json.loads(replies[-1]) if replies else {}
        ok = last.get("type") == ("result" if name == "save" else "error")
    over = peak - idle
    goal = 1.1 if name in ("objects", "array") else 8
    print(f"BENCH nmhost memory {name}: {measure / MIB:.1f} MiB {'reply' if name == 'load' else 'frame'}, "
          f"peak {peak / MIB:.0f} MiB ({over / MIB:.0f} MiB over idle {idle / MIB:.0f} MiB: "
          f"{over / measure:.2f}x; goal at most {goal}x){'' if ok else ' UNEXPECTED REPLY ' + str(last)[:200]}")
    results.append(over / measure <= goal and ok)

subprocess.run(["rm", "-rf", work])
sys.exit(0 if all(results) else 1)
