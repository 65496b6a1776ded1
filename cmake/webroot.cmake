# Lays out the served page tree: every theme folder gets the shared script and an index.html
# made from the one template with the theme's own lines (page/<theme>/page.cmake), beside one style
# sheet: the theme's palette (page/<theme>/style.css), the base and component rules of
# page/style.css, and the theme's surfaces.css if it has one. The page names each
# file with its version (the first 12 hex digits of its SHA-256, @PAGE_VERSION_<FILE>@ in the
# template, e.g. PAGE_VERSION_APP_JS), so a browser may keep a named version for good and still
# fetches the next one.
# The page's languages are catalogues in page/lang/<code>.json: English goes into i18n.js ahead
# of the script, with every catalogue's version; the others are laid out as lang/<code>.json,
# fetched by a page that uses them. When ESBUILD names esbuild, scripts and style sheets are
# laid out minified (comments and spaces gone, the names kept, which the tests call by).
# Usage: cmake -DSRC=<src dir> -DOUT=<tree> -DTHEMES=<a;b> -DSHARED=<files of src/page>
#              -DOWN=<files of each theme folder> -DLANGS=<en;ru;...> [-DESBUILD=<esbuild>]
#              -P webroot.cmake

# Minifies OUT/file in place when esbuild is at hand.
function(minify file)
  if(NOT ESBUILD OR NOT file MATCHES "\\.(js|css)$")
    return()
  endif()
  execute_process(COMMAND "${ESBUILD}" --minify --charset=utf8 --log-level=warning "--loader=${CMAKE_MATCH_1}"
                  INPUT_FILE "${file}" OUTPUT_FILE "${file}.min" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "esbuild failed on ${file}: ${rc}")
  endif()
  file(RENAME "${file}.min" "${file}")
endfunction()

set(versions "")
foreach(lang IN LISTS LANGS)
  file(SHA256 "${SRC}/page/lang/${lang}.json" sum)
  string(SUBSTRING "${sum}" 0 12 version)
  string(APPEND versions "${lang}: '${version}', ")
endforeach()
file(READ "${SRC}/page/lang/en.json" english)
string(STRIP "${english}" english)

file(READ "${SRC}/page/index.html.in" template)
foreach(theme IN LISTS THEMES)
  unset(PAGE_HTML_ATTRS)
  unset(PAGE_THEME_COLOR)
  unset(PAGE_TITLE)
  unset(PAGE_ICON_STROKE)
  include("${SRC}/page/${theme}/page.cmake")
  foreach(var PAGE_THEME_COLOR PAGE_TITLE PAGE_ICON_STROKE)
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${SRC}/page/${theme}/page.cmake does not set ${var}")
    endif()
  endforeach()
  foreach(name IN LISTS SHARED)
    configure_file("${SRC}/page/${name}" "${OUT}/${theme}/${name}" COPYONLY)
  endforeach()
  file(READ "${SRC}/page/i18n.js" script)
  file(WRITE "${OUT}/${theme}/i18n.js"
       "'use strict';\nconst i18nEnglish = ${english};\nconst i18nVersions = { ${versions}};\n${script}")
  foreach(lang IN LISTS LANGS)
    if(NOT lang STREQUAL "en")
      configure_file("${SRC}/page/lang/${lang}.json" "${OUT}/${theme}/lang/${lang}.json" COPYONLY)
    endif()
  endforeach()
  # A theme's own file, followed by the part both themes share when src/page has one. The style
  # sheet then ends with the theme's surfaces.css when it has one, whose rules must win over the
  # shared ones they refine.
  foreach(name IN LISTS OWN)
    file(READ "${SRC}/page/${theme}/${name}" content)
    if(EXISTS "${SRC}/page/${name}")
      file(READ "${SRC}/page/${name}" shared)
      string(APPEND content "\n${shared}")
    endif()
    if(name STREQUAL "style.css" AND EXISTS "${SRC}/page/${theme}/surfaces.css")
      file(READ "${SRC}/page/${theme}/surfaces.css" surfaces)
      string(APPEND content "\n${surfaces}")
    endif()
    file(WRITE "${OUT}/${theme}/${name}" "${content}")
  endforeach()
  foreach(name IN LISTS SHARED OWN ITEMS i18n.js)
    minify("${OUT}/${theme}/${name}")
    file(SHA256 "${OUT}/${theme}/${name}" sum)
    string(MAKE_C_IDENTIFIER "${name}" id)
    string(TOUPPER "${id}" id)
    string(SUBSTRING "${sum}" 0 12 PAGE_VERSION_${id})
  endforeach()
  string(CONFIGURE "${template}" page @ONLY)
  if(page MATCHES "@[A-Z_]+@")
    message(FATAL_ERROR "page/index.html.in: ${CMAKE_MATCH_0} is set neither by ${theme}/page.cmake nor as a file's version")
  endif()
  file(WRITE "${OUT}/${theme}/index.html" "${page}")
endforeach()

