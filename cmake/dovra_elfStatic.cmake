# The command as one static position-independent executable. A cache hit is
# mostly the start of a process, and a static one has no loader: no shared
# library to map, relocate and resolve symbols in. Its address is still
# randomized.
#
# A library names each outside dependency through dovra_elf_link_dependency:
# an executable with the DOVRA_ELF_STATIC property gets the static archives,
# everything else (the libraries themselves, the Python module, a consumer of
# the installed package) the usual imported target. The archives stay in the
# build tree: nothing of them is exported.
find_library(DOVRA_ELF_STATIC_CRYPTO NAMES libcrypto.a)
find_library(DOVRA_ELF_STATIC_SSL NAMES libssl.a)
find_library(DOVRA_ELF_STATIC_ZSTD NAMES libzstd.a)
find_library(DOVRA_ELF_STATIC_ELF NAMES libelf.a)
find_library(DOVRA_ELF_STATIC_ZLIB NAMES libz.a)  # libelf's own dependency
mark_as_advanced(DOVRA_ELF_STATIC_CRYPTO DOVRA_ELF_STATIC_SSL DOVRA_ELF_STATIC_ZSTD DOVRA_ELF_STATIC_ELF
                 DOVRA_ELF_STATIC_ZLIB)

option(DOVRA_ELF_STATIC_COMMAND "Link the dovra-elf command as a static PIE when the archives are found" ON)
set(DOVRA_ELF_STATIC_COMMAND_POSSIBLE FALSE)
if(DOVRA_ELF_STATIC_COMMAND AND NOT BUILD_SHARED_LIBS AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize"
   AND DOVRA_ELF_STATIC_CRYPTO AND DOVRA_ELF_STATIC_ZSTD AND DOVRA_ELF_STATIC_ELF AND DOVRA_ELF_STATIC_ZLIB)
  set(DOVRA_ELF_STATIC_COMMAND_POSSIBLE TRUE)
  # Its relative relocations packed (DT_RELR): the start reads 1 KiB of them
  # instead of 110 KiB (a cache hit 5.15 -> 4.78 ms of CPU). Only where the C
  # library applies them in a static PIE, as this program shows by running.
  include(CheckCXXSourceRuns)
  set(relocated [[
    static int a = 1, b = 2;
    static int* const table[] = {&a, &b};
    int main(int argc, char**) { return *table[argc - 1] == argc ? 0 : 1; }  // a load through the table
  ]])
  # Linked by lld where it can: with each function in a section of its own,
  # the functions a cached compile runs come first, in the order of
  # cli/dovra-elf.order (bench/order.sh writes it). A compile then maps a few
  # pages of code instead of one here and there in 3.5 MiB, and a page mapped
  # costs about a microsecond: a cache hit took 67 page faults instead of 94,
  # and about 0.5 ms less CPU time (of 3.3). Not with GCC's link-time
  # optimization, whose objects only GNU ld reads; -DDOVRA_ELF_STATIC_LLD=OFF
  # keeps GNU ld.
  if(NOT CMAKE_INTERPROCEDURAL_OPTIMIZATION AND NOT CMAKE_CXX_FLAGS MATCHES "-flto")
    set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=lld -static-pie -Wl,--pack-dyn-relocs=relr)
    check_cxx_source_runs("${relocated}" DOVRA_ELF_STATIC_LLD)
  endif()
  set(DOVRA_ELF_STATIC_LINK_OPTIONS -static-pie)
  if(DOVRA_ELF_STATIC_LLD)
    add_compile_options(-ffunction-sections)
    set(DOVRA_ELF_STATIC_ORDER ${PROJECT_SOURCE_DIR}/cli/dovra-elf.order)
    # -Xlinker, not -Wl: a comma in the source's path would split it.
    list(APPEND DOVRA_ELF_STATIC_LINK_OPTIONS -fuse-ld=lld -Wl,--pack-dyn-relocs=relr,--no-warn-symbol-ordering
         "SHELL:-Xlinker \"--symbol-ordering-file=${DOVRA_ELF_STATIC_ORDER}\"")
  else()
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie -Wl,-z,pack-relative-relocs)
    check_cxx_source_runs("${relocated}" DOVRA_ELF_STATIC_RELR)
    if(DOVRA_ELF_STATIC_RELR)
      list(APPEND DOVRA_ELF_STATIC_LINK_OPTIONS -Wl,-z,pack-relative-relocs)
    endif()
  endif()
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
endif()

# dovra_elf_link_dependency(<target> <imported target> <archive variable>...)
function(dovra_elf_link_dependency target imported)
  set(static "$<BOOL:$<TARGET_PROPERTY:DOVRA_ELF_STATIC>>")
  target_link_libraries(${target} PRIVATE "$<$<NOT:${static}>:${imported}>")
  foreach(archive IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<${static}:$<BUILD_INTERFACE:${${archive}}>>")
  endforeach()
endfunction()
