#!/usr/bin/env python3
"""A second, separate NIF reader for checking the mesh tool's output.

Written apart from the C++ library, in another language and straight from the block
layouts: it walks the header and every block through the size table, decodes the geometry
blocks field by field (each must end exactly at its size), checks every index against its
vertex count, and computes each shape's drawn triangles from its own decoding.

  nifcheck.py FILE...             read each file; exit 1 if one does not read completely
  nifcheck.py --same A B          exit 1 unless A and B draw the same triangles
  nifcheck.py --tool TOOL DIR     run TOOL over copies of every Skyrim mesh in DIR and
                                  check each result with the two modes above
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile


class Bad(Exception):
    pass


class Cursor:
    def __init__(self, data, where):
        self.d, self.p, self.where = data, 0, where

    def take(self, n):
        if n < 0 or self.p + n > len(self.d):
            raise Bad("%s: truncated at %d" % (self.where, self.p))
        s = self.d[self.p:self.p + n]
        self.p += n
        return s

    def u(self, fmt):
        size = struct.calcsize("<" + fmt)
        return struct.unpack("<" + fmt, self.take(size))

    def u8(self):
        return self.u("B")[0]

    def u16(self):
        return self.u("H")[0]

    def u32(self):
        return self.u("I")[0]

    def i32(self):
        return self.u("i")[0]

    def done(self):
        if self.p != len(self.d):
            raise Bad("%s: %d bytes left over" % (self.where, len(self.d) - self.p))


def read_file(path):
    data = open(path, "rb").read()
    nl = data.find(b"\n", 0, 128)
    if nl < 0 or data[:nl] != b"Gamebryo File Format, Version 20.2.0.7":
        raise Bad("not a Skyrim NIF header")
    c = Cursor(data, path)
    c.take(nl + 1)
    version, endian, user, nblocks, bs = c.u("IBIII")
    if version != 0x14020007 or endian != 1 or user != 12 or bs not in (83, 100):
        raise Bad("not a Skyrim NIF (%x %d %d %d)" % (version, endian, user, bs))
    for _ in range(3):
        c.take(c.u8())
    types = [c.take(c.u32()).decode("latin-1") for _ in range(c.u16())]
    index = [c.u16() & 0x7FFF for _ in range(nblocks)]
    sizes = [c.u32() for _ in range(nblocks)]
    nstrings = c.u32()
    c.u32()
    for _ in range(nstrings):
        c.take(c.u32())
    c.take(4 * c.u32())
    blocks = []
    for i in range(nblocks):
        blocks.append((types[index[i]], c.take(sizes[i])))
    roots = [c.i32() for _ in range(c.u32())]
    c.done()
    for r in roots:
        if not -1 <= r < nblocks:
            raise Bad("root out of range")
    nif = {"bs": bs, "blocks": blocks, "parsed": {}}
    for i, (t, b) in enumerate(blocks):
        decoder = DECODERS.get(t)
        if decoder:
            cur = Cursor(b, "%s block %d (%s)" % (path, i, t))
            nif["parsed"][i] = decoder(cur, nif)
            cur.done()
    return nif


def av_object(c):
    c.u32()                           # name
    c.take(4 * c.u32())               # extra data
    c.i32()                           # controller
    c.u32()                           # flags
    c.take(13 * 4)                    # translation, rotation, scale
    c.i32()                           # collision


def geometry(c, nif):
    av_object(c)
    data, skin = c.i32(), c.i32()
    n = c.u32()
    c.take(8 * n)
    c.i32()
    c.u8()
    shader, alpha = c.i32(), c.i32()
    return {"kind": "geom", "data": data, "skin": skin, "shader": shader}


def lod_geometry(c, nif):
    g = geometry(c, nif)
    c.take(12)  # the three levels' triangle counts
    return g


def geometry_data(c):
    c.i32()
    n = c.u16()
    c.u8(), c.u8()
    verts = [c.take(12) for _ in range(n)] if c.u8() else None
    flags = c.u16()
    c.u32()
    normals = tangents = None
    if c.u8():
        normals = [c.take(12) for _ in range(n)]
        if flags & 0x1000:
            tangents = [c.take(12) for _ in range(n)]
            tangents = [t + c.take(12) for t in tangents]  # bitangents follow all tangents
    c.take(16)
    colors = [c.take(16) for _ in range(n)] if c.u8() else None
    uvs = [c.take(8) for _ in range(n)] if flags & 1 else None
    c.u16()
    c.i32()
    if verts is None:
        raise Bad("geometry without vertices")
    vertices = []
    for i in range(n):
        exact = verts[i] + (uvs[i] if uvs else b"")
        near = b"".join(arr[i] for arr in (normals, tangents) if arr is not None)
        vertices.append((exact, floats(near), colors[i] if colors else b""))
    return vertices


def floats(raw):
    return struct.unpack("<%df" % (len(raw) // 4), raw)


def tri_shape_data(c, nif):
    vertices = geometry_data(c)
    ntris = c.u16()
    points = c.u32()
    tris = []
    if c.u8():
        tris = [c.u("HHH") for _ in range(ntris)]
    for _ in range(c.u16()):
        c.take(2 * c.u16())
    if points != 3 * len(tris):
        raise Bad("triangle point count disagrees")
    return {"kind": "data", "vertices": vertices, "triangles": tris}


def tri_strips_data(c, nif):
    vertices = geometry_data(c)
    ntris = c.u16()
    lengths = [c.u16() for _ in range(c.u16())]
    tris = []
    if c.u8():
        for length in lengths:
            s = c.u("%dH" % length) if length else ()
            for k in range(length - 2):
                a, b, d = s[k], s[k + 1], s[k + 2]
                if k % 2:
                    b, d = d, b
                if len({a, b, d}) == 3:
                    tris.append((a, b, d))
    if len(tris) != ntris:
        raise Bad("strips give %d triangles, the block says %d" % (len(tris), ntris))
    return {"kind": "data", "vertices": vertices, "triangles": tris}


def bs_tri_shape(c, nif, dynamic=False):
    av_object(c)
    c.take(16)
    skin, shader, alpha = c.i32(), c.i32(), c.i32()
    desc = c.u("Q")[0]
    ntris, nverts, size = c.u16(), c.u16(), c.u32()
    attrs = (desc >> 44) & 0xFFF
    vsize = (desc & 0xF) * 4
    vertices, tris = None, []
    if size:
        # A dynamic shape's size may count its triangles alone, as the game writes it.
        if size != nverts * vsize + 6 * ntris and not (dynamic and size == 6 * ntris):
            raise Bad("data size disagrees")
        raw = [c.take(vsize) for _ in range(nverts)]
        tris = [c.u("HHH") for _ in range(ntris)]
        vertices = []
        for v in raw:
            # The vertex layout read in its fixed field order, not through the offsets.
            vc = Cursor(v, "vertex")
            parts, color, near = [], b"", ()
            if attrs & 0x001:
                position = vc.take(16)
                if attrs & 0x010:  # the fourth float is the bitangent's x
                    parts.append(position[:12])
                    near = floats(position[12:])
                else:
                    parts.append(position)
            if attrs & 0x002:
                parts.append(vc.take(4))
            if attrs & 0x008:
                parts.append(vc.take(4))
            if attrs & 0x018 == 0x018:
                parts.append(vc.take(4))
            if attrs & 0x020:
                color = vc.take(4)
            if attrs & 0x040:
                parts.append(vc.take(12))
            if attrs & 0x100:
                parts.append(vc.take(4))
            vc.done()
            vertices.append((b"".join(parts), near, color))
    if nif["bs"] == 100:
        if c.u32():
            c.take(12 * nverts + 6 * ntris)
    if dynamic:
        c.take(c.u32())
    return {"kind": "packed", "skin": skin, "shader": shader, "vertices": vertices, "triangles": tris}


def shader(c, nif, lighting):
    if lighting:
        c.u32()
    c.u32()
    c.take(4 * c.u32())
    c.i32()
    f1, f2 = c.u32(), c.u32()
    c.take(len(c.d) - c.p)
    return {"kind": "shader", "reads_colors": bool(f1 & 0x4008 or f2 & 0x20000426)}


def node(c, nif):
    av_object(c)
    c.take(4 * c.u32())               # children
    c.take(4 * c.u32())               # effects
    c.take(len(c.d) - c.p)            # a variant's own fields
    return None


def alpha(c, nif):
    c.u32()
    c.take(4 * c.u32())
    c.i32()
    c.u16(), c.u8()
    return None


def skin_instance(c, nif, dismember):
    c.i32(), c.i32(), c.i32()
    c.take(4 * c.u32())
    if dismember:
        c.take(4 * c.u32())
    return None


def skin_data(c, nif):
    c.take(52)
    bones = c.u32()
    weights = c.u8()
    for _ in range(bones):
        c.take(52 + 16)
        n = c.u16()
        if weights:
            c.take(6 * n)
    return None


def skin_partition(c, nif):
    parts = c.u32()
    vsize = 0
    if nif["bs"] == 100:
        size, vsize = c.u32(), c.u32()
        c.u("Q")
        if size and (not vsize or size % vsize):
            raise Bad("skin partition vertex data is not whole vertices")
        c.take(size)
    for _ in range(parts):
        nverts, ntris, nbones, nstrips, nweights = c.u("5H")
        c.take(2 * nbones)
        if c.u8():
            c.take(2 * nverts)
        if c.u8():
            c.take(4 * nverts * nweights)
        lengths = [c.u16() for _ in range(nstrips)]
        if c.u8():
            if nstrips:
                for n in lengths:
                    c.take(2 * n)
            else:
                c.take(6 * ntris)
        if c.u8():
            c.take(nverts * nweights)
        c.u16()
        if nif["bs"] == 100:
            c.u("Q")
            c.take(6 * ntris)
    return None


NODES = ("NiNode", "BSFadeNode", "BSLeafAnimNode", "NiBillboardNode", "BSOrderedNode", "BSValueNode",
         "BSMultiBoundNode", "NiSwitchNode", "NiLODNode", "BSTreeNode", "BSRangeNode", "BSDamageStage",
         "BSBlastNode", "BSDebrisNode")

DECODERS = {
    "NiAlphaProperty": alpha,
    "NiSkinInstance": lambda c, n: skin_instance(c, n, False),
    "BSDismemberSkinInstance": lambda c, n: skin_instance(c, n, True),
    "NiSkinData": skin_data,
    "NiSkinPartition": skin_partition,
    "NiTriShape": geometry,
    "BSLODTriShape": lod_geometry,
    "NiTriStrips": geometry,
    "NiTriShapeData": tri_shape_data,
    "NiTriStripsData": tri_strips_data,
    "BSLightingShaderProperty": lambda c, n: shader(c, n, True),
    "BSEffectShaderProperty": lambda c, n: shader(c, n, False),
}


for _name in NODES:
    DECODERS[_name] = node
DECODERS["BSTriShape"] = lambda c, n: bs_tri_shape(c, n) if n["bs"] == 100 else c.take(len(c.d))
DECODERS["BSDynamicTriShape"] = lambda c, n: bs_tri_shape(c, n, True) if n["bs"] == 100 else c.take(len(c.d))


def drawn(nif):
    """Per shape block: the sorted drawn triangles, each as its corners' attributes."""
    out = {}
    for i, p in nif["parsed"].items():
        if not isinstance(p, dict) or p["kind"] not in ("geom", "packed"):
            continue
        if p["kind"] == "geom":
            d = nif["parsed"].get(p["data"])
            if not isinstance(d, dict) or d.get("kind") != "data":
                continue
            vertices, tris = d["vertices"], d["triangles"]
        else:
            vertices, tris = p["vertices"], p["triangles"]
            if vertices is None:
                continue
        sh = nif["parsed"].get(p["shader"])
        colors = sh["reads_colors"] if isinstance(sh, dict) and sh.get("kind") == "shader" else True
        result = []
        for t in tris:
            if max(t) >= len(vertices):
                raise Bad("block %d: index past the vertex count" % i)
            # Two corners at one position: the triangle has no area and draws nothing.
            if len({vertices[k][0][:12] for k in t}) < 3:
                continue
            corners = [(vertices[k][0] + (vertices[k][2] if colors else b""), vertices[k][1]) for k in t]
            r = corners.index(min(corners))
            turned = corners[r:] + corners[:r]
            result.append((b"".join(e for e, _ in turned), sum((n for _, n in turned), ())))
        out[i] = sorted(result)
    return out


