# Writes OUT, a header defining VAR as the text of the first of FILES.
# @NAME@ in that text is replaced by the CMake variable NAME; each further
# file is available as the variable named by its stem in upper case
# (cvfs_driver.tcl as @CVFS_DRIVER@).
string(REPLACE "|" ";" FILES "${FILES}")
list(GET FILES 0 template)
list(SUBLIST FILES 1 -1 parts)
foreach(f ${parts})
  get_filename_component(stem ${f} NAME_WE)
  string(TOUPPER ${stem} stem)
  file(READ ${f} ${stem})
endforeach()
file(READ ${template} text)
string(CONFIGURE "${text}" text @ONLY)
string(FIND "${text}" ")tmsh_embed\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "embedded text contains the raw-string delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from ${FILES}; do not edit.\n#pragma once\ninline constexpr char ${VAR}[] = R\"tmsh_embed(${text})tmsh_embed\";\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
