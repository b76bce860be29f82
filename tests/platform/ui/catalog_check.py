#!/usr/bin/env python3
"""Every text the sources pass to tr()/trf() or mark with translatedLater() (and scripts to say) has its entry in each
catalog, with the same {N} places, and every entry of a catalog is still asked for: a changed
English text would otherwise show untranslated, or a stale one linger.
Usage: catalog_check.py SOURCE_DIR"""
import os
import re
import sys

top = sys.argv[1]
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
CALL = re.compile(r'\b(?:tr|trf|translatedLater)\(')


def unescape(s):
    out, i = [], 0
    while i < len(s):
        c = s[i]
        if c == "\\" and i + 1 < len(s):
            n = s[i + 1]
            if n == "x":
                m = re.match(r"[0-9A-Fa-f]{1,2}", s[i + 2:])
                out.append(bytes([int(m.group(0), 16)]))
                i += 2 + len(m.group(0))
                continue
            if n == "u":
                out.append(chr(int(s[i + 2:i + 6], 16)).encode())
                i += 6
                continue
            out.append({"n": b"\n", "t": b"\t", '"': b'"', "\\": b"\\"}.get(n, n.encode()))
            i += 2
            continue
        out.append(c.encode())
        i += 1
    return b"".join(out).decode("utf-8")


def call_texts(text):
    """The texts given to each tr()/trf() call: its string literals up to the argument list of
    trf ("{" after a comma) or the call's end; adjacent literals join."""
    for m in CALL.finditer(text):
        depth, i, end = 1, m.end(), m.end()
        while i < len(text) and depth:
            c = text[i]
            if c == '"':
                j = LITERAL.match(text, i)
                i = j.end() if j else i + 1
                continue
            if c == "(":
                depth += 1
            elif c == ")":
                depth -= 1
            elif c == "{" and depth == 1:
                break
            i += 1
        end = i
        body = text[m.end():end]
        pieces, last = [], None
        for lit in LITERAL.finditer(body):
            joined = last is not None and body[last:lit.start()].strip() == ""
            if joined:
                pieces[-1] += unescape(lit.group(1))
            else:
                pieces.append(unescape(lit.group(1)))
            last = lit.end()
        yield from (p for p in pieces if p)


def constants(text):
    """Named texts (constexpr const char* kName = "...";), for calls that pass a name."""
    out = {}
    for m in re.finditer(r'constexpr\s+const\s+char\s*\*\s*(k\w+)\s*=\s*((?:\s*"(?:[^"\\\n]|\\.)*")+)\s*;', text):
        out[m.group(1)] = "".join(unescape(l) for l in LITERAL.findall(m.group(2)))
    for m in re.finditer(r'const\s+char\s+(k\w+)\[\]\s*=\s*((?:\s*"(?:[^"\\\n]|\\.)*")+)\s*;', text):
        out[m.group(1)] = "".join(unescape(l) for l in LITERAL.findall(m.group(2)))
    return out


used, consts, named = set(), {}, set()
for folder, dirs, files in os.walk(top):
    dirs[:] = [d for d in dirs if d not in ("build", "node_modules", ".git", "tests")]
    for name in files:
        path = os.path.join(folder, name)
        if name.endswith((".cpp", ".h")):
            text = open(path, encoding="utf-8").read()
            used.update(call_texts(text))
            consts.update(constants(text))
            named.update(re.findall(r'\b(?:tr|trf|fill)\(\s*(?:\w+::)*(k\w+)\s*[,)]', text))
        elif folder.endswith("scripts"):
            text = open(path, encoding="utf-8", errors="replace").read()
            used.update(unescape(m) for m in re.findall(r'\bsay "((?:[^"\\\n]|\\.)*)"', text))
for k in named:
    if k in consts:
        used.add(consts[k])


def entries(po):
    out, key, cur = {}, None, None
    for line in open(po, encoding="utf-8"):
        line = line.rstrip("\n")
        if line.startswith("msgid "):
            key, cur = "id", [line[6:]]
            out_id = cur
        elif line.startswith("msgstr "):
            key, cur = "str", [line[7:]]
            out[unescape("".join(s[1:-1] for s in out_id))] = cur
        elif line.startswith('"') and cur is not None:
            cur.append(line)
    return {k: unescape("".join(s[1:-1] for s in v)) for k, v in out.items() if k}


failed = False
podir = os.path.join(top, "platform", "ui", "po")
for po in sorted(f for f in os.listdir(podir) if f.endswith(".po")):
    catalog = entries(os.path.join(podir, po))
    for text in sorted(used - set(catalog) - {"default:LTR"}):
        print("%s: no translation of %r" % (po, text))
        failed = True
    for text in sorted(set(catalog) - used - {"default:LTR"}):
        print("%s: %r is no longer asked for" % (po, text))
        failed = True
    for text, translated in catalog.items():
        if sorted(re.findall(r"\{\d\}", text)) != sorted(re.findall(r"\{\d\}", translated)):
            print("%s: %r and its translation fill in different places" % (po, text))
            failed = True
print("catalog check: %d texts asked for" % len(used))
sys.exit(1 if failed else 0)
