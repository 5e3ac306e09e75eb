# System libraries the executable links. Everything comes from Debian 12's
# packages; the README's commands install them.

find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
# OpenSSL is linked statically: mapping and relocating the shared libcrypto
# costs close to a millisecond at every start, most of a script's start-up.
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

set(TMSH_TCL_LIBDIR /usr/lib/x86_64-linux-gnu)
set(TMSH_TCLTK_LIBDIR /usr/lib/tcltk/x86_64-linux-gnu)

find_path(TCL_INCLUDE_DIR tcl.h PATHS /usr/include/tcl8.6 NO_DEFAULT_PATH REQUIRED)
find_library(TCL_LIB tcl8.6 PATHS ${TMSH_TCL_LIBDIR} REQUIRED)
find_library(TK_LIB tk8.6 PATHS ${TMSH_TCL_LIBDIR} REQUIRED)

# Every target that includes tcl.h must see TCL_THREADS=1, or Tcl's mutex and
# condition macros compile to nothing and cross-thread waits never wake.
add_library(tmsh_tcl INTERFACE)
target_include_directories(tmsh_tcl INTERFACE ${TCL_INCLUDE_DIR} ${CMAKE_SOURCE_DIR}/include)
target_compile_definitions(tmsh_tcl INTERFACE TCL_THREADS=1)
target_link_libraries(tmsh_tcl INTERFACE ${TCL_LIB} Threads::Threads)

# Linked Tcl extensions. Debian ships them as shared objects, registered as
# static packages by their prefixes. Imported by full path: several have no
# soname, and the executable records the path it was linked with.
function(tmsh_linked_extension target path)
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: install the extension's Debian package")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${path})
endfunction()
tmsh_linked_extension(ext_vfs ${TMSH_TCLTK_LIBDIR}/vfs1.4.2/libvfs1.4.2.so)

# Opened on first load (see startup/deferred_packages.h); the build checks
# that they are installed.
set(TMSH_DEFERRED_LIBRARIES
  TMSH_TK_LIBRARY="${TK_LIB}"
  TMSH_TCLX_LIBRARY="/usr/lib/libtclx8.4.so.0"
  TMSH_TDOM_LIBRARY="${TMSH_TCLTK_LIBDIR}/tdom0.9.3/libtdom0.9.3.so"
  TMSH_TKDND_LIBRARY="/usr/lib/tkdnd2.6/libtkdnd2.6.so"
  TMSH_TLS_LIBRARY="${TMSH_TCLTK_LIBDIR}/tcltls1.7.22/tcltls.so")
foreach(definition ${TMSH_DEFERRED_LIBRARIES})
  string(REGEX REPLACE "^[A-Z_]+=\"(.*)\"$" "\\1" path ${definition})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "${path} is missing: install the extension's Debian package")
  endif()
endforeach()

# Script libraries staged into the store from the installed packages.
set(TMSH_TCL_SCRIPTS /usr/share/tcltk/tcl8.6)
set(TMSH_TK_SCRIPTS /usr/share/tcltk/tk8.6)
set(TMSH_VFS_SCRIPTS ${TMSH_TCLTK_LIBDIR}/vfs1.4.2)
set(TMSH_TCLX_SCRIPTS /usr/lib/tclx8.4)
set(TMSH_TDOM_SCRIPTS ${TMSH_TCLTK_LIBDIR}/tdom0.9.3)
set(TMSH_TKDND_SCRIPTS /usr/lib/tkdnd2.6)
