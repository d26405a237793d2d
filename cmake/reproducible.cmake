# Binaries that depend on the sources alone: the same bytes from a clone at any path, at any time.
#  - Paths in __FILE__ and in debug information are made relative to the source tree (the build
#    folders lie inside it or are named relative to it by the presets).
#  - The linker stamps no time into PE headers.
#  - The build tree's run paths are $ORIGIN-relative, never the absolute build folder.
# No source uses __DATE__ or __TIME__; the man page takes its date from SOURCE_DATE_EPOCH.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/)
if(WIN32)
  add_link_options(-Wl,--no-insert-timestamp)
endif()
set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
