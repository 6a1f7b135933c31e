#!/usr/bin/env python3
"""Writes an IFC4 model of walls for the export decoration benchmark: each wall placed,
with an axis representation and a material, tagged with its host id (1, 2, ...); the
model has the given number of building materials (IFCMATERIAL 'Material 0' ...).
    make_walls.py <target.ifc> <walls> <materials>"""
import sys

ALPHABET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$"


def guid(number):
    digits = ""
    while number:
        digits = ALPHABET[number % 64] + digits
        number //= 64
    return digits.rjust(22, "0")


def main():
    target, walls, materials = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    with open(target, "w", encoding="ascii", newline="\n") as out:
        out.write("ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('ViewDefinition [CoordinationView]'),'2;1');\n"
                  "FILE_NAME('walls.ifc','2026-01-01T00:00:00',(''),(''),'','','');\n"
                  "FILE_SCHEMA(('IFC4'));\nENDSEC;\nDATA;\n")
        out.write("#1=IFCOWNERHISTORY($,$,$,.ADDED.,$,$,$,0);\n"
                  "#2=IFCSIUNIT(*,.LENGTHUNIT.,$,.METRE.);\n"
                  "#3=IFCUNITASSIGNMENT((#2));\n"
                  "#4=IFCCARTESIANPOINT((0.,0.,0.));\n"
                  "#5=IFCAXIS2PLACEMENT3D(#4,$,$);\n"
                  "#6=IFCGEOMETRICREPRESENTATIONCONTEXT($,'Model',3,1.E-05,#5,$);\n"
                  "#7=IFCPROJECT('%s',#1,'Walls',$,$,$,$,(#6),#3);\n" % guid(1))
        first_material = 100
        for m in range(materials):
            out.write("#%d=IFCMATERIAL('Material %d',$,$);\n" % (first_material + m, m))
        base = first_material + materials
        for i in range(walls):
            b = base + i * 10
            x, y = (i % 100) * 6.0, (i // 100) * 6.0
            out.write("#%d=IFCCARTESIANPOINT((%.1f,%.1f,0.));\n" % (b, x, y))
            out.write("#%d=IFCAXIS2PLACEMENT3D(#%d,$,$);\n" % (b + 1, b))
            out.write("#%d=IFCLOCALPLACEMENT($,#%d);\n" % (b + 2, b + 1))
            out.write("#%d=IFCCARTESIANPOINT((0.,0.));\n" % (b + 3))
            out.write("#%d=IFCCARTESIANPOINT((5.,0.));\n" % (b + 4))
            out.write("#%d=IFCPOLYLINE((#%d,#%d));\n" % (b + 5, b + 3, b + 4))
            out.write("#%d=IFCSHAPEREPRESENTATION(#6,'Axis','Curve2D',(#%d));\n" % (b + 6, b + 5))
            out.write("#%d=IFCPRODUCTDEFINITIONSHAPE($,$,(#%d));\n" % (b + 7, b + 6))
            out.write("#%d=IFCWALLSTANDARDCASE('%s',#1,'Wall %d',$,$,#%d,#%d,'%d',.STANDARD.);\n"
                      % (b + 8, guid(1000 + 2 * i), i + 1, b + 2, b + 7, i + 1))
            out.write("#%d=IFCRELASSOCIATESMATERIAL('%s',#1,$,$,(#%d),#%d);\n"
                      % (b + 9, guid(1001 + 2 * i), b + 8, first_material + i % materials))
        out.write("ENDSEC;\nEND-ISO-10303-21;\n")


if __name__ == "__main__":
    main()
