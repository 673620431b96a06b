# The system group that the meter's node is given to besides the user at
# the seat (a cron job's account joins it); the package makes it.
set(KX2740_DEVICE_GROUP kx2740)

# kx2740_hex4(<out> <value>): a USB ID given as hexadecimal ("0x1209",
# "0X1209" or "1209") as four lower-case hex digits without prefix ("1209").
# Stops the configure step on anything else, so that the header and the
# udev rule can never disagree or carry a malformed ID.
function(kx2740_hex4 out value)
  string(STRIP "${value}" v)
  string(REGEX REPLACE "^0[xX]" "" v "${v}")
  if(NOT v MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "USB ID '${value}' is not hexadecimal (expected e.g. 0x1209)")
  endif()
  string(REGEX REPLACE "^0+([0-9a-fA-F])" "\\1" v "${v}") # leading zeros off
  string(LENGTH "${v}" len)
  if(len GREATER 4)
    message(FATAL_ERROR "USB ID '${value}' does not fit in 16 bits")
  endif()
  if(v STREQUAL "0")
    message(FATAL_ERROR "USB ID '${value}' is 0, which matches any device: set the meter's own ID")
  endif()
  string(TOLOWER "${v}" v)
  while(len LESS 4)
    string(PREPEND v "0")
    math(EXPR len "${len} + 1")
  endwhile()
  set(${out} "${v}" PARENT_SCOPE)
endfunction()
