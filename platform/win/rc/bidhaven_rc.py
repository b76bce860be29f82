#!/usr/bin/env python3
"""Compiles a module's resource description (JSON) into an assembly file.

The assembly file holds one read-only section ".bidhaven.rsrc" that starts with the exported
symbol "bidhaven_resource_directory": a directory of the module's resources followed by their
data. Files are pulled in with .incbin, so blobs of many megabytes cost neither generation
time nor memory here. platform/win/resources.cpp reads the directory back, from the loaded
module (through the symbol) or from the module's file (through the ELF section table).

Directory layout (little-endian; offsets are from the directory's first byte):
  header, 32 bytes: magic "BHRSRC01", u32 entry count, u32 0, u64 total size, u64 0
  entry, 48 bytes each, right after the header:
    u32 offset of this entry, u32 0,
    u32 type id, u32 offset of the type name (0 = numeric type),
    u32 name id, u32 offset of the name (0 = numeric name),
    u16 language, u16 0, u32 0,
    u64 offset of the data, u64 size of the data
  names: NUL-terminated UTF-16LE strings, 2-aligned; data: 16-aligned.

Data of the predefined kinds is laid out as Windows lays it out (VS_VERSIONINFO, string-table
blocks of 16 counted strings, DIBs without the file header, icon groups of GRPICONDIRENTRY),
so code written against Windows reads it unchanged. See platform/README.md for the format of
the description.
"""

import argparse
import json
import os
import struct
import sys

MAGIC = b"BHRSRC01"
HEADER_SIZE = 32
ENTRY_SIZE = 48
SYMBOL = "bidhaven_resource_directory"
SECTION = ".bidhaven.rsrc"

PREDEFINED_TYPES = {
    "CURSOR": 1, "BITMAP": 2, "ICON": 3, "MENU": 4, "DIALOG": 5, "STRING": 6, "FONTDIR": 7,
    "FONT": 8, "ACCELERATOR": 9, "RCDATA": 10, "MESSAGETABLE": 11, "GROUP_CURSOR": 12,
    "GROUP_ICON": 14, "VERSION": 16, "HTML": 23, "MANIFEST": 24,
}
RT_BITMAP, RT_ICON, RT_STRING, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 2, 3, 6, 14, 16, 24

VOS_NT_WINDOWS32 = 0x00040004
VFT_APP, VFT_DLL = 1, 2


class DescriptionError(Exception):
    pass


class Resource:
    """One directory entry: its type, name and language, and where its bytes come from."""

    def __init__(self, rtype, name, lang, data=None, path=None, skip=0, count=None):
        self.rtype, self.name, self.lang = rtype, name, lang
        self.data = data            # bytes generated here
        self.path = path            # or a file pulled in with .incbin
        self.skip, self.count = skip, count

    def key(self):
        norm = lambda v: v.upper() if isinstance(v, str) else v
        return (norm(self.rtype), norm(self.name), self.lang)


def utf16z(text):
    return text.encode("utf-16-le") + b"\0\0"


def pad4(b):
    return b + b"\0" * (-len(b) % 4)


def parse_id(value, what, types=False):
    """An id (1..65535) or a name; "#123" is the id 123, as on Windows."""
    if isinstance(value, bool):
        raise DescriptionError(f"{what}: expected a number or a name, got {value!r}")
    if isinstance(value, int):
        if not 1 <= value <= 0xFFFF:
            raise DescriptionError(f"{what}: id {value} is outside 1..65535")
        return value
    if isinstance(value, str) and value:
        if value.startswith("#") and value[1:].isdigit():
            return parse_id(int(value[1:]), what)
        if types and value.upper() in PREDEFINED_TYPES:
            return PREDEFINED_TYPES[value.upper()]
        if "\0" in value:
            raise DescriptionError(f"{what}: a name cannot hold NUL")
        return value
    raise DescriptionError(f"{what}: expected a number or a non-empty name, got {value!r}")


def parse_lang(value, what):
    if isinstance(value, bool) or not isinstance(value, int) or not 0 <= value <= 0xFFFF:
        raise DescriptionError(f"{what}: language must be a number 0..65535, got {value!r}")
    return value


def parse_version(text, what):
    parts = str(text).split(".")
    if len(parts) > 4 or not all(p.isdigit() and int(p) <= 0xFFFF for p in parts):
        raise DescriptionError(f"{what}: expected up to four numbers 0..65535 like 1.0.0.1, got {text!r}")
    n = [int(p) for p in parts] + [0] * (4 - len(parts))
    return (n[0] << 16) | n[1], (n[2] << 16) | n[3]


