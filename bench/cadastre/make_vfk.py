#!/usr/bin/env python3
"""Writes a large VFK file by tiling the blocks of a real one: every tile repeats the
points, point lists, parcel boundaries, building outlines, buildings and parcels of the
source with fresh IDs and shifted coordinates, each block's rows of all tiles under its
one definition.
    make_vfk.py <source.vfk> <target.vfk> <megabytes>"""
import sys

TILED = {"SOBR", "SBP", "HP", "OB", "BUD", "PAR"}
ID_COLUMNS = {"ID", "BP_ID", "OB_ID", "HP_ID", "DPM_ID", "PAR_ID_1", "PAR_ID_2", "BUD_ID", "PAR_ID"}


def columns(definition):
    return [field.split(" ")[0] for field in definition.split(";")]


def tile_row(names, row, tile):
    """The row's fields with the tile's IDs and coordinates."""
    dy, dx = 100.0 * (tile % 1000), 100.0 * (tile // 1000)
    fields = row.split(";")
    for i, column in enumerate(names[: len(fields)]):
        value = fields[i]
        if column in ID_COLUMNS and value.isdigit():
            fields[i] = "%s%06d" % (value, tile)
        elif column == "SOURADNICE_Y" and value:
            fields[i] = "%.2f" % (float(value) + dy)
        elif column == "SOURADNICE_X" and value:
            fields[i] = "%.2f" % (float(value) + dx)
    return fields


def main():
    source, target, megabytes = sys.argv[1], sys.argv[2], int(sys.argv[3])
    with open(source, "rb") as f:
        lines = f.read().decode("latin-1").split("\r\n")
    order, definitions, rows, headers = [], {}, {}, []
    current = None
    for line in lines:
        if line.startswith("&H"):
            headers.append(line)
        elif line.startswith("&B"):
            current = line[2:].split(";")[0]
            order.append(current)
            definitions[current] = line
            rows[current] = []
        elif line.startswith("&D") and current is not None:
            rows[current].append(line)
    # One tile's size as written (fresh IDs are longer than the source's).
    tile_bytes = sum(len(";".join(tile_row(columns(definitions[name]), row, 0))) + 2
                     for name in TILED if name in rows for row in rows[name])
    tiles = max(1, megabytes * 1000 * 1000 // tile_bytes)
    with open(target, "wb") as out:
        def write(text):
            out.write(text.encode("latin-1") + b"\r\n")

        for header in headers:
            write(header)
        for name in order:
            write(definitions[name])
            if name not in TILED:
                for row in rows[name]:
                    write(row)
                continue
            names = columns(definitions[name])
            for tile in range(tiles):
                for row in rows[name]:
                    write(";".join(tile_row(names, row, tile)))
        write("&K")
    print(tiles)


main()
