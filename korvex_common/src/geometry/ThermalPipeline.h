#pragma once
// The stages of the thermal computation: checks that the shapes form one orthogonal
// system sharing one rotation, and the collision marks of the report.

#include "geometry/ConversionReport.h"
#include "geometry/GeometryConvertorContext.h"
#include "geometry/Shape3D.h"
#include "geometry/Shape3DP.h"

#include <vector>

// Every two face normals are parallel, opposite or at right angles (within the angle
// tolerance); otherwise false with the first failing angle (radians) in deviation.
bool CheckPerpendicularFaces(const Shape3D& shape, double* deviation);
// The direction angle, folded into [0, pi/2), of the first face normal not parallel to
// axis, measured about that axis; 0 when there is none.
double GetRotationAbout(const Shape3D& shape, int axis);
// The most frequent rotation (exact values; ties go to the smaller), 0 for none.
double FindDominantRotation(const std::vector<Shape3DPAux>& shapes);
// Distance of a and b on a circle of circumference period.
double AngularDistance(double a, double b, double period);
// Marks the report entries of every two shapes whose boxes overlap by more than the
// tolerance on all three axes.
void MarkCollisions(const std::vector<Shape3DPAux>& shapes, std::vector<ConversionReport>& report);
// The thermal attributes and the source index, not the geometry.
void CopyShapeAttributes(Shape3DPAux& target, const Shape3DPAux& source);
