# cmake -DPROGRAM=<veltrane> -DOUTPUT=<veltrane.1> -DHELP2MAN=<help2man> -P manpage.cmake
#
# veltrane(1) from the program's own help: help2man makes the page of 'veltrane --help' and
# '--version'; each command's help follows as a section of its own, so the page lists every
# option the program has. The date is SOURCE_DATE_EPOCH's when it is set (help2man reads it).
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${status}")
endif()
string(REGEX MATCH "\nCommands:\n(  [^\n]*\n)+" listing "${help}")
string(REGEX MATCHALL "\n  [a-z][a-z-]*" commands "${listing}")

set(include "[COMMANDS]\n")
foreach(command ${commands})
  string(STRIP "${command}" command)
  if(command STREQUAL "help")
    continue()
  endif()
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed: ${status}")
  endif()
  # Verbatim in roff: backslashes escaped, lines that would read as requests made plain.
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  string(APPEND include ".SS veltrane ${command}\n.nf\n${text}.fi\n")
endforeach()
string(APPEND include "[FILES]\n"
  ".TP\n.I libveltrane.so\nThe plug-in used without \\-\\-plugin: beside the program, or in the"
  " lib/veltrane folder of its installation.\n"
  ".TP\n.I /usr/share/doc/veltrane/examples/host.c\nA complete host of the plug-in interface in C,"
  " built against the headers in /usr/include/veltrane.\n")
string(APPEND include "[EXAMPLES]\n.nf\n"
  "veltrane blend a.png b.png \\-o out.png \\-\\-mode \"PS Softlight\" \\-\\-opacity 60%\n"
  "veltrane blend a/%04d.png b/%04d.png \\-o out/%04d.png \\-\\-mode screen\n"
  "veltrane sheet a.png b.png \\-o sheet.png\n"
  "veltrane validate ./libother.so\n.fi\n")
string(APPEND include "[SEE ALSO]\nThe command's full reference, the hosting guide and the"
  " figures: docs/command.md, docs/hosting.md and docs/performance.md in the source tree.\n")

set(include_file ${OUTPUT}.include)
file(WRITE ${include_file} "${include}")
execute_process(COMMAND ${HELP2MAN} --no-info --section 1
                        --name "composite images through a Veltrane blend plug-in"
                        --include ${include_file} --output ${OUTPUT} ${PROGRAM}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed: ${status}")
endif()
