// Store files read for the first time from several threads at once.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kit.h"

namespace {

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
        }
        Tcl_DecrRefCount(command);
    }
    Tcl_DeleteInterp(interp);
    return bytes;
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

}  // namespace
