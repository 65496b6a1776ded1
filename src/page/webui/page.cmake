# The classic page's own lines of page/index.html.in: the rest of the page is shared.
set(PAGE_HTML_ATTRS "")
set(PAGE_THEME_COLOR "#0F172A")
set(PAGE_TITLE "AmneziaWG Corvane")
set(PAGE_ICON_STROKE "%2322C55E")  # the favicon's stroke, URL-escaped #22C55E
