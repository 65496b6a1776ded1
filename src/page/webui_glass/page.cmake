# The glass page's own lines of page/index.html.in: the rest of the page is shared.
set(PAGE_HTML_ATTRS " data-theme-variant=\"glass\"")
set(PAGE_THEME_COLOR "#0C0F16")
set(PAGE_TITLE "AmneziaWG Corvane · Glass")
set(PAGE_ICON_STROKE "%2338BDF8")  # the favicon's stroke, URL-escaped #38BDF8
