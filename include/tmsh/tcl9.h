// Tcl 9 names on top of Tcl 8.6.
//
// The code is written against Tcl 9's interface; this header supplies the
// few names Tcl 8.6 lacks so the same sources build against either.
#pragma once

#include <tcl.h>

#if TCL_MAJOR_VERSION < 9

#include <cstdio>

typedef int Tcl_Size;
typedef Tcl_PackageInitProc Tcl_LibraryInitProc;
typedef Tcl_ObjCmdProc Tcl_ObjCmdProc2;

#define Tcl_StaticLibrary Tcl_StaticPackage

inline Tcl_Command Tcl_CreateObjCommand2(Tcl_Interp *interp, const char *name,
                                         Tcl_ObjCmdProc2 *proc, ClientData clientData,
                                         Tcl_CmdDeleteProc *deleteProc) {
    return Tcl_CreateObjCommand(interp, name, proc, clientData, deleteProc);
}

// Tcl 9's Tcl_GetBytesFromObj: the bytes of a value that is a byte sequence,
// or NULL with Tcl 9's message when some character lies above U+00FF (Tcl 8.6's
// byte-array conversion would keep only the low byte of such a character).
// A byte array that also has a text is checked by that text: Tcl 8.6 makes
// one from any text (binary scan, a binary channel) and keeps the text, so
// its bytes may have lost the high bytes of characters the text still holds.
inline unsigned char *Tcl_GetBytesFromObj(Tcl_Interp *interp, Tcl_Obj *objPtr,
                                          Tcl_Size *lengthPtr) {
    static const Tcl_ObjType *byteArrayType = Tcl_GetObjType("bytearray");
    if (objPtr->typePtr != byteArrayType || objPtr->bytes != nullptr) {
        int length;
        const char *p = Tcl_GetStringFromObj(objPtr, &length);
        const char *end = p + length;
        // Characters up to U+00FF take lead bytes below 0xC4; most texts
        // have none above and are not decoded.
        bool wide = false;
        for (const char *q = p; q < end; q++) wide |= static_cast<unsigned char>(*q) >= 0xC4;
        if (!wide) p = end;
        for (int index = 0; p < end; index++) {
            Tcl_UniChar ch = 0;
            const char *next = p + Tcl_UtfToUniChar(p, &ch);
            // A surrogate pair is a character above U+FFFF, far above a byte.
            if (ch > 0xFF) {
                if (interp != nullptr) {
                    char buf[96];
                    std::snprintf(buf, sizeof buf,
                                  "expected byte sequence but character %d was '%.*s' (U+%06X)",
                                  index, static_cast<int>(next - p), p, static_cast<unsigned>(ch));
                    Tcl_SetObjResult(interp, Tcl_NewStringObj(buf, -1));
                    Tcl_SetErrorCode(interp, "TCL", "VALUE", "BYTES", nullptr);
                }
                return nullptr;
            }
            p = next;
        }
    }
    return Tcl_GetByteArrayFromObj(objPtr, lengthPtr);
}

#endif
