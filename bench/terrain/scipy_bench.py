#!/usr/bin/python3
# scipy.spatial.Delaunay on the lattice coordinates of a file ("x y" lines):
#   scipy_bench.py <file> <runs>
# prints the median seconds of the runs (triangulation only) and the triangle count.
import statistics
import sys
import time

import numpy
from scipy.spatial import Delaunay

points = numpy.loadtxt(sys.argv[1], ndmin=2)
seconds = []
for _ in range(int(sys.argv[2])):
    start = time.perf_counter()
    triangles = Delaunay(points).simplices
    seconds.append(time.perf_counter() - start)
print("%.6f %d" % (statistics.median(seconds), len(triangles)))
