# The release zip for offices: the static .exe, the launcher Konvertieren.cmd
# (kept in CR LF and in ASCII alone in the tree, so that every code page
# shows it alike) and the operator guides, German (LIESMICH.TXT) and English
# (README-operators.TXT), in CR LF as Windows editors expect. The guides end
# in ".TXT", which a double-click opens like ".txt" but the converter does not
# take for an export (it reads names ending in ".txt" alone), so that the
# whole zip unpacked into an export folder adds no skipped file. Each guide is
# made from its section of docs/operators.md, so that file stays the one text
# to edit; the version is the project's.
#   cmake --workflow --preset package
#   -> build/package/kavo_converter_sage-<version>-windows-x64.zip

# The lines of docs/operators.md's section headed `heading` (a "### " heading), up to
# the next heading, as plain text: code marks dropped, the heading on top.
function(kavo_operator_guide heading output)
  file(READ ${PROJECT_SOURCE_DIR}/docs/operators.md readme)
  string(FIND "${readme}" "\n### ${heading}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "docs/operators.md has no section \"### ${heading}\" for ${output}")
  endif()
  string(LENGTH "\n### ${heading}\n" heading_length)
  math(EXPR at "${at} + ${heading_length}")
  string(SUBSTRING "${readme}" ${at} -1 text)
  string(FIND "${text}" "\n#" end)
  string(SUBSTRING "${text}" 0 ${end} text)
  string(REPLACE "`" "" text "${text}")
  string(STRIP "${text}" text)
  set(title "kavo_converter_sage ${PROJECT_VERSION}")
  string(LENGTH "${title}" title_length)
  string(REPEAT "=" ${title_length} underline)
  # file(CONFIGURE) writes the newlines as CR LF; the text holds no @ to replace.
  file(CONFIGURE OUTPUT ${output}
    CONTENT "${title}\n${underline}\n\n${heading}\n\n${text}\n"
    @ONLY NEWLINE_STYLE CRLF)
endfunction()

set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/operators.md)
set(KAVO_GUIDE_DIR ${PROJECT_BINARY_DIR}/guides)
kavo_operator_guide("Für Anwender (Deutsch)" ${KAVO_GUIDE_DIR}/LIESMICH.TXT)
kavo_operator_guide("For operators (English)" ${KAVO_GUIDE_DIR}/README-operators.TXT)

install(TARGETS kavo_converter_sage RUNTIME DESTINATION .)
install(FILES ${KAVO_GUIDE_DIR}/LIESMICH.TXT ${KAVO_GUIDE_DIR}/README-operators.TXT
  ${PROJECT_SOURCE_DIR}/src/bin/Konvertieren.cmd DESTINATION .)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-windows-x64)
# The files lie at the top of the zip: unpacked, the .exe is at hand.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_SOURCE_DIR}/build/package)
include(CPack)
