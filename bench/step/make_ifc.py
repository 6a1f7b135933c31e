#!/usr/bin/env python3
"""Writes a large IFC file by tiling the data section of a real one: every tile repeats
the source's data records with its ids (and the references to them) moved past the ids
of the tiles before it; the header is the source's.
    make_ifc.py <source.ifc> <target.ifc> <megabytes> [tiles]
With a number of tiles, writes exactly that many (megabytes then do not count).
Prints the number of tiles."""
import re
import sys

REFERENCE = re.compile(r"#(\d+)")


def main():
    source, target, megabytes = sys.argv[1], sys.argv[2], float(sys.argv[3])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else None
    text = open(source, encoding="ascii").read()
    head, rest = text.split("DATA;", 1)
    data = rest.split("ENDSEC;", 1)[0].strip("\n")
    span = max(int(n) for n in REFERENCE.findall(data))
    wanted = int(megabytes * 1024 * 1024)
    written = 0
    tiles = 0
    with open(target, "w", encoding="ascii", newline="\n") as out:
        out.write(head + "DATA;\n")
        while (tiles < count) if count is not None else (written < wanted):
            offset = tiles * span
            tile = REFERENCE.sub(lambda m: "#%d" % (int(m.group(1)) + offset), data) + "\n"
            out.write(tile)
            written += len(tile)
            tiles += 1
        out.write("ENDSEC;\nEND-ISO-10303-21;\n")
    print(tiles)


if __name__ == "__main__":
    main()
