# qv_embed_data(<target> <dir>): compiles every *.json file under <dir> into
# <target>, reachable at run time through qv::embedded_file("<relative path>").
function(qv_embed_data target dir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS RELATIVE "${dir}" "${dir}/*.json" "${dir}/*.md")
  list(SORT files)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded.cpp")
  set(abs_files "")
  foreach(f IN LISTS files)
    list(APPEND abs_files "${dir}/${f}")
  endforeach()
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DDIR=${dir} "-DFILES=${files}"
            -P "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    DEPENDS ${abs_files} "${PROJECT_SOURCE_DIR}/cmake/EmbedGenerate.cmake"
    COMMENT "Embedding data files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
