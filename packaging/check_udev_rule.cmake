# cmake -DRULE=<file> -DVID=<4 hex> -DPID=<4 hex> -P check_udev_rule.cmake
# Stand-in for `udevadm verify` where systemd is too old to have it (Debian
# 12 ships systemd 252): the rule file must hold exactly one rule, matching
# hidraw nodes by the given IDs and tagging them "uaccess", with no MODE.
file(STRINGS "${RULE}" lines REGEX "^[^#].*[^ \t]")
list(LENGTH lines n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "expected one rule line, found ${n}")
endif()
set(expected "KERNEL==\"hidraw*\", ATTRS{idVendor}==\"${VID}\", ATTRS{idProduct}==\"${PID}\", TAG+=\"uaccess\"")
if(NOT lines STREQUAL expected)
  message(FATAL_ERROR "rule is\n  ${lines}\nexpected\n  ${expected}")
endif()
if(NOT VID MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$" OR NOT PID MATCHES "^[0-9a-f][0-9a-f][0-9a-f][0-9a-f]$")
  message(FATAL_ERROR "IDs must be four lower-case hex digits: ${VID} ${PID}")
endif()
file(READ "${RULE}" all)
if(all MATCHES "MODE")
  message(FATAL_ERROR "the rule must not set MODE")
endif()
message(STATUS "udev rule OK: ${lines}")
