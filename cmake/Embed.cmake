# qv_embed_data(<target> <dir>): compiles every *.json and *.md file under <dir> into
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
  # base/embedded.cpp reaches the table through weak references, and a weak
  # reference pulls no member out of a static archive: the table's object goes
  # on the link line of every program that links the target instead.
  add_library(${target}_data OBJECT "${out}")
  target_include_directories(${target}_data PRIVATE "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC "$<TARGET_OBJECTS:${target}_data>")
endfunction()
