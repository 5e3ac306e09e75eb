// The store data commands: package vfs::cvfs::data::tcl.
//
// getMetadata, getData and getChildren serve the compiled-in store to the
// store driver. A file is unscrambled and inflated in place on its first
// read and served from that buffer for the rest of the process.
#include <zlib.h>

#include <climits>
#include <cstring>

#include "cvfs.h"
#include "cvfs_scramble.h"
#include "tmsh/tcl9.h"

// Registers three Tcl commands that look a path up in the compiled-in table and answer with its
// attributes, its bytes or its members' names. Reading bytes goes through one mutex, under which
// an entry is first unscrambled, then inflated, then sliced. Each decoding step swaps the entry's
// data pointer and updates its flags, so later reads skip the work already done. The attribute and
// member commands take no lock and leave the entries as they are.
extern "C" int Cvfs_data_tcl_Init(Tcl_Interp *interp);

namespace {

// A byte array holds at most INT_MAX bytes.
constexpr size_t kMaxInflatedLength = INT_MAX;

// Serialises the decode and slicing of files across interpreters and threads.
Tcl_Mutex Cvfs_DecodeMutex;

// Leaves the message as the interpreter's result and returns TCL_ERROR, so that a command can fail
// in a single return statement.
int Fail(Tcl_Interp *interp, const char *message) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

bool IsDirectory(const CvfsEntry *entry) {
    return (entry->flags.load() & CVFS_DIRECTORY) != 0;
}

// Answers with a flat list of ten name and value pairs. The hashKey argument is required by the
// count but not read.
int Cvfs_GetMetadataCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return Fail(interp, "wrong # args: should be \"getMetadata hashKey fileName\"");
    CvfsEntry *entry = Cvfs_Find(Tcl_GetString(objv[2]));
    if (entry == nullptr) return Fail(interp, "No such file or directory");

    bool directory = IsDirectory(entry);
    // A null array makes Cvfs_Children return the member count alone, so a directory with four
    // members reports an nlink of 4.
    int64_t nlink = directory ? Cvfs_Children(entry->name, nullptr, 0) : 1;
    Tcl_Obj *items[20] = {
        Tcl_NewStringObj("type", -1),  Tcl_NewStringObj(directory ? "directory" : "file", -1),
        Tcl_NewStringObj("mode", -1),  Tcl_NewWideIntObj(directory ? 040555 : 0444),
        Tcl_NewStringObj("nlink", -1), Tcl_NewWideIntObj(nlink),
        Tcl_NewStringObj("ino", -1),   Tcl_NewWideIntObj(entry->inode),
        Tcl_NewStringObj("size", -1),  Tcl_NewWideIntObj(entry->size),
        Tcl_NewStringObj("uid", -1),   Tcl_NewStringObj("0", -1),
        Tcl_NewStringObj("gid", -1),   Tcl_NewStringObj("0", -1),
        Tcl_NewStringObj("atime", -1), Tcl_NewStringObj("0", -1),
        Tcl_NewStringObj("mtime", -1), Tcl_NewStringObj("0", -1),
        Tcl_NewStringObj("ctime", -1), Tcl_NewStringObj("0", -1),
    };
    Tcl_SetObjResult(interp, Tcl_NewListObj(20, items));
    return TCL_OK;
}

// Replaces the entry's stored bytes by their unscrambled form, in a buffer
// the entry owns.
void Unscramble(CvfsEntry *entry) {
    // An empty file still gets a buffer of one byte, so the entry owns a real allocation.
    auto *plain = reinterpret_cast<unsigned char *>(Tcl_Alloc(
        static_cast<unsigned>(entry->storedLength > 0 ? entry->storedLength : 1)));
    for (int64_t i = 0; i < entry->storedLength; i++) {
        // The decoding depends on the byte's offset as well as its value, so offsets must count
        // from the start of the stored data.
        plain[i] = CvfsUnscrambleByte(entry->data[i], static_cast<size_t>(i));
    }
    // Data that is not owned was not allocated by Tcl_Alloc and must not be passed to Tcl_Free.
    if (entry->owned) Tcl_Free(reinterpret_cast<char *>(const_cast<unsigned char *>(entry->data)));
    entry->data = plain;
    entry->owned = 1;
    // CVFS_COMPRESSED is kept, which tells SliceLocked that the unscrambled bytes still need
    // inflating.
    entry->flags.store((entry->flags.load() & ~CVFS_SCRAMBLED) | CVFS_PLAIN);
}

