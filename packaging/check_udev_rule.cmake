# cmake -DRULE=<file> -DVID=<4 hex> -DPID=<4 hex> -DGROUP=<name> [-DTOOL=<kx2740>]
#       -P check_udev_rule.cmake
# Stand-in for `udevadm verify` where systemd is too old to have it (Debian
# 12 ships systemd 252): the rule file must hold exactly one rule, matching
# hidraw nodes by the given IDs, giving them to GROUP with mode 0660 and
# tagging them "uaccess". With TOOL, `kx2740 udev-rule` must print the same
# rule.
file(STRINGS "${RULE}" lines REGEX "^[^#].*[^ \t]")
list(LENGTH lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one rule line, found ${n}")
endif()
set(expected "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"${VID}\", ATTRS{idProduct}==\"${PID}\", GROUP=\"${GROUP}\", MODE=\"0660\", TAG+=\"uaccess\"")
if(NOT lines STREQUAL expected)
  message(FATAL_ERROR "rule is\n  ${lines}\nexpected\n  ${expected}")
endif()
if(NOT VID MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$" OR NOT PID MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "IDs must be four lower-case hex digits: ${VID} ${PID}")
endif()
if(TOOL)
  execute_process(COMMAND "${TOOL}" udev-rule OUTPUT_VARIABLE printed RESULT_VARIABLE rc)
  string(REGEX MATCHALL "[^\n]+" printed_lines "${printed}")
  list(FILTER printed_lines EXCLUDE REGEX "^#")
  if(NOT rc EQUAL 0 OR NOT printed_lines STREQUAL lines)
    message(FATAL_ERROR "kx2740 udev-rule printed (status ${rc})\n  ${printed_lines}\nnot\n  ${lines}")
  endif()
endif()
message(STATUS "udev rule OK: ${lines}")
