# Lays out the store's source tree in STAGE: the Tcl and Tk script libraries
# and the script parts of the linked extensions, from the installed Debian
# packages, with the project's own store/ tree laid over them.
#
# Debian's copies name system directories and shared objects; the few lines
# that do are rewritten so that the store's libraries are the only ones found
# and the linked packages load from the executable itself.

file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/lib)

function(stage_dir from to)
  file(COPY ${from}/ DESTINATION ${STAGE}/${to} FOLLOW_SYMLINK_CHAIN ${ARGN})
endfunction()

# Rewrites one literal text in a staged file; a text no longer found means
# the installed package changed and the rewrite needs looking at.
function(rewrite path old new)
  file(READ ${STAGE}/${path} text)
  string(FIND "${text}" "${old}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "StageStore: '${old}' not found in ${path}")
  endif()
  string(REPLACE "${old}" "${new}" text "${text}")
  file(WRITE ${STAGE}/${path} "${text}")
endfunction()

stage_dir(${TCL_SCRIPTS} lib/tcl8.6 PATTERN tclAppInit.c EXCLUDE PATTERN tcl8 EXCLUDE)
stage_dir(${TCL_SCRIPTS}/tcl8 lib/tcl8/8.6)
stage_dir(${TK_SCRIPTS} lib/tk8.6 PATTERN tkAppInit.c EXCLUDE)
stage_dir(${VFS_SCRIPTS} lib/vfs PATTERN *.so EXCLUDE)
stage_dir(${TCLX_SCRIPTS} lib/tclx8.4)
stage_dir(${TDOM_SCRIPTS} lib/tdom0.9.3 PATTERN *.so EXCLUDE)
stage_dir(${TKDND_SCRIPTS} lib/tkdnd2.6 PATTERN *.so EXCLUDE)

rewrite(lib/tcl8.6/init.tcl
  "set Dir [file join [file dirname [file dirname \\\n\t\t[info nameofexecutable]]] lib]\n\tif {$Dir ni $::auto_path} {\n\t    lappend ::auto_path $Dir\n\t}\n"
  "")
rewrite(lib/tcl8.6/tm.tcl "variable paths {/usr/share/tcltk/tcl8.6/tcl8}" "variable paths {}")
rewrite(lib/tcl8.6/tm.tcl
  "\n\t    [file join [file dirname [file dirname $exe]] lib] \\\n" "\n")
rewrite(lib/tcl8.6/tm.tcl
  "if {![interp issafe]} { ::tcl::tm::roots {/usr/lib/tcltk /usr/share/tcltk} }\n" "")
rewrite(lib/vfs/vfs.tcl "load [file join $::vfs::self libvfs1.4.2.so]" "load {} Vfs")

# tclvfs's script library is read when first needed (see store/boot.tcl):
# an autoload index names every command of vfsUtils.tcl and vfslib.tcl.
set(index "# Tcl autoload index file, version 2.0\n# Generated when the store is staged.\n")
foreach(script vfsUtils.tcl vfslib.tcl)
  file(STRINGS ${STAGE}/lib/vfs/${script} procs REGEX "^[ \t]*proc[ \t]+(::)?vfs::[A-Za-z_0-9]+")
  foreach(line ${procs})
    string(REGEX REPLACE "^[ \t]*proc[ \t]+(::)?vfs::([A-Za-z_0-9]+).*" "\\2" name "${line}")
    string(APPEND index "set auto_index(::vfs::${name}) ::tmsh::boot::loadVfsLibrary\n")
  endforeach()
endforeach()
file(WRITE ${STAGE}/lib/vfs/tclIndex "${index}")

stage_dir(${STORE_SOURCE} .)
