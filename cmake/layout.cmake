# Where an installation puts things (GNUInstallDirs: bin/, lib/ or lib/<multiarch>/, include/,
# share/), and the one folder of the native plug-in and its GDI layer, lib/veltrane/, which the
# command finds from its own location: VELTRANE_PLUGIN_FROM_PROGRAM is that folder relative to the
# command's, so an installed tree works wherever it is moved to. The absolute folder is a last
# resort for a command copied away from its tree.
include(GNUInstallDirs)
set(VELTRANE_INSTALL_PLUGINDIR ${CMAKE_INSTALL_LIBDIR}/veltrane)
cmake_path(ABSOLUTE_PATH VELTRANE_INSTALL_PLUGINDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
           OUTPUT_VARIABLE VELTRANE_INSTALL_FULL_PLUGINDIR)
cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_BINDIR BASE_DIRECTORY ${CMAKE_INSTALL_PREFIX}
           OUTPUT_VARIABLE veltrane_full_bindir)
file(RELATIVE_PATH VELTRANE_PLUGIN_FROM_PROGRAM ${veltrane_full_bindir}
     ${VELTRANE_INSTALL_FULL_PLUGINDIR})
