// Generated member lists of the store's directories (see cvfsgen).
#pragma once

#include <cstdint>

// The member indices of the directory entry at index, ascending, with their
// count; NULL and a count of 0 for anything without members.
const int64_t *CvfsMembers(int64_t directory, int64_t *count);
