# kestrune_desktop_entry(<template> <launcher> <out>): writes the desktop
# entry that starts `launcher` (an absolute path) to `out`. The path is
# quoted for the Exec key, then escaped as a desktop entry string, so spaces
# (as in "Kestrune Beta.app") and the characters the key reserves survive.
function(kestrune_desktop_entry template launcher out)
  if(NOT IS_ABSOLUTE "${launcher}" OR launcher MATCHES "[\n\r\t]")
    message(FATAL_ERROR "No desktop entry can start \"${launcher}\"")
  endif()
  set(quoted "${launcher}")
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(KESTRUNE_ENTRY_EXEC "\"${quoted}\"")
  configure_file("${template}" "${out}" @ONLY)
endfunction()
