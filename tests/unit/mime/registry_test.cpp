// The media-type registry under concurrent use: every interpreter, on any
// thread, adds to and reads one process-wide registry.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "registry.h"

namespace tmsh::mime {
namespace {

TEST(MimeRegistry, ConcurrentAddsAndLookupsStayConsistent) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    std::vector<std::thread> threads;
    std::vector<std::string> failures(kThreads);
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t, &failures] {
            std::string error;
            for (int i = 0; i < kRounds; i++) {
                // Each thread owns its extensions and moves a shared one back and forth.
                std::string own = ".conc" + std::to_string(t) + "-" + std::to_string(i);
                std::string type = "application/x-thread" + std::to_string(t);
                if (!AddExtensionType(own, type, error)) failures[t] = error;
                if (TypeByExtension(own) != type) failures[t] = "lost " + own;
                AddExtensionType(".conc-shared", (i + t) % 2 ? "image/x-odd" : "image/x-even", error);
                std::vector<std::string> extensions;
                ExtensionsByType(type, extensions, error);
                if (!std::is_sorted(extensions.begin(), extensions.end())) failures[t] = "unsorted list";
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    for (const std::string &failure : failures) EXPECT_EQ(failure, "");

    // The shared extension is listed under exactly the type it answers.
    std::string error;
    std::vector<std::string> odd, even;
    ASSERT_TRUE(ExtensionsByType("image/x-odd", odd, error));
    ASSERT_TRUE(ExtensionsByType("image/x-even", even, error));
    bool underOdd = std::count(odd.begin(), odd.end(), ".conc-shared") == 1;
    bool underEven = std::count(even.begin(), even.end(), ".conc-shared") == 1;
    EXPECT_NE(underOdd, underEven);
    EXPECT_EQ(TypeByExtension(".conc-shared"), underOdd ? "image/x-odd" : "image/x-even");
    for (int t = 0; t < kThreads; t++) {
        std::vector<std::string> extensions;
        ASSERT_TRUE(ExtensionsByType("application/x-thread" + std::to_string(t), extensions, error));
        EXPECT_EQ(extensions.size(), static_cast<size_t>(kRounds));
    }
}

}  // namespace
}  // namespace tmsh::mime
