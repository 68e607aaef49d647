/*
 * Tests the shared set of page templates: page_templates() hands out the one set, add() parses a
 * text into a set, and render() fills it from a map of names to text. The first test renders each
 * page alone and then from many threads and compares the two; the others check that the set is
 * shared and which tags add() turns down.
 */
#include "main/application.h"
#include "main/page_templates.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kvm {
namespace {

// Each value carries the number, so the pages of two contexts differ, and a render that mixed in
// another thread's data would not match its own baseline.
std::map<std::string, std::string> context_of(int i) {
    const std::string n = std::to_string(i);
    return {{"name", "user" + n},
            {"info", "{\"power\":\"" + n + "\"}"},
            {"gpiochips", "{\"" + n + "\":{}}"},
            {"nets", "{\"eth" + n + "\":{\"ip\":\"10.0.0." + n + "\"}}"}};
}

// Every worker renders the one template set at once: each render gives what
// it gives alone. (Run under the thread sanitizer too.)
TEST(PageTemplates, OneSetRendersTheSameFromManyThreadsAtOnce) {
    std::string error;
    const auto templates = page_templates(error);
    ASSERT_TRUE(templates) << error;
    constexpr int threads = 8;
    constexpr int rounds = 20;
    std::vector<std::string> alone(threads);
    for (int i = 0; i < threads; ++i) {
        auto page = templates->render("index", context_of(i), error);
        ASSERT_TRUE(page) << error;
        ASSERT_NE(page->find("10.0.0." + std::to_string(i)), std::string::npos);
        alone[static_cast<std::size_t>(i)] = std::move(*page);
    }
    // One element for each thread, written by that thread alone, so counting needs no lock; the
    // main thread reads them after join().
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i) {
        running.emplace_back([&, i] {
            for (int r = 0; r < rounds; ++r) {
                std::string err;
                const auto page = templates->render("index", context_of(i), err);
                if (!page || *page != alone[static_cast<std::size_t>(i)]) ++mismatches[static_cast<std::size_t>(i)];
            }
        });
    }
    for (auto& t : running) t.join();
    for (int i = 0; i < threads; ++i) EXPECT_EQ(mismatches[static_cast<std::size_t>(i)], 0) << "thread " << i;
}

// The page is parsed once for the process: every application holds the same.
TEST(PageTemplates, EveryApplicationSharesTheOneSet) {
    std::string error;
    const auto first = page_templates(error);
    ASSERT_TRUE(first) << error;
    const auto again = page_templates(error);
    EXPECT_EQ(first.get(), again.get());
}

// Partials would be rendered through the engine's own state: refused.
TEST(PageTemplates, PartialsAndDelimiterChangesAreRefused) {
    for (const char* text : {"a {{>part}} b", "{{=<% %>=}} <%name%>"}) {
        PageTemplates set;
        std::string error;
        EXPECT_FALSE(set.add("t", text, error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    PageTemplates set;
    std::string error;
    // Values go in as they stand with double and triple braces alike, so the ampersand and the
    // less-than sign stay. The section s has no entry in the map, so its x is left out.
    ASSERT_TRUE(set.add("t", "<{{name}}>{{{raw}}}{{#s}}x{{/s}}", error)) << error;
    EXPECT_EQ(set.render("t", {{"name", "a&\"<b>"}, {"raw", "r"}}, error), "<a&\"<b>>r");
}

}  // namespace
}  // namespace kvm
