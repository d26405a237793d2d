# veltrane_add_plugin(<name> [DEF <file>] [EXPORTS <source>] [DEFINITIONS <name>...]
#                     [OPTIONS <option>...] [SOURCES <source>...])
#
# Every build of the plug-in library goes through here: the real one, the reference-only twin and
# each deliberately broken variant the validator's tests load. A build compiles the plug-in's own
# sources and those of the blend and label libraries itself, each with the options it has in its
# own folder, so that OPTIONS and DEFINITIONS reach every file and a variant differs from the real
# library in its stated fault alone.
#   DEF          another export table (Windows); its LIBRARY line becomes <name>.dll
#   EXPORTS      a source in place of plugin/exports.cpp
#   DEFINITIONS  preprocessor definitions for every source
#   OPTIONS      compile options for every source
#   SOURCES      further sources

# The plug-in's own sources besides its exports (plugin/exports.cpp, or a variant's EXPORTS); the
# blend and label sources come from their libraries' targets.
set(VELTRANE_PLUGIN_SOURCES ${PROJECT_SOURCE_DIR}/plugin/PluginTest.cpp)

function(veltrane_add_plugin name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DEF;EXPORTS" "DEFINITIONS;OPTIONS;SOURCES")
  set(plugin_dir ${PROJECT_SOURCE_DIR}/plugin)
  set(own_exports OFF)
  if(NOT arg_EXPORTS)
    set(arg_EXPORTS ${plugin_dir}/exports.cpp)
    set(own_exports ON)
  endif()
  set(sources ${VELTRANE_PLUGIN_SOURCES} ${arg_EXPORTS} ${arg_SOURCES})
  foreach(library veltrane_blend veltrane_label)
    get_target_property(library_dir ${library} SOURCE_DIR)
    get_target_property(library_sources ${library} SOURCES)
    foreach(source ${library_sources})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${library_dir})
      get_source_file_property(options ${source} DIRECTORY ${library_dir} COMPILE_OPTIONS)
      if(options)
        set_source_files_properties(${source} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                    PROPERTIES COMPILE_OPTIONS "${options}")
      endif()
      list(APPEND sources ${source})
    endforeach()
  endforeach()

  add_library(${name} SHARED ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${arg_DEFINITIONS})
  target_compile_options(${name} PRIVATE ${arg_OPTIONS})
  if(WIN32)
    if(NOT arg_DEF)
      set(arg_DEF ${plugin_dir}/veltrane.def)
    endif()
    file(READ ${arg_DEF} def_text)
    string(REGEX REPLACE "LIBRARY [^\n]*" "LIBRARY ${name}.dll" def_text "${def_text}")
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}.def "${def_text}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${arg_DEF})
    target_sources(${name} PRIVATE ${plugin_dir}/dllmain.cpp ${CMAKE_CURRENT_BINARY_DIR}/${name}.def)
    target_link_libraries(${name} PRIVATE gdi32)
    set_target_properties(${name} PROPERTIES PREFIX "")
    if(own_exports OR NOT "VELTRANE_FAULT_THROW_IN_CREATE" IN_LIST arg_DEFINITIONS)
      # Nothing of the DLL raises or catches a C++ exception (Create_Plugin takes malloc's null).
      # Without unwind tables no personality routine is linked, and with it goes the runtime's
      # exception machinery, which pulls in the static threads library: that library's vectored
      # exception handler and TLS callback would be installed in the host by loading the DLL.
      # The broken builds load as quietly, but the one whose fault is to throw: each fails only
      # the check it is made to fail.
      target_compile_options(${name} PRIVATE -fno-exceptions)
    endif()
  else()
    target_link_libraries(${name} PRIVATE veltrane_gdi)
    # -Bsymbolic: the library's own calls of its exports stay inside it, whatever other library
    # of the process exports the same names.
    target_link_options(${name} PRIVATE -Wl,--version-script=${plugin_dir}/veltrane.map
                        -Wl,-Bsymbolic ${VELTRANE_NO_UNDEFINED})
    set_target_properties(${name} PROPERTIES PREFIX "lib" LINK_DEPENDS ${plugin_dir}/veltrane.map
                          BUILD_RPATH "$ORIGIN")
  endif()
endfunction()
