# dovra_elf_add_fingerprint(OUTPUT <file> SOURCE <source> [INCLUDE_DIRS <dir>...])
#
# Adds a custom command that writes the fingerprint of SOURCE and its local
# includes to OUTPUT (relative paths: OUTPUT to the current binary directory,
# SOURCE and INCLUDE_DIRS to the current source directory). A dependency file
# tells the build tool every file that went into it and every directory where
# a missing include was looked for, so the command runs again exactly when the
# fingerprint may have changed. Make a target depend on OUTPUT to build it.
function(dovra_elf_add_fingerprint)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;SOURCE" "INCLUDE_DIRS")
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCE OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dovra_elf_add_fingerprint(OUTPUT <file> SOURCE <source> [INCLUDE_DIRS <dir>...])")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" OUTPUT_VARIABLE output)
  cmake_path(ABSOLUTE_PATH ARG_SOURCE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE source)
  set(include_options)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND include_options "--include-dir=${dir}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND dovra_elf::dovra-elf fingerprint ${include_options} "--output=${output}" "--depfile=${output}.d"
            "--" "${source}"
    DEPENDS "${source}"
    DEPFILE "${output}.d"
    COMMENT "Fingerprinting ${ARG_SOURCE}"
    VERBATIM)
endfunction()
