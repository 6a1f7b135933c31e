#!/usr/bin/python3
"""python3's sqlite3 running the statements that CDBAccess runs to store and read
building materials, bound the same way, one commit per material, on a database file
whose schema CDBAccess created. Prints "<store seconds> <read seconds> <materials read>".
    python_bench.py <database file> <count>"""
import sqlite3
import sys
import time

COLUMNS = ('"name", "manufacturer", "description", "cutfill", "cutfillbackgroundpen", "cutfillpen_rgb", '
           '"cutfillpen_type", "cutfillpen_thickness", "heatcapacity", "cutfillorientation", "connpriority", '
           '"thermalconductivity", "cutmaterial", "density", "flags", "embodiedenergy", "showuncutlines", '
           '"embodiedcarbon", "collisiondetection", "texturename", "fillindex", "textstatus", "fillcolor", '
           '"xsize", "ysize", "rotationangle", "img_emissioncolor", "img_surfacecolor", "img_specularcolor", '
           '"img_type", "img_ambientreflection", "img_diffusereflection", "img_specularreflection", '
           '"img_transparency", "img_shine", "img_transparencyattenuation", "img_emissionattenuation", '
           '"surf_file", "cut_fill_type_allplan", "cut_fill_pattern_allplan", "cut_fill_style_allplan"')
FIND = 'SELECT id, name FROM "building_material" WHERE("name") LIKE(?)'
INSERT = 'INSERT INTO "building_material" (%s) VALUES (%s)' % (COLUMNS, ', '.join(['?'] * 41))
SELECT = 'SELECT "id", "korvex_id", %s FROM "building_material" WHERE "id" = ?' % COLUMNS
ATTRIBUTES = ('SELECT bma.id, bma.attr_id, at.id as atid, at.name, at.type, at.archicad_id, at.allplan_id, '
              'bma.value FROM b_m_attr_values AS bma JOIN attributes AS at ON bma.attr_id = atid '
              'WHERE bma.building_material_id = ?')


def main():
    path, count = sys.argv[1], int(sys.argv[2])
    db = sqlite3.connect(path, isolation_level=None)
    start = time.monotonic()
    for i in range(count):
        name = 'Material %d' % i
        db.execute('SAVEPOINT kx_write')
        if db.execute(FIND, (name,)).fetchone() is None:
            values = (name, 'Works', '', 0, 0, 0, 1, 0.25, 0.0, '', 0, float('%.6g' % (0.001 * i)), 1,
                      float('%.6g' % (1000 + i)), 0, 0.0, 0, 0.0, 1, 'Brick.jpg', 0, 0, 0, 0.0, 0.0, 0.0,
                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'surfaces.xml', 0, 0, 0)
            db.execute(INSERT, values)
        db.execute('RELEASE kx_write')
    stored = time.monotonic() - start

    start = time.monotonic()
    read = 0
    for row_id in range(1, count + 1):
        rows = db.execute(SELECT, (row_id,)).fetchall()
        if rows:
            db.execute(ATTRIBUTES, (rows[0][0],)).fetchall()
            read += rows[0][0] == row_id
    print('%.3f %.3f %d' % (stored, time.monotonic() - start, read))


if __name__ == '__main__':
    main()