TOLERANCE = 1e-3  # normals, tangents and bitangents may move this far and draw the same


def same_triangles(a, b):
    if len(a) != len(b):
        return False
    groups = {}
    for exact, near in b:
        groups.setdefault(exact, []).append(near)
    for exact, near in a:
        candidates = groups.get(exact, [])
        for k, other in enumerate(candidates):
            if len(other) == len(near) and all(abs(x - y) <= TOLERANCE * (1 + 1e-6) for x, y in zip(near, other)):
                del candidates[k]
                break
        else:
            return False
    return True


def check_same(a, b):
    da, db = drawn(read_file(a)), drawn(read_file(b))
    if da.keys() != db.keys():
        raise Bad("shapes differ: %s vs %s" % (sorted(da), sorted(db)))
    for k in da:
        if not same_triangles(da[k], db[k]):
            raise Bad("block %d draws different triangles" % k)


def run_tool(tool, folder):
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".nif"):
                continue
            src, dst = os.path.join(folder, name), os.path.join(tmp, name)
            shutil.copyfile(src, dst)
            code = subprocess.run([tool, "qrvl_thread", dst], capture_output=True).returncode
            same_bytes = open(src, "rb").read() == open(dst, "rb").read()
            try:
                read_file(src)
            except Bad:
                # Not for the tool (another game, damage): it must be left byte for byte.
                status = "left" if same_bytes else "CHANGED"
                failures += not same_bytes
                print("%-40s exit %d  %s" % (name, code, status))
                continue
            try:
                read_file(dst)
                check_same(src, dst)
                print("%-40s exit %d  %s, read completely, draws the same" %
                      (name, code, "unchanged" if same_bytes else "optimized"))
            except Bad as e:
                failures += 1
                print("%-40s exit %d  FAILED: %s" % (name, code, e))
            # 0 optimized, 3 nothing to gain; the bytes say which it must be.
            failures += code != (3 if same_bytes else 0)
    print("%d passed, %d failed" % (sum(1 for n in os.listdir(folder) if n.endswith(".nif")) - failures, failures))
    return failures == 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--tool":
        return 0 if run_tool(argv[2], argv[3]) else 1
    if len(argv) == 4 and argv[1] == "--same":
        try:
            check_same(argv[2], argv[3])
        except Bad as e:
            print(e)
            return 1
        return 0
    if len(argv) < 2 or argv[1].startswith("--"):
        print(__doc__)
        return 2
    ok = True
    for path in argv[1:]:
        try:
            nif = read_file(path)
            print("%s: %d blocks, %d shapes read" % (path, len(nif["blocks"]), len(drawn(nif))))
        except Bad as e:
            ok = False
            print("%s: %s" % (path, e))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
