// A signer's output read as it arrives: lines of results (every one reported, the first
// 10,000 kept) and plain lines, in chunks as a pipe gives them. The time per line should stay
// flat as the count grows, and far below the time a signer takes to print one.

#include "Signing/OutputProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

namespace
{
class CountingListener : public ISignerProgressListener
{
public:
    void OnProgress(const SignerProgressEvent& event) override { heard += event.fileName.size(); }
    size_t heard = 0;
};

void ReadOutput(benchmark::State& state, const std::string& line)
{
    const auto count = static_cast<size_t>(state.range(0));
    std::string output;
    for (size_t i = 0; i < count; ++i)
        output += line;
    constexpr size_t Chunk = 64 * 1024;
    for (auto _ : state)
    {
        CountingListener listener;
        OutputProcessor processor(listener, SignerOutputLimits());
        for (size_t at = 0; at < output.size(); at += Chunk)
            processor.ProcessChunk(output.data() + at, std::min(Chunk, output.size() - at));
        processor.Finalize();
        benchmark::DoNotOptimize(listener.heard);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}

void ResultLines(benchmark::State& state)
{
    ReadOutput(state, "Signed and validated file at: /out/a.pdf\n");
}

void PlainLines(benchmark::State& state)
{
    ReadOutput(state, "Loading the certificate store of the signer, please wait\n");
}
} // namespace

BENCHMARK(ResultLines)->Arg(1000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);
BENCHMARK(PlainLines)->Arg(1000)->Arg(30000)->Arg(300000)->Unit(benchmark::kMillisecond);
