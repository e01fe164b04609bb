// Times deserialize_patch_index over an index text read from a file: the
// best of several runs, the file read and the records' release outside the
// timed part. bench/bench_json.py makes the text and sets the result against
// Python's json.loads on the same bytes.
//
// usage: bench_json INDEX_FILE [RUNS]
// prints: "entries N", "bytes B" and "best_seconds S", one per line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "io.hpp"
#include "tensor_patch/records.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INDEX_FILE [RUNS]\n", argv[0]);
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    if (runs < 1) runs = 1;
    auto text = quorvane::read_file_bytes(argv[1]);
    if (!text) {
        std::fprintf(stderr, "%s: %s\n", argv[1], text.error().text().c_str());
        return 1;
    }
    double best = 1e300;
    std::size_t entries = 0;
    for (int k = 0; k < runs; ++k) {
        auto t0 = std::chrono::steady_clock::now();
        auto index = quorvane::deserialize_patch_index(text->span());
        auto t1 = std::chrono::steady_clock::now();
        if (!index) {
            std::fprintf(stderr, "refused: %s\n", index.error().text().c_str());
            return 1;
        }
        entries = index->size();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    std::printf("entries %zu\nbytes %zu\nbest_seconds %.9f\n", entries, text->size(), best);
    return 0;
}
