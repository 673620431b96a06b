# The live spreadsheet provider: LibreOffice Calc driven over a UNO remote
# bridge. Built only when the office SDK is installed; without it this file
# adds nothing and kx_export keeps only the built-in workbook.

set(KX_OFFICE_PROGRAM_DIR "/usr/lib/libreoffice/program" CACHE PATH
    "Folder of the office program (soffice.bin, types.rdb, unorc, fundamentalrc)")
set(_sdk_dir "/usr/lib/libreoffice/sdk")

find_program(KX_CPPUMAKER cppumaker HINTS ${_sdk_dir}/bin NO_DEFAULT_PATH)
find_path(KX_UNO_INCLUDE_DIR sal/config.h HINTS ${_sdk_dir}/include /usr/include/libreoffice)
find_file(KX_UNO_TYPES_RDB types.rdb HINTS ${KX_OFFICE_PROGRAM_DIR} /usr/lib/ure/share/misc
          NO_DEFAULT_PATH)
find_file(KX_UNO_OFFAPI_RDB offapi.rdb HINTS ${KX_OFFICE_PROGRAM_DIR}/types ${_sdk_dir}
          NO_DEFAULT_PATH)
foreach(_lib uno_cppu uno_cppuhelpergcc3 uno_sal)
  string(TOUPPER ${_lib} _var)
  find_library(KX_LIB_${_var} ${_lib} HINTS ${_sdk_dir}/lib ${KX_OFFICE_PROGRAM_DIR})
endforeach()

if(NOT (KX_CPPUMAKER AND KX_UNO_INCLUDE_DIR AND KX_UNO_TYPES_RDB AND KX_UNO_OFFAPI_RDB
        AND KX_LIB_UNO_CPPU AND KX_LIB_UNO_CPPUHELPERGCC3 AND KX_LIB_UNO_SAL))
  message(STATUS "Office SDK not found: building without the Calc provider")
  return()
endif()
message(STATUS "Office SDK found: building the Calc provider")

# C++ headers for exactly the UNO types the provider uses (and what they
# depend on), generated into the build tree.
set(_uno_types
  com.sun.star.awt.XTopWindow
  com.sun.star.awt.XWindow
  com.sun.star.awt.XWindow2
  com.sun.star.beans.PropertyValue
  com.sun.star.beans.XPropertySet
  com.sun.star.bridge.BridgeFactory
  com.sun.star.bridge.XBridge
  com.sun.star.bridge.XBridgeFactory
  com.sun.star.connection.Connector
  com.sun.star.connection.NoConnectException
  com.sun.star.connection.XConnection
  com.sun.star.connection.XConnector
  com.sun.star.container.XEnumeration
  com.sun.star.container.XEnumerationAccess
  com.sun.star.container.XIndexAccess
  com.sun.star.container.XNameAccess
  com.sun.star.frame.Desktop
  com.sun.star.frame.XComponentLoader
  com.sun.star.frame.XController
  com.sun.star.frame.XDesktop2
  com.sun.star.frame.XFrame
  com.sun.star.frame.XModel
  com.sun.star.lang.DisposedException
  com.sun.star.lang.Locale
  com.sun.star.lang.XComponent
  com.sun.star.lang.XMultiComponentFactory
  com.sun.star.sheet.XSpreadsheet
  com.sun.star.sheet.XSpreadsheetDocument
  com.sun.star.sheet.XSpreadsheets
  com.sun.star.style.XStyleFamiliesSupplier
  com.sun.star.table.CellContentType
  com.sun.star.table.CellHoriJustify
  com.sun.star.table.XCell
  com.sun.star.table.XCellRange
  com.sun.star.table.XColumnRowRange
  com.sun.star.table.XTableColumns
  com.sun.star.text.XText
  com.sun.star.uno.DeploymentException
  com.sun.star.uno.RuntimeException
  com.sun.star.uno.XComponentContext
  com.sun.star.util.CloseVetoException
  com.sun.star.util.XCloseable
  com.sun.star.util.XModifiable
  com.sun.star.util.XNumberFormatTypes
  com.sun.star.util.XNumberFormats
  com.sun.star.util.XNumberFormatsSupplier
  com.sun.star.view.XSelectionSupplier
)
list(JOIN _uno_types "$<SEMICOLON>" _uno_type_arg)
set(_uno_out ${CMAKE_CURRENT_BINARY_DIR}/uno_headers)
set(_uno_stamp ${_uno_out}/stamp)
add_custom_command(
  OUTPUT ${_uno_stamp}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_uno_out}
  COMMAND ${KX_CPPUMAKER} -Gc -O${_uno_out} "-T${_uno_type_arg}"
          ${KX_UNO_TYPES_RDB} ${KX_UNO_OFFAPI_RDB}
  COMMAND ${CMAKE_COMMAND} -E touch ${_uno_stamp}
  DEPENDS ${KX_UNO_TYPES_RDB} ${KX_UNO_OFFAPI_RDB} ${CMAKE_CURRENT_LIST_FILE}
  COMMENT "Generating UNO headers"
  VERBATIM)
add_custom_target(kx_uno_headers DEPENDS ${_uno_stamp})

# UNO headers and macros for code that talks to the office directly (the
# provider's sources and the tests that read the office back).
add_library(kx_uno INTERFACE)
add_dependencies(kx_uno kx_uno_headers)
target_include_directories(kx_uno SYSTEM INTERFACE ${_uno_out} ${KX_UNO_INCLUDE_DIR})
target_compile_definitions(kx_uno INTERFACE LINUX UNX CPPU_ENV=gcc3)
target_link_libraries(kx_uno INTERFACE
  ${KX_LIB_UNO_CPPUHELPERGCC3} ${KX_LIB_UNO_CPPU} ${KX_LIB_UNO_SAL})
target_link_options(kx_uno INTERFACE
  "LINKER:-rpath-link,${KX_OFFICE_PROGRAM_DIR}" "LINKER:-rpath,${KX_OFFICE_PROGRAM_DIR}")

# The provider's sources join kx_export; the UNO include folders and macros
# are given to these files only, so the rest of the library stays free of them.
set(_calc_sources
  ${CMAKE_CURRENT_LIST_DIR}/calc_office.cpp
  ${CMAKE_CURRENT_LIST_DIR}/calc_provider.cpp
)
target_sources(kx_export PRIVATE ${_calc_sources})
set_source_files_properties(${_calc_sources} PROPERTIES
  COMPILE_OPTIONS "-isystem;${_uno_out};-isystem;${KX_UNO_INCLUDE_DIR}"
  COMPILE_DEFINITIONS "LINUX;UNX;CPPU_ENV=gcc3;KX_OFFICE_PROGRAM_DIR=\"${KX_OFFICE_PROGRAM_DIR}\""
  OBJECT_DEPENDS ${_uno_stamp})
add_dependencies(kx_export kx_uno_headers)

# The UNO libraries come from the office's program folder, next to the
# libraries they load themselves; every program linking kx_export gets that
# folder as its run path, so the runtime is found without LD_LIBRARY_PATH.
find_package(Threads REQUIRED)
target_link_libraries(kx_export PUBLIC
  ${KX_LIB_UNO_CPPUHELPERGCC3} ${KX_LIB_UNO_CPPU} ${KX_LIB_UNO_SAL} Threads::Threads)
target_link_options(kx_export INTERFACE
  "LINKER:-rpath-link,${KX_OFFICE_PROGRAM_DIR}" "LINKER:-rpath,${KX_OFFICE_PROGRAM_DIR}")
target_compile_definitions(kx_export PUBLIC KX2740_HAVE_CALC)
