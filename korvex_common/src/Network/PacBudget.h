#pragma once
// What one run of a proxy auto-config (PAC) script may spend: a script is outside input,
// and its host look-ups block on DNS.

struct PacBudget
{
    static constexpr int DefaultTimeMs = 1000;
    // Look-ups of names (address literals cost none); real scripts make a handful.
    static constexpr int DefaultMaxLookups = 32;

    int timeMs = DefaultTimeMs;
    int maxLookups = DefaultMaxLookups;
};
