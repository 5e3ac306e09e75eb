// Loads the shared libraries carried in the executable from memory.
#include "carried_libraries.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3 on: the file may be mapped executable.
#endif

namespace tmsh::kit {
namespace {

constexpr int kOpenMode = RTLD_NOW | RTLD_GLOBAL;

std::mutex openMutex;

// The handle of each row of kCarriedLibraries once opened; under openMutex.
std::vector<void *> &Handles() {
    static auto *handles = new std::vector<void *>(static_cast<size_t>(kCarriedLibraryCount));
    return *handles;
}

size_t ImageSize(const CarriedLibrary &library) {
    return static_cast<size_t>(library.imageEnd - library.image);
}

bool WriteAll(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// The loader opens the file by its /proc path and maps it executable: /proc
// may not be mounted, and a noexec policy may refuse the mapping.
bool LoaderCanMap(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    void *page = mmap(nullptr, 1, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0);
    close(fd);
    if (page == MAP_FAILED) return false;
    munmap(page, 1);
    return true;
}

// A sealed memory file holding the image, and its path; -1 where the kernel
// offers none the loader can map.
int MemoryFileOf(const CarriedLibrary &library, std::string &path) {
    const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    int fd = memfd_create(library.name, flags | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = memfd_create(library.name, flags);  // before Linux 6.3
    if (fd < 0) return -1;
    path = "/proc/self/fd/" + std::to_string(fd);
    if (!WriteAll(fd, library.image, ImageSize(library)) ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        !LoaderCanMap(path)) {
        close(fd);
        return -1;
    }
    return fd;
}

void *OpenFromTemporaryFile(const CarriedLibrary &library, std::string &error) {
    const char *tmpdir = std::getenv("TMPDIR");
    std::string directory = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    std::string path = directory + "/tmsh-" + library.name + "-XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) {
        error = "cannot create a temporary file in " + directory + ": " + std::strerror(errno);
        return nullptr;
    }
    bool written = WriteAll(fd, library.image, ImageSize(library));
    if (!written) error = "cannot write " + path + ": " + std::strerror(errno);
    close(fd);
    void *handle = written ? dlopen(path.c_str(), kOpenMode) : nullptr;
    if (written && handle == nullptr) error = dlerror();
    // Mapped or failed, the file is not needed any more.
    unlink(path.c_str());
    return handle;
}

void *OpenImage(const CarriedLibrary &library, std::string &error) {
    std::string path;
    int fd = MemoryFileOf(library, path);
    if (fd < 0) return OpenFromTemporaryFile(library, error);
    void *handle = dlopen(path.c_str(), kOpenMode);
    if (handle == nullptr) {
        error = dlerror();
        close(fd);
    }
    // An opened library keeps its descriptor: the loader knows the library by
    // this path and would hand it back for another file given the same number.
    return handle;
}

void *Open(int index, std::string &error) {
    std::vector<void *> &handles = Handles();
    auto slot = static_cast<size_t>(index);
    if (handles[slot] != nullptr) return handles[slot];
    const CarriedLibrary &library = kCarriedLibraries[index];
    for (const int *need = library.needs; *need >= 0; need++) {
        if (Open(*need, error) == nullptr) return nullptr;
    }
    void *handle = nullptr;
    // A library that others need by name may be in the process already (one
    // of the system's libraries needs it too): that copy serves.
    if (library.soname) handle = dlopen(library.name, kOpenMode | RTLD_NOLOAD);
    if (handle == nullptr) handle = OpenImage(library, error);
    handles[slot] = handle;
    return handle;
}

}  // namespace

void *OpenCarriedLibrary(const char *name, std::string &error) {
    std::lock_guard<std::mutex> lock(openMutex);
    for (int index = 0; index < kCarriedLibraryCount; index++) {
        if (std::strcmp(kCarriedLibraries[index].name, name) == 0) return Open(index, error);
    }
    error = std::string(name) + " is not carried in this executable";
    return nullptr;
}

}  // namespace tmsh::kit
