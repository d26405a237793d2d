# cmake -DBUILD=<build folder> -DWORK=<scratch folder> -DCOMPILER=<cc> -DCXX_COMPILER=<c++>
#       -DEXAMPLE=<examples/host.c> [-DSANITIZE=address,undefined] -P install_check.cmake
#
# What a user and a host author get from 'cmake --install': the files in their places; a tree
# moved elsewhere whose command composites from an empty folder with its own plug-in; headers
# that compile in C89, C99 and C++11; the example host built against them, run on the installed
# plug-in.
cmake_policy(VERSION 3.25)
function(run)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "FOLDER;OUTPUT" "COMMAND")
  if(NOT arg_FOLDER)
    set(arg_FOLDER ${WORK})
  endif()
  execute_process(COMMAND ${arg_COMMAND} WORKING_DIRECTORY ${arg_FOLDER}
                  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN arg_COMMAND " " line)
    message(FATAL_ERROR "${line}: exit ${status}\n${out}${err}")
  endif()
  if(arg_OUTPUT)
    set(${arg_OUTPUT} "${out}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/empty)
run(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${WORK}/installed)

file(GLOB plugin ${WORK}/installed/lib*/veltrane/libveltrane.so
     ${WORK}/installed/lib*/*/veltrane/libveltrane.so)
foreach(file bin/veltrane include/veltrane/plugin.h include/veltrane/parameters.h
             include/veltrane/version.h share/man/man1/veltrane.1
             share/bash-completion/completions/veltrane share/doc/veltrane/LICENSE
             share/doc/veltrane/examples/host.c)
  if(NOT EXISTS ${WORK}/installed/${file})
    message(FATAL_ERROR "cmake --install wrote no ${file}")
  endif()
endforeach()
if(NOT plugin)
  message(FATAL_ERROR "cmake --install wrote no lib/veltrane/libveltrane.so")
endif()

# The tree moved: nothing in it may name the folder it was installed to.
file(RENAME ${WORK}/installed ${WORK}/moved)
set(tree ${WORK}/moved)
run(COMMAND ${tree}/bin/veltrane info FOLDER ${WORK}/empty OUTPUT info)
if(NOT info MATCHES "Library +${tree}/lib[^\n]*/veltrane/libveltrane.so\n")
  message(FATAL_ERROR "the moved command did not take its own plug-in:\n${info}")
endif()
run(COMMAND ${tree}/bin/veltrane samples . FOLDER ${WORK}/empty)
run(COMMAND ${tree}/bin/veltrane blend first.png second.png -o out.png --mode Overlay -q
    FOLDER ${WORK}/empty)
if(NOT EXISTS ${WORK}/empty/out.png)
  message(FATAL_ERROR "the moved command wrote no out.png")
endif()

# The headers alone, in each language and standard a host may use.
file(WRITE ${WORK}/headers.c "#include <veltrane/plugin.h>\n#include <veltrane/version.h>\n"
           "int main(void) { return VELTRANE_SLOT_COUNT - 19 + VELTRANE_VERSION_MAJOR * 0; }\n")
foreach(standard c89 c99 c11)
  run(COMMAND ${COMPILER} -std=${standard} -Wall -Wextra -Wpedantic -Werror -I ${tree}/include
              -fsyntax-only ${WORK}/headers.c)
endforeach()
configure_file(${WORK}/headers.c ${WORK}/headers.cpp COPYONLY)
run(COMMAND ${CXX_COMPILER} -std=c++11 -Wall -Wextra -Wpedantic -Werror -I ${tree}/include
            -fsyntax-only ${WORK}/headers.cpp)

set(sanitize)
if(SANITIZE)
  set(sanitize -fsanitize=${SANITIZE})
endif()
run(COMMAND ${COMPILER} -std=c99 -O2 -Wall -Wextra -Wpedantic -Werror ${sanitize}
            -I ${tree}/include ${EXAMPLE} -o ${WORK}/host -ldl)
file(GLOB plugin ${tree}/lib*/veltrane/libveltrane.so ${tree}/lib*/*/veltrane/libveltrane.so)
run(COMMAND ${WORK}/host ${plugin} Multiply 100 OUTPUT out)
message("${out}")
if(NOT out MATCHES "label: [1-9][0-9]* pixels painted")
  message(FATAL_ERROR "the example host built against the installed headers failed")
endif()
