# cmake -DVORNAFLASH=<program> -DPAGES=<folder of the built manual pages> -P manual_test.cmake
# Each manual page renders without a warning, and vornaflash(1) names every option
# that vornaflash --help lists, so the two cannot drift apart.
foreach(page vornaflash.1 vornaflashconfig.1)
  # A line as wide as any paragraph: no option is broken across lines.
  execute_process(COMMAND env MANWIDTH=3000 man --warnings -E UTF-8 -l ${PAGES}/${page}
                  RESULT_VARIABLE rendered OUTPUT_VARIABLE text ERROR_VARIABLE warnings)
  if(NOT rendered EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "${page} does not render cleanly (${rendered}):\n${warnings}")
  endif()
  if(page STREQUAL "vornaflash.1")
    set(manual "${text}")
  endif()
endforeach()

execute_process(COMMAND ${VORNAFLASH} --help RESULT_VARIABLE helped OUTPUT_VARIABLE help)
if(NOT helped EQUAL 0)
  message(FATAL_ERROR "vornaflash --help failed")
endif()
# The option table: the lines before the commands, each starting with its options.
string(FIND "${help}" "\nCommands:" end)
string(SUBSTRING "${help}" 0 ${end} table)
string(REGEX MATCHALL "\n  (-[a-z], )?--[a-z0-9-]+" entries "${table}")
list(LENGTH entries count)
if(count LESS 10)
  message(FATAL_ERROR "the help's option table was not found:\n${help}")
endif()
foreach(entry IN LISTS entries)
  string(REGEX MATCHALL "-?-[a-z][a-z0-9-]*" options "${entry}")
  foreach(option IN LISTS options)
    string(REGEX MATCH "(^|[^a-z0-9-])${option}([^a-z0-9-]|$)" found "${manual}")
    if(found STREQUAL "")
      message(FATAL_ERROR "vornaflash(1) does not name ${option}, which --help lists")
    endif()
  endforeach()
endforeach()
message(STATUS "vornaflash(1) names all ${count} options of --help")
