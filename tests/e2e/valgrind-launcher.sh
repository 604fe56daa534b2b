#!/bin/sh
# OMREL_E2E_LAUNCHER for scripts/valgrind: runs the bridge under Memcheck.
# The end-to-end harness passes the configuration directory, which the
# environment already points the bridge at.
exec valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite \
  --log-file="$OMREL_VALGRIND_LOGS/%p.log" "$OMREL_VALGRIND_BRIDGE"
