# dovra_elf_add_kernel(OUTPUT <object> SOURCE <source> [INCLUDE_DIRS <dir>...]
#                      COMMAND <compiler> <arg>...)
#
# Adds a custom command that compiles SOURCE into OUTPUT through the kernel
# build cache (`dovra-elf compile`): the compiler runs only when no store holds
# the entry. In COMMAND, <SOURCE> and <OUTPUT> stand for the absolute paths of
# SOURCE and OUTPUT (relative paths: OUTPUT to the current binary directory,
# SOURCE and INCLUDE_DIRS to the current source directory); INCLUDE_DIRS are
# where the cache's key looks for quoted includes (give the compiler its own
# -I too). A dependency file names every file the key read, so the command
# runs again exactly when the key may have changed. The store and the remote
# come from the environment of the build (DOVRA_ELF_CACHE_DIR, DOVRA_ELF_REMOTE).
function(dovra_elf_add_kernel)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;SOURCE" "INCLUDE_DIRS;COMMAND")
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCE OR NOT ARG_COMMAND OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR
            "dovra_elf_add_kernel(OUTPUT <object> SOURCE <source> [INCLUDE_DIRS <dir>...] COMMAND <compiler> ...)")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" OUTPUT_VARIABLE output)
  cmake_path(ABSOLUTE_PATH ARG_SOURCE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" OUTPUT_VARIABLE source)
  set(include_options)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND include_options "--include-dir=${dir}")
  endforeach()
  set(command)
  foreach(arg IN LISTS ARG_COMMAND)
    string(REPLACE "<SOURCE>" "${source}" arg "${arg}")
    string(REPLACE "<OUTPUT>" "${output}" arg "${arg}")
    list(APPEND command "${arg}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND dovra_elf::dovra-elf compile ${include_options} "--source=${source}" "--output=${output}"
            "--depfile=${output}.d" -- ${command}
    DEPENDS "${source}"
    DEPFILE "${output}.d"
    COMMENT "Compiling ${ARG_SOURCE} through the kernel build cache"
    VERBATIM)
endfunction()
