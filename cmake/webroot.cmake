# Lays out the served page tree: every theme folder gets the one script and an index.html
# made from the one template with the theme's own lines (page/<theme>/page.cmake), beside one style
# sheet: the theme's palette (page/<theme>/style.css), the base and component rules of
# page/style.css, and the theme's surfaces.css if it has one. The page names each
# file with its version (the first 12 hex digits of its SHA-256, @PAGE_VERSION_<FILE>@ in the
# template, e.g. PAGE_VERSION_APP_JS), so a browser may keep a named version for good and still
# fetches the next one.
# The share links' page (page/share) is copied as it is into share/, beside the themes.
# The script, app.js, is the page's scripts (SCRIPTS, in order) in one file, so a first load
# asks for one file and not one per script. The page's languages are catalogues in
# page/lang/<code>.json: English goes into the script ahead of the rest, with every catalogue's
# version; the others are laid out as lang/<code>.json, fetched by a page that uses them. When
# ESBUILD names esbuild, the script and style sheet are laid out minified (comments and spaces
# gone, the names kept, which the tests call by).
# Usage: cmake -DSRC=<src dir> -DOUT=<tree> -DTHEMES=<a;b> -DSCRIPTS=<i18n.js;...;app.js>
#              -DSHARED=<other files of src/page> -DOWN=<files of each theme folder>
#              -DLANGS=<en;ru;...> [-DESBUILD=<esbuild>] -DPUBLIC=<files of src/page/share>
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
set(scripts "")
foreach(name IN LISTS SCRIPTS)
  file(READ "${SRC}/page/${name}" script)
  string(APPEND scripts "${script}")
endforeach()
file(READ "${SRC}/page/index.html.in" template)

# The English the script must carry: the page's own marked texts are English already and the
# script takes them from the page (a plain text of the template that no script names), so only
# the rest of en.json goes in. en.json holds one key a line.
# Lines are taken one by one with string(FIND), never as a CMake list, which a ";" would split.
file(READ "${SRC}/page/lang/en.json" rest)
set(english "")
set(sep "")
while(NOT rest STREQUAL "")
  string(FIND "${rest}" "\n" end)
  if(end EQUAL -1)
    string(LENGTH "${rest}" end)
  endif()
  string(SUBSTRING "${rest}" 0 ${end} line)
  math(EXPR next "${end} + 1")
  string(SUBSTRING "${rest}" ${next} -1 rest)
  if(NOT line MATCHES "^  (\"[^\"]+\"): (.*[^,]),?$")
    continue()
  endif()
  set(key "${CMAKE_MATCH_1}")
  set(value "${CMAKE_MATCH_2}")
  string(REGEX REPLACE "^\"|\"$" "" name "${key}")
  string(FIND "${scripts}" "'${name}'" inScript)
  string(FIND "${template}" "data-i18n=${key}" asText)
  string(REGEX MATCH "data-i18n-attr=\"[^\"]*:${name}[ \"]" asAttr "${template}")
  if(inScript EQUAL -1 AND value MATCHES "^\"[^{]*\"$" AND (NOT asText EQUAL -1 OR asAttr))
    continue()
  endif()
  string(APPEND english "${sep}${key}: ${value}")
  set(sep ", ")
endwhile()
# The scripts are minified before the catalogue goes in front of them, which stays as it is.
file(WRITE "${OUT}/scripts.js" "${scripts}")
minify("${OUT}/scripts.js")
file(READ "${OUT}/scripts.js" scripts)
file(REMOVE "${OUT}/scripts.js")
set(bundle "'use strict';\nconst i18nEnglish = { ${english} };\nconst i18nVersions = { ${versions}};\n${scripts}")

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
  file(WRITE "${OUT}/${theme}/app.js" "${bundle}")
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
  foreach(name IN LISTS SHARED OWN)
    minify("${OUT}/${theme}/${name}")
  endforeach()
  foreach(name IN LISTS SHARED OWN ITEMS app.js)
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


foreach(name IN LISTS PUBLIC)
  configure_file("${SRC}/page/share/${name}" "${OUT}/share/${name}" COPYONLY)
endforeach()
