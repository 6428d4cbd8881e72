# kestrune_desktop_entry(<template> <launcher> <out> [<window class>]):
# writes the desktop entry that starts `launcher` (an absolute path) to
# `out`. The path is quoted for the Exec key, then escaped as a desktop entry
# string, so spaces (as in "Kestrune Beta.app") and the characters the key
# reserves survive. The window class, when given, is the class of the game
# client's window, so that a desktop ties the client's window to the entry
# the player started although the launcher itself has gone by then.
function(kestrune_desktop_entry template launcher out)
  if(NOT IS_ABSOLUTE "${launcher}" OR launcher MATCHES "[\n\r\t]")
    message(FATAL_ERROR "No desktop entry can start \"${launcher}\"")
  endif()
  set(quoted "${launcher}")
  string(REGEX REPLACE "([\\\\\"`$])" "\\\\\\1" quoted "${quoted}")
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  string(REPLACE "%" "%%" quoted "${quoted}")
  set(KESTRUNE_ENTRY_EXEC "\"${quoted}\"")
  set(KESTRUNE_ENTRY_WM_CLASS "")
  if(ARGC GREATER 3 AND NOT ARGV3 STREQUAL "")
    if(ARGV3 MATCHES "[\n\r\t]")
      message(FATAL_ERROR "No desktop entry can name the window class \"${ARGV3}\"")
    endif()
    string(REPLACE "\\" "\\\\" class "${ARGV3}")
    set(KESTRUNE_ENTRY_WM_CLASS "StartupWMClass=${class}")
  endif()
  configure_file("${template}" "${out}" @ONLY)
endfunction()
