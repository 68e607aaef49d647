// Throughput of the generator's XML reading and writing on the documents it
// writes on every POST /devdesc, against expat parsing the same bytes with no
// handlers at all (the floor any expat-based reader stands on).
// Target: reader + writer at 50 % or more of expat's parse-only throughput.
//
// Usage: xml_bench [seconds per measurement, default 1]
#include "devdesc/edition_catalogue.h"
#include "devdesc/stored_documents.h"
#include "devdesc/xml_document.h"

#include <expat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

/// Runs `step` repeatedly for about `seconds` and returns the bytes per second.
template <class Step>
double throughput(std::size_t bytes, double seconds, Step step) {
    for (int i = 0; i < 3; ++i) step();  // warm caches and the allocator
    std::size_t rounds = 0;
    const auto start = Clock::now();
    std::chrono::duration<double> elapsed{};
    do {
        for (int i = 0; i < 8; ++i) step();
        rounds += 8;
        elapsed = Clock::now() - start;
    } while (elapsed.count() < seconds);
    return static_cast<double>(bytes) * static_cast<double>(rounds) / elapsed.count();
}

bool expat_parse_only(std::string_view text) {
    XML_Parser p = XML_ParserCreate(nullptr);
    const bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
    struct Doc {
        const char* name;
        std::string_view text;
    };
    const std::vector<Doc> docs = {
        {"edition 255", *kvm::edition_devdesc(255)},
        {"GPIO device description", kvm::gpio_devdesc_document()},
        {"EtherCAT slave information", kvm::ethercat_slave_document()},
    };

    std::string out;
    double expat_time = 0, ours_time = 0;
    std::size_t total = 0;
    std::printf("%-28s %9s %14s %14s %7s\n", "document", "bytes", "expat MB/s", "read+write MB/s", "ratio");
    for (const Doc& d : docs) {
        if (!expat_parse_only(d.text) || !kvm::XmlDocument::read(d.text)) {
            std::fprintf(stderr, "%s does not read\n", d.name);
            return 1;
        }
        const double expat = throughput(d.text.size(), seconds, [&] { expat_parse_only(d.text); });
        const double ours = throughput(d.text.size(), seconds, [&] {
            auto doc = kvm::XmlDocument::read(d.text);
            out.clear();
            doc->write(out);
        });
        std::printf("%-28s %9zu %14.1f %14.1f %6.0f%%\n", d.name, d.text.size(), expat / 1e6, ours / 1e6,
                    100.0 * ours / expat);
        total += d.text.size();
        expat_time += static_cast<double>(d.text.size()) / expat;
        ours_time += static_cast<double>(d.text.size()) / ours;
    }
    const double expat_all = static_cast<double>(total) / expat_time;
    const double ours_all = static_cast<double>(total) / ours_time;
    std::printf("%-28s %9zu %14.1f %14.1f %6.0f%%  (target >= 50%%)\n", "all three, one request", total,
                expat_all / 1e6, ours_all / 1e6, 100.0 * ours_all / expat_all);
    std::printf("one request's three documents: %.2f ms read+write, %.2f ms expat parse-only\n", ours_time * 1e3,
                expat_time * 1e3);
    return 0;
}
