# System libraries the executable links. Everything comes from Debian 12's
# packages; the README's commands install them.

find_package(Threads REQUIRED)
# zlib is linked statically: one shared library fewer to map and relocate at
# every start, and one fewer the executable needs from the system.
set(ZLIB_USE_STATIC_LIBS ON)
# A build directory configured before that keeps the shared library's path.
if(ZLIB_LIBRARY_RELEASE AND NOT ZLIB_LIBRARY_RELEASE MATCHES "\\.a$")
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
find_package(ZLIB REQUIRED)
# OpenSSL is not linked: the system's shared libraries are opened the first
# time the program calls into them (platform/openssl_loader). These give the
# headers, the libraries the forwarders are made from, and the build's own
# tools and tests a library to link.
# A build directory configured before that keeps the static libraries' paths.
foreach(variable OPENSSL_CRYPTO_LIBRARY OPENSSL_SSL_LIBRARY)
  if(${variable} MATCHES "\\.a$")
    unset(${variable} CACHE)
  endif()
endforeach()
find_package(OpenSSL 3 REQUIRED)

set(TMSH_TCL_LIBDIR /usr/lib/x86_64-linux-gnu)
set(TMSH_TCLTK_LIBDIR /usr/lib/tcltk/x86_64-linux-gnu)

find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH REQUIRED)
# Tcl and TclX come from Debian's static libraries (built with threads and
# position-independent code), so the executable needs no Tcl package.
find_library(TCL_STATIC_LIB NAMES libtcl8.6.a PATHS ${TMSH_TCL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
find_library(TCLX_STATIC_LIB NAMES libtclx8.4.a PATHS /usr/lib NO_DEFAULT_PATH REQUIRED)
set(TMSH_TCL_LINKED ${TCL_STATIC_LIB})
# Sanitizer builds keep Tcl a shared library: a module of its own, whose
# uninstrumented internals (mutexes created on first use, blocks its
# allocator hands between threads) ThreadSanitizer can leave out as a whole.
if(TMSH_SANITIZE)
  # TclX's static library calls through Tcl's stubs, which only the static
  # stub library carries.
  find_library(TCL_SHARED_LIB NAMES libtcl8.6.so PATHS ${TMSH_TCL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
  find_library(TCL_STUB_LIB NAMES libtclstub8.6.a PATHS ${TMSH_TCL_LIBDIR} NO_DEFAULT_PATH REQUIRED)
  set(TMSH_TCL_LINKED ${TCL_SHARED_LIB} ${TCL_STUB_LIB})
endif()

# Every target that includes tcl.h must see TCL_THREADS=1, or Tcl's mutex and
# condition macros compile to nothing and cross-thread waits never wake.
add_library(tmsh_tcl INTERFACE)
target_include_directories(tmsh_tcl INTERFACE ${TCL_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(tmsh_tcl INTERFACE TCL_THREADS=1)
target_link_libraries(tmsh_tcl INTERFACE ${TMSH_TCL_LINKED} ZLIB::ZLIB m ${CMAKE_DL_LIBS} Threads::Threads)

# Extensions Debian ships only as shared objects travel inside the executable
# and are loaded from memory on first use (startup/carried_libraries.h), with
# the libraries they need that a machine without Tcl is unlikely to have.
# All of them reach Tcl and Tk through the stubs tables, never by linking
# libtcl8.6.so, so the process holds one Tcl. A dependency outside this list
# must be on TMSH_SYSTEM_LIBRARIES (the README's list of what comes from the
# system); the build checks both. A library comes after the ones it needs.
set(TMSH_VFS_LIBRARY ${TMSH_TCLTK_LIBDIR}/vfs1.4.2/libvfs1.4.2.so)
set(TMSH_TDOM_LIBRARY ${TMSH_TCLTK_LIBDIR}/tdom0.9.3/libtdom0.9.3.so)
set(TMSH_TLS_LIBRARY ${TMSH_TCLTK_LIBDIR}/tcltls1.7.22/tcltls.so)
set(TMSH_TK_LIBRARY ${TMSH_TCL_LIBDIR}/libtk8.6.so)
set(TMSH_TKDND_LIBRARY /usr/lib/tkdnd2.6/libtkdnd2.6.so)
set(TMSH_CARRIED_LIBRARIES
  ${TMSH_VFS_LIBRARY}
  ${TMSH_TCL_LIBDIR}/libexpat.so.1 ${TMSH_TCL_LIBDIR}/libgumbo.so.1 ${TMSH_TDOM_LIBRARY}
  ${TMSH_TLS_LIBRARY}
  ${TMSH_TCL_LIBDIR}/libXft.so.2 ${TMSH_TCL_LIBDIR}/libXss.so.1 ${TMSH_TK_LIBRARY}
  ${TMSH_TKDND_LIBRARY})
set(TMSH_SYSTEM_LIBRARIES
  libc.so.6 libm.so.6 ld-linux-x86-64.so.2
  libssl.so.3 libcrypto.so.3
  libX11.so.6 libXext.so.6 libXrender.so.1 libfontconfig.so.1 libfreetype.so.6)
foreach(path ${TMSH_CARRIED_LIBRARIES})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: install its Debian package (scripts/install-deps.sh)")
  endif()
endforeach()

# Script libraries staged into the store from the installed packages.
set(TMSH_TCL_SCRIPTS /usr/share/tcltk/tcl8.6)
set(TMSH_TK_SCRIPTS /usr/share/tcltk/tk8.6)
set(TMSH_VFS_SCRIPTS ${TMSH_TCLTK_LIBDIR}/vfs1.4.2)
set(TMSH_TCLX_SCRIPTS /usr/lib/tclx8.4)
set(TMSH_TDOM_SCRIPTS ${TMSH_TCLTK_LIBDIR}/tdom0.9.3)
set(TMSH_TKDND_SCRIPTS /usr/lib/tkdnd2.6)
