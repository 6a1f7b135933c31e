// The timing both managed benchmarks share: a warm-up of a tenth of the calls, then the
// best of five rounds.
using System;
using System.Diagnostics;

static class BenchTiming
{
    // Prints the best round in ns per call, the name padded to nameWidth, and returns it.
    public static double Time(string name, int nameWidth, int calls, Action<int> body)
    {
        body(calls / 10);
        double best = double.MaxValue;
        for (int round = 0; round < 5; ++round)
        {
            var watch = Stopwatch.StartNew();
            body(calls);
            best = Math.Min(best, watch.Elapsed.TotalMilliseconds * 1e6 / calls);
        }
        Console.WriteLine("{0} {1,8:F1} ns/call", name.PadRight(nameWidth), best);
        return best;
    }
}
