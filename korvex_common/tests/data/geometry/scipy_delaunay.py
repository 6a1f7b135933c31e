#!/usr/bin/python3
# Reads "x y" lines (lattice coordinates) and prints the Delaunay triangles of
# scipy.spatial as sorted vertex triples, one a line, then "hull <vertex count>".
import sys

import numpy
from scipy.spatial import ConvexHull, Delaunay

points = numpy.loadtxt(sys.argv[1], ndmin=2)
triangles = Delaunay(points).simplices
for triple in sorted(tuple(sorted(int(v) for v in t)) for t in triangles):
    print("%d %d %d" % triple)
print("hull %d" % len(ConvexHull(points).vertices))
