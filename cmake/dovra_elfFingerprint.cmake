# dovra_elf_add_fingerprint(OUTPUT <file> SOURCE <source> [INCLUDE_DIRS <dir>...])
#
# Adds a custom command that writes the fingerprint of SOURCE and its local
# includes to OUTPUT (relative paths: OUTPUT to the current binary directory,
# SOURCE and INCLUDE_DIRS to the current source directory). A dependency file
# tells the build tool every file that went into it and every directory where
# a missing include was looked for, so the command runs again exactly when the
# fingerprint may have changed. Make a target depend on OUTPUT to build it.
# OUTPUT's directory is created when the command runs. A path holding '$' or
# '#' is refused here: CMake's handling of dependency files cannot carry it.
function(dovra_elf_add_fingerprint)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;SOURCE" "INCLUDE_DIRS")
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCE OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dovra_elf_add_fingerprint(OUTPUT <file> SOURCE <source> [INCLUDE_DIRS <dir>...])")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE output)
  cmake_path(ABSOLUTE_PATH ARG_SOURCE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE source)
  cmake_path(NORMAL_PATH ARG_SOURCE OUTPUT_VARIABLE shown_source)
  cmake_path(GET output PARENT_PATH output_dir)
  _dovra_elf_refuse_unsafe_path(dovra_elf_add_fingerprint OUTPUT "${output}")
  _dovra_elf_refuse_unsafe_path(dovra_elf_add_fingerprint SOURCE "${source}")
  set(include_options)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    _dovra_elf_refuse_unsafe_path(dovra_elf_add_fingerprint INCLUDE_DIRS "${dir}")
    list(APPEND include_options "--include-dir=${dir}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    # Ninja makes an output's directory, Make does not.
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${output_dir}"
    COMMAND dovra_elf::dovra-elf fingerprint ${include_options} "--output=${output}" "--depfile=${output}.d"
            "--" "${source}"
    DEPENDS "${source}"
    DEPFILE "${output}.d"
    COMMENT "Fingerprinting ${shown_source}"
    VERBATIM)
endfunction()

# With CMake 3.25's Ninja generator, a source path holding '$' makes the
# fingerprint on every build, and one holding '#' never again after a change;
# refused for every generator, so that a project builds alike under each.
function(_dovra_elf_refuse_unsafe_path caller argument path)
  if(path MATCHES "[$#]")
    message(FATAL_ERROR "${caller}: ${argument} '${path}' holds '$' or '#', which CMake cannot "
                        "carry through a dependency file; rename or move it")
  endif()
endfunction()