// Inflates the unscrambled entry (zlib or gzip, told apart by the header)
// into a buffer of its plain size, growing it only should the file inflate
// to more. Given the whole output room at once, zlib finishes in one call
// and never sets up its 32 KiB window. On failure the entry stays
// compressed, so a later read tries again.
bool Inflate(CvfsEntry *entry) {
    z_stream stream{};
    if (inflateInit2(&stream, 15 + 32) != Z_OK) return false;
    stream.next_in = const_cast<Bytef *>(entry->data);
    stream.avail_in = static_cast<uInt>(entry->storedLength);
    size_t capacity = entry->size > 0 ? static_cast<size_t>(entry->size) : 1;
    char *buffer = Tcl_Alloc(static_cast<unsigned>(capacity));
    size_t length = 0;
    int rc = Z_OK;
    for (;;) {
        // Set again on each round, because Tcl_Realloc may have moved the buffer. The bytes
        // already written stay in front: with a capacity of 1000 and a file of 1500, the second
        // round writes from offset 1000 of 2000 and ends with a length of 1500.
        stream.next_out = reinterpret_cast<Bytef *>(buffer + length);
        stream.avail_out = static_cast<uInt>(capacity - length);
        rc = inflate(&stream, Z_FINISH);
        length = capacity - stream.avail_out;
        // Only a full buffer is worth growing: Z_BUF_ERROR with room left means the input ran out
        // early. The last test keeps the doubled capacity within INT_MAX.
        if (rc != Z_BUF_ERROR || stream.avail_out != 0 || capacity > kMaxInflatedLength / 2) break;
        capacity *= 2;
        buffer = Tcl_Realloc(buffer, static_cast<unsigned>(capacity));
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END) {
        Tcl_Free(buffer);
        return false;
    }
    // The old bytes were the stream's input, so they are released only once inflating has
    // succeeded.
    if (entry->owned) Tcl_Free(reinterpret_cast<char *>(const_cast<unsigned char *>(entry->data)));
    entry->data = reinterpret_cast<unsigned char *>(buffer);
    entry->owned = 1;
    // From here on storedLength is the plain length, which SliceLocked uses as the bound for its
    // ranges.
    entry->storedLength = static_cast<int64_t>(length);
    entry->flags.store(entry->flags.load() & ~CVFS_COMPRESSED);
    return true;
}

// Decodes the entry as far as needed and returns the bytes from start up to, but not including,
// end. The caller must hold Cvfs_DecodeMutex, since the data pointer and length may be replaced
// here. Unscrambling has to come first, as it sets CVFS_PLAIN and yields the bytes that Inflate
// reads.
int SliceLocked(Tcl_Interp *interp, CvfsEntry *entry, int64_t start, int64_t end) {
    if (entry->flags.load() & CVFS_SCRAMBLED) Unscramble(entry);
    if (!(entry->flags.load() & CVFS_PLAIN)) return Fail(interp, "Not a file");
    if ((entry->flags.load() & CVFS_COMPRESSED) && !Inflate(entry)) {
        return Fail(interp, "Could not decompress file");
    }

    int64_t length = entry->storedLength;
    // The unsigned comparison turns any negative end into a huge number, so it is clamped to the
    // length like one past the end. For a length of 10, start 4 and end 7 give three bytes, while
    // start 12 fails because end becomes 10.
    if (end == -1 || static_cast<uint64_t>(end) > static_cast<uint64_t>(length)) end = length;
    if (start < 0) start = 0;
    if (end < start) return Fail(interp, "Invalid arguments, start must be less than end");
    // Tcl copies the bytes into the new object, so the result does not depend on the entry's
    // buffer.
    Tcl_SetObjResult(interp, Tcl_NewByteArrayObj(entry->data + start, static_cast<int>(end - start)));
    return TCL_OK;
}

