# The install rules of the libraries and the package files a consumer finds
# them by: one CMake package with a component per library besides the core,
# and one pkg-config module per library. Each library states its dependencies
# once, where it is declared, with dovra_elf_install_library().
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
set(DOVRA_ELF_CONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/dovra_elf)

# dovra_elf_install_library(TARGET [COMPONENT NAME] [DESCRIPTION TEXT]
#                           [CMAKE_DEPENDENCIES PACKAGE...] [PKG_CONFIG_PRIVATE MODULE...])
# Installs TARGET in its component's export set (the core's without COMPONENT)
# and writes its pkg-config module, named after the library file.
# CMAKE_DEPENDENCIES: the packages the component's config finds
# (find_dependency); PKG_CONFIG_PRIVATE: the pkg-config modules of the
# libraries it links privately, which a static library's consumer links too.
function(dovra_elf_install_library target)
  cmake_parse_arguments(ARG "" "COMPONENT;DESCRIPTION" "CMAKE_DEPENDENCIES;PKG_CONFIG_PRIVATE" ${ARGN})
  if(NOT DOVRA_ELF_INSTALL)
    return()
  endif()
  set(pc_requires_private ${ARG_PKG_CONFIG_PRIVATE})
  if(ARG_COMPONENT)
    set(export dovra_elf_${ARG_COMPONENT}Targets)
    set(pc_requires "dovra_elf = ${PROJECT_VERSION}")
    set_property(GLOBAL APPEND PROPERTY DOVRA_ELF_COMPONENTS ${ARG_COMPONENT})
    set_property(GLOBAL PROPERTY DOVRA_ELF_DEPENDENCIES_${ARG_COMPONENT} "${ARG_CMAKE_DEPENDENCIES}")
  else()
    set(export dovra_elfTargets)
    set(pc_requires "")
  endif()
  install(TARGETS ${target} EXPORT ${export})
  # A static library's consumer links what it links; a shared one's does not.
  if(NOT BUILD_SHARED_LIBS)
    list(APPEND pc_requires ${pc_requires_private})
    set(pc_requires_private "")
  endif()
  list(JOIN pc_requires ", " pc_requires)
  list(JOIN pc_requires_private ", " pc_requires_private)
  get_target_property(pc_name ${target} OUTPUT_NAME)
  if(NOT pc_name)
    set(pc_name ${target})
  endif()
  set(pc_description "${ARG_DESCRIPTION}")
  # Relative to the .pc file, so that the installed tree can be moved.
  file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/dovra_elf.pc.in ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

# The package's config, version and target files, installed and in the build
# tree (-Ddovra_elf_DIR=<build>), with the same targets; after every library
# is declared.
function(dovra_elf_write_package)
  get_property(components GLOBAL PROPERTY DOVRA_ELF_COMPONENTS)
  list(JOIN components " " known)
  set(dovra_elf_component_dependencies "set(_dovra_elf_known_components ${known})\n")
  foreach(component IN LISTS components)
    get_property(dependencies GLOBAL PROPERTY DOVRA_ELF_DEPENDENCIES_${component})
    string(APPEND dovra_elf_component_dependencies "set(_dovra_elf_${component}_dependencies \"${dependencies}\")\n")
  endforeach()
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dovra_elfConfig.cmake.in
                                ${PROJECT_BINARY_DIR}/dovra_elfConfig.cmake INSTALL_DESTINATION ${DOVRA_ELF_CONFIG_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/dovra_elfConfigVersion.cmake
                                   COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/dovra_elfConfig.cmake ${PROJECT_BINARY_DIR}/dovra_elfConfigVersion.cmake
                ${PROJECT_SOURCE_DIR}/cmake/dovra_elfFingerprint.cmake ${PROJECT_SOURCE_DIR}/cmake/dovra_elfKernel.cmake
          DESTINATION ${DOVRA_ELF_CONFIG_DIR})
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/cmake/modules DESTINATION ${DOVRA_ELF_CONFIG_DIR})
  list(TRANSFORM components REPLACE "(.+)" "dovra_elf_\\1Targets" OUTPUT_VARIABLE component_sets)
  foreach(set dovra_elfTargets ${component_sets})
    install(EXPORT ${set} NAMESPACE dovra_elf:: DESTINATION ${DOVRA_ELF_CONFIG_DIR})
    export(EXPORT ${set} NAMESPACE dovra_elf:: FILE ${PROJECT_BINARY_DIR}/${set}.cmake)
  endforeach()
  foreach(kit dovra_elfFingerprint.cmake dovra_elfKernel.cmake)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${kit} ${PROJECT_BINARY_DIR}/${kit} COPYONLY)
  endforeach()
  file(COPY ${PROJECT_SOURCE_DIR}/cmake/modules DESTINATION ${PROJECT_BINARY_DIR})
endfunction()
