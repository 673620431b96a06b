# Run by CPack on the staged files before each package is made: manual
# pages are shipped compressed (gzip -9n, no time stamp), whichever part of
# the build installed them.
execute_process(
  COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -path "*/share/man/man*" -type f
          -regex ".*\\.[1-9]$" -exec gzip -9nf {} +
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compressing the manual pages failed: ${rc}")
endif()