class Compiler:
    def __init__(self, base_dir, kind):
        self.base_dir, self.kind = base_dir, kind
        self.resources = []
        self.inputs = []  # files the output depends on

    def file(self, rel, what):
        path = rel if os.path.isabs(rel) else os.path.join(self.base_dir, rel)
        path = os.path.abspath(path)
        if not os.path.isfile(path):
            raise DescriptionError(f"{what}: file not found: {path}")
        if "\n" in path or '"' in path:
            raise DescriptionError(f"{what}: unsupported characters in file name {path!r}")
        self.inputs.append(path)
        return path

    def add(self, res):
        for other in self.resources:
            if other.key() == res.key():
                raise DescriptionError(f"duplicate resource: type {res.rtype!r}, name {res.name!r}, language {res.lang}")
        self.resources.append(res)

    # ---- predefined kinds ----

    def version(self, desc, lang):
        what = "version"
        fv = parse_version(desc.get("fileVersion", "0.0.0.0"), what + ".fileVersion")
        pv = parse_version(desc.get("productVersion", desc.get("fileVersion", "0.0.0.0")), what + ".productVersion")
        ftype = desc.get("fileType", "dll" if self.kind == "dll" else "app")
        if ftype not in ("app", "dll"):
            raise DescriptionError(f"{what}.fileType: expected \"app\" or \"dll\", got {ftype!r}")
        fixed = struct.pack("<13I", 0xFEEF04BD, 0x00010000, fv[0], fv[1], pv[0], pv[1], 0x3F,
                            int(desc.get("fileFlags", 0)), int(desc.get("fileOS", VOS_NT_WINDOWS32)),
                            VFT_DLL if ftype == "dll" else VFT_APP, 0, 0, 0)

        tables = desc.get("strings", {})
        if not isinstance(tables, dict):
            raise DescriptionError(f"{what}.strings: expected an object of string tables")
        table_nodes = []
        for block, entries in tables.items():
            if len(block) != 8 or any(c not in "0123456789abcdefABCDEF" for c in block):
                raise DescriptionError(f"{what}.strings: block name {block!r} is not 8 hex digits like 040904e4")
            if not isinstance(entries, dict):
                raise DescriptionError(f"{what}.strings.{block}: expected an object of key/value texts")
            strings = [self.ver_node(k, utf16z(str(v)), len(utf16z(str(v))) // 2, 1) for k, v in entries.items()]
            table_nodes.append(self.ver_node(block, b"", 0, 1, strings))
        translations = desc.get("translations", list(tables.keys()))
        trans = b""
        for t in translations:
            if len(t) != 8:
                raise DescriptionError(f"{what}.translations: {t!r} is not 8 hex digits")
            trans += struct.pack("<HH", int(t[:4], 16), int(t[4:], 16))
        children = []
        if table_nodes:
            children.append(self.ver_node("StringFileInfo", b"", 0, 1, table_nodes))
        if trans:
            children.append(self.ver_node("VarFileInfo", b"", 0, 1, [self.ver_node("Translation", trans, len(trans), 0)]))
        block = self.ver_node("VS_VERSION_INFO", fixed, len(fixed), 0, children)
        self.add(Resource(RT_VERSION, 1, lang, data=block))

    @staticmethod
    def ver_node(key, value, value_length, wtype, children=()):
        body = pad4(struct.pack("<HHH", 0, value_length, wtype) + utf16z(key)) + value
        for child in children:
            body = pad4(body) + child
        if len(body) > 0xFFFF:
            raise DescriptionError(f"version block {key!r} exceeds 65535 bytes")
        return struct.pack("<H", len(body)) + body[2:]

    def strings(self, table, lang):
        blocks = {}
        for key, text in table.items():
            if not str(key).isdigit() or int(key) > 0xFFFF:
                raise DescriptionError(f"strings: id {key!r} is not a number 0..65535")
            if not isinstance(text, str):
                raise DescriptionError(f"strings.{key}: expected text")
            units = len(text.encode("utf-16-le")) // 2
            if units > 0xFFFF:
                raise DescriptionError(f"strings.{key}: longer than 65535 characters")
            sid = int(key)
            blocks.setdefault(sid >> 4, {})[sid & 15] = text
        for block, entries in sorted(blocks.items()):
            data = b""
            for i in range(16):
                t = entries.get(i, "").encode("utf-16-le")
                data += struct.pack("<H", len(t) // 2) + t
            self.add(Resource(RT_STRING, block + 1, lang, data=data))

    def manifest(self, desc, lang):
        mid = parse_id(desc.get("id", 1 if self.kind == "exe" else 2), "manifest.id")
        if "file" in desc:
            self.add(Resource(RT_MANIFEST, mid, lang, path=self.file(desc["file"], "manifest.file")))
            return
        level = desc.get("executionLevel", "asInvoker")
        if level not in ("asInvoker", "highestAvailable", "requireAdministrator"):
            raise DescriptionError(f"manifest.executionLevel: unknown level {level!r}")
        ui = "true" if desc.get("uiAccess", False) else "false"
        xml = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
               '<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">\r\n'
               '  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3">\r\n'
               '    <security>\r\n'
               '      <requestedPrivileges>\r\n'
               f'        <requestedExecutionLevel level="{level}" uiAccess="{ui}"></requestedExecutionLevel>\r\n'
               '      </requestedPrivileges>\r\n'
               '    </security>\r\n'
               '  </trustInfo>\r\n'
               '</assembly>\r\n')
        self.add(Resource(RT_MANIFEST, mid, lang, data=xml.encode("utf-8")))

    def bitmap(self, name, path, lang):
        with open(path, "rb") as f:
            head = f.read(14)
        size = os.path.getsize(path)
        if len(head) < 14 or head[:2] != b"BM" or size < 14 + 12:
            raise DescriptionError(f"bitmap {name!r}: {path} is not a .bmp file")
        # Windows keeps the DIB without its 14-byte file header.
        self.add(Resource(RT_BITMAP, name, lang, path=path, skip=14, count=size - 14))

    def icon(self, name, path, lang):
        with open(path, "rb") as f:
            data = f.read()
        if len(data) < 6:
            raise DescriptionError(f"icon {name!r}: {path} is not an .ico file")
        reserved, kind, count = struct.unpack_from("<HHH", data, 0)
        if reserved != 0 or kind != 1 or count == 0 or len(data) < 6 + 16 * count:
            raise DescriptionError(f"icon {name!r}: {path} is not an .ico file")
        used = {r.name for r in self.resources if r.rtype == RT_ICON}
        group = struct.pack("<HHH", 0, 1, count)
        next_id = 1
        for i in range(count):
            w, h, colors, res, planes, bpp, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
            if offset + size > len(data):
                raise DescriptionError(f"icon {name!r}: image {i} of {path} lies outside the file")
            while next_id in used:
                next_id += 1
            used.add(next_id)
            self.add(Resource(RT_ICON, next_id, lang, path=path, skip=offset, count=size))
            group += struct.pack("<BBBBHHIH", w, h, colors, res, planes, bpp, size, next_id)
        self.add(Resource(RT_GROUP_ICON, name, lang, data=group))

    def entry(self, i, desc, lang):
        what = f"resources[{i}]"
        if not isinstance(desc, dict):
            raise DescriptionError(f"{what}: expected an object")
        rtype = parse_id(desc.get("type"), what + ".type", types=True)
        name = parse_id(desc.get("name"), what + ".name")
        lang = parse_lang(desc.get("language", lang), what)
        sources = [k for k in ("file", "text") if k in desc]
        if len(sources) != 1:
            raise DescriptionError(f"{what}: give exactly one of \"file\" and \"text\"")
        if "text" in desc:
            if rtype in (RT_BITMAP, RT_ICON):
                raise DescriptionError(f"{what}: a bitmap or icon needs a file")
            self.add(Resource(rtype, name, lang, data=str(desc["text"]).encode("utf-8")))
            return
        path = self.file(desc["file"], what + ".file")
        if rtype == RT_BITMAP:
            self.bitmap(name, path, lang)
        elif rtype == RT_ICON:
            self.icon(name, path, lang)
        else:
            self.add(Resource(rtype, name, lang, path=path))

    def compile(self, desc):
        if not isinstance(desc, dict):
            raise DescriptionError("the description must be a JSON object")
        known = {"language", "version", "strings", "manifest", "resources"}
        unknown = set(desc) - known
        if unknown:
            raise DescriptionError(f"unknown keys: {', '.join(sorted(unknown))}")
        lang = parse_lang(desc.get("language", 1033), "language")
        if "version" in desc:
            self.version(desc["version"], lang)
        if "strings" in desc:
            self.strings(desc["strings"], lang)
        if "manifest" in desc:
            self.manifest(desc["manifest"], lang)
        for i, r in enumerate(desc.get("resources", [])):
            self.entry(i, r, lang)

    # ---- output ----

    def assembly(self, out_dir):
        lines = []
        emit = lines.append
        base = SYMBOL
        emit(f'\t.section {SECTION},"a",@progbits')
        emit("\t.balign 16")
        emit(f"\t.globl {base}")
        emit(f"\t.type {base},@object")
        emit(f"{base}:")
        emit(f'\t.ascii "{MAGIC.decode()}"')
        emit(f"\t.long {len(self.resources)}, 0")
        emit(f"\t.quad .Lbh_end-{base}")
        emit("\t.quad 0")

        strings = []  # (label, text)

        def name_fields(value, label):
            if isinstance(value, int):
                return f"{value}, 0"
            strings.append((label, value))
            return f"0, {label}-{base}"

        for i, r in enumerate(self.resources):
            emit(f"\t# entry {i}: type {r.rtype!r}, name {r.name!r}, language {r.lang}")
            emit(f"\t.long {HEADER_SIZE + i * ENTRY_SIZE}, 0")
            emit(f"\t.long {name_fields(r.rtype, f'.Lbh_t{i}')}")
            emit(f"\t.long {name_fields(r.name, f'.Lbh_n{i}')}")
            emit(f"\t.short {r.lang}, 0")
            emit("\t.long 0")
            emit(f"\t.quad .Lbh_d{i}-{base}")
            emit(f"\t.quad .Lbh_e{i}-.Lbh_d{i}")
        for label, text in strings:
            emit("\t.balign 2")
            emit(f"{label}:")
            units = struct.unpack(f"<{len(text.encode('utf-16-le')) // 2}H", text.encode("utf-16-le"))
            emit("\t.short " + ", ".join(str(u) for u in units + (0,)))
        for i, r in enumerate(self.resources):
            emit("\t.balign 16")
            emit(f".Lbh_d{i}:")
            if r.data is not None:
                gen = os.path.join(out_dir, f"data{i}.bin")
                write_if_changed(gen, r.data)
                emit(f'\t.incbin "{escape(gen)}"')
            else:
                args = f'"{escape(r.path)}"'
                if r.skip or r.count is not None:
                    args += f", {r.skip}"
                if r.count is not None:
                    args += f", {r.count}"
                emit(f"\t.incbin {args}")
            emit(f".Lbh_e{i}:")
        emit("\t.balign 16")
        emit(".Lbh_end:")
        emit(f"\t.size {base}, .Lbh_end-{base}")
        emit('\t.section .note.GNU-stack,"",@progbits')
        return "\n".join(lines) + "\n"


    def rc_script(self, out_dir):
        """The same resources as a script for windres (the Windows build): each one's bytes,
        laid out as above, in a file of its own, with its numeric or named type and name."""
        def ident(value, what):
            if isinstance(value, int):
                return str(value)
            if not value.replace("_", "A").isalnum() or value[0].isdigit():
                raise DescriptionError(f"{what} {value!r}: a name windres can take is letters, digits and '_'")
            return value.upper()

        lines = ["#pragma code_page(65001)"]
        for i, r in enumerate(self.resources):
            if r.data is not None:
                data = r.data
            else:
                with open(r.path, "rb") as f:
                    f.seek(r.skip)
                    data = f.read() if r.count is None else f.read(r.count)
            gen = os.path.join(out_dir, f"data{i}.bin")
            write_if_changed(gen, data)
            lines.append(f"LANGUAGE {r.lang & 0x3FF}, {r.lang >> 10}")
            lines.append(f'{ident(r.name, "name")} {ident(r.rtype, "type")} "{escape(gen)}"')
        return "\n".join(lines) + "\n"


def escape(path):
    return path.replace("\\", "\\\\").replace('"', '\\"')


def write_if_changed(path, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def depfile_path(p):
    return p.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace("$", "$$")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--description", required=True, help="the JSON resource description")
    ap.add_argument("--base-dir", help="folder that relative file names start from (default: the description's)")
    ap.add_argument("--kind", choices=("exe", "dll"), default="dll")
    ap.add_argument("--out-dir", required=True, help="folder for generated data")
    ap.add_argument("--asm", help="assembly file to write (the Linux build)")
    ap.add_argument("--rc", help="windres script to write instead (the Windows build)")
    ap.add_argument("--depfile", help="make-style dependency file to write")
    ap.add_argument("--target", help="the output named in the depfile")
    args = ap.parse_args()

    try:
        with open(args.description, encoding="utf-8") as f:
            desc = json.load(f)
    except (OSError, ValueError) as e:
        print(f"{args.description}: {e}", file=sys.stderr)
        return 1
    os.makedirs(args.out_dir, exist_ok=True)
    compiler = Compiler(args.base_dir or os.path.dirname(os.path.abspath(args.description)), args.kind)
    try:
        compiler.compile(desc)
        asm = compiler.rc_script(args.out_dir) if args.rc else compiler.assembly(args.out_dir)
    except DescriptionError as e:
        print(f"{args.description}: {e}", file=sys.stderr)
        return 1
    # Always rewritten: this runs only when an input changed, and the object must then be rebuilt
    # even when only the bytes of an .incbin file changed.
    output = args.rc or args.asm
    if not output:
        print("one of --asm and --rc is required", file=sys.stderr)
        return 2
    with open(output, "w", encoding="utf-8") as f:
        f.write(asm)
    if args.depfile:
        target = args.target or output
        deps = [os.path.abspath(args.description)] + compiler.inputs
        with open(args.depfile, "w", encoding="utf-8") as f:
            f.write(depfile_path(target) + ": " + " \\\n  ".join(depfile_path(d) for d in deps) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
