// Store lookups shared by every reader of the generated table.
#include "cvfs.h"

#include <algorithm>
#include <cstring>

#include "cvfs_members.h"

// Resolves a path by hash and then by full name, and lists a directory's members through that same
// lookup, so a path that merely shares a hash finds nothing in either.
CvfsEntry *Cvfs_Find(const char *path) {
    int64_t index = Cvfs_Lookup(path);
    if (index == 0) return nullptr;
    CvfsEntry *entry = &Cvfs_Table[index];
    return std::strcmp(entry->name, path) == 0 ? entry : nullptr;
}

int64_t Cvfs_Children(const char *path, int64_t *out, int64_t capacity) {
    CvfsEntry *entry = Cvfs_Find(path);
    if (entry == nullptr || !(entry->flags.load() & CVFS_DIRECTORY)) return 0;
    int64_t count = 0;
    const int64_t *members = CvfsMembers(entry->inode, &count);
    if (out == nullptr) return count;
    if (capacity <= 0) return 0;
    // With five members and a capacity of 3, the first three are copied.
    int64_t n = std::min(count, capacity);
    std::copy(members, members + n, out);
    return n;
}
