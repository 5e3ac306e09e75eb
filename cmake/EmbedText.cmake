# tmsh_embed_text(OUT VAR TEMPLATE PARTS...): writes a header defining
# `inline constexpr char VAR[]` with the text of TEMPLATE (see EmbedTextRun).
function(tmsh_embed_text out var)
  string(REPLACE ";" "|" files "${ARGN}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DVAR=${var} "-DFILES=${files}"
            -DTK_VERSION=${TMSH_TK_VERSION}
            -P ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedTextRun.cmake
    VERBATIM)
endfunction()