int Cvfs_GetDataCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 3 || objc > 5) {
        return Fail(interp, "wrong # args: should be \"getData hashKey fileName ?start? ?end?\"");
    }
    long start = 0;
    long end = -1;
    if (objc > 3 && Tcl_GetLongFromObj(interp, objv[3], &start) != TCL_OK) return TCL_ERROR;
    // The word "end" skips the number parsing and leaves the default of -1, which SliceLocked
    // reads as the whole length.
    if (objc > 4 && std::strcmp(Tcl_GetString(objv[4]), "end") != 0 &&
        Tcl_GetLongFromObj(interp, objv[4], &end) != TCL_OK) {
        return TCL_ERROR;
    }
    CvfsEntry *entry = Cvfs_Find(Tcl_GetString(objv[2]));
    if (entry == nullptr) return Fail(interp, "No such file or directory");

    // The arguments are parsed before locking, and SliceLocked returns its failures as a code, so
    // the unlock below is reached on errors too.
    Tcl_MutexLock(&Cvfs_DecodeMutex);
    int rc = SliceLocked(interp, entry, start, end);
    Tcl_MutexUnlock(&Cvfs_DecodeMutex);
    return rc;
}

int Cvfs_GetChildrenCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 3) return Fail(interp, "wrong # args: should be \"getChildren hashKey fileName\"");
    const char *path = Tcl_GetString(objv[2]);
    CvfsEntry *entry = Cvfs_Find(path);
    if (entry == nullptr) return Fail(interp, "No such file or directory");
    if (!IsDirectory(entry)) return Fail(interp, "Not a directory");

    int64_t count = Cvfs_Children(path, nullptr, 0);
    if (count == 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    Tcl_Obj *list = Tcl_NewObj();
    auto *indices = reinterpret_cast<int64_t *>(Tcl_Alloc(static_cast<unsigned>(count * sizeof(int64_t))));
    int64_t n = Cvfs_Children(path, indices, count);
    for (int64_t i = 0; i < n; i++) {
        const CvfsEntry &member = Cvfs_Table[indices[i]];
        // Index 0 stands for no entry, so it is never listed. The names appended are full paths
        // from the store root.
        if (indices[i] == 0 || member.name == nullptr) continue;
        Tcl_ListObjAppendElement(nullptr, list, Tcl_NewStringObj(member.name, -1));
    }
    Tcl_Free(reinterpret_cast<char *>(indices));
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

}  // namespace

extern "C" int Cvfs_data_tcl_Init(Tcl_Interp *interp) {
    if (Tcl_PkgRequireEx(interp, "Tcl", TCL_VERSION, 0, nullptr) == nullptr) return TCL_ERROR;
    static const struct {
        const char *name;
        Tcl_ObjCmdProc *proc;
    } commands[] = {
        {"::vfs::cvfs::data::tcl::getMetadata", Cvfs_GetMetadataCmd},
        {"::vfs::cvfs::data::tcl::getData", Cvfs_GetDataCmd},
        {"::vfs::cvfs::data::tcl::getChildren", Cvfs_GetChildrenCmd},
    };
    for (const auto &command : commands) {
        if (Tcl_CreateObjCommand(interp, command.name, command.proc, nullptr, nullptr) == nullptr) {
            return TCL_ERROR;
        }
    }
    // The package is provided last, so a command that could not be created leaves it unprovided.
    return Tcl_PkgProvideEx(interp, "vfs::cvfs::data::tcl", "1.0", nullptr);
}
