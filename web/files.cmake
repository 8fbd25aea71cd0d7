# The files of the web page, in web/: embedded by the program's build and by the fuzzers'.
set(BRELLOW_WEB_FILES index.html app.js loudness.js live-worklet.js style.css icon.svg)
