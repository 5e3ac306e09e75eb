// Shared libraries carried inside the executable and loaded from memory.
//
// Debian ships tclvfs, tDOM, tls, Tk and tkdnd only as shared objects. The
// build copies them (with the uncommon libraries they need) into the
// executable, so it runs where none of the Tcl packages is installed; each is
// loaded the first time it is asked for, from a sealed memory file, or where
// the kernel refuses that, from a private temporary file removed at once.
#pragma once

#include <string>

namespace tmsh::kit {

struct CarriedLibrary {
    // The file name; for a library with a soname, the soname.
    const char *name;
    // Whether other libraries can need it by that name.
    bool soname;
    const unsigned char *image;
    const unsigned char *imageEnd;
    // Indices of the carried libraries it needs, all before its own; ends at -1.
    const int *needs;
};

// The generated table (cmake/CarryLibraries.cmake).
extern const CarriedLibrary kCarriedLibraries[];
extern const int kCarriedLibraryCount;

// Opens the carried library of that name, and first the carried libraries it
// needs, once per process; later calls return the same handle. A library of
// the same soname already in the process serves instead of the carried copy.
// On failure returns nullptr and sets error to the reason.
void *OpenCarriedLibrary(const char *name, std::string &error);

}  // namespace tmsh::kit
