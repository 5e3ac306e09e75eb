// The generated store against the tree it was generated from.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvfs.h"
#include "cvfs_scramble.h"

namespace fs = std::filesystem;

namespace {

// Checks the generated table against the fixture tree by reversing the scramble and the
// compression by hand, then checks hashing, path lookup and child listing over the same table.
// Decode works on a copy, so entries keep the scrambled and compressed flags that the table test
// expects. Lookup and listing deal in table indices, which the tests turn back into names through
// Cvfs_Table.
std::string ReadSource(const std::string &name) {
    std::ifstream in(fs::path(FIXTURE_TREE) / name, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Unscrambles and inflates a generated entry without touching it.
std::string Decode(const CvfsEntry &entry) {
    std::string compressed(static_cast<size_t>(entry.storedLength), '\0');
    for (size_t i = 0; i < compressed.size(); i++) {
        // The scramble depends on the byte's position, so i must count from the start of the
        // entry's stored bytes.
        compressed[i] = static_cast<char>(CvfsUnscrambleByte(entry.data[i], i));
    }
    std::string plain(static_cast<size_t>(entry.size), '\0');
    // Goes in as the buffer's capacity and comes back as the bytes produced. A recorded size that
    // is too small fails with Z_BUF_ERROR; one too large is trimmed by the resize below and shows
    // up in the caller's comparison of sizes.
    uLongf length = plain.size();
    int rc = uncompress(reinterpret_cast<Bytef *>(plain.data()), &length,
                        reinterpret_cast<const Bytef *>(compressed.data()), compressed.size());
    EXPECT_EQ(rc, Z_OK) << entry.name;
    plain.resize(length);
    return plain;
}

std::vector<std::string> ChildNames(const char *path) {
    // Room for 64 children; a larger directory would come back cut short, since Cvfs_Children
    // stops at the capacity it is given.
    int64_t indices[64];
    int64_t n = Cvfs_Children(path, indices, 64);
    std::vector<std::string> names;
    for (int64_t i = 0; i < n; i++) names.push_back(Cvfs_Table[indices[i]].name);
    return names;
}

TEST(CvfsScramble, SubstitutionIsAPermutationAndRoundTrips) {
    // 256 distinct values mean no two bytes share a substitute, without which unscrambling could
    // not be exact.
    std::set<uint8_t> seen(kCvfsSubstitution.begin(), kCvfsSubstitution.end());
    EXPECT_EQ(seen.size(), 256u);
    // Positions on both sides of a block boundary, one inside a far block, and one that does not
    // fit in 32 bits.
    for (size_t position : {size_t{0}, size_t{1}, kCvfsBlockLength - 1, kCvfsBlockLength,
                            kCvfsBlockLength * 300 + 7, size_t{1} << 33}) {
        for (int b = 0; b < 256; b++) {
            uint8_t plain = static_cast<uint8_t>(b);
            EXPECT_EQ(CvfsUnscrambleByte(CvfsScrambleByte(plain, position), position), plain);
        }
    }
}

TEST(CvfsHash, KnownValues) {
    EXPECT_EQ(CvfsHash(""), 0u);
    EXPECT_EQ(CvfsHash("a"), 97u);
    // Each further byte shifts the hash by four bits and is added: 97 * 16 + 98 = 1650.
    EXPECT_EQ(CvfsHash("ab"), 97u * 16 + 98);
    // The top nibble folds back in and the result stays below 2^28.
    EXPECT_LT(CvfsHash("a rather long path/with/many/components/and.a.file"), 1u << 28);
}

TEST(CvfsTable, LayoutIsPreOrderInByteOrder) {
    const char *expected[] = {
        "", "boot.tcl", "lib", "lib/bytes.bin", "lib/deep", "lib/deep/a", "lib/deep/a/b",
        "lib/deep/a/b/leaf.txt", "lib/empty.txt", "lib/msgs", "lib/msgs/en_au.msg",
        "lib/msgs/en_be.msg", "lib/void", "main.tcl",
    };
    // The extra slot is index 0, which holds no entry, so that Cvfs_Lookup can answer 0 for a path
    // it does not find. Fourteen names therefore make a table of fifteen.
    ASSERT_EQ(Cvfs_TableSize, static_cast<int64_t>(std::size(expected)) + 1);
    EXPECT_EQ(Cvfs_Table[0].name, nullptr);
    EXPECT_EQ(Cvfs_Table[0].flags.load(), 0u);
    for (size_t i = 0; i < std::size(expected); i++) {
        const CvfsEntry &entry = Cvfs_Table[i + 1];
        EXPECT_STREQ(entry.name, expected[i]);
        // An entry's inode is its own table index.
        EXPECT_EQ(entry.inode, static_cast<int64_t>(i + 1));
        EXPECT_EQ(entry.owned, 0);
    }
}

TEST(CvfsTable, FilesDecodeToTheirSource) {
    for (int64_t i = 1; i < Cvfs_TableSize; i++) {
        const CvfsEntry &entry = Cvfs_Table[i];
        if (entry.flags.load() & CVFS_DIRECTORY) {
            EXPECT_EQ(entry.data, nullptr);
            EXPECT_EQ(entry.storedLength, 0);
            continue;
        }
        // Decode undoes both steps unconditionally, so it gives the source only for an entry still
        // in this state.
        EXPECT_EQ(entry.flags.load(), uint32_t{CVFS_SCRAMBLED | CVFS_COMPRESSED});
        std::string source = ReadSource(entry.name);
        EXPECT_EQ(entry.size, static_cast<int64_t>(source.size())) << entry.name;
        EXPECT_EQ(Decode(entry), source) << entry.name;
    }
}

TEST(CvfsLookup, Paths) {
    struct Case {
        const char *path;
        const char *found;  // nullptr: not in the store
    } cases[] = {
        {"", ""},
        {"boot.tcl", "boot.tcl"},
        {"lib", "lib"},
        {"lib/deep/a/b/leaf.txt", "lib/deep/a/b/leaf.txt"},
        {"lib/", nullptr},
        {"/lib", nullptr},
        {"lib//deep", nullptr},
        {"LIB", nullptr},
        {"nothing", nullptr},
        {"lib/msgs/en_be.msg", "lib/msgs/en_be.msg"},
        {"lib/msgs/en_au.msg", "lib/msgs/en_au.msg"},
    };
    // Paths match byte for byte: case counts, and a leading, trailing or doubled slash is not
    // normalised away.
    for (const Case &c : cases) {
        CvfsEntry *entry = Cvfs_Find(c.path);
        if (c.found == nullptr) {
            EXPECT_EQ(entry, nullptr) << c.path;
        } else {
            ASSERT_NE(entry, nullptr) << c.path;
            EXPECT_STREQ(entry->name, c.found);
        }
    }
    EXPECT_EQ(Cvfs_Lookup(""), 1);
}

TEST(CvfsLookup, SharedHashesCompareNames) {
    // be and au give the same hash: 16*'b'+'e' == 16*'a'+'u' == 16*'c'+'U'.
    ASSERT_EQ(CvfsHash("lib/msgs/en_be.msg"), CvfsHash("lib/msgs/en_au.msg"));
    ASSERT_EQ(CvfsHash("lib/msgs/en_cU.msg"), CvfsHash("lib/msgs/en_au.msg"));
    // More than one entry has this hash, so the lookup compares names and finds none that match.
    EXPECT_EQ(Cvfs_Lookup("lib/msgs/en_cU.msg"), 0);
    EXPECT_NE(Cvfs_Lookup("lib/msgs/en_be.msg"), Cvfs_Lookup("lib/msgs/en_au.msg"));
}

TEST(CvfsLookup, HashHeldByOneEntryIsNotCompared) {
    // A name outside the store with the hash of "lib", which no other entry
    // shares: the lookup answers lib's index and Cvfs_Find rejects it.
    std::string other;
    // Tries printable three-character names in order. "lib" hashes to 29426, and the first other
    // name to reach it is "kxr": (107 * 16 + 120) * 16 + 114. The checks on other end the outer
    // loops once the break has left the inner one.
    for (int a = 33; a < 127 && other.empty(); a++) {
        for (int b = 33; b < 127 && other.empty(); b++) {
            for (int c = 33; c < 127; c++) {
                std::string candidate{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c)};
                if (candidate != "lib" && CvfsHash(candidate.c_str()) == CvfsHash("lib")) {
                    other = candidate;
                    break;
                }
            }
        }
    }
    ASSERT_FALSE(other.empty());
    // A nonzero index alone does not prove that the path exists; Cvfs_Find also checks the name.
    EXPECT_EQ(Cvfs_Lookup(other.c_str()), Cvfs_Lookup("lib"));
    EXPECT_EQ(Cvfs_Find(other.c_str()), nullptr);
}

TEST(CvfsChildren, ListsAndCounts) {
    EXPECT_EQ(ChildNames(""), (std::vector<std::string>{"boot.tcl", "lib", "main.tcl"}));
    EXPECT_EQ(ChildNames("lib"),
              (std::vector<std::string>{"lib/bytes.bin", "lib/deep", "lib/empty.txt", "lib/msgs",
                                        "lib/void"}));
    // With no output array the result is the full count of children.
    EXPECT_EQ(Cvfs_Children("lib", nullptr, 0), 5);
    EXPECT_EQ(Cvfs_Children("lib/void", nullptr, 0), 0);
    // A file, a missing path and an empty directory all give 0, so the count cannot tell them
    // apart.
    EXPECT_EQ(Cvfs_Children("boot.tcl", nullptr, 0), 0);
    EXPECT_EQ(Cvfs_Children("absent", nullptr, 0), 0);

    int64_t out[3] = {-1, -1, -1};
    // With an array the result is the number written, here 2 of the root's 3 children, and the
    // slot past the capacity keeps its -1.
    EXPECT_EQ(Cvfs_Children("", out, 2), 2);
    EXPECT_STREQ(Cvfs_Table[out[0]].name, "boot.tcl");
    EXPECT_STREQ(Cvfs_Table[out[1]].name, "lib");
    EXPECT_EQ(out[2], -1);

    // A negative capacity writes nothing.
    int64_t untouched[1] = {-1};
    EXPECT_EQ(Cvfs_Children("", untouched, -5), 0);
    EXPECT_EQ(untouched[0], -1);
}

}  // namespace
