# Fails when compiled code of the program makes a std::filesystem::path from
# char text. On Windows that constructor decodes with the ANSI code page, so
# "C:\x\Hélper" from UTF-8 becomes "C:\x\HÃ©lper"; every path from program
# text goes through platform::path_from_utf8 instead. The constructor leaves
# its instantiation, path::_S_convert<char>, in every object that uses it,
# implicit conversions included, which a look at the source would miss.
# Run by the Windows build on the objects of each of the program's libraries
# and of the executable before they are archived or linked:
# cmake -DNM=<nm> -DFILES=<object or archive>[;...] -P
cmake_minimum_required(VERSION 3.25)
set(symbol "_ZNSt10filesystem7__cxx114path10_S_convertIcE")
set(faults "")
foreach(file ${FILES})
  execute_process(COMMAND ${NM} -A ${file} OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot list the symbols of ${file}")
  endif()
  string(REGEX MATCHALL "[^\n]*${symbol}[^\n]*" hits "${listing}")
  foreach(hit ${hits})
    # "archive:member:..." or "object:...": the object file that converts.
    string(REGEX REPLACE "^([^:]*:)?([^:]*\\.obj):.*$" "\\2" object "${hit}")
    get_filename_component(object ${object} NAME)
    list(APPEND faults ${object})
  endforeach()
endforeach()
if(faults)
  list(REMOVE_DUPLICATES faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "a std::filesystem::path is made from char text (decoded by the ANSI code page on Windows) "
                      "in:\n  ${listed}\nmake it with platform::path_from_utf8")
endif()
