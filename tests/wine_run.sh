#!/bin/sh
# Runs a Windows test program under Wine for CTest. The output goes through a
# file: Wine's helper services, started on demand by the program, inherit its
# standard handles and outlive it, and a pipe they hold open would keep CTest
# waiting until its time-out.
log=$(mktemp)
wine "$@" >"$log" 2>&1
status=$?
cat "$log"
rm -f "$log"
exit $status
