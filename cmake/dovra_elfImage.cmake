# dovra_elf_add_image(<name> OUTPUT <image> OBJECTS <object>...
#                     [LAYOUT <layout.json>] [BASE <address>]
#                     [MAP <map.json>] [TEXT_MAP <map.txt>] [HTML_MAP <map.html>]
#                     [DEFSYMS <name>=<value>...] [OPTIONS <link option>...])
#
# Adds a custom command that links OBJECTS into the flat image OUTPUT with
# `dovra-elf link`, and a target <name>, built by default, that asks for it.
# OUTPUT, OBJECTS and the maps are relative to the current binary directory
# (where dovra_elf_add_kernel puts its objects), LAYOUT to the current source
# directory. MAP is the JSON map, TEXT_MAP the text map, HTML_MAP the page
# that draws the image. OPTIONS go to `dovra-elf link` as they are (e.g.
# --entry start --gc-sections). The command runs again when an object or the
# layout changes; an output left byte for byte as it was keeps its time
# stamp, and Ninja (restat) then rebuilds nothing that depends on it.
function(dovra_elf_add_image name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT;LAYOUT;BASE;MAP;TEXT_MAP;HTML_MAP" "OBJECTS;DEFSYMS;OPTIONS")
  if(NOT name OR NOT ARG_OUTPUT OR NOT ARG_OBJECTS OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dovra_elf_add_image(<name> OUTPUT <image> OBJECTS <object>... [LAYOUT <file>] "
                        "[BASE <address>] [MAP <file>] [TEXT_MAP <file>] [HTML_MAP <file>] "
                        "[DEFSYMS <name>=<value>...] [OPTIONS <option>...])")
  endif()
  set(binary "${CMAKE_CURRENT_BINARY_DIR}")
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${binary}" NORMALIZE OUTPUT_VARIABLE output)
  cmake_path(NORMAL_PATH ARG_OUTPUT OUTPUT_VARIABLE shown_output)
  set(outputs "${output}")
  set(link_options "--output=${output}")
  foreach(map IN ITEMS MAP TEXT_MAP HTML_MAP)
    if(NOT ARG_${map})
      continue()
    endif()
    cmake_path(ABSOLUTE_PATH ARG_${map} BASE_DIRECTORY "${binary}" NORMALIZE OUTPUT_VARIABLE path)
    list(APPEND outputs "${path}")
    set(option_of_MAP "--map=")
    set(option_of_TEXT_MAP "-Map=")
    set(option_of_HTML_MAP "--html-map=")
    list(APPEND link_options "${option_of_${map}}${path}")
  endforeach()
  set(depends)
  if(ARG_LAYOUT)
    cmake_path(ABSOLUTE_PATH ARG_LAYOUT BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE layout)
    list(APPEND link_options "--layout=${layout}")
    list(APPEND depends "${layout}")
  endif()
  if(DEFINED ARG_BASE)
    list(APPEND link_options "--base=${ARG_BASE}")
  endif()
  foreach(definition IN LISTS ARG_DEFSYMS)
    list(APPEND link_options "--defsym=${definition}")
  endforeach()
  set(objects)
  foreach(object IN LISTS ARG_OBJECTS)
    cmake_path(ABSOLUTE_PATH object BASE_DIRECTORY "${binary}" NORMALIZE)
    list(APPEND objects "${object}")
  endforeach()
  list(APPEND depends ${objects})
  # The objects after "--": an object's name that starts with '-' stays an object.
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND dovra_elf::dovra-elf link ${link_options} ${ARG_OPTIONS} -- ${objects}
    DEPENDS ${depends}
    COMMENT "Linking the image ${shown_output}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
