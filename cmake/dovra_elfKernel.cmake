# dovra_elf_add_kernel(OUTPUT <object> SOURCE <source> [INCLUDE_DIRS <dir>...]
#                      [CACHE_DIR <dir>] [REMOTE <url>] [MAX_SIZE <size>]
#                      [ENV <name>...] [EXTRA_FILES <file>...] [KEY_EXTRA <text>]
#                      COMMAND <compiler> <arg>...)
#
# Adds a custom command that compiles SOURCE into OUTPUT through the kernel
# build cache (`dovra-elf compile`): the compiler runs only when no store holds
# the entry. In COMMAND, <SOURCE> and <OUTPUT> stand for the absolute paths of
# SOURCE and OUTPUT (relative paths: OUTPUT and CACHE_DIR to the current binary
# directory, SOURCE, INCLUDE_DIRS and EXTRA_FILES to the current source
# directory); INCLUDE_DIRS are where the cache's key looks for quoted includes
# (give the compiler its own -I too). A dependency file names every file the
# key read, so the command runs again exactly when the key may have changed;
# EXTRA_FILES are keyed by their bytes and rerun the command when they change.
# ENV names variables whose values the key holds (a changed value is a miss,
# but does not by itself rerun the command), KEY_EXTRA a text it holds.
# CACHE_DIR, REMOTE and MAX_SIZE choose the store, the Redis and the store's
# limit; without them they come from the environment of the build
# (DOVRA_ELF_CACHE_DIR, DOVRA_ELF_REMOTE). REMOTE is written into the build
# files: give a password with the URL's password-file= option, never in the
# URL. A path holding '$' or '#' is refused here, as dovra_elf_add_fingerprint
# refuses it.
function(dovra_elf_add_kernel)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "OUTPUT;SOURCE;CACHE_DIR;REMOTE;MAX_SIZE;KEY_EXTRA"
                        "INCLUDE_DIRS;ENV;EXTRA_FILES;COMMAND")
  if(NOT ARG_OUTPUT OR NOT ARG_SOURCE OR NOT ARG_COMMAND OR ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dovra_elf_add_kernel(OUTPUT <object> SOURCE <source> [INCLUDE_DIRS <dir>...] "
                        "[CACHE_DIR <dir>] [REMOTE <url>] [MAX_SIZE <size>] [ENV <name>...] "
                        "[EXTRA_FILES <file>...] [KEY_EXTRA <text>] COMMAND <compiler> ...)")
  endif()
  cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE output)
  cmake_path(ABSOLUTE_PATH ARG_SOURCE BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE OUTPUT_VARIABLE source)
  cmake_path(NORMAL_PATH ARG_SOURCE OUTPUT_VARIABLE shown_source)
  _dovra_elf_refuse_unsafe_path(dovra_elf_add_kernel OUTPUT "${output}")
  _dovra_elf_refuse_unsafe_path(dovra_elf_add_kernel SOURCE "${source}")
  set(options)
  foreach(dir IN LISTS ARG_INCLUDE_DIRS)
    cmake_path(ABSOLUTE_PATH dir BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    _dovra_elf_refuse_unsafe_path(dovra_elf_add_kernel INCLUDE_DIRS "${dir}")
    list(APPEND options "--include-dir=${dir}")
  endforeach()
  set(extra_files)
  foreach(file IN LISTS ARG_EXTRA_FILES)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE)
    _dovra_elf_refuse_unsafe_path(dovra_elf_add_kernel EXTRA_FILES "${file}")
    list(APPEND extra_files "${file}")
    list(APPEND options "--extra-file=${file}")
  endforeach()
  foreach(name IN LISTS ARG_ENV)
    list(APPEND options "--env=${name}")
  endforeach()
  if(DEFINED ARG_CACHE_DIR)
    cmake_path(ABSOLUTE_PATH ARG_CACHE_DIR BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" NORMALIZE OUTPUT_VARIABLE cache_dir)
    list(APPEND options "--cache-dir=${cache_dir}")
  endif()
  if(DEFINED ARG_REMOTE)
    list(APPEND options "--remote=${ARG_REMOTE}")
  endif()
  if(DEFINED ARG_MAX_SIZE)
    list(APPEND options "--max-size=${ARG_MAX_SIZE}")
  endif()
  if(DEFINED ARG_KEY_EXTRA)
    list(APPEND options "--key-extra=${ARG_KEY_EXTRA}")
  endif()
  set(command)
  foreach(arg IN LISTS ARG_COMMAND)
    string(REPLACE "<SOURCE>" "${source}" arg "${arg}")
    string(REPLACE "<OUTPUT>" "${output}" arg "${arg}")
    list(APPEND command "${arg}")
  endforeach()
  add_custom_command(
    OUTPUT "${output}"
    COMMAND dovra_elf::dovra-elf compile ${options} "--source=${source}" "--output=${output}"
            "--depfile=${output}.d" -- ${command}
    DEPENDS "${source}" ${extra_files}
    DEPFILE "${output}.d"
    COMMENT "Compiling ${shown_source} through the kernel build cache"
    VERBATIM)
endfunction()

# dovra_elf_use_compile_launcher([TARGETS <target>...] [LANGUAGES <lang>...]
#                                [OPTIONS <option>...])
#
# Makes `dovra-elf compile [OPTIONS]` the compiler launcher: every compile
# of LANGUAGES (default: C and CXX) runs as `dovra-elf compile OPTIONS
# COMPILER ARGS...`, cached. With TARGETS, for those targets; without, for
# every target created after the call in the current directory and the
# directories it adds. OPTIONS are `dovra-elf compile`'s own, such as
# --cache-dir=DIR or --base-dir=DIR; without them the store and the remote
# come from the environment of the build.
#
# CMake's <LANG>_COMPILER_LAUNCHER leaves ASM compiles alone, so with ASM in
# LANGUAGES the launcher goes into RULE_LAUNCH_COMPILE (of TARGETS, else of
# the current directory, for every target in it and in the directories it
# adds after the call), which launches every compile of those targets.
# LANGUAGES must then name every compiled language the project enabled, and
# the dovra-elf program must be the installed one (its path is written into
# the rule); otherwise configuring fails, saying why.
# The ASM form of dovra_elf_use_compile_launcher: RULE_LAUNCH_COMPILE, a
# string of words that takes no generator expression.
function(_dovra_elf_rule_launcher targets languages options)
  get_property(enabled GLOBAL PROPERTY ENABLED_LANGUAGES)
  foreach(language IN LISTS enabled)
    if(NOT language STREQUAL "NONE" AND NOT language IN_LIST languages)
      message(FATAL_ERROR "dovra_elf_use_compile_launcher: CMake launches ASM compiles only through "
                          "RULE_LAUNCH_COMPILE, which launches the compiles of every language; ${language} is "
                          "enabled and not in LANGUAGES (${languages}). Name every enabled language, or compile "
                          "assembly kernels with dovra_elf_add_kernel.")
    endif()
  endforeach()
  get_target_property(imported dovra_elf::dovra-elf IMPORTED)
  if(NOT imported)
    message(FATAL_ERROR "dovra_elf_use_compile_launcher: with ASM, the launcher's path is written into "
                        "RULE_LAUNCH_COMPILE, which takes no generator expression: it needs the installed "
                        "dovra-elf (find_package(dovra_elf)).")
  endif()
  get_target_property(program dovra_elf::dovra-elf LOCATION)
  set(words "${program}" compile ${options})
  foreach(word IN LISTS words)
    if(word MATCHES "[ \t\"'\\$;]")
      message(FATAL_ERROR "dovra_elf_use_compile_launcher: with ASM, '${word}' cannot be written into "
                          "RULE_LAUNCH_COMPILE (a blank, quote, backslash, '$' or ';')")
    endif()
  endforeach()
  list(JOIN words " " rule)
  if(targets)
    set_property(TARGET ${targets} PROPERTY RULE_LAUNCH_COMPILE "${rule}")
  else()
    set_property(DIRECTORY PROPERTY RULE_LAUNCH_COMPILE "${rule}")
  endif()
endfunction()

function(dovra_elf_use_compile_launcher)
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "" "TARGETS;LANGUAGES;OPTIONS")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "dovra_elf_use_compile_launcher([TARGETS <target>...] [LANGUAGES <lang>...] "
                        "[OPTIONS <option>...])")
  endif()
  if(NOT ARG_LANGUAGES)
    set(ARG_LANGUAGES C CXX)
  endif()
  if("ASM" IN_LIST ARG_LANGUAGES)
    _dovra_elf_rule_launcher("${ARG_TARGETS}" "${ARG_LANGUAGES}" "${ARG_OPTIONS}")
    return()
  endif()
  set(launcher "$<TARGET_FILE:dovra_elf::dovra-elf>" compile ${ARG_OPTIONS})
  foreach(language IN LISTS ARG_LANGUAGES)
    if(ARG_TARGETS)
      set_property(TARGET ${ARG_TARGETS} PROPERTY ${language}_COMPILER_LAUNCHER "${launcher}")
    else()
      set(CMAKE_${language}_COMPILER_LAUNCHER "${launcher}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()
