#!/usr/bin/python3
# Counts the Delaunay violations of a triangulation: triangles whose circumcircle holds
# another point strictly inside. Points are "x y" lines of whole lattice coordinates,
# triangles "a b c" lines of point indices; candidates come from scipy's k-d tree, the
# in-circle test is exact (Python integers).
#   delaunay_violations.py <points> <triangles>
# prints "<violations> <triangles> <zero-area triangles>".
import sys

import numpy
from scipy.spatial import cKDTree

points = numpy.loadtxt(sys.argv[1], ndmin=2, dtype=numpy.int64)
triangles = numpy.loadtxt(sys.argv[2], ndmin=2, dtype=numpy.int64)
exact = [(int(x), int(y)) for x, y in points]
tree = cKDTree(points.astype(float))


def orient(a, b, c):
    return (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])


def in_circle(a, b, c, d):
    rows = [(p[0] - d[0], p[1] - d[1]) for p in (a, b, c)]
    lifted = [x * x + y * y for x, y in rows]
    (ax, ay), (bx, by), (cx, cy) = rows
    return (ax * (by * lifted[2] - lifted[1] * cy) - ay * (bx * lifted[2] - lifted[1] * cx)
            + lifted[0] * (bx * cy - by * cx))


corners = points[triangles].astype(float)
ax, ay = corners[:, 0, 0], corners[:, 0, 1]
bx, by = corners[:, 1, 0] - ax, corners[:, 1, 1] - ay
cx, cy = corners[:, 2, 0] - ax, corners[:, 2, 1] - ay
d = 2 * (bx * cy - by * cx)
d[d == 0] = 1
ux = (cy * (bx * bx + by * by) - by * (cx * cx + cy * cy)) / d
uy = (bx * (cx * cx + cy * cy) - cx * (bx * bx + by * by)) / d
radius = numpy.sqrt(ux * ux + uy * uy) * (1 + 1e-9) + 2
centres = numpy.column_stack((ux + ax, uy + ay))

violations = 0
flat = 0
for t, near in zip(triangles, tree.query_ball_point(centres, radius)):
    a, b, c = (exact[int(i)] for i in t)
    area = orient(a, b, c)
    if area == 0:
        flat += 1
        continue
    for i in near:
        if i in t:
            continue
        side = in_circle(a, b, c, exact[i])
        if (side > 0 if area > 0 else side < 0):
            violations += 1
            break
print(violations, len(triangles), flat)
