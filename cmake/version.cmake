# The one version, from project(): a header for the command and for hosts
# (<veltrane/version.h>, installed with the public headers), and on Windows a VERSIONINFO resource
# in each shipped binary.
set(VELTRANE_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/include)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in
               ${VELTRANE_GENERATED_INCLUDE}/veltrane/version.h @ONLY)

add_library(veltrane_version INTERFACE)
target_include_directories(veltrane_version INTERFACE ${VELTRANE_GENERATED_INCLUDE})

# veltrane_version_resource(<target> <description>): FileVersion, ProductVersion, ProductName,
# FileDescription, OriginalFilename and LegalCopyright in the target's file. Nothing elsewhere.
function(veltrane_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  if(type STREQUAL "EXECUTABLE")
    set(VELTRANE_RC_TYPE VFT_APP)
    set(VELTRANE_RC_FILE ${output_name}.exe)
  else()
    set(VELTRANE_RC_TYPE VFT_DLL)
    set(VELTRANE_RC_FILE ${output_name}.dll)
  endif()
  set(VELTRANE_RC_NAME ${output_name})
  set(VELTRANE_RC_DESCRIPTION "${description}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  # windres run directly: the compile options every C and C++ source gets are not its own.
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.o)
  add_custom_command(OUTPUT ${object}
                     COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${rc} -o ${object}
                     DEPENDS ${rc} VERBATIM)
  target_sources(${target} PRIVATE ${object})
endfunction()
