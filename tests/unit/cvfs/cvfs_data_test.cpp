// Store files decoded on their first read: from several threads at once,
// in either compressed format, and when their stored bytes are damaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "cvfs.h"
#include "cvfs_scramble.h"
#include "kit.h"

namespace {

// getData's bytes, or its error message after "error: ".
std::string ReadInFreshInterpreter(const char *path) {
    Tcl_Interp *interp = Tcl_CreateInterp();
    std::string bytes;
    if (Cvfs_data_tcl_Init(interp) == TCL_OK) {
        Tcl_Obj *words[] = {Tcl_NewStringObj("::vfs::cvfs::data::tcl::getData", -1),
                            Tcl_NewStringObj("tcl", -1), Tcl_NewStringObj(path, -1)};
        Tcl_Obj *command = Tcl_NewListObj(3, words);
        Tcl_IncrRefCount(command);
        if (Tcl_EvalObjEx(interp, command, 0) == TCL_OK) {
            Tcl_Size length = 0;
            unsigned char *data = Tcl_GetByteArrayFromObj(Tcl_GetObjResult(interp), &length);
            bytes.assign(reinterpret_cast<char *>(data), static_cast<size_t>(length));
        } else {
            bytes = std::string("error: ") + Tcl_GetStringResult(interp);
        }
        Tcl_DecrRefCount(command);
    }
    Tcl_DeleteInterp(interp);
    return bytes;
}

// Compressed with the given window bits (15 zlib, 31 gzip), cut to keep
// bytes when keep is not npos.
std::string Compress(const std::string &plain, int windowBits, size_t keep = std::string::npos) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, plain.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out.substr(0, keep);
}

// Puts stored bytes made from the given compressed ones in place of the
// entry's, as the generator would write them, with the given plain size.
void Store(CvfsEntry &entry, const std::string &compressed, int64_t size) {
    // Like the generator's constant data, the stored bytes outlive the entry.
    static std::deque<std::string> keep;
    std::string &stored = keep.emplace_back(compressed.size(), '\0');
    for (size_t i = 0; i < compressed.size(); i++) {
        stored[i] = static_cast<char>(CvfsScrambleByte(static_cast<uint8_t>(compressed[i]), i));
    }
    if (entry.owned) Tcl_Free(reinterpret_cast<char *>(const_cast<unsigned char *>(entry.data)));
    entry.data = reinterpret_cast<const unsigned char *>(stored.data());
    entry.owned = 0;
    entry.storedLength = static_cast<int64_t>(compressed.size());
    entry.size = size;
    entry.flags.store(CVFS_SCRAMBLED | CVFS_COMPRESSED);
}

TEST(CvfsData, ConcurrentFirstReadsAllSeeThePlainFile) {
    Tcl_FindExecutable(nullptr);
    // The fixture's bytes.bin holds the 256 byte values three times over.
    std::string expected;
    for (int round = 0; round < 3; round++) {
        for (int b = 0; b < 256; b++) expected.push_back(static_cast<char>(b));
    }

    std::vector<std::string> results(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); t++) {
        threads.emplace_back([&results, t] { results[t] = ReadInFreshInterpreter("lib/bytes.bin"); });
    }
    for (auto &thread : threads) thread.join();
    for (const std::string &result : results) EXPECT_EQ(result, expected);
}

TEST(CvfsData, FilesDecodeWhateverTheirCompressionAndRecordedSize) {
    Tcl_FindExecutable(nullptr);
    const std::string plain = std::string("line one\n") + std::string(5000, 'x') + "\n\xf0\x9f\x98\x80 end";
    struct Case {
        const char *name;
        int windowBits;
        int64_t recordedSize;
    } cases[] = {
        {"zlib", 15, static_cast<int64_t>(plain.size())},
        {"gzip", 31, static_cast<int64_t>(plain.size())},
        {"size recorded too small", 15, 1},
        {"size recorded as nothing", 15, 0},
    };
    CvfsEntry *entry = Cvfs_Find("lib/deep/a/b/leaf.txt");
    ASSERT_NE(entry, nullptr);
    for (const Case &c : cases) {
        Store(*entry, Compress(plain, c.windowBits), c.recordedSize);
        EXPECT_EQ(ReadInFreshInterpreter(entry->name), plain) << c.name;
        EXPECT_EQ(entry->flags.load(), uint32_t{CVFS_PLAIN}) << c.name;
        EXPECT_EQ(entry->storedLength, static_cast<int64_t>(plain.size())) << c.name;
    }
}

TEST(CvfsData, DamagedFileFailsAndStaysCompressedUntilReadAgain) {
    Tcl_FindExecutable(nullptr);
    const std::string plain(3000, 'y');
    const std::string whole = Compress(plain, 15);
    CvfsEntry *entry = Cvfs_Find("lib/empty.txt");
    ASSERT_NE(entry, nullptr);
    for (const std::string &damaged : {whole.substr(0, whole.size() / 2), std::string("not deflate")}) {
        Store(*entry, damaged, static_cast<int64_t>(plain.size()));
        EXPECT_EQ(ReadInFreshInterpreter(entry->name), "error: Could not decompress file");
        EXPECT_EQ(entry->flags.load(), uint32_t{CVFS_PLAIN | CVFS_COMPRESSED});
        EXPECT_EQ(entry->storedLength, static_cast<int64_t>(damaged.size()));
    }
    // The unscrambled bytes are kept; once they are whole, the read succeeds.
    auto *repaired = reinterpret_cast<unsigned char *>(Tcl_Alloc(static_cast<unsigned>(whole.size())));
    std::copy(whole.begin(), whole.end(), repaired);
    Tcl_Free(reinterpret_cast<char *>(const_cast<unsigned char *>(entry->data)));
    entry->data = repaired;
    entry->storedLength = static_cast<int64_t>(whole.size());
    EXPECT_EQ(ReadInFreshInterpreter(entry->name), plain);
    EXPECT_EQ(entry->flags.load(), uint32_t{CVFS_PLAIN});
}

}  // namespace
