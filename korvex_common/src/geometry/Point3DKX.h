#pragma once
// A point (or a vector) of the host model, in the host's units.

struct Point3DKX
{
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};
