#!/bin/sh
# Debian's chromium, ended when the node program that launched it ends,
# however that ends: puppeteer ends the browser when its program exits of
# itself, not when a signal kills the program (a test at its time-out, a
# peer its test gave up on), and the browser runs in a session of its own.
# setpriv sets the parent's death signal and execs; so does the chromium
# script, so the browser keeps it.
exec /usr/bin/setpriv --pdeathsig KILL -- /usr/bin/chromium "$@"
