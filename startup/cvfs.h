// The compiled-in file store: its entry records and the generated lookups.
//
// The table, the lookup and the children lister are generated from a
// directory tree by cvfsgen. Only the store data commands change entries,
// decoding a file in place on its first read.
#pragma once

#include <atomic>
#include <cstdint>

enum : uint32_t {
    CVFS_PLAIN = 1,       // data is unscrambled and may be served
    CVFS_DIRECTORY = 2,   // the entry is a directory
    CVFS_SCRAMBLED = 4,   // data must pass the unscrambler first
    CVFS_COMPRESSED = 8,  // data (after unscrambling) must be inflated
};

struct CvfsEntry {
    const char *name;             // path from the store root; the root is ""
    int64_t inode;                // the entry's index in Cvfs_Table
    int64_t storedLength;         // bytes at data; 0 for a directory
    int64_t size;                 // plain length; 0 for a directory
    std::atomic<uint32_t> flags;  // tested without a lock by lookups
    const unsigned char *data;    // stored bytes; NULL for a directory
    int32_t owned;                // 1 when data is a Tcl_Alloc buffer of this entry
};

// Entry 0 is all zero and means "no such entry"; entry 1 is the root.
extern CvfsEntry Cvfs_Table[];
extern const int64_t Cvfs_TableSize;

// The index of the entry whose hash matches path, or 0. For a hash held by a
// single entry the name is not compared: callers must compare it themselves.
int64_t Cvfs_Lookup(const char *path);

// Member indices of the directory at path, in ascending order. With a NULL
// array returns the member count; otherwise writes at most capacity indices
// and returns how many it wrote. 0 for anything that is not a directory.
int64_t Cvfs_Children(const char *path, int64_t *out, int64_t capacity);

// The entry at path, or NULL: Cvfs_Lookup plus the name comparison.
CvfsEntry *Cvfs_Find(const char *path);
