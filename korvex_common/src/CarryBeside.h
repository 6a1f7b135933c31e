#pragma once
// The carry of the user's earlier data that goes on beside the host when it outlasts the
// start's share of time (UserDataFolder): one thread, stopped between two files and joined
// when the process ends (at exit) or the library is unloaded.

// Stops that carry between two files and waits for its thread, what arrived recorded: what
// the process's end does. A forked copy of a process that ends without the exit handlers
// (with _exit, as a forked copy must: what its parent registered is not its own) ends so the
// carry it started itself; its parent's is left alone. Nothing when no carry runs.
void EndCarryBeside();
