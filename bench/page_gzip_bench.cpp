// What compressing a page costs at zlib levels 1, 6 (the level answers use)
// and 9: bytes on the wire and CPU time per page, through the service's own
// gzip_compress. The page is a file, e.g. GET / as the service sent it
// (bench/rest_bench.sh saves one from the simulated controller).
//
//   build-release/bench/page_gzip_bench PAGE [ROUNDS]
#include "http/content_coding.h"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PAGE [ROUNDS]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string page{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in && !in.eof()) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
    std::printf("%-6s %10s %16s %16s\n", "level", "bytes", "CPU ms/page", "(median of)");
    std::printf("%-6s %10zu %16s %16s\n", "none", page.size(), "-", "-");
    for (const int level : {1, 6, 9}) {
        std::size_t bytes = 0;
        std::vector<double> times;
        for (int r = 0; r < rounds; ++r) {
            const double start = cpu_seconds();
            const auto out = kvm::gzip_compress(page, level);
            times.push_back(cpu_seconds() - start);
            if (!out) {
                std::fprintf(stderr, "zlib failed at level %d\n", level);
                return 1;
            }
            bytes = out->size();
        }
        std::nth_element(times.begin(), times.begin() + rounds / 2, times.end());
        std::printf("%-6d %10zu %16.3f %16d\n", level, bytes, times[static_cast<std::size_t>(rounds / 2)] * 1e3,
                    rounds);
    }
    return 0;
}
